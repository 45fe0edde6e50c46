#include "platform/fs/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bk {
namespace {

// clang-format off
const struct { CrashPoint point; const char* name; } kCrashPoints[] = {
    {CrashPoint::kTempWritten,           "temp-written"},
    {CrashPoint::kTempSynced,            "temp-synced"},
    {CrashPoint::kRenamed,               "renamed"},
    {CrashPoint::kBeforeDirSync,         "before-dir-sync"},
    {CrashPoint::kHistoryBatchCommitted, "history-batch"},
    {CrashPoint::kBeforeFlagCleared,     "before-flag-clear"},
};
// clang-format on

FileSystem g_real;
std::atomic<FileSystem*> g_current{&g_real};

}  // namespace

const char* CrashPointName(CrashPoint point) {
  for (const auto& entry : kCrashPoints) {
    if (entry.point == point) return entry.name;
  }
  return "unknown";
}

bool CrashPointByName(const char* name, CrashPoint* point) {
  for (const auto& entry : kCrashPoints) {
    if (std::strcmp(entry.name, name) == 0) {
      *point = entry.point;
      return true;
    }
  }
  return false;
}

FileSystem::~FileSystem() = default;

int FileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystem::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileSystem::Fsync(int fd) { return ::fsync(fd); }
int FileSystem::Close(int fd) { return ::close(fd); }
int FileSystem::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::Link(const char* from, const char* to) { return ::link(from, to); }
int FileSystem::Unlink(const char* path) { return ::unlink(path); }
bool FileSystem::Reached(CrashPoint) { return true; }

FileSystem* FileSystem::Current() { return g_current.load(std::memory_order_acquire); }

void FileSystem::Install(FileSystem* fs) {
  g_current.store(fs ? fs : &g_real, std::memory_order_release);
}

}  // namespace bk
