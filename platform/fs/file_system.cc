/*
 * Keeps a fixed table of crash point names and forwards file calls to the operating system. The
 * table holds up to kMax names, the four steps of the replacement first, and a mutex guards it.
 * Register appends a name it has not seen, ByName looks one up, and name() maps an index back to
 * its text. The base FileSystem passes each call straight to the POSIX function of the same name.
 * Current and Install swap one atomic pointer between the built-in real instance and an installed
 * one.
 */
#include "platform/fs/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bk {
namespace {

// The registered names, by index; the replacement's own come first, in the
// order of the constants of CrashPoint. Constant-initialised, so points
// registered during static initialisation elsewhere find them in place.
const char* g_names[CrashPoint::kMax] = {"temp-written", "temp-synced", "renamed",
                                         "before-dir-sync"};
// Starts at 4 so the four built-in names hold indices 0 to 3; the first new registration gets
// index 4.
int g_count = 4;
std::mutex g_namesMutex;

// Compares by string content, not by pointer, and gives -1 when the name is absent; every caller
// here holds g_namesMutex.
int FindLocked(const char* name) {
  for (int i = 0; i < g_count; ++i) {
    if (std::strcmp(g_names[i], name) == 0) return i;
  }
  return -1;
}

FileSystem g_real;
std::atomic<FileSystem*> g_current{&g_real};

}  // namespace

CrashPoint CrashPoint::Register(const char* name) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  int index = FindLocked(name);
  // A name already present returns its existing index, so registering "renamed" gives the same
  // index as kRenamed.
  if (index < 0) {
    if (g_count == kMax) {
      std::fprintf(stderr, "too many crash points (%d) registering '%s'\n", kMax, name);
      std::abort();
    }
    index = g_count++;
    // The caller's pointer is stored, not a copy, and name() later returns that same pointer.
    g_names[index] = name;
  }
  return CrashPoint(index);
}

bool CrashPoint::ByName(const char* name, CrashPoint* point) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  const int index = FindLocked(name);
  if (index < 0) return false;
  *point = CrashPoint(index);
  return true;
}

const char* CrashPoint::name() const {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  // An index outside 0..g_count-1 gives "unknown" instead of reading the table.
  return index_ >= 0 && index_ < g_count ? g_names[index_] : "unknown";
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
// The real file system never stops at a step; it always reports success.
bool FileSystem::Reached(CrashPoint) { return true; }

FileSystem* FileSystem::Current() { return g_current.load(std::memory_order_acquire); }

void FileSystem::Install(FileSystem* fs) {
  // A null argument restores g_real. The release store pairs with the acquire load in Current, so
  // a subclass built before Install is seen fully built.
  g_current.store(fs ? fs : &g_real, std::memory_order_release);
}

}  // namespace bk
