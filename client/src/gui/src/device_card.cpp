/*
 * Draws the settings view's device card. It has a server URL box, a display name box with its own
 * Salvar button, and a password requirement checkbox with a password box and a save button. The
 * boxes write straight into the window state, while the display name and the security settings are
 * saved only when their buttons are pressed.
 */
#include <imgui.h>

#include "harborvale/window_state/node_panel.hpp"
#include "views.hpp"

namespace harborvale::gui {

void device_card(window_state::WindowState& app, const Ui& ui, float width) {
  Card card(ui, width);
  const float inner = card.inner_width();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  ui.card_title("DISPOSITIVO");

  ui.label("Servidor");
  // Bound to the URL itself: every later call uses the edited text at once.
  ui.text_box("##server-url", app.api_server_url, inner);
  Ui::space(8.0f);

  ui.label("Nome deste dispositivo");
  const float save_width = Ui::button_width("Salvar");
  // The box is narrowed by the button's width plus the item spacing, so the Salvar button placed
  // with SameLine still fits within the card's inner width.
  ui.text_box("##display-name", app.display_name_input, inner - spacing - save_width);
  ImGui::SameLine();
  if (ui.button("Salvar")) window_state::save_display_name(app);

  Ui::space(12.0f);
  ui.separator(inner, 6.0f);
  Ui::space(12.0f);

  ImGui::Checkbox("Exigir senha para conectar neste ID", &app.require_password_input);
  ui.outline_if_active();
  // While the checkbox is off, the password box stays visible but disabled, and it keeps whatever
  // text it holds.
  ImGui::BeginDisabled(!app.require_password_input);
  ui.label("Senha de acesso");
  ui.text_box("##access-password", app.password_input, inner, true);
  ImGui::EndDisabled();
  Ui::space(8.0f);
  if (ui.button("Salvar seguranca")) window_state::save_security_settings(app);
}

}  // namespace harborvale::gui
