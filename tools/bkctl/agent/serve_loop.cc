#include "tools/bkctl/agent/serve_loop.h"

#include <cerrno>
#include <chrono>

#include "platform/log/log_proxy.h"
#include "support/log.h"
#include "tools/bkctl/agent/agent_config.h"

namespace bk {
namespace cli {
namespace {

const std::string kModule = "NodeAgent";

void ReloadLogLevel(const ServeLoopOptions& options) {
  if (options.configFile.empty()) return;
  try {
    const AgentSettings settings = ReadAgentSettings(options.configFile);
    const int level = settings.logLevel.value_or(options.startLogLevel);
    const int old = log::Level();
    if (level != old) {
      // Said under the lower of the two thresholds, so that it is seen
      // whichever way the level goes.
      if (level < old) log::SetLevel(level);
      BK_LOG(2, kModule, 0) << "log level " << old << " -> " << level << " from "
                            << options.configFile;
      log::SetLevel(level);
    }
  } catch (const AgentConfigError& e) {
    BK_LOG(4, kModule, 0) << "configuration not reloaded, log level stays " << log::Level() << ": "
                          << e.what();
  }
}

void Reload(NodeAgent& agent, const ServeLoopOptions& options, ServiceNotifier& notifier) {
  notifier.Reloading();
  ReloadLogLevel(options);
  bool tlsKept = false;
  if (agent.options().useTls) {
    tlsKept = !agent.ReloadTls().ok();  // logged by the agent
  }
  log::Flush();  // what the reload did is in the log before it reports done
  notifier.Ready(tlsKept ? "reloaded; the new TLS files were refused, the previous ones serve"
                         : "reloaded");
}

}  // namespace

sigset_t BlockServeSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int RunServeLoop(NodeAgent& agent, const sigset_t& signals, const ServeLoopOptions& options,
                 ServiceNotifier& notifier) {
  using Clock = std::chrono::steady_clock;
  const auto interval = notifier.watchdogInterval();
  auto nextPing = Clock::now();
  for (;;) {
    int signal = 0;
    if (interval.count() == 0) {
      if (sigwait(&signals, &signal) != 0) continue;
    } else {
      const auto now = Clock::now();
      if (now >= nextPing) {
        // The serving threads must have gone round within the interval.
        if (agent.Responsive(std::chrono::duration_cast<std::chrono::milliseconds>(interval))) {
          notifier.Watchdog();
        }
        nextPing = now + interval;
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::nanoseconds>(nextPing - Clock::now());
      timespec timeout{};
      if (wait.count() > 0) {
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      }
      signal = sigtimedwait(&signals, nullptr, &timeout);
      if (signal < 0) continue;  // EAGAIN: time to ping; EINTR: wait again
    }
    if (signal == SIGHUP) {
      Reload(agent, options, notifier);
      continue;
    }
    notifier.Stopping();
    return signal;
  }
}

}  // namespace cli
}  // namespace bk
