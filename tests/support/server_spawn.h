// SpawnServer: starts a server program for a test (PostgreSQL's initdb and
// postgres, etcd) as a child process that does not outlive the test thread
// that started it, with its output appended to a log file.
//
// Between fork and exec the child only makes system calls: it takes the
// account given (its identity changed first, since a change of identity
// clears the parent-death signal), asks for `deathSignal` when the starting
// thread dies, enters `cwd`, and sends stdout and stderr to `log`. It exits
// 126 when one of these steps fails, 127 when the program cannot be run.
// The caller owns the returned pid: it stops and reaps the child. Any thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bk {
namespace test {

struct ServerSpawn {
  std::string log;            // stdout and stderr are appended here
  std::string cwd;            // empty: the test's working directory
  int deathSignal = SIGKILL;  // what the child gets when the starting thread dies
  bool dropIdentity = false;  // run as uid/gid below (a server that refuses root)
  uid_t uid = 0;
  gid_t gid = 0;
};

// The child's pid, or -1 when fork failed. argv[0] is a path.
inline pid_t SpawnServer(const std::vector<std::string>& argv, const ServerSpawn& how) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (how.dropIdentity &&
      (::setgroups(0, nullptr) != 0 || ::setgid(how.gid) != 0 || ::setuid(how.uid) != 0)) {
    ::_exit(126);
  }
  if (::prctl(PR_SET_PDEATHSIG, how.deathSignal) != 0 || ::getppid() != parent) ::_exit(126);
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
  const int out = ::open(how.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace test
}  // namespace bk
