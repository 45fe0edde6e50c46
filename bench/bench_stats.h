// Small measurements shared by the benchmarks: the median of a sample, the
// machine's 1-minute load average (recorded beside every figure) and the
// process's resident memory. Single-threaded; used only by the benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace bk {
namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

inline double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Resident memory of this process (/proc/self/statm), in KB.
inline double ResidentKb() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return static_cast<double>(resident) * (sysconf(_SC_PAGESIZE) / 1024.0);
}

}  // namespace bench
}  // namespace bk
