// etcd_membership: a dispatcher that follows the node set the agents keep in
// etcd (`bkctl node serve --members ...`) instead of a list of addresses.
//
//   etcd_membership etcd://IP:PORT[,IP:PORT...] CLUSTER PORT PASSES
//
// Connects to etcd (plaintext: loopback endpoints only, see
// bk::EtcdOptions), follows the records of CLUSTER with an EtcdMembership,
// prints each membership change as the follower reports it, runs PASSES
// dispatch passes over the members (agents on PORT) and stops in the order
// the lifetimes ask for: dispatcher, follower, layer.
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
  if (argc != 5) {
    std::cerr << "usage: etcd_membership etcd://IP:PORT[,...] CLUSTER PORT PASSES\n";
    return 2;
  }
  bk::LibrarySetup setup;
  setup.logDestination = bk::LibrarySetup::LogDestination::kStderr;
  setup.logLevel = 3;
  if (const bk::Status set = bk::SetUpLibrary(setup); !set.ok()) {
    std::cerr << "set-up: " << set.message() << "\n";
    return 1;
  }

  bk::EtcdOptions etcd;
  const bk::Status parsed = bk::ParseEtcdEndpoints(argv[1], &etcd.endpoints);
  if (!parsed.ok()) {
    std::cerr << "endpoints: " << parsed.message() << "\n";
    return 2;
  }
  bk::StatusOr<std::unique_ptr<bk::EtcdClient>> created = bk::EtcdClient::Create(etcd);
  if (!created.ok()) {
    std::cerr << "cannot use etcd: " << created.status().message() << "\n";
    return 1;
  }
  // Shared: the follower keeps the client for as long as it runs.
  std::shared_ptr<bk::EtcdClient> client = std::move(created).value();

  bk::GrpcLayerOptions options;
  options.nodePort = std::atoi(argv[3]);
  const uint64_t passes = std::strtoull(argv[4], nullptr, 10);
  // Declared in this order, destroyed in the reverse one: the layer outlives
  // the follower, and the follower (the dispatcher's source) the dispatcher.
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) {
    std::cerr << "cannot start the communication layer: " << made.status().message() << "\n";
    return 1;
  }
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  bk::ScopedLayerInstall installed(layer.get());

  bk::EtcdMembershipOptions follow;
  follow.cluster = argv[2];
  bk::EtcdMembership membership(client, follow);
  // The listener runs on the follower's thread, in revision order.
  membership.SetListener([](const bk::MembershipChange& change) {
    std::ostringstream line;
    line << bk::MembershipChangeText(change.kind) << " " << change.record.nodeIP
         << " register=" << change.record.registerName << " revision=" << change.revision << "\n";
    std::cout << line.str() << std::flush;
  });
  const bk::Status started = membership.Start();
  if (!started.ok()) {
    std::cerr << "cannot follow: " << started.message() << "\n";
    return 2;
  }
  if (!membership.WaitSynced(10000)) {
    std::cerr << "etcd gave no view within 10 s\n";
    return 1;
  }
  std::cout << membership.Current().size() << " members in etcd\n" << std::flush;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t finished = 0;
  auto dispatcher =
      std::make_unique<bk::PingDispatcher>(&membership, [&](const bk::PingPassReport& report) {
        std::ostringstream text;
        bk::WritePassReport(text, report);
        std::lock_guard<std::mutex> lock(mu);
        std::cout << text.str() << std::flush;
        if (report.finished) ++finished;
        cv.notify_all();
      });
  dispatcher->Start(/*periodMs=*/300, /*timeoutMs=*/1000);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished >= passes; });
  }
  dispatcher->Stop();
  if (!dispatcher->WaitUntilIdle(3000)) layer->Shutdown();
  dispatcher.reset();
  membership.Stop();
  std::cout << "stopped after " << finished << " finished passes\n";
  return 0;
}
