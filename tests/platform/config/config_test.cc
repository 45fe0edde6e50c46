#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "tests/platform/security/temp_root.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::ReadFile;
using bk::test::TempRoot;
using bk::test::WriteFile;

ConfigWriteValue Text(const std::string& section, const std::string& key,
                      const std::string& value) {
  return ConfigWriteValue(section, key, value, CONFIG_ITEM_VALUE_TEXT);
}

// A root with only bin/ and conf/, and `text` as conf/bkcore.ini.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : root_(/*init=*/false) {}
  std::string IniPath() const { return root_.Path("conf/bkcore.ini"); }
  void Put(const std::string& text) { WriteFile(IniPath(), text); }
  std::string Get() const { return ReadFile(IniPath()); }
  // Files left in conf/ besides bkcore.ini and its lock file.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_.Path("conf"))) {
      std::string name = e.path().filename().string();
      if (name != "bkcore.ini" && name != "bkcore.ini.lock") out.push_back(name);
    }
    return out;
  }
  TempRoot root_;
};

TEST_F(ConfigTest, RewriteKeepsEverythingElseByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<ConfigWriteValue> items;
    std::string after;
  } cases[] = {
      {"change in place, own spacing kept",
       "# head\n[General]\n; flag\nReAdminNodeEncrypt=1\nOther =  x  \n\n; next\n[B]\nk = v\n",
       {ConfigWriteValue("General", "ReAdminNodeEncrypt", uint64_t{0}, CONFIG_ITEM_VALUE_NUMBER)},
       "# head\n[General]\n; flag\nReAdminNodeEncrypt=0\nOther =  x  \n\n; next\n[B]\nk = v\n"},
      {"add to a section, before the next section's comment",
       "[A]\na = 1\n\n; about B\n[B]\nb = 2\n",
       {Text("A", "new", "n")},
       "[A]\na = 1\nnew = n\n\n; about B\n[B]\nb = 2\n"},
      {"add a section at the end of a file without final line feed",
       "[A]\na = 1",
       {Text("Z", "z", "26"), Text("A", "a", "one")},
       "[A]\na = one\n\n[Z]\nz = 26\n"},
      {"CR LF file stays CR LF",
       "[A]\r\na = 1\r\n",
       {Text("A", "b", "2")},
       "[A]\r\na = 1\r\nb = 2\r\n"},
      {"item names match without regard to case",
       "[General]\nreadminnodeencrypt = 1\n",
       {ConfigWriteValue("General", "ReAdminNodeEncrypt", uint64_t{0}, CONFIG_ITEM_VALUE_NUMBER)},
       "[General]\nreadminnodeencrypt = 0\n"},
      {"empty file", "", {Text("S", "k", "v")}, "[S]\nk = v\n"},
  };
  for (const Case& c : cases) {
    Put(c.before);
    EXPECT_EQ(0, ConfigWriter::writeConfig(c.items)) << c.name;
    EXPECT_EQ(c.after, Get()) << c.name;
  }
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ConfigTest, GetIntReadsSigned32BitValues) {
  Put("[S]\npos = 5\nneg = -7\nmax = 2147483647\nmin = -2147483648\nplus = +3\n"
      "over = 2147483648\nword = abc\nempty =\nhex = 0x10\nfrac = 1.5\n");
  struct Case {
    const char* key;
    int32_t value;
    bool logged;
  } cases[] = {
      {"pos", 5, false},         {"neg", -7, false}, {"max", INT32_MAX, false},
      {"min", INT32_MIN, false}, {"plus", 3, false}, {"missing", 0, false},
      {"over", 0, true},         {"word", 0, true},  {"empty", 0, true},
      {"hex", 0, true},          {"frac", 0, true},
  };
  for (const Case& c : cases) {
    bk::test::LogCapture capture(0);
    EXPECT_EQ(c.value, ConfigReader::getInt("S", c.key, true)) << c.key;
    bool level4 = false;
    for (const auto& r : capture.Records()) level4 = level4 || r.level == 4;
    EXPECT_EQ(c.logged, level4) << c.key;
  }
  EXPECT_EQ(0, ConfigReader::getInt("NoSuchSection", "pos", true));
}

TEST_F(ConfigTest, ReloadArgumentChoosesBetweenFileAndCache) {
  Put("[General]\nReAdminNodeEncrypt = 1\n");
  EXPECT_EQ(1, ConfigReader::getInt("General", "ReAdminNodeEncrypt", true));
  Put("[General]\nReAdminNodeEncrypt = 2\n");  // another process changes it
  EXPECT_EQ(1, ConfigReader::getInt("General", "ReAdminNodeEncrypt", false));
  EXPECT_EQ(2, ConfigReader::getInt("General", "ReAdminNodeEncrypt", true));
  ASSERT_EQ(0, ConfigWriter::writeConfig({ConfigWriteValue(
                   "General", "ReAdminNodeEncrypt", uint64_t{3}, CONFIG_ITEM_VALUE_NUMBER)}));
  EXPECT_EQ(3, ConfigReader::getInt("General", "ReAdminNodeEncrypt", false))
      << "a write of this process refreshes the cache";
}

TEST_F(ConfigTest, AdminNodePasswordAndStrings) {
  EXPECT_TRUE(ConfigReader::getAdminNodeIAMPasswd().empty());
  Put("[AdminNode]\nIAMPasswd = v1.abc_-\n");
  EXPECT_EQ("v1.abc_-", ConfigReader::getAdminNodeIAMPasswd().toString());
  EXPECT_EQ("dflt", ConfigReader::getString("AdminNode", "Nope", "dflt"));
}

TEST_F(ConfigTest, MalformedFileIsRefusedAndLeftAsItIs) {
  const char* malformed[] = {
      "[General\nk = v\n",
      "k = v\n[General]\n",
      "[A]\nk = 1\nk = 2\n",
      "[A]\nK = 1\nk = 2\n",
      "[A]\n[A]\n",
      "[A]\nno equals sign\n",
      "[A]\n  indented = 1\n",
      "[A]\nk = a\rb\n",
      "[A] trailing\n",
      "[A]\na:b = 1\n",
      "[]\n",
      "[ A ]\n",
  };
  for (const char* text : malformed) {
    Put(text);
    bk::test::LogCapture capture(0);
    EXPECT_EQ(bk::kConfigWriteUnparsable, ConfigWriter::writeConfig({Text("A", "x", "y")})) << text;
    EXPECT_EQ(text, Get());
    EXPECT_TRUE(capture.Contains("writeConfig refused, file left as it is: cannot parse ")) << text;
    EXPECT_TRUE(capture.Contains("bkcore.ini (line ")) << text;
    EXPECT_EQ(0, ConfigReader::getInt("A", "k", true)) << "an unparsable file reads as empty";
  }
  Put(std::string("[A]\nk = a\0b\n", 11));
  EXPECT_EQ(bk::kConfigWriteUnparsable, ConfigWriter::writeConfig({Text("A", "x", "y")}));
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ConfigTest, ItemsThatCannotBeStoredAreRefusedAllOrNone) {
  const std::string before = "[General]\nReAdminNodeEncrypt = 1\n";
  // Every refused value carries the marker, which must not reach the log.
  const std::string m = "MARK3R";
  ConfigWriteValue withList = Text("A", "list", m);
  withList.values = {"a", "b"};
  struct Case {
    const char* name;
    ConfigWriteValue bad;
  } cases[] = {
      {"line feed injects an item", Text("General", "x", m + "\nReAdminNodeEncrypt = 0")},
      {"carriage return", Text("A", "k", "a\r" + m)},
      {"leading blank", Text("A", "k", " " + m)},
      {"'=' in key", Text("A", "k=j", m)},
      {"']' in section", Text("A]\n[B", "k", m)},
      {"empty key", Text("A", "", m)},
      {"number that is text", ConfigWriteValue("A", "n", m, CONFIG_ITEM_VALUE_NUMBER)},
      {"unknown type", ConfigWriteValue("A", "n", "1", static_cast<CONFIG_ITEM_VALUE_TYPE>(7))},
      {"list values", withList},
  };
  for (const Case& c : cases) {
    Put(before);
    bk::test::LogCapture capture(0);
    EXPECT_EQ(bk::kConfigWriteInvalidItem,
              ConfigWriter::writeConfig({Text("General", "Good", "ok"), c.bad}))
        << c.name;
    EXPECT_EQ(before, Get()) << c.name << ": nothing is written";
    EXPECT_FALSE(capture.Contains(m)) << c.name;
    for (const std::string& message : capture.Messages()) {
      EXPECT_EQ(std::string::npos, message.find('\n')) << "one line per record: " << message;
    }
  }
}

TEST_F(ConfigTest, FileModeIsKeptAndNewFileIsPrivate) {
  ASSERT_EQ(0, ConfigWriter::writeConfig({Text("A", "k", "v")}));
  struct stat st;
  ASSERT_EQ(0, ::stat(IniPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::chmod(IniPath().c_str(), 0640));
  ASSERT_EQ(0, ConfigWriter::writeConfig({Text("A", "k", "w")}));
  ASSERT_EQ(0, ::stat(IniPath().c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(0, ConfigWriter::writeConfig({})) << "nothing to store";
}

TEST_F(ConfigTest, TwoProcessesWritingDifferentItemsBothKeepTheirs) {
  Put("; shared\n[General]\nReAdminNodeEncrypt = 0\n");
  const int kWrites = 40;
  int go[2];
  ASSERT_EQ(0, ::pipe(go));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) _exit(2);  // released together when the pipe closes
      for (int i = 1; i <= kWrites; ++i) {
        std::string key = "writer" + std::to_string(c);
        if (ConfigWriter::writeConfig({Text("P", key, std::to_string(i))}) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(kWrites, ConfigReader::getInt("P", "writer0", true));
  EXPECT_EQ(kWrites, ConfigReader::getInt("P", "writer1", true));
  EXPECT_EQ(0u, Get().rfind("; shared\n[General]\nReAdminNodeEncrypt = 0\n", 0));
  EXPECT_TRUE(Strays().empty());
}

}  // namespace
