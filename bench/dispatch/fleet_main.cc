// dispatch_fleet N: serves the simulated fleet of N nodes
// (tests/support/simulated_fleet.h) for a client started outside, e.g.
// `bkctl dispatch` measured by scripts/bkctl-dispatch-memory. Prints the
// port the agents listen on (one line), then serves until its standard
// input closes. Exit 1 when the fleet cannot start, 2 on a bad N.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/simulated_fleet.h"

int main(int argc, char** argv) {
  const int n = argc == 2 ? std::atoi(argv[1]) : 0;
  if (n < 1 || n > 60000) {
    std::fprintf(stderr, "usage: dispatch_fleet N (1..60000)\n");
    return 2;
  }
  bk::testing::RaiseDescriptorLimit();
  std::string error;
  std::unique_ptr<bk::testing::SimulatedFleet> fleet =
      bk::testing::SimulatedFleet::Start(n, &error);
  if (!fleet) {
    std::fprintf(stderr, "dispatch_fleet: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", fleet->port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  fleet->Stop();
  return 0;
}
