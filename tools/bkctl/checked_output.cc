#include "tools/bkctl/checked_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace bk {
namespace cli {

bool StdoutHealthy() { return !std::cout.fail() && !std::ferror(stdout); }

bool CloseStdout(std::string* error) {
  // std::cout shares stdio's buffer: its flush is stdio's, and the first
  // failing step holds the reason.
  int firstErrno = 0;
  auto step = [&firstErrno](bool ok) {
    if (!ok && firstErrno == 0) firstErrno = errno;
    return ok;
  };
  errno = 0;
  bool ok = step(!std::cout.flush().fail());
  errno = 0;
  ok = step(std::fflush(stdout) == 0) && ok;
  ok = !std::ferror(stdout) && ok;
  errno = 0;
  ok = step(std::fclose(stdout) == 0) && ok;
  if (ok) return true;
  *error = firstErrno != 0 ? std::strerror(firstErrno) : "write error";
  return false;
}

}  // namespace cli
}  // namespace bk
