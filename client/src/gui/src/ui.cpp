/*
 * Implements the shared widget helpers and the Card frame. Each helper pushes its font or colours,
 * draws through the toolkit and pops them in reverse order, then calls outline_if_active so the
 * item just drawn gets an accent outline while it is held. Shortened text is measured by fit and
 * drawn by text, and whole_text_on_hover must follow the drawn item so that the hover test refers
 * to it. Card splits the window's draw list into two channels. The card's contents go on the upper
 * channel between construction and destruction. The destructor then paints the background on the
 * lower channel once the contents' height is known, and merges the two.
 */
#include "ui.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>

#include "text_fit.hpp"

namespace harborvale::gui {

void Ui::space(float height) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height); }

void Ui::text(std::string_view text, float size, Rgb colour, Face face) const {
  ImGui::PushFont(font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The font is measured at FontSize * Scale, the size it is laid out at, so the cut matches what
// text draws. FLT_MAX keeps the measured part on one line.
std::string Ui::fit(std::string_view text, float max_width, Face face, float size) const {
  ImFont* f = font(face, size);
  return fit_with_ellipsis(text, max_width, [f](std::string_view part) {
    return f->CalcTextSizeA(f->FontSize * f->Scale, FLT_MAX, 0.0f, part.data(), part.data() + part.size()).x;
  });
}

void Ui::text_fitted(std::string_view text_to_fit, float size, Rgb colour, float max_width, Face face) const {
  const std::string shown = fit(text_to_fit, max_width, face, size);
  text(shown, size, colour, face);
  // Called after text, so IsItemHovered refers to the text just drawn.
  whole_text_on_hover(text_to_fit, shown);
}

void Ui::whole_text_on_hover(std::string_view whole, std::string_view shown) {
  if (!is_shortened(whole, shown) || !ImGui::IsItemHovered()) return;
  // The toolkit keeps a tooltip inside the window by cutting it, so a text
  // wider than the window wraps instead.
  const ImGuiStyle& style = ImGui::GetStyle();
  // Example: a work width of 1000 with safe-area padding 3 and window padding 8 leaves 1000 - 2 *
  // 11 = 978.
  const float room = ImGui::GetMainViewport()->WorkSize.x - 2 * (style.DisplaySafeAreaPadding.x + style.WindowPadding.x);
  ImGui::BeginTooltip();
  // The wrap position counts from the tooltip's left edge, where content starts after
  // WindowPadding.x. The floor of 1 keeps it past that padding even when the window is narrower
  // than its paddings.
  ImGui::PushTextWrapPos(style.WindowPadding.x + std::max(room, 1.0f));
  ImGui::TextUnformatted(whole.data(), whole.data() + whole.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void Ui::card_title(std::string_view title) const {
  text(title, 11.0f, palette_.muted_text, Face::SansBold);
  space(10.0f);
}

void Ui::label(std::string_view label_text) const { text(label_text, 12.0f, palette_.secondary_text); }

void Ui::outline_if_active() const {
  if (!ImGui::IsItemActive()) return;
  // Uses the last item's rectangle, so this must be called right after the widget it outlines.
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), colour(palette_.accent),
                                      kWidgetRounding, 0, 1.0f);
}

bool Ui::button(const char* label, ImVec2 size) const {
  const bool clicked = ImGui::Button(label, size);
  outline_if_active();
  return clicked;
}

bool Ui::filled_button(const char* label, Rgb fill, Rgb text_colour, ImVec2 size, Face face) const {
  ImGui::PushFont(font(face, kBodySize));
  ImGui::PushStyleColor(ImGuiCol_Button, colour_vec(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour_vec(fill));
  // Normal, hovered and pressed share one fill, so only the outline from outline_if_active shows a
  // press.
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour_vec(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(text_colour));
  const bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  outline_if_active();
  return clicked;
}

float Ui::button_width(const char* label) {
  // Text after "##" is left out of the width. Example: a label 40 wide with padding 4 gives 48.
  return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

bool Ui::text_box(const char* id, std::string& value, float width, bool masked) const {
  ImGui::SetNextItemWidth(width);
  // A box being edited is filled accent soft, as a pressed button is; the
  // toolkit fills text boxes with one colour whatever their state.
  const bool editing = ImGui::GetActiveID() == ImGui::GetID(id);
  if (editing) ImGui::PushStyleColor(ImGuiCol_FrameBg, colour_vec(palette_.accent_soft));
  const bool changed = ImGui::InputText(id, &value, masked ? ImGuiInputTextFlags_Password : 0);
  // Pops only when the colour was pushed, which keeps the colour stack balanced.
  if (editing) ImGui::PopStyleColor();
  outline_if_active();
  return changed;
}

bool Ui::selectable_label(const char* label, bool selected) const {
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 text_size = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 size(text_size.x + 2 * padding.x, text_size.y + 2 * padding.y);
  // Taken before InvisibleButton moves the cursor, so the hand-drawn fills cover the button's own
  // area.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(label, size);
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  // Selected wins over hovered. An unselected label that is not hovered gets no fill at all.
  if (selected) {
    draw->AddRectFilled(at, end, colour(palette_.accent), kWidgetRounding);
  } else if (ImGui::IsItemHovered()) {
    draw->AddRectFilled(at, end, colour(palette_.accent_soft), kWidgetRounding);
    draw->AddRect(at, end, colour(palette_.border), kWidgetRounding, 0, 1.0f);
  }
  outline_if_active();
  // Text after "##" only makes the ID unique.
  const char* hidden = std::strstr(label, "##");
  const char* label_end = hidden != nullptr ? hidden : label + std::strlen(label);
  // Drawn last so the text sits on top of the fills.
  draw->AddText(ImVec2(at.x + padding.x, at.y + padding.y), colour(selected ? kWhite : palette_.text), label,
                label_end);
  return clicked;
}

void Ui::separator(float width, float spacing) const {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Spacing 9 puts the line at 4 + 0.5 below the top, on a pixel centre, so it stays one pixel
  // thick.
  const float y = at.y + std::floor(spacing / 2);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y + 0.5f), ImVec2(at.x + width, y + 0.5f),
                                      colour(palette_.border), 1.0f);
  // The draw-list line does not move the cursor, so the Dummy reserves its height.
  ImGui::Dummy(ImVec2(width, spacing));
}

Card::Card(const Ui& ui, float width) : ui_(ui), width_(width), start_(ImGui::GetCursorScreenPos()) {
  // Channel 1 holds the contents and channel 0 the background drawn later, which keeps the fill
  // beneath the contents.
  splitter_.Split(ImGui::GetWindowDrawList(), 2);
  splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + kCardMargin, start_.y + kCardMargin));
  ImGui::BeginGroup();
  // Widgets default to the inner width: an outer width of 300 gives 300 - 36 = 264.
  ImGui::PushItemWidth(inner_width());
}

Card::~Card() {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + kCardMargin;
  auto* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  // The max keeps an empty card at least 2 * 18 = 36 tall.
  const ImVec2 end(start_.x + width_, std::max(bottom, start_.y + 2 * kCardMargin));
  draw->AddRectFilled(start_, end, colour(ui_.palette().surface), kCardRounding);
  draw->AddRect(start_, end, colour(ui_.palette().border), kCardRounding, 0, 1.0f);
  splitter_.Merge(draw);
  ImGui::SetCursorScreenPos(start_);
  // The cursor goes back to the card's start, and one Dummy of the full size makes the layout
  // continue below the card as a single item.
  ImGui::Dummy(ImVec2(width_, end.y - start_.y));
}

}  // namespace harborvale::gui
