#include <fmt/format.h>
#include <imgui.h>

#include <string>

#include "harborvale/app/update_check.hpp"
#include "views.hpp"

namespace harborvale::gui {

void update_card(app::ClientApp& app, const Ui& ui, float width) {
  Card card(ui, width);
  ui.card_title("ATUALIZACAO");

  const std::string version = fmt::format("Versao local: {}", app::kLocalVersion);
  const float row_top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(row_top + ImGui::GetStyle().FramePadding.y);
  ui.text(version, kBodySize, ui.palette().text);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_top);
  if (ui.button("Verificar atualizacao")) app::check_update(app);

  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner_width());
  ui.text(app.update_status, 12.0f, ui.palette().secondary_text);
  ImGui::PopTextWrapPos();
  if (app.pending_installer_url) {
    if (ui.button("Baixar e instalar atualizacao")) app::install_update(app);
  }
}

}  // namespace harborvale::gui
