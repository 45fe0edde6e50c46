// bkctl init, key rotate|status|retire, vault encrypt|decrypt and config
// get|set, each run as a child process against a fresh installation root:
// outputs, exit statuses and error texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using Outcome = bk::testing::BkctlOutcome;

// Reads a whole file so its bytes can be compared before and after a command.
std::string Slurp(const std::string& path) { return bk::testing::ReadText(path); }

// Each test gets root_ inside its own directory, and nothing exists there until Init or an
// explicit init runs.
class SecurityCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = run_.dir();
    root_ = dir_ + "/root";
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_.Run(args, input);
  }

  // Runs a bkctl command with --root pointing at the test's root.
  Outcome AtRoot(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--root");
    args.push_back(root_);
    return Run(args, input);
  }

  // A failed ASSERT here returns only from Init, so the calling test goes on and its later checks
  // fail as well.
  void Init() {
    Outcome o = Run({"init", "--root", root_});
    ASSERT_EQ(0, o.exitCode) << o.err;
  }

  bk::testing::BkctlRunner run_;
  std::string dir_;
  std::string root_;
};

// A second init must exit 1 without touching the existing keyring (compared byte for byte).
// Without --root the command is refused with exit 2.
TEST_F(SecurityCliTest, InitCreatesARootOnceAndRefusesAfterwards) {
  Outcome o = Run({"init", "--root", root_});
  ASSERT_EQ(0, o.exitCode) << o.err;
  EXPECT_NE(std::string::npos, o.out.find(root_)) << o.out;
  for (const char* rel : {"bin", "data", "log", "conf/bkcore.ini", "conf/dbkey", "conf/cakey",
                          "conf/cert/AdminNode.secret", "conf/kmc/keyring", "conf/kmc/root.key"}) {
    EXPECT_TRUE(std::filesystem::exists(root_ + "/" + rel)) << rel;
  }
  // A fresh root stores the flag as 0.
  EXPECT_EQ("0\n", AtRoot({"config", "get", "General", "ReAdminNodeEncrypt"}).out);
  const std::string keyring = Slurp(root_ + "/conf/kmc/keyring");

  o = Run({"init", "--root", root_});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_NE(std::string::npos, o.err.find("refusing")) << o.err;
  EXPECT_EQ(keyring, Slurp(root_ + "/conf/kmc/keyring"));

  EXPECT_EQ(2, Run({"init"}).exitCode) << "--root is required";
}

// A secret encrypted under key 1 gets the prefix "v1.". After a rotation, status shows key 2
// current and key 1 pending, and the old ciphertext still opens while new ones get "v2.". Retiring
// below 2 is refused while conf/dbkey is still under version 1, even with the flag set to 0. It
// succeeds only after the flag is set back to 1 and rekey rewrites the secrets, and then the first
// ciphertext no longer opens.
TEST_F(SecurityCliTest, EncryptRotateDecryptRetire) {
  Init();
  const std::string secret = "pass word\nwith a line feed\n";
  Outcome enc = AtRoot({"vault", "encrypt"}, secret);
  ASSERT_EQ(0, enc.exitCode) << enc.err;
  // rfind(prefix, 0) == 0 tests that the output starts with the prefix.
  EXPECT_EQ(0u, enc.out.rfind("v1.", 0));
  EXPECT_EQ(std::string::npos, enc.out.find('\n')) << "no line feed added";

  Outcome rot = AtRoot({"key", "rotate"});
  ASSERT_EQ(0, rot.exitCode) << rot.err;
  EXPECT_NE(std::string::npos, rot.out.find("key 2 is current")) << rot.out;

  Outcome status = AtRoot({"key", "status"});
  ASSERT_EQ(0, status.exitCode) << status.err;
  // find(...) == 0 means the status output begins with these lines.
  EXPECT_EQ(0u, status.out.find("current 2\npending 1\nkey 1 created ")) << status.out;
  EXPECT_NE(std::string::npos, status.out.find(" current\n")) << status.out;

  // The old ciphertext, as a file holds it (with a final line feed), still opens.
  Outcome dec = AtRoot({"vault", "decrypt"}, enc.out + "\n");
  ASSERT_EQ(0, dec.exitCode) << dec.err;
  EXPECT_EQ(secret, dec.out);
  EXPECT_EQ(0u, AtRoot({"vault", "encrypt"}, "x").out.rfind("v2.", 0));

  // Retiring goes by the secrets themselves: clearing the flag by hand does
  // not make the key files' old ciphertexts go away.
  Outcome retire = AtRoot({"key", "retire", "--below", "2"});
  EXPECT_EQ(1, retire.exitCode);
  EXPECT_NE(std::string::npos, retire.err.find("still needed: conf/dbkey: under key version 1"))
      << retire.err;
  ASSERT_EQ(0, AtRoot({"config", "set", "General", "ReAdminNodeEncrypt", "0"}).exitCode);
  retire = AtRoot({"key", "retire", "--below", "2"});
  EXPECT_EQ(1, retire.exitCode);
  ASSERT_EQ(0, AtRoot({"config", "set", "General", "ReAdminNodeEncrypt", "1"}).exitCode);
  ASSERT_EQ(0, AtRoot({"rekey"}).exitCode);
  retire = AtRoot({"key", "retire", "--below", "2"});
  ASSERT_EQ(0, retire.exitCode) << retire.err;
  EXPECT_EQ("retired keys: 1\n", retire.out);
  dec = AtRoot({"vault", "decrypt"}, enc.out);
  EXPECT_EQ(1, dec.exitCode);
  EXPECT_EQ("", dec.out);
}

// Every case must exit with the listed status and never echo the SECRET-PLAIN marker on stderr.
// The INI file must be byte-identical after all the cases, so refused commands write nothing.
TEST_F(SecurityCliTest, ErrorsAreReportedWithoutSecrets) {
  Init();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* err;  // part of stderr
  } cases[] = {
      {"decrypt plain text", {"vault", "decrypt"}, "SECRET-PLAIN", 1, "vault decrypt failed"},
      {"decrypt empty", {"vault", "decrypt"}, "", 1, "vault decrypt failed"},
      {"retire below zero", {"key", "retire", "--below", "0"}, "", 2, ""},
      {"retire the current key", {"key", "retire", "--below", "5"}, "", 1, "current"},
      {"unknown key command", {"key", "spin"}, "", 2, ""},
      {"get a missing item", {"config", "get", "General", "Nope"}, "", 1, "no item General/Nope"},
      {"set a value with a line feed",
       {"config", "set", "General", "X", "SECRET-PLAIN\nReAdminNodeEncrypt = 5"},
       "",
       2,
       "cannot store General/X"},
      {"set without a value", {"config", "set", "General", "X"}, "", 2, ""},
  };
  const std::string ini = Slurp(root_ + "/conf/bkcore.ini");
  for (const Case& c : cases) {
    Outcome o = AtRoot(c.args, c.input);
    EXPECT_EQ(c.exitCode, o.exitCode) << c.name << ": " << o.err;
    // find("") returns 0, so rows with an empty expected part check only the exit code and the
    // marker.
    EXPECT_NE(std::string::npos, o.err.find(c.err)) << c.name << ": " << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("SECRET-PLAIN")) << c.name << ": " << o.err;
  }
  EXPECT_EQ(ini, Slurp(root_ + "/conf/bkcore.ini"));

  // A --root that does not exist is an argument error (exit 2), not a run failure.
  Outcome o = Run({"key", "status", "--root", dir_ + "/nowhere"});
  EXPECT_EQ(2, o.exitCode);
  EXPECT_NE(std::string::npos, o.err.find("no installation root")) << o.err;

  // Without root.key, a rotation fails with exit 1 and names the missing file.
  std::filesystem::remove(root_ + "/conf/kmc/root.key");
  o = AtRoot({"key", "rotate"});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_NE(std::string::npos, o.err.find("root.key is missing")) << o.err;
}

// Python's configparser, with interpolation turned off, must read the file that config set wrote.
// The stored IAMPasswd begins with the "v1." ciphertext prefix, and the file has exactly three
// sections.
TEST_F(SecurityCliTest, PythonConfigparserReadsWhatConfigSetWrote) {
  Init();
  ASSERT_EQ(0, AtRoot({"config", "set", "General", "ReAdminNodeEncrypt", "1"}).exitCode);
  ASSERT_EQ(0, AtRoot({"config", "set", "Backup", "Target", "nas-01/share"}).exitCode);
  Outcome get = AtRoot({"config", "get", "Backup", "Target"});
  EXPECT_EQ("nas-01/share\n", get.out);

  const std::string script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1])\n"
      "print(c.getint('General', 'ReAdminNodeEncrypt'))\n"
      "print(c['Backup']['Target'])\n"
      "print(c['AdminNode']['IAMPasswd'][:3])\n"
      "print(sorted(c.sections()))\n";
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before python3 runs.
  std::ofstream(dir_ + "/read.py") << script;
  Outcome py = run_.RunProgram({"python3", dir_ + "/read.py", root_ + "/conf/bkcore.ini"});
  ASSERT_EQ(0, py.exitCode) << py.err;
  EXPECT_EQ("1\nnas-01/share\nv1.\n['AdminNode', 'Backup', 'General']\n", py.out);
}

}  // namespace
