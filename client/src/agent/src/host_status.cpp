#include "harborvale/agent/host_status.hpp"

namespace harborvale::agent {

SharedHostStatus new_host_status() { return std::make_shared<base::Guarded<HostStatus>>(); }

void set_host_status_text(const SharedHostStatus& status, std::string_view text) {
  update_host_status(status, [&](HostStatus& record) { record.status_text = std::string(text); });
}

}  // namespace harborvale::agent
