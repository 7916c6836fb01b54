/*
 * Draws the card for this computer: its ID in large mono-bold type beside a "Copiar" button, a
 * pill badge of registration status, and a wrapped host status line. The badge is painted on the
 * draw list from measured text. The text is shortened by ui.fit when the card is too narrow, and
 * the whole text shows on hover when it was cut.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <string>

#include "harborvale/window_state/node_panel.hpp"
#include "views.hpp"

namespace harborvale::gui {
namespace {

// The pill under the ID: a dot and a short text on a soft fill. A text too
// long for the card (an error) ends in an ellipsis at the card's edge.
void badge(const Ui& ui, std::string_view text, Rgb ink, Rgb fill, float max_width) {
  constexpr float kPadX = 10.0f, kPadY = 5.0f, kDotArea = 7.0f, kSize = 11.5f;
  ImFont* font = ui.font(Face::Sans, kSize);
  const float font_size = font->FontSize * font->Scale;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Text gets max_width less both paddings, the dot area and one gap. With a gap of 8, a width of
  // 300 leaves 300 - 35 = 265.
  const std::string shown = ui.fit(text, max_width - (kPadX + kDotArea + gap + kPadX), Face::Sans, kSize);
  const ImVec2 text_size = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
  // The height follows the taller of the dot and the text, plus 5 above and below.
  const float inner_height = std::max(kDotArea, text_size.y);
  const ImVec2 size(kPadX + kDotArea + gap + text_size.x + kPadX, kPadY + inner_height + kPadY);

  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  auto* draw = ImGui::GetWindowDrawList();
  // The large radius makes both ends of the pill fully round.
  draw->AddRectFilled(at, end, colour(fill), 100.0f);
  const float middle = at.y + size.y / 2;
  draw->AddCircleFilled(ImVec2(at.x + kPadX + kDotArea / 2, middle), 3.5f, colour(ink), 12);
  draw->AddText(font, font_size, ImVec2(at.x + kPadX + kDotArea + gap, std::floor(middle - text_size.y / 2)),
                colour(ink), shown.data(), shown.data() + shown.size());
  // The pill is painted directly, so Dummy reserves its size in the layout before the hover check
  // reads that item.
  ImGui::Dummy(size);
  Ui::whole_text_on_hover(text, shown);
}

}  // namespace

void status_card(window_state::WindowState& app, const Ui& ui, float width) {
  Card card(ui, width);
  ui.card_title("ESTE COMPUTADOR");

  // The ID and "Copiar", centred on one line.
  const std::string id = std::to_string(app.profile.remote_id);
  ImFont* id_font = ui.font(Face::MonoBold, 26.0f);
  const float id_height = id_font->FontSize * id_font->Scale;
  const float button_height = ImGui::GetFrameHeight();
  const float row_top = ImGui::GetCursorPosY();
  // The row is as tall as the taller of the ID and the button, and each is offset by half the
  // difference. An ID of 30 and a button of 22 put the button 4 down.
  const float row_height = std::max(id_height, button_height);
  ImGui::SetCursorPosY(row_top + (row_height - id_height) / 2);
  ui.text(id, 26.0f, ui.palette().text, Face::MonoBold);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_top + (row_height - button_height) / 2);
  // The text copied comes from copy_remote_id, not from the shown string.
  if (ui.button("Copiar")) ImGui::SetClipboardText(window_state::copy_remote_id(app).c_str());
  // The cursor is set below the row by hand, because the Y adjustments and SameLine left it inside
  // the row.
  ImGui::SetCursorPosY(row_top + row_height + ImGui::GetStyle().ItemSpacing.y);

  Ui::space(10.0f);
  // Online shows a fixed text in success colours; otherwise online_label is shown in neutral
  // colours and may be cut to fit.
  if (window_state::is_online(app)) {
    badge(ui, "Pronto para receber conexoes", ui.palette().success, ui.palette().success_soft, card.inner_width());
  } else {
    badge(ui, app.online_label, ui.palette().neutral, ui.palette().neutral_soft, card.inner_width());
  }
  Ui::space(6.0f);
  // Wraps the host status at the card's inner width, measured from the current x.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner_width());
  ui.text(window_state::host_status_line(app.host_status), 10.5f, ui.palette().muted_text);
  ImGui::PopTextWrapPos();
}

}  // namespace harborvale::gui
