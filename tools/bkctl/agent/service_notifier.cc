#include "tools/bkctl/agent/service_notifier.h"

#include <systemd/sd-daemon.h>

namespace bk {
namespace cli {

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, is us.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    interval_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceNotifier::Reloading() { sd_notify(0, "RELOADING=1"); }

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::Watchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace cli
}  // namespace bk
