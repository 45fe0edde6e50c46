// ping_dispatcher: watches a cluster with the library's PingDispatcher, then
// stops it while the communication layer stays up.
//
//   ping_dispatcher PORT PASSES IP [IP...]
//
// Sets the library up, starts a gRPC layer, finds the members among the
// given node agents (their identify answers), runs PASSES dispatch passes
// that ping every member with its session, printing each pass's table and
// the candidates the pass left out with the reason (as `bkctl dispatch`
// does: an address nobody answers on is "unreachable"), then
// stops the dispatcher, waits until nothing of it is left with the layer and
// destroys it, and shows that the layer still serves by probing the members
// once more.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bkcore/bkcore.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ping_dispatcher PORT PASSES IP [IP...]\n";
    return 2;
  }
  bk::LibrarySetup setup;
  setup.logDestination = bk::LibrarySetup::LogDestination::kStderr;
  setup.logLevel = 3;
  if (const bk::Status set = bk::SetUpLibrary(setup); !set.ok()) {
    std::cerr << "set-up: " << set.message() << "\n";
    return 1;
  }

  bk::GrpcLayerOptions options;
  options.nodePort = std::atoi(argv[1]);
  const uint64_t passes = std::strtoull(argv[2], nullptr, 10);
  const std::vector<std::string> ips(argv + 3, argv + argc);
  // Declared in this order, destroyed in the reverse one: the layer outlives
  // the membership and the dispatcher that use it.
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) {
    std::cerr << "cannot start the communication layer: " << made.status().message() << "\n";
    return 1;
  }
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  bk::ScopedLayerInstall installed(layer.get());
  bk::NodeMembership membership(ips, 2000);

  // The sink runs with the dispatcher's lock held, on a layer thread: it only
  // keeps the report's text for the main thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  uint64_t finished = 0;
  auto dispatcher =
      std::make_unique<bk::PingDispatcher>(&membership, [&](const bk::PingPassReport& report) {
        std::ostringstream text;
        bk::WritePassReport(text, report);
        if (!report.leftOut.empty()) {
          text << "left out of pass " << report.pass << ": " << report.leftOut.size()
               << (report.leftOut.size() == 1 ? " candidate\n" : " candidates\n");
          for (const bk::NodeAbsence& absent : report.leftOut)
            text << "  " << absent.address << "  " << absent.reason << "\n";
        }
        std::lock_guard<std::mutex> lock(mu);
        reports.push_back(text.str());
        if (report.finished) ++finished;
        cv.notify_all();
      });
  dispatcher->Start(/*periodMs=*/300, /*timeoutMs=*/1000);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished >= passes; });
  }

  dispatcher->Stop();
  const bool idle = dispatcher->WaitUntilIdle(3000);
  if (!idle) layer->Shutdown();  // then nothing refers to the dispatcher either
  dispatcher.reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& r : reports) std::cout << r;
  }
  std::cout << "dispatcher stopped after " << finished << " finished passes ("
            << (idle ? "idle" : "layer shut down") << ")\n";

  const NodesList members = membership.Probe();
  std::cout << "layer still up: " << members.size() << " of " << ips.size()
            << " nodes answer identify\n";
  return members.empty() ? 1 : 0;
}
