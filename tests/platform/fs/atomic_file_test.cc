#include "platform/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/fault_file_system.h"

namespace fs = std::filesystem;

namespace {

using bk::CrashPoint;
using bk::FaultFileSystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Every entry of `dir` whose name holds the temporary marker.
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".bktmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bkcore-fs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    bk::FileSystem::Install(nullptr);
    fs::remove_all(dir_);
  }
  bool Write(const fs::path& p, const std::string& data, std::string* error,
             bk::ReplaceOptions options = {}) {
    const bk::Status written = bk::WriteFileAtomically(p.string(), data, options);
    if (!written.ok()) *error = written.message();
    return written.ok();
  }
  fs::path dir_;
};

// Each failing step: false with the cause; before the rename the old file
// stays and no temporary is left, after it the new content is in place.
TEST_F(AtomicFileTest, EveryFailingStepIsDetected) {
  using Op = FaultFileSystem::Op;
  struct Case {
    const char* name;
    bool byOp;
    Op op;
    int nth;
    CrashPoint point;
    bool replaced;  // the new content is in place despite the failure
  };
  // clang-format off
  const Case cases[] = {
      {"create temporary", true,  Op::kOpen,   1, CrashPoint::kTempWritten,   false},
      {"write",            true,  Op::kWrite,  1, CrashPoint::kTempWritten,   false},
      {"fsync temporary",  true,  Op::kFsync,  1, CrashPoint::kTempWritten,   false},
      {"close temporary",  true,  Op::kClose,  1, CrashPoint::kTempWritten,   false},
      {"rename",           true,  Op::kRename, 1, CrashPoint::kTempWritten,   false},
      {"open directory",   true,  Op::kOpen,   2, CrashPoint::kTempWritten,   true},
      {"fsync directory",  true,  Op::kFsync,  2, CrashPoint::kTempWritten,   true},
      {"temp written",     false, Op::kOpen,   0, CrashPoint::kTempWritten,   false},
      {"temp synced",      false, Op::kOpen,   0, CrashPoint::kTempSynced,    false},
      {"renamed",          false, Op::kOpen,   0, CrashPoint::kRenamed,       true},
      {"before dir sync",  false, Op::kOpen,   0, CrashPoint::kBeforeDirSync, true},
  };
  // clang-format on
  const fs::path target = dir_ / "dbkey";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(target, "old\n");
    FaultFileSystem faults;
    if (c.byOp) {
      faults.FailOn(c.op, c.nth, ENOSPC);
    } else {
      faults.FailAt(c.point, 1);
    }
    bk::FileSystem::Install(&faults);
    std::string error;
    EXPECT_FALSE(Write(target, "new\n", &error));
    bk::FileSystem::Install(nullptr);
    EXPECT_NE(error.find(dir_.string()), std::string::npos) << error;
    EXPECT_EQ(Slurp(target), c.replaced ? "new\n" : "old\n");
    EXPECT_TRUE(Temporaries(dir_).empty());
  }
}

TEST_F(AtomicFileTest, ReadErrorMidwayIsAnError) {
  const fs::path file = dir_ / "big";
  Spit(file, std::string(10000, 'x'));
  FaultFileSystem faults;
  faults.FailOn(FaultFileSystem::Op::kRead, 2, EIO);
  bk::FileSystem::Install(&faults);
  std::string data = "keep";
  const bk::Status read = bk::ReadWholeFile(file.string(), &data);
  EXPECT_EQ(read.code(), bk::StatusCode::kIoError) << read.ToString();
  EXPECT_EQ(data, "keep");
  EXPECT_NE(read.message().find("Input/output error"), std::string::npos) << read.ToString();
}

// A key file kept on another volume behind a symbolic link (relative, or a
// chain of links) stays linked; the file it leads to gets the new content,
// its temporary made in that file's directory.
// A failure's code tells its kind: a file that is not there, one that must
// be new and is not.
TEST_F(AtomicFileTest, AFailureCarriesTheCodeOfItsKind) {
  const fs::path existing = dir_ / "existing";
  Spit(existing, "old\n");
  std::string data;
  const bk::Status missing = bk::ReadWholeFile((dir_ / "missing").string(), &data);
  EXPECT_EQ(missing.code(), bk::StatusCode::kNotFound) << missing.ToString();
  EXPECT_NE(missing.message().find((dir_ / "missing").string()), std::string::npos);
  const bk::Status taken = bk::WriteFileAtomically(existing.string(), "new\n", {0600, true});
  EXPECT_EQ(taken.code(), bk::StatusCode::kAlreadyExists) << taken.ToString();
  const bk::Status noDir = bk::WriteFileAtomically((dir_ / "no" / "file").string(), "x", {});
  EXPECT_EQ(noDir.code(), bk::StatusCode::kNotFound) << noDir.ToString();
}

TEST_F(AtomicFileTest, WritesThroughSymbolicLinks) {
  fs::create_directories(dir_ / "conf" / "cert");
  fs::create_directories(dir_ / "vol");
  const fs::path real = dir_ / "vol" / "AdminNode.secret";
  Spit(real, "old\n");
  const fs::path middle = dir_ / "vol" / "middle";
  fs::create_symlink("AdminNode.secret", middle);
  const fs::path link = dir_ / "conf" / "cert" / "AdminNode.secret";
  fs::create_symlink("../../vol/middle", link);

  std::string error;
  ASSERT_TRUE(Write(link, "new\n", &error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(middle));
  EXPECT_EQ(Slurp(real), "new\n");

  const fs::path dangling = dir_ / "conf" / "cakey";
  fs::create_symlink("../vol/cakey", dangling);
  ASSERT_TRUE(Write(dangling, "made\n", &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(Slurp(dir_ / "vol" / "cakey"), "made\n");
}

// The rewrite keeps the old file's owner, group and mode (a root rekey must
// not lock the service user out); a new file's mode is the given one less
// the umask, never changed process-wide.
TEST_F(AtomicFileTest, KeepsOwnerGroupAndModeNewFileHonoursUmask) {
  const fs::path file = dir_ / "cakey";
  Spit(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  std::string error;
  ASSERT_TRUE(Write(file, "new\n", &error)) << error;
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  const mode_t old = ::umask(027);
  ASSERT_TRUE(Write(dir_ / "fresh", "x", &error, bk::ReplaceOptions{0666, false})) << error;
  ::umask(old);
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// Temporaries a crash left beside the target are removed by its next
// rewrite; other files' temporaries and other files are left alone.
TEST_F(AtomicFileTest, NextRewriteRemovesStaleTemporaries) {
  const fs::path file = dir_ / "dbkey";
  Spit(file, "old\n");
  Spit(dir_ / ".dbkey.bktmp-1234-0-abc", "half-written secret");
  Spit(dir_ / ".cakey.bktmp-1234-0-abc", "another file's");
  Spit(dir_ / "dbkey.bak", "kept");
  std::string error;
  ASSERT_TRUE(Write(file, "new\n", &error)) << error;
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{".cakey.bktmp-1234-0-abc"});
  EXPECT_EQ(Slurp(dir_ / "dbkey.bak"), "kept");
  EXPECT_EQ(Slurp(file), "new\n");
}

TEST_F(AtomicFileTest, ExclusiveNeverReplaces) {
  const fs::path file = dir_ / "root.key";
  std::string error;
  ASSERT_TRUE(Write(file, "first", &error, bk::ReplaceOptions{0600, true})) << error;
  EXPECT_FALSE(Write(file, "second", &error, bk::ReplaceOptions{0600, true}));
  EXPECT_EQ(Slurp(file), "first");
  EXPECT_TRUE(Temporaries(dir_).empty());
}

}  // namespace
