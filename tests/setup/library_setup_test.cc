// SetUpLibrary: an explicit root without bin/ serves every root look-up, the
// records follow the destination and threshold given, a refused set-up
// changes nothing, and an empty root falls back to BKCORE_HOME.
#include "setup/library_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/comm/grpc_log.h"
#include "platform/config/config_file.h"
#include "platform/fs/installation_root.h"
#include "platform/log/current_file_path.h"
#include "platform/log/log_proxy.h"
#include "support/file_utility.h"
#include "support/log.h"
#include "tests/support/status_assert.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so a
// missing log shows up as failed find checks.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LibrarySetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bkcore-setup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The root gets conf/ but no bin/, so the first test can show that an explicit root is used as
    // given and not derived from a binary directory.
    fs::create_directories(dir_ + "/root/conf");  // no bin/
    // The "name = product" line is what the first test finds again through readConfFromFile.
    std::ofstream(dir_ + "/root/conf/bkcore.ini") << "[general]\nname = product\n";
    // Saves the process-wide log level so TearDown can restore it and the refusal test can check
    // it stayed untouched.
    level_ = bk::log::Level();
  }
  void TearDown() override {
    // TearDown resets every process-wide setting the tests change (explicit root, gRPC routing,
    // log destinations, level), so no test depends on the order they run in.
    bk::SetExplicitInstallationRoot("");
    bk::SetGrpcLogRoutingAllowed(true);
    bk::log::SetDestinations("", true).IgnoreError();  // stderr always opens
    bk::log::SetLevel(level_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  int level_ = 2;
};

TEST_F(LibrarySetupTest, AnExplicitRootWithoutBinServesEveryLookUp) {
  const std::string root = dir_ + "/root";
  bk::LibrarySetup setup;
  setup.installationRoot = root;
  // ASSERT rather than EXPECT, because after a refused set-up the look-ups below would test the
  // fallback root instead.
  ASSERT_TRUE(bk::test::IsOk(bk::SetUpLibrary(setup)));
  EXPECT_EQ(bk::CurrentInstallationRoot(), root);
  EXPECT_EQ(bk::ConfigFile::Path(), root + "/conf/bkcore.ini");
  std::string path;
  // The current path reports the root itself, not a bin/ directory beneath it.
  FileUtility::getCurrentPath(path);
  EXPECT_EQ(path, root);
  std::string content;
  // The file is named bare and found under root/conf.
  ASSERT_TRUE(FileUtility::readConfFromFile("bkcore.ini", content, true));
  EXPECT_NE(content.find("name = product"), std::string::npos);
}

TEST_F(LibrarySetupTest, RecordsFollowTheDestinationAndThreshold) {
  const std::string file = dir_ + "/bk.log";
  bk::LibrarySetup setup;
  setup.logDestination = bk::LibrarySetup::LogDestination::kFile;
  setup.logFile = file;
  // With threshold 3, the record at level 2 below must be dropped and the one at level 3 kept.
  setup.logLevel = 3;
  setup.routeGrpcLog = false;
  ASSERT_TRUE(bk::test::IsOk(bk::SetUpLibrary(setup)));
  BK_LOG(2, "SetupTest", 0) << "below the threshold";
  BK_LOG(3, "SetupTest", 0) << "at the threshold";
  // Flush before reading, since records may still be buffered and not yet in the file.
  bk::log::Flush();
  const std::string written = Slurp(file);
  EXPECT_EQ(written.find("below the threshold"), std::string::npos);
  EXPECT_NE(written.find("at the threshold"), std::string::npos);
  // routeGrpcLog = false turns the process-wide allowance off; TearDown turns it back on.
  EXPECT_FALSE(bk::GrpcLogRoutingAllowed());
}

TEST_F(LibrarySetupTest, ARefusedSetUpChangesNothing) {
  using Dest = bk::LibrarySetup::LogDestination;
  // clang-format off
  const bk::StatusCode kInvalid = bk::StatusCode::kInvalidArgument;
  // Each case breaks exactly one field and keeps the others valid; `says` is a message prefix. The
  // unopenable path uses a regular file as a directory, so validation passes and the failure is
  // kIoError at open time.
  const struct { const char* name; std::string root; Dest dest; std::string file; int level; bk::StatusCode code; const char* says; } cases[] = {
    {"root missing",        dir_ + "/nowhere",             Dest::kDefault, "", 3,  kInvalid, "installation root is not a directory: "},
    {"root is a file",      dir_ + "/root/conf/bkcore.ini", Dest::kDefault, "", 3,  kInvalid, "installation root is not a directory: "},
    {"level too high",      dir_ + "/root",                Dest::kDefault, "", 6,  kInvalid, "log level must be 0..5"},
    {"level too low",       dir_ + "/root",                Dest::kDefault, "", -2, kInvalid, "log level must be 0..5"},
    {"file without a path", dir_ + "/root",                Dest::kFile,    "", 3,  kInvalid, "a log file destination needs a log file path"},
    {"unopenable file",     dir_ + "/root",                Dest::kFile,    dir_ + "/root/conf/bkcore.ini/x.log", 3, bk::StatusCode::kIoError, "cannot open the log file "},
  };
  // clang-format on
  for (const auto& c : cases) {
    bk::LibrarySetup setup;
    setup.installationRoot = c.root;
    setup.logDestination = c.dest;
    setup.logFile = c.file;
    setup.logLevel = c.level;
    // With routing off in the request, a set-up that was partly applied before refusing would show
    // as GrpcLogRoutingAllowed() returning false.
    setup.routeGrpcLog = false;
    const bk::Status refused = bk::SetUpLibrary(setup);
    EXPECT_EQ(refused.code(), c.code) << c.name << ": " << refused.ToString();
    // rfind from position 0 can only match at 0, so this is a starts-with check.
    EXPECT_EQ(refused.message().rfind(c.says, 0), 0u) << c.name << ": " << refused.message();
    EXPECT_EQ(bk::ExplicitInstallationRoot(), "") << c.name;
    EXPECT_EQ(bk::log::Level(), level_) << c.name;
    EXPECT_TRUE(bk::GrpcLogRoutingAllowed()) << c.name;
  }
}

TEST_F(LibrarySetupTest, AnEmptyRootFallsBackToBkcoreHome) {
  bk::LibrarySetup setup;
  setup.installationRoot = dir_ + "/root";
  ASSERT_TRUE(bk::test::IsOk(bk::SetUpLibrary(setup)));
  // Setting up again with an empty root must drop the explicit root from the first call.
  setup.installationRoot.clear();
  ASSERT_TRUE(bk::test::IsOk(bk::SetUpLibrary(setup)));
  // With no explicit root, the root comes from BKCORE_HOME with bin/.. appended and not
  // normalised: /srv/elsewhere gives /srv/elsewhere/bin/...
  const char* old = ::getenv("BKCORE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("BKCORE_HOME", "/srv/elsewhere", 1);
  EXPECT_EQ(bk::CurrentInstallationRoot(), "/srv/elsewhere/bin/..");
  // Restores the variable, or its absence, so later tests see the environment as before.
  if (old)
    ::setenv("BKCORE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("BKCORE_HOME");
}

}  // namespace
