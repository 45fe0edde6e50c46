#include "tools/bkctl/output/checked_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace bk {
namespace cli {

namespace {
int g_firstErrno = 0;  // of the first failed write to stdout; main thread only
std::string g_effect;  // ActionTookEffect's text; main thread only
}  // namespace

bool StdoutHealthy() {
  if (!std::cout.fail() && !std::ferror(stdout)) return true;
  // Asked right after the write that failed: errno still holds its reason.
  if (g_firstErrno == 0) g_firstErrno = errno;
  return false;
}

bool WriteStdout(const std::string& text) {
  if (!StdoutHealthy()) return false;
  errno = 0;
  const bool ok =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!ok && g_firstErrno == 0) g_firstErrno = errno;
  return ok;
}

Status CloseStdout() {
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
  g_firstErrno = firstErrno;
  if (ok) return Status::Ok();
  return Status::IoError(firstErrno != 0 ? std::strerror(firstErrno) : "write error");
}

bool StdoutReaderGone() { return g_firstErrno == EPIPE; }

void ActionTookEffect(const std::string& what) { g_effect = what; }

const std::string& ActionEffect() { return g_effect; }

}  // namespace cli
}  // namespace bk
