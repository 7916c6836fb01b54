#pragma once

// One function per panel, view and card, each drawing from the window's state
// and calling the window-free operations of hv_client_app on clicks.

#include "frame_input.hpp"
#include "frame_texture.hpp"
#include "harborvale/app/client_app.hpp"
#include "ui.hpp"

namespace harborvale::gui {

// The navigation rail at the left edge, 64 units wide.
inline constexpr float kRailWidth = 64.0f;
void rail_panel(app::ClientApp& app, const Ui& ui);

// The central area right of the rail: the session view while a session is
// open, else the home view or the settings view (and the session's texture
// is let go).
void central_panel(app::ClientApp& app, SessionTexture& texture, const Ui& ui, const FrameInput& input);

void home_view(app::ClientApp& app, const Ui& ui);
void settings_view(app::ClientApp& app, const Ui& ui);

// Home view.
void status_card(app::ClientApp& app, const Ui& ui, float width);
void connect_card(app::ClientApp& app, const Ui& ui, float width);
void peers_card(app::ClientApp& app, const Ui& ui, float width);

// Settings view.
void device_card(app::ClientApp& app, const Ui& ui, float width);
void update_card(app::ClientApp& app, const Ui& ui, float width);

// The remote session's header and picture (from `texture`, the window's own);
// forwards the frame's input.
void remote_session_view(app::ClientApp& app, SessionTexture& texture, const Ui& ui, const FrameInput& input);

}  // namespace harborvale::gui
