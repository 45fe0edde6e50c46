// The main thread of `bkctl node serve` while its agent runs: waits for
// signals and keeps the service manager informed.
//
//   SIGINT, SIGTERM  tell the manager STOPPING=1 and return (the caller stops
//                    the agent);
//   SIGHUP           reload: the log level from the configuration file (its
//                    [Agent] log_level, or the level the agent started with
//                    when the key is gone) and, with TLS, the certificate
//                    and key files; what cannot be read is logged at level 4
//                    and the previous setting kept;
//   watchdog         when the manager asked for one, WATCHDOG=1 every
//                    interval, but only while every serving thread of the
//                    agent is going round its loop (a hung agent goes
//                    silent and the manager restarts it).
//
// BlockServeSignals must run before any thread starts, so that the signals
// reach only the thread that waits for them.
#pragma once

#include <signal.h>

#include <string>

#include "node/node_agent.h"
#include "tools/bkctl/agent/service_notifier.h"

namespace bk {
namespace cli {

struct ServeLoopOptions {
  std::string configFile;  // empty: no configuration file to re-read
  int startLogLevel = 2;   // the threshold before the file set one
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and the threads
// it starts later); the set they form.
sigset_t BlockServeSignals();

// Runs until SIGINT or SIGTERM; returns that signal.
int RunServeLoop(NodeAgent& agent, const sigset_t& signals, const ServeLoopOptions& options,
                 ServiceNotifier& notifier);

}  // namespace cli
}  // namespace bk
