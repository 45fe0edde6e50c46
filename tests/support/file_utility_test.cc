/*
 * Tests FileUtility's reads and writes against a throw-away installation root that BKCORE_HOME
 * points at, checking the bytes on disk, the log records it leaves and, through an installed
 * FaultFileSystem, how it behaves when a write or read fails. Each test gets its own root with bin
 * and conf/cert. TearDown uninstalls any fault file system before the root is removed, so no later
 * test keeps using it. Every successful read is checked twice, once into a std::string and once
 * into a SecString.
 */
#include "support/file_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/fault_file_system.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so "\r\n" and trailing blank lines compare byte for byte.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// trunc replaces whatever an earlier case or test left in the file.
void Spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// An installation root under a fresh temporary directory, reached through
// BKCORE_HOME, so getCurrentPath() is <root>/bin/.. .
class FileUtilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bkcore-fu-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "conf" / "cert");
    setenv("BKCORE_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BKCORE_HOME");
    // The FaultFileSystem a test installs is a local of that test and is gone once the test ends,
    // so the pointer must be cleared here.
    bk::FileSystem::Install(nullptr);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(FileUtilityTest, RootIsProgramDirectoryFollowedByDotDot) {
  std::string path;
  // The program directory is joined with "/.." as text, with no normalisation, e.g.
  // /tmp/bkcore-fu-AbC123/bin/.. .
  FileUtility::getCurrentPath(path);
  EXPECT_EQ(path, (root_ / "bin").string() + "/..");
}

TEST_F(FileUtilityTest, ReadsExactBytesFromConfDirOrPath) {
  struct Case {
    std::string file;  // relative to root
    std::string name;  // argument
    bool inConfDir;
    std::string content;
  };
  // The contents hold a CR, blank lines and nothing at all, so any trimming would show. The last
  // case gives a full path with inConfDir false.
  const Case cases[] = {
      {"conf/dbkey", "dbkey", true, "abc\n"},
      {"conf/cakey", "cakey", true, "x\r\n  \n\n"},
      {"conf/empty", "empty", true, ""},
      {"conf/cert/AdminNode.secret", (root_ / "bin/../conf/cert/AdminNode.secret").string(), false,
       "secret"},
  };
  for (const Case& c : cases) {
    Spit(root_ / c.file, c.content);
    // Starting from a non-empty value shows that the read replaces the content rather than
    // appending to it.
    std::string got = "previous";
    ASSERT_TRUE(FileUtility::readConfFromFile(c.name, got, c.inConfDir)) << c.name;
    EXPECT_EQ(got, c.content) << c.name;
    SecString sec;
    ASSERT_TRUE(FileUtility::readConfFromFile(c.name, sec, c.inConfDir));
    EXPECT_EQ(sec.toString(), c.content);
  }
}

TEST_F(FileUtilityTest, MissingFileLeavesContentAndLogsOnce) {
  bk::test::LogCapture capture(0);
  std::string content = "keep";
  SecString sec("keep too");
  EXPECT_FALSE(FileUtility::readConfFromFile("absent", content, true));
  EXPECT_FALSE(FileUtility::readConfFromFile("absent", sec, true));
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(sec.toString(), "keep too");
  auto records = capture.Records();
  // One record for each failed call, the std::string read and the SecString read.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 4);
  EXPECT_EQ(records[0].module, "FileUtility");
  EXPECT_EQ(records[0].message, "Read file error");
}

TEST_F(FileUtilityTest, WritesEachLineWithOneLineFeed) {
  // A name that starts with '/' lands under the root: <root>/bin/.. + "/conf/two".
  ASSERT_TRUE(FileUtility::write2file("/conf/two", {"a", "b"}));
  EXPECT_EQ(Slurp(root_ / "conf/two"), "a\nb\n");
  // An empty list still succeeds and truncates the file to zero bytes.
  ASSERT_TRUE(FileUtility::write2AbsolutePath((root_ / "conf/two").string(), {}));
  EXPECT_EQ(Slurp(root_ / "conf/two"), "");
  // A newline inside an item is written as it is, and only one "\n" is added after it.
  ASSERT_TRUE(FileUtility::write2AbsolutePath((root_ / "conf/multi").string(), {"x\ny"}));
  EXPECT_EQ(Slurp(root_ / "conf/multi"), "x\ny\n");
}

TEST_F(FileUtilityTest, NameWithoutSlashIsGluedToTheRoot) {
  ASSERT_TRUE(FileUtility::write2file("glued", {"g"}));
  // With no separator the name is glued to "..", so the file is bin/..glued and not glued under
  // the root.
  EXPECT_EQ(Slurp(root_ / "bin" / "..glued"), "g\n");
  EXPECT_FALSE(fs::exists(root_ / "glued"));
}

TEST_F(FileUtilityTest, MissingDirectoryFailsWithPathInRecord) {
  bk::test::LogCapture capture(0);
  std::string path = (root_ / "nodir" / "f").string();
  EXPECT_FALSE(FileUtility::write2AbsolutePath(path, {"a"}));
  EXPECT_TRUE(capture.Has(4, "write2file error: " + path));
}

TEST_F(FileUtilityTest, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
  fs::path target = root_ / "conf" / "dbkey";
  Spit(target, "old content\n");
  bk::FaultFileSystem faults;
  faults.FailOn(bk::FaultFileSystem::Op::kWrite, 1, ENOSPC);
  bk::FileSystem::Install(&faults);
  bk::test::LogCapture capture(0);
  EXPECT_FALSE(FileUtility::write2AbsolutePath(target.string(), {"new content"}));
  EXPECT_TRUE(capture.Has(4, "write2file error: " + target.string()));
  EXPECT_EQ(Slurp(target), "old content\n");
  // Only dbkey may remain. cert is a directory and is not counted, so a leftover temporary file
  // would make the count 2.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(root_ / "conf")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// A read error in the middle of a file is a failed read, not its end.
TEST_F(FileUtilityTest, ReadErrorMidwayFailsTheRead) {
  // A file this large lets the injected EIO come after part of it was already read.
  Spit(root_ / "conf" / "dbkey", std::string(10000, 'k'));
  bk::FaultFileSystem faults;
  faults.FailOn(bk::FaultFileSystem::Op::kRead, 2, EIO);
  bk::FileSystem::Install(&faults);
  bk::test::LogCapture capture(0);
  std::string content = "keep";
  EXPECT_FALSE(FileUtility::readConfFromFile("dbkey", content, true));
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(capture.Has(4, "Read file error"));
}

TEST_F(FileUtilityTest, RewriteKeepsModeNewFileFollowsUmask) {
  fs::path target = root_ / "conf" / "cakey";
  Spit(target, "x");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(FileUtility::write2AbsolutePath(target.string(), {"y"}));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The umask is pinned and then restored, so the expected 0644 (0666 with 022 cleared) does not
  // depend on the caller's environment.
  mode_t old = umask(022);
  fs::path fresh = root_ / "conf" / "fresh";
  ASSERT_TRUE(FileUtility::write2AbsolutePath(fresh.string(), {"z"}));
  umask(old);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
