/*
 * Draws the narrow left rail. It is a fixed window at the viewport's work origin holding the logo,
 * two glyph buttons that set app.settings_open, and a registration dot pinned to the bottom.
 * Everything except the buttons' hit areas is painted straight onto the window's draw list.
 * Positions are therefore computed by hand and floored to whole pixels.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "harborvale/window_state/node_panel.hpp"
#include "views.hpp"

namespace harborvale::gui {
namespace {

constexpr float kLogoSize = 34.0f;
constexpr float kRailButtonSize = 40.0f;
constexpr float kIndicatorArea = 10.0f;
constexpr float kRailMargin = 16.0f;

// Measures the text at the font's scaled size, then floors the top-left corner so the text starts
// on a whole pixel.
void centred_text(ImDrawList* draw, ImFont* font, ImVec2 centre, ImU32 text_colour, const char* text) {
  const ImVec2 size = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, 0.0f, text);
  draw->AddText(font, font->FontSize * font->Scale,
                ImVec2(std::floor(centre.x - size.x / 2), std::floor(centre.y - size.y / 2)), text_colour, text);
}

void logo(const Ui& ui, float rail_width) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const ImVec2 at(top.x + std::floor((rail_width - kLogoSize) / 2), top.y);
  const ImVec2 end(at.x + kLogoSize, at.y + kLogoSize);
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, end, colour(ui.palette().accent), 9.0f);
  centred_text(draw, ui.font(Face::Sans, 15.0f), ImVec2(at.x + kLogoSize / 2, at.y + kLogoSize / 2),
               colour(kWhite), "H");
  // The badge is painted, not laid out, so this Dummy reserves its space and the next item starts
  // below it.
  ImGui::Dummy(ImVec2(rail_width, kLogoSize));
}

// A 40 x 40 square with its glyph; true when clicked.
bool rail_button(const Ui& ui, const char* id, const char* glyph, bool selected, float rail_width) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // Centres the square horizontally: a rail 64 wide would give floor((64 - 40) / 2) = 12.
  const ImVec2 at(top.x + std::floor((rail_width - kRailButtonSize) / 2), top.y);
  ImGui::SetCursorScreenPos(at);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(kRailButtonSize, kRailButtonSize));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 end(at.x + kRailButtonSize, at.y + kRailButtonSize);
  auto* draw = ImGui::GetWindowDrawList();
  if (selected) {
    draw->AddRectFilled(at, end, colour(kWhite, 24), 10.0f);
    // The selected mark is an 18-high, 3-wide bar 8 units left of the square. It starts (40 - 18)
    // / 2 = 11 below the square's top, so it is centred on it.
    const float bar_top = at.y + (kRailButtonSize - 18.0f) / 2;
    draw->AddRectFilled(ImVec2(at.x - 8.0f, bar_top), ImVec2(at.x - 8.0f + 3.0f, bar_top + 18.0f),
                        colour(ui.palette().accent), 2.0f);
  } else if (hovered) {
    draw->AddRectFilled(at, end, colour(kWhite, 12), 10.0f);
  }
  // Only an unselected button shows the hand: clicking the selected one sets settings_open to the
  // value it already has.
  if (hovered && !selected) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  centred_text(draw, ui.font(Face::Sans, 17.0f), ImVec2(at.x + kRailButtonSize / 2, at.y + kRailButtonSize / 2),
               colour(selected ? kWhite : ui.palette().rail_icon), glyph);
  return clicked;
}

}  // namespace

void rail_panel(window_state::WindowState& app, const Ui& ui) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(kRailWidth, viewport->WorkSize.y));
  // Zero horizontal padding lets the centring use the full rail width. kRailMargin is also used
  // below to place the dot above the bottom edge.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, kRailMargin));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour_vec(ui.palette().rail));
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoNav;
  // The pushed colour and padding take effect in Begin, so they are popped straight after and do
  // not reach later windows.
  ImGui::Begin("##rail", nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  logo(ui, kRailWidth);
  Ui::space(20.0f);
  // Home is lit exactly when settings are not, so only one of the two buttons is ever selected.
  if (rail_button(ui, "##home", "\u2302", !app.settings_open, kRailWidth)) app.settings_open = false;
  Ui::space(4.0f);
  if (rail_button(ui, "##settings", "\u2699", app.settings_open, kRailWidth)) app.settings_open = true;

  // The registration indicator sits at the bottom, whatever is above it.
  const ImVec2 window_pos = ImGui::GetWindowPos();
  // The dot's centre is the window's bottom minus the margin minus half the indicator area, so it
  // sits 16 + 5 = 21 units above the bottom edge.
  const ImVec2 centre(window_pos.x + kRailWidth / 2,
                      window_pos.y + ImGui::GetWindowHeight() - kRailMargin - kIndicatorArea / 2);
  // Green when window_state reports the node online, neutral grey otherwise.
  const Rgb dot = window_state::is_online(app) ? ui.palette().success : ui.palette().neutral;
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, 4.0f, colour(dot), 16);
  ImGui::End();
}

}  // namespace harborvale::gui
