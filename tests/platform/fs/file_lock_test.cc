#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

// True when another open of `path` could take the lock right now.
bool Free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A thread may take a lock it holds again (a procedure that holds the
// keyring lock calls operations that take it); the lock is released only
// when the outermost holder ends, and other threads are excluded meanwhile.
TEST(FileLockTest, ReentrantWithinAThreadExclusiveAcrossThreads) {
  char tmpl[] = "/tmp/bkcore-lock-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/keyring.lock";
  {
    bk::FileLock outer;
    ASSERT_TRUE(outer.Lock(path).ok());
    EXPECT_TRUE(outer.locked());
    EXPECT_EQ(outer.Lock(path).code(), bk::StatusCode::kFailedPrecondition);  // once per object
    {
      bk::FileLock inner;
      ASSERT_TRUE(inner.Lock(path).ok());
      EXPECT_TRUE(inner.locked());
    }
    EXPECT_FALSE(Free(path)) << "the inner lock must not release the outer one";
    std::promise<bool> other;
    std::thread t([&]() {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      other.set_value(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
      ::close(fd);
    });
    EXPECT_TRUE(other.get_future().get()) << "another thread got the lock";
    t.join();
  }
  EXPECT_TRUE(Free(path));

  bk::FileLock bad;
  const bk::Status refused = bad.Lock(dir + "/missing/x.lock");
  EXPECT_FALSE(bad.locked());
  EXPECT_EQ(refused.code(), bk::StatusCode::kIoError);
  EXPECT_EQ(refused.message().rfind("cannot lock " + dir + "/missing/x.lock: ", 0), 0u)
      << refused.message();
  std::filesystem::remove_all(dir);
}

}  // namespace

// The probe says whether a FileLock would wait: held by another thread yes;
// free, held by this thread, or no file at all no (and it creates nothing).
TEST(FileLockTest, HeldElsewhereTellsWhetherALockWouldWait) {
  char tmpl[] = "/tmp/bkcore-lock-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/keyring.lock";
  EXPECT_FALSE(bk::FileLock::HeldElsewhere(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    bk::FileLock mine;
    ASSERT_TRUE(mine.Lock(path).ok());
    EXPECT_FALSE(bk::FileLock::HeldElsewhere(path));
    bool seenFromAnotherThread = false;
    std::thread([&] { seenFromAnotherThread = bk::FileLock::HeldElsewhere(path); }).join();
    EXPECT_TRUE(seenFromAnotherThread);
  }
  EXPECT_FALSE(bk::FileLock::HeldElsewhere(path));
  EXPECT_TRUE(Free(path)) << "the probe must not keep the lock";
  std::filesystem::remove_all(dir);
}
