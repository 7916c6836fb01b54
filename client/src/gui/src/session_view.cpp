/*
 * Draws an open remote session: a header bar with the remote ID, its status and an "Encerrar"
 * button, then the remote picture fitted below it. It then forwards the frame's pointer, clicks,
 * scroll and keyboard input to the session. The header is handled first, and ending the session
 * there returns before any upload or forwarding. The texture is refreshed from the session before
 * it is drawn. Until a picture exists, a placeholder text fills the area while input is still
 * forwarded.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "frame_texture.hpp"
#include "harborvale/viewer/input_mapping.hpp"
#include "harborvale/window_state/session_control.hpp"
#include "views.hpp"

namespace harborvale::gui {
namespace {

constexpr float kHeaderPadX = 14.0f;
constexpr float kHeaderPadY = 9.0f;

// The bar over the picture; true when "Encerrar" was clicked.
bool session_header(const viewer::RemoteSession& session, const Ui& ui, float width) {
  const float row_height = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The bar is one frame row plus 9 above and 9 below; a row of 20 makes it 38 tall.
  const float height = kHeaderPadY + row_height + kHeaderPadY;
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + height), colour(ui.palette().rail));

  // Keeps the cursor's x and sets y so that an item of height `size` is centred in the row between
  // the paddings.
  const auto centred = [&](float size) {
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, at.y + kHeaderPadY + std::floor((row_height - size) / 2)));
  };
  const float button_width = Ui::button_width("Encerrar");
  ImGui::SetCursorScreenPos(ImVec2(at.x + kHeaderPadX, at.y));
  centred(kBodySize);
  ui.text(fmt::format("ID {}", session.remote_id), kBodySize, kWhite, Face::SansBold);
  ImGui::SameLine();
  centred(11.5f);
  // The status takes the room left before "Encerrar".
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The room runs from the cursor, just after the ID, to the button's left edge less one item
  // spacing. It is clamped at zero so a narrow window never passes a negative width.
  const float room = at.x + width - kHeaderPadX - button_width - spacing - ImGui::GetCursorScreenPos().x;
  ui.text_fitted(session.status_text, 11.5f, ui.palette().rail_icon, std::max(room, 0.0f));

  ImGui::SetCursorScreenPos(ImVec2(at.x + width - kHeaderPadX - button_width, at.y + kHeaderPadY));
  const bool end = ui.filled_button("Encerrar", ui.palette().danger, kWhite);
  // Leaves the cursor at the bar's left edge just below it, so the picture starts there.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + height));
  return end;
}

// A click is a release over the picture, of a press that began on it, with
// the pointer kept within the toolkit's drag threshold meanwhile.
bool released_without_drag(int button) {
  const ImGuiIO& io = ImGui::GetIO();
  // Squared distances are compared, so no square root is needed. A press that moved past the
  // threshold counts as a drag, not a click.
  return ImGui::IsMouseReleased(button) &&
         io.MouseDragMaxDistanceSqr[button] < io.MouseDragThreshold * io.MouseDragThreshold;
}

}  // namespace

void remote_session_view(window_state::WindowState& app, SessionTexture& texture, const Ui& ui,
                         const FrameInput& input) {
  // The caller must have a session open: app.session is dereferenced without a check.
  auto& session = *app.session;
  const float width = ImGui::GetContentRegionAvail().x;
  if (session_header(session, ui, width)) {
    window_state::end_session_by_user(app);
    return;
  }

  // The upload comes before picture_of, so a first picture that just arrived is drawn in this same
  // frame.
  texture.upload_fresh_picture(session);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Clamped to at least 1, so the invisible button never gets a zero or negative size.
  const ImVec2 avail(std::max(ImGui::GetContentRegionAvail().x, 1.0f), std::max(ImGui::GetContentRegionAvail().y, 1.0f));
  const FrameTexture* picture = texture.picture_of(session);
  const bool has_picture = picture != nullptr;
  ImVec2 size = avail;
  if (has_picture) {
    // The picture is fitted into the available area using the session's frame size, and the fitted
    // size is clamped to at least 1 by 1.
    const auto fitted = viewer::fit_picture(*session.frame_size, {avail.x, avail.y});
    size = ImVec2(std::max(fitted.x, 1.0f), std::max(fitted.y, 1.0f));
  }

  // One invisible button covers the picture for both mouse buttons, and hover and clicks are read
  // from it. It is placed even without a picture, so input works while waiting.
  const bool pressed_and_released = ImGui::InvisibleButton(
      "##remote-picture", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  const ImVec2 end(at.x + size.x, at.y + size.y);
  auto* draw = ImGui::GetWindowDrawList();
  if (has_picture) {
    // The texture's OpenGL name, widened to uintptr_t, becomes the toolkit's texture handle.
    draw->AddImage(reinterpret_cast<ImTextureID>(picture->id()), at, end);
  } else {
    draw->AddRectFilled(at, end, colour(ui.palette().rail));
    constexpr const char* kWaiting = "Aguardando primeiro frame de video (mouse/teclado ja funcionam)...";
    ImFont* font = ui.font(Face::Sans, 13.0f);
    const float font_size = font->FontSize * font->Scale;
    const ImVec2 text = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, kWaiting);
    draw->AddText(font, font_size,
                  ImVec2(std::floor(at.x + (size.x - text.x) / 2), std::floor(at.y + (size.y - text.y) / 2)),
                  colour(ui.palette().rail_icon), kWaiting);
  }

  viewer::ViewerInput frame;
  frame.hovered = ImGui::IsItemHovered();
  // The pointer is set only when the toolkit holds a valid mouse position; otherwise it is left
  // unset.
  if (ImGui::IsMousePosValid()) frame.pointer = viewer::Vec2{ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y};
  frame.area = viewer::Rect{{at.x, at.y}, {size.x, size.y}};
  frame.primary_click = pressed_and_released && released_without_drag(ImGuiMouseButton_Left);
  frame.secondary_click = pressed_and_released && released_without_drag(ImGuiMouseButton_Right);
  // Horizontal then vertical wheel movement, as the toolkit reports them for this frame.
  frame.scroll = viewer::Vec2{ImGui::GetIO().MouseWheelH, ImGui::GetIO().MouseWheel};
  frame.text = input.text;
  frame.keys = input.keys;
  viewer::forward_frame_input(session, frame);
}

}  // namespace harborvale::gui
