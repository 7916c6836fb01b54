#pragma once

// How the host agent is doing, written by the agent thread and read by the
// desktop window's status card. Shared by reference counting; a holder that
// fails inside the lock poisons it, and every later update is then skipped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/base/guarded.hpp"

namespace harborvale::agent {

// Connected to the relay, parked until a viewer pairs and speaks.
inline constexpr std::string_view kAwaitingViewerText = "Aguardando conexao";

struct HostStatus {
  std::string status_text = "Iniciando...";
  std::optional<std::string> last_capture_error;  // capture, scale, frame, encode or send
  std::optional<std::string> last_input_error;
  std::uint64_t frames_sent = 0;
  std::uint64_t capture_failures = 0;
  std::uint64_t inputs_applied = 0;
  std::uint64_t input_failures = 0;
};

using SharedHostStatus = std::shared_ptr<base::Guarded<HostStatus>>;

SharedHostStatus new_host_status();

// Replaces the status text; does nothing when the lock is poisoned.
void set_host_status_text(const SharedHostStatus& status, std::string_view text);

// Runs `update` on the record under the lock; skipped when the lock is poisoned.
template <typename Update>
void update_host_status(const SharedHostStatus& status, Update&& update) {
  if (auto record = status->lock()) update(**record);
}

}  // namespace harborvale::agent
