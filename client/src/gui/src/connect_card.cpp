/*
 * Draws the card for connecting to a remote: ID and password boxes bound to the window state's
 * inputs, a Conectar button that calls connect_to_remote, and, when favorite_button offers one, a
 * button that toggles that remote as a favourite.
 */
#include <imgui.h>

#include "harborvale/window_state/connect_form.hpp"
#include "views.hpp"

namespace harborvale::gui {

void connect_card(window_state::WindowState& app, const Ui& ui, float width) {
  Card card(ui, width);
  const float inner = card.inner_width();
  ui.card_title("CONECTAR A UM REMOTO");

  ui.label("ID remoto");
  ui.text_box("##connect-id", app.connect_id_input, inner);
  Ui::space(6.0f);
  ui.label("Senha (se exigida)");
  ui.text_box("##connect-password", app.connect_password_input, inner, true);
  Ui::space(10.0f);
  if (ui.filled_button("Conectar", ui.palette().accent, kWhite, ImVec2(inner, 34.0f), Face::SansBold)) {
    window_state::connect_to_remote(app);
  }
  if (const auto favorite = window_state::favorite_button(app)) {
    // The label is copied into a std::string so that c_str() can give the toolkit a terminated
    // string.
    const std::string label(favorite->label);
    if (ui.button(label.c_str())) window_state::toggle_favorite(app, favorite->remote_id);
  }
}

}  // namespace harborvale::gui
