#pragma once

// This node's registration with the server, the status card's host line and
// the device card's saves.

#include <string>
#include <string_view>

#include "harborvale/agent/host_status.hpp"
#include "harborvale/window_state/window_state.hpp"

namespace harborvale::window_state {

// Starts a registration of the saved profile (not the input boxes) with the
// server at `api_server_url`, beside the frame loop. While one is under way,
// another follows it as soon as it has been answered.
void register_node_from_gui(WindowState& app);

// What a registration's outcome makes of `online_label`: "online", "offline"
// or "erro: {}" with the error text.
std::string registration_label(const server_calls::Result<api::NodeRegisterHttpResponse>& result);

// Applies a finished registration: sets `online_label`, counts the interval
// from now, starts the screen sharing when the server has accepted a
// registration for the first time, and starts the registration a save asked
// for meanwhile.
void apply_registration(WindowState& app, const server_calls::Result<api::NodeRegisterHttpResponse>& result);

// The frame's registration step: applies a finished registration, and starts
// one when none is under way and at least 10 whole seconds have passed since
// the last one was answered. Returns whether it started one.
bool run_registration_timer(WindowState& app);

// True when `online_label` says the server sees this node online.
bool is_online(const WindowState& app);

// The status card's host line: the agent's status text, then the frame, capture
// failure, input and input failure parts that apply, joined with " · ". A host
// waiting for a viewer shows its status text alone.
std::string host_status_line(const agent::HostStatus& status);
// The same from the shared record (copied under its lock); "erro interno de
// status" when the lock is poisoned.
std::string host_status_line(const agent::SharedHostStatus& status);

// "Copiar": the text to put on the clipboard; sets the status text.
std::string copy_remote_id(WindowState& app);

// "Salvar" of the name row: refuses a blank name, else stores the name as
// typed, saves the profile and registers at once on success.
void save_display_name(WindowState& app);

// "Salvar seguranca": refuses a required but blank password, else stores the
// checkbox and the password (or none), saves and registers at once on success.
void save_security_settings(WindowState& app);

}  // namespace harborvale::window_state
