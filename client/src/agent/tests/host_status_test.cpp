#include "harborvale/agent/host_status.hpp"

#include <gtest/gtest.h>

namespace harborvale::agent {
namespace {

TEST(HostStatus, StartsAsIniciandoAndSkipsUpdatesOncePoisoned) {
  auto status = new_host_status();
  {
    auto record = status->lock().value();
    EXPECT_EQ(record->status_text, "Iniciando...");
    EXPECT_FALSE(record->last_capture_error || record->last_input_error);
    EXPECT_EQ(record->frames_sent + record->capture_failures + record->inputs_applied +
                  record->input_failures,
              0u);
  }
  auto reader = status;  // the window's copy sees the agent's writes
  set_host_status_text(status, "Conectado");
  update_host_status(status, [](HostStatus& r) { ++r.frames_sent; });
  EXPECT_EQ(reader->lock().value()->status_text, "Conectado");

  status->poison();
  set_host_status_text(status, "Conectando ao relay...");
  update_host_status(status, [](HostStatus& r) { ++r.frames_sent; });
  auto kept = status->lock_ignoring_poison();
  EXPECT_EQ(kept->status_text, "Conectado");
  EXPECT_EQ(kept->frames_sent, 1u);
}

}  // namespace
}  // namespace harborvale::agent
