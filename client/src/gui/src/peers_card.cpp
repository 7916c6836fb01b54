/*
 * Draws the card of favourite or recent remote IDs. Two labels switch app.show_favorites. Each ID
 * becomes a row with its mono-bold text, an optional "Recente" tag, and "Usar" and star buttons
 * pinned to the card's right edge. Clicks call window_state functions at once, and these may
 * change the very list being drawn, so the rows are drawn from copies.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <cstdint>
#include <string>

#include "harborvale/window_state/connect_form.hpp"
#include "views.hpp"

namespace harborvale::gui {
namespace {

// One ID of the list: the ID, the optional tag, and at the right end "Usar"
// and the star.
void peer_row(window_state::WindowState& app, const Ui& ui, float width, std::uint64_t remote_id, bool recent,
              int row) {
  const std::string id = std::to_string(remote_id);
  // By position: a list read from the profile file may hold an ID twice.
  ImGui::PushID(row);
  const float row_top = ImGui::GetCursorPosY();
  const float row_height = ImGui::GetFrameHeight();
  // Moves the cursor down so text of height `size` sits centred in a frame-height row; a row of 20
  // and a font of 14 place it floor(6 / 2) = 3 down.
  const auto centre_line = [&](float size) {
    ImGui::SetCursorPosY(row_top + std::floor((row_height - size) / 2));
  };

  ImFont* id_font = ui.font(Face::MonoBold, kBodySize);
  centre_line(id_font->FontSize * id_font->Scale);
  ui.text(id, kBodySize, ui.palette().text, Face::MonoBold);
  if (recent) {
    ImGui::SameLine();
    ImFont* tag_font = ui.font(Face::Sans, 11.0f);
    centre_line(tag_font->FontSize * tag_font->Scale);
    ui.text("Recente", 11.0f, ui.palette().muted_text);
  }

  // A filled star marks a favourite and a hollow one any other ID; the glyph is also the button's
  // label.
  const char* star = window_state::is_favorite(app.profile, remote_id) ? "\u2605" : "\u2606";
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float star_width = Ui::button_width(star);
  const float use_width = Ui::button_width("Usar");
  // Right-aligns the buttons: the star ends at `width`, and "Usar" ends one item spacing before
  // the star. The Y position is reset to row_top because centring the text moved the cursor down.
  ImGui::SameLine(width - star_width - spacing - use_width);
  ImGui::SetCursorPosY(row_top);
  if (ui.button("Usar")) window_state::use_remote_id(app, remote_id);
  ImGui::SameLine(width - star_width);
  ImGui::SetCursorPosY(row_top);
  if (ui.button(star)) window_state::toggle_favorite(app, remote_id);
  ImGui::PopID();
}

}  // namespace

void peers_card(window_state::WindowState& app, const Ui& ui, float width) {
  Card card(ui, width);
  const float inner = card.inner_width();
  if (ui.selectable_label("Favoritos", app.show_favorites)) app.show_favorites = true;
  ImGui::SameLine();
  if (ui.selectable_label("Recentes", !app.show_favorites)) app.show_favorites = false;
  ui.separator(inner, 6.0f);

  // An empty list still shows its note; the loop below then draws no rows.
  if (app.show_favorites) {
    if (app.profile.favorite_remote_ids.empty()) ui.text("Nenhum favorito ainda", kBodySize, ui.palette().muted_text);
    // A click may change the list; the rows of this frame come from a copy.
    const auto favorites = app.profile.favorite_remote_ids;
    for (std::size_t i = 0; i < favorites.size(); ++i) {
      peer_row(app, ui, inner, favorites[i], false, static_cast<int>(i));
    }
  } else {
    if (app.profile.recent_peers.empty()) ui.text("Nenhuma conexao recente", kBodySize, ui.palette().muted_text);
    const auto recent = app.profile.recent_peers;
    for (std::size_t i = 0; i < recent.size(); ++i) {
      peer_row(app, ui, inner, recent[i].remote_id, true, static_cast<int>(i));
    }
  }
}

}  // namespace harborvale::gui
