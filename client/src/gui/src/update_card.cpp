/*
 * Draws the update card of the settings view. The local version sits beside a button that asks the
 * state to check for an update, the status text wraps to the card's inner width, and an install
 * button appears only while the state holds an installer URL.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <string>

#include "harborvale/window_state/update_check.hpp"
#include "views.hpp"

namespace harborvale::gui {

void update_card(window_state::WindowState& app, const Ui& ui, float width) {
  Card card(ui, width);
  ui.card_title("ATUALIZACAO");

  const std::string version = fmt::format("Versao local: {}", window_state::kLocalVersion);
  const float row_top = ImGui::GetCursorPosY();
  // The text is lowered by the frame padding so it lines up with the button's label.
  ImGui::SetCursorPosY(row_top + ImGui::GetStyle().FramePadding.y);
  ui.text(version, kBodySize, ui.palette().text);
  ImGui::SameLine();
  // SameLine keeps the Y of the lowered text, so the button is put back at the row's top.
  ImGui::SetCursorPosY(row_top);
  if (ui.button("Verificar atualizacao")) window_state::check_update(app);

  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner_width());
  ui.text(app.update_status, 12.0f, ui.palette().secondary_text);
  ImGui::PopTextWrapPos();
  if (app.pending_installer_url) {
    if (ui.button("Baixar e instalar atualizacao")) window_state::install_update(app);
  }
}

}  // namespace harborvale::gui
