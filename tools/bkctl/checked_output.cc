#include "tools/bkctl/checked_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace bk {
namespace cli {

namespace {
int g_firstErrno = 0;  // of the first failed WriteStdout; main thread only
}  // namespace

bool StdoutHealthy() { return !std::cout.fail() && !std::ferror(stdout); }

bool WriteStdout(const std::string& text) {
  if (!StdoutHealthy()) return false;
  errno = 0;
  const bool ok =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!ok && g_firstErrno == 0) g_firstErrno = errno;
  return ok;
}

bool CloseStdout(std::string* error) {
  // std::cout shares stdio's buffer: its flush is stdio's, and the first
  // failing step holds the reason.
  int firstErrno = g_firstErrno;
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
