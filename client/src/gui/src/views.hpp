#pragma once

// One function per panel, view and card, each drawing from the window's state
// and calling the window-free operations of hv_window_state on clicks.

#include "frame_input.hpp"
#include "frame_texture.hpp"
#include "harborvale/window_state/window_state.hpp"
#include "ui.hpp"

namespace harborvale::gui {

// The navigation rail at the left edge, 64 units wide.
inline constexpr float kRailWidth = 64.0f;
void rail_panel(window_state::WindowState& app, const Ui& ui);

// The central area right of the rail: the session view while a session is
// open, else the home view or the settings view (and the session's texture
// is let go).
void central_panel(window_state::WindowState& app, SessionTexture& texture, const Ui& ui, const FrameInput& input);

void home_view(window_state::WindowState& app, const Ui& ui);
void settings_view(window_state::WindowState& app, const Ui& ui);

// Home view.
void status_card(window_state::WindowState& app, const Ui& ui, float width);
void connect_card(window_state::WindowState& app, const Ui& ui, float width);
void peers_card(window_state::WindowState& app, const Ui& ui, float width);

// Settings view.
void device_card(window_state::WindowState& app, const Ui& ui, float width);
void update_card(window_state::WindowState& app, const Ui& ui, float width);

// The remote session's header and picture (from `texture`, the window's own);
// forwards the frame's input.
void remote_session_view(window_state::WindowState& app, SessionTexture& texture, const Ui& ui,
                         const FrameInput& input);

}  // namespace harborvale::gui
