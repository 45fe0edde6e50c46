// lun_query: asks node agents for the WWN of LUNs and, when there is none,
// says why, as a product does with the library's GenerateLUN.
//
//   lun_query PORT IP:LUN [IP:LUN...]
//
// Prints "IP LUN -> WWN" or "IP LUN -> no WWN (cause): explanation" for each
// query; exits 0 when every query gave an answer or a cause.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "bkcore/bkcore.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: lun_query PORT IP:LUN [IP:LUN...]\n";
    return 2;
  }
  bk::LibrarySetup setup;
  setup.logDestination = bk::LibrarySetup::LogDestination::kNone;  // the causes say it all
  if (const bk::Status set = bk::SetUpLibrary(setup); !set.ok()) {
    std::cerr << "set-up: " << set.message() << "\n";
    return 1;
  }
  bk::GrpcLayerOptions options;
  options.nodePort = std::atoi(argv[1]);
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) {
    std::cerr << "cannot start the communication layer: " << made.status().message() << "\n";
    return 1;
  }
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  bk::ScopedLayerInstall installed(layer.get());

  const int timeoutMs = 2000;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      std::cerr << "not IP:LUN: " << arg << "\n";
      return 2;
    }
    ClusterNodeID node;
    node.nodeIP = arg.substr(0, colon);
    const std::string lun = arg.substr(colon + 1);
    BasicCommand command = bk::MakeLunWwnCommand(lun);
    GenerateLUN query;
    bk::Status why;
    const std::string wwn = query.sendCommand(command, node, timeoutMs, &why);
    std::cout << node.nodeIP << " " << lun << " -> ";
    if (!wwn.empty()) {
      std::cout << wwn << "\n";
    } else {
      std::cout << "no WWN (" << bk::CauseName(why)
                << "): " << bk::Describe(why, node.nodeIP, options.nodePort, timeoutMs) << "\n";
    }
  }
  return 0;
}
