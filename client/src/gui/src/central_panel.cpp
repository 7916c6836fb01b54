#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "views.hpp"

namespace harborvale::gui {
namespace {

constexpr float kColumnGap = 8.0f;

// Two cards side by side in equal columns; the cursor ends under the taller.
template <class Left, class Right>
void two_columns(float width, Left&& left, Right&& right) {
  const float column = std::floor((width - kColumnGap) / 2);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  left(column);
  const float left_bottom = ImGui::GetCursorScreenPos().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - column, top.y));
  right(column);
  const float right_bottom = ImGui::GetCursorScreenPos().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(left_bottom, right_bottom)));
}

// The line under a view: the last action's status.
void status_line(const window_state::WindowState& app, const Ui& ui, float width) {
  Ui::space(14.0f);
  ui.text_fitted(app.status_text, 11.5f, ui.palette().muted_text, width);
}

// A view whose lower part stays in sight: the body scrolls in the room the
// footer leaves it, so a short window never hides the footer's status below
// the fold. When everything fits, the footer follows the body as it would
// without scrolling. Both heights are last frame's. Each part is drawn by a
// function of the width it has.
template <class Body, class Footer>
void body_above_footer(const char* id, Body&& body, Footer&& footer) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  ImGui::PushID(id);
  const ImGuiID body_key = ImGui::GetID("body-height");
  const ImGuiID footer_key = ImGui::GetID("footer-height");
  ImGui::PopID();
  const float avail = ImGui::GetContentRegionAvail().y;
  const float body_height = storage->GetFloat(body_key, avail);
  const float room = std::min(body_height, avail - storage->GetFloat(footer_key, 0.0f));
  ImGui::BeginChild(id, ImVec2(0.0f, std::max(room, 1.0f)));
  // The footer lines up with the body, beside the body's scroll bar if any.
  const float width = ImGui::GetContentRegionAvail().x;
  body(width);
  // What the toolkit counts as the body's content, so that a body that fits
  // gets no scroll bar.
  const ImGuiWindow* inner = ImGui::GetCurrentWindow();
  storage->SetFloat(body_key, std::ceil(inner->DC.CursorMaxPos.y - inner->DC.CursorStartPos.y));
  ImGui::EndChild();
  const float footer_top = ImGui::GetCursorPosY();
  footer(width);
  storage->SetFloat(footer_key, ImGui::GetCursorPosY() - footer_top);
}

}  // namespace

void home_view(window_state::WindowState& app, const Ui& ui) {
  body_above_footer(
      "##home",
      [&](float width) {
        ui.text("Harborvale", kHeadingSize, ui.palette().text, Face::SansBold);
        ui.text("Acesso remoto direto por ID, sem configuracao", 12.0f, ui.palette().secondary_text);
        Ui::space(18.0f);
        two_columns(
            width, [&](float column) { status_card(app, ui, column); },
            [&](float column) { connect_card(app, ui, column); });
        Ui::space(16.0f);
        peers_card(app, ui, width);
      },
      [&](float width) { status_line(app, ui, width); });
}

void settings_view(window_state::WindowState& app, const Ui& ui) {
  body_above_footer(
      "##settings",
      [&](float width) {
        ui.text("Configuracoes", kHeadingSize, ui.palette().text, Face::SansBold);
        Ui::space(16.0f);
        device_card(app, ui, width);
      },
      [&](float width) {
        // The update check's result and the settings' own results ("Nome do
        // dispositivo salvo", ...) stay in sight.
        Ui::space(16.0f);
        update_card(app, ui, width);
        status_line(app, ui, width);
      });
}

void central_panel(window_state::WindowState& app, SessionTexture& texture, const Ui& ui, const FrameInput& input) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + kRailWidth, viewport->WorkPos.y));
  ImGui::SetNextWindowSize(ImVec2(std::max(viewport->WorkSize.x - kRailWidth, 0.0f), viewport->WorkSize.y));
  const bool in_session = app.session.has_value();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, in_session ? ImVec2(0, 0) : ImVec2(32, 26));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // The views scroll inside themselves (body_above_footer), never as a whole.
  flags |= ImGuiWindowFlags_NoScrollWithMouse;
  if (in_session) flags |= ImGuiWindowFlags_NoBackground;
  ImGui::Begin("##central", nullptr, flags);
  ImGui::PopStyleVar();
  if (in_session) {
    remote_session_view(app, texture, ui, input);
  } else {
    texture.release();
    if (app.settings_open) {
      settings_view(app, ui);
    } else {
      home_view(app, ui);
    }
  }
  ImGui::End();
}

}  // namespace harborvale::gui
