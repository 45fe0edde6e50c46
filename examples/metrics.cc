// metrics: the library's Prometheus series in a product process, on the
// product's own registry and HTTP endpoint.
//
//   metrics IP:PORT PORT IP [IP...]
//
// Creates a registry, installs it for the library (ScopedMetricsInstall),
// serves it with prometheus-cpp's Exposer (the "pull" component) at
// http://IP:PORT/metrics, runs three dispatch passes over the node agents
// at IP... on PORT, and prints the bkcore_dispatcher_* lines of the
// registry's current text, as a scrape would show them.
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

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
    std::cerr << "usage: metrics IP:PORT PORT IP [IP...]\n";
    return 2;
  }
  bk::LibrarySetup setup;
  setup.logDestination = bk::LibrarySetup::LogDestination::kStderr;
  setup.logLevel = 3;
  if (const bk::Status set = bk::SetUpLibrary(setup); !set.ok()) {
    std::cerr << "set-up: " << set.message() << "\n";
    return 1;
  }

  // Declared first, destroyed last: the library may update its series until
  // the layer and the dispatcher are gone.
  auto registry = std::make_shared<prometheus::Registry>();
  bk::metrics::ScopedMetricsInstall metrics(registry);
  prometheus::Exposer exposer(argv[1]);
  exposer.RegisterCollectable(registry);
  std::cout << "metrics at http://" << argv[1] << "/metrics\n";

  bk::GrpcLayerOptions options;
  options.nodePort = std::atoi(argv[2]);
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) {
    std::cerr << "cannot start the communication layer: " << made.status().message() << "\n";
    return 1;
  }
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  bk::ScopedLayerInstall installed(layer.get());
  bk::NodeMembership membership(std::vector<std::string>(argv + 3, argv + argc), 2000);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t finished = 0;
  auto dispatcher =
      std::make_unique<bk::PingDispatcher>(&membership, [&](const bk::PingPassReport& report) {
        std::lock_guard<std::mutex> lock(mu);
        if (report.finished) ++finished;
        cv.notify_all();
      });
  dispatcher->Start(/*periodMs=*/300, /*timeoutMs=*/1000);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished >= 3; });
  }
  dispatcher->Stop();
  if (!dispatcher->WaitUntilIdle(3000)) layer->Shutdown();
  dispatcher.reset();

  std::istringstream text(prometheus::TextSerializer().Serialize(registry->Collect()));
  std::string line;
  while (std::getline(text, line)) {
    if (line.rfind("bkcore_dispatcher_passes_total", 0) == 0 ||
        line.rfind("bkcore_dispatcher_outcomes_total", 0) == 0) {
      std::cout << line << "\n";
    }
  }
  return 0;
}
