#include <imgui.h>

#include "harborvale/app/connect_form.hpp"
#include "views.hpp"

namespace harborvale::gui {

void connect_card(app::ClientApp& app, const Ui& ui, float width) {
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
    app::connect_to_remote(app);
  }
  if (const auto favorite = app::favorite_button(app)) {
    const std::string label(favorite->label);
    if (ui.button(label.c_str())) app::toggle_favorite(app, favorite->remote_id);
  }
}

}  // namespace harborvale::gui
