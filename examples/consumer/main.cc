// ping_passes: a concrete dispatcher written outside bkcore.
//
//   ping_passes PORT PASSES IP [IP...]
//
// Learns the sessions of the given node agents (their "NodeAgent" identify),
// then runs PASSES dispatch passes that ping every node with its session and
// prints each reply. Shows the three steps of embedding the library: install
// a communication layer, subclass SimpleCmdDispatcher, Init and Run.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/node_membership.h"
#include "dispatch/simple_cmd_dispatcher.h"
#include "platform/comm/grpc_layer.h"

class PrintingDispatcher : public SimpleCmdDispatcher {
 public:
  explicit PrintingDispatcher(NodesList nodes) : nodes_(std::move(nodes)) {}

  NodesList GetNodes() override { return nodes_; }
  void BuildCmd(BasicCommand* cmd) override { cmd->set_commandcode(bk::kNodeAgentPing); }

  void HandleReply(ClusterNodeID& node, GenericReply* reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::cout << "reply from " << node.nodeIP << ": resultCode "
              << (reply->resultcode_size() ? reply->resultcode(0) : 0) << "\n";
  }
  void HandleTimeOutResponse(const ClusterNodeID& node) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::cout << "no reply from " << node.nodeIP << "\n";
  }
  // Runs with the dispatcher's lock held: only note the finish.
  void HandleFinishAllCmds() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::cout << "pass " << ++finished_ << " finished\n";
    cv_.notify_all();
  }

  void WaitForPasses(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }

 private:
  NodesList nodes_;
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
};

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ping_passes PORT PASSES IP [IP...]\n";
    return 2;
  }
  bk::GrpcLayerOptions options;
  options.nodePort = std::atoi(argv[1]);
  const int passes = std::atoi(argv[2]);
  std::vector<std::string> ips(argv + 3, argv + argc);

  std::string error;
  std::unique_ptr<bk::GrpcLayer> layer = bk::GrpcLayer::Create(options, &error);
  if (!layer) {
    std::cerr << "cannot start the communication layer: " << error << "\n";
    return 1;
  }
  CommunicationLayerAPI::InstallLayer(layer.get());

  bk::NodeMembership membership(ips, 2000);
  NodesList nodes = membership.Probe();
  std::cout << nodes.size() << " of " << ips.size() << " nodes answered\n";
  if (nodes.empty()) return 1;

  PrintingDispatcher dispatcher(nodes);
  dispatcher.Init(nodes, bk::kNodeAgentService, /*alarmPeriod=*/300, /*requestTimeout=*/1000,
                  /*checkFinish=*/true);
  dispatcher.Run();
  dispatcher.WaitForPasses(passes);

  // Ending the cycle: the layer's shutdown drops the pending alarm and ends
  // outstanding requests; only then may the dispatcher go.
  layer->Shutdown();
  CommunicationLayerAPI::InstallLayer(nullptr);
  return 0;
}
