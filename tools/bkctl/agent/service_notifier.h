// ServiceNotifier: what a long-running bkctl command tells the service
// manager (systemd's notification protocol, through libsystemd's sd_notify).
//
// Under a unit of Type=notify the manager hands the process NOTIFY_SOCKET;
// the command says READY=1 once it serves, RELOADING=1 / READY=1 around a
// reload, STOPPING=1 when it begins to stop, and WATCHDOG=1 at least every
// watchdogInterval() when the unit sets WatchdogSec (WATCHDOG_USEC, for
// this process's pid). Without NOTIFY_SOCKET every call does nothing and
// the watchdog interval is zero, so the command behaves as it does by hand.
//
// Failures to send are ignored (the manager notices the missing message).
// One per process, used from the command's main thread.
#pragma once

#include <chrono>
#include <string>

namespace bk {
namespace cli {

class ServiceNotifier {
 public:
  ServiceNotifier();

  // Half of the watchdog time-out the manager asked for (it must hear from
  // us within the whole), or zero when it asked for none.
  std::chrono::microseconds watchdogInterval() const { return interval_; }

  void Ready(const std::string& status);
  void Reloading();
  void Stopping();
  void Watchdog();

 private:
  std::chrono::microseconds interval_{0};
};

}  // namespace cli
}  // namespace bk
