#include "reencrypt/update_history_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history/database_adapter_interface.h"
#include "platform/config/config_writer.h"
#include "platform/fs/fault_file_system.h"
#include "platform/log/request_id.h"
#include "support/promise.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::KeyChangeRoot;
using bk::test::LogCapture;

const char kModule[] = "UpdateHistoryInfo";

// The pair form of a dbkey file: t0 ":" t1 ";" t2 ":" t3 ";" ... ";" LF.
std::string PairForm(const std::vector<std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += (i % 2 == 1) ? ":" : ";";
    out += tokens[i];
  }
  return out + ";\n";
}

std::vector<std::string> ModuleMessages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records())
    if (r.module == kModule) out.push_back(r.message);
  return out;
}

class UpdateHistoryInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldVersion_ = 1;
    newVersion_ = root_.Rotate();
    ASSERT_EQ(newVersion_, 2u);
  }
  KeyChangeRoot root_;
  uint32_t oldVersion_ = 0;
  uint32_t newVersion_ = 0;
};

// The database key file: every ciphertext token is re-encrypted and written
// back in pair form; '#' in a layout stands for the next ciphertext.
TEST_F(UpdateHistoryInfoTest, DatabaseKeyFileLayouts) {
  struct Case {
    const char* name;
    std::string layout;
    bool ok;
    size_t tokens;       // tokens of the rewritten file (ok)
    std::string record;  // level-4 record (failure)
  };
  const Case cases[] = {
      {"four tokens", "#:#;#:#;\n", true, 4, ""},
      {"three tokens", "#:#;#;\n", true, 3, ""},
      {"empty file", "", true, 0, ""},
      {"last token carries the line feed", "#:#;#\n", true, 3, ""},
      {"consecutive separators", "#::#;;#;\n", true, 3, ""},
      {"leading separators, no final line feed", ";;#:#;", true, 2, ""},
      {"short token before further tokens", "#:x;#;\n", false, 0,
       "dbkey holds a token shorter than two characters before further tokens; file left "
       "unchanged"},
      {"token that is no ciphertext", "#:garbage;\n", false, 0, "VaultDecryptInfo error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plains;
    std::string content;
    for (char ch : c.layout) {
      if (ch != '#') {
        content += ch;
        continue;
      }
      plains.push_back("db-secret-" + std::to_string(plains.size()));
      content += KeyChangeRoot::Encrypt(plains.back());
    }
    // Written under key 1 on purpose: every token is stale.
    root_.Write("conf/dbkey", content);

    LogCapture log;
    EXPECT_EQ(UpdateHistoryInfo::ReEncryptDBInfo(), c.ok);
    const std::string after = root_.Read("conf/dbkey");
    if (!c.ok) {
      EXPECT_EQ(after, content);
      EXPECT_TRUE(log.Has(4, c.record));
      continue;
    }
    const std::vector<std::string> tokens =
        KeyChangeRoot::Tokens(after.substr(0, after.size() - 1));
    ASSERT_EQ(tokens.size(), c.tokens);
    EXPECT_EQ(after, PairForm(tokens));
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(KeyChangeRoot::Version(tokens[i]), newVersion_);
      EXPECT_EQ(KeyChangeRoot::Decrypt(tokens[i]), plains[i]);
    }
    EXPECT_TRUE(ModuleMessages(log).empty());
  }
}

// The single-ciphertext files are decrypted as read (a final line feed
// included) and rewritten as the new ciphertext and exactly one line feed.
TEST_F(UpdateHistoryInfoTest, SingleCiphertextFiles) {
  struct Case {
    const char* file;
    std::function<bool()> op;
    std::string readError;
  };
  const Case cases[] = {
      {"conf/cakey", &UpdateHistoryInfo::ReEncCakey, "readConfFromFile from cakey error"},
      {"conf/cert/AdminNode.secret", &UpdateHistoryInfo::ReEncAdminNodeDizPri,
       "readConfFromFile from AdminNode.secret error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const std::string& ending : {std::string(""), std::string("\n")}) {
      const std::string cipher = KeyChangeRoot::Encrypt("file secret");
      root_.Write(c.file, cipher + ending);
      ASSERT_TRUE(c.op());
      const std::string after = root_.Read(c.file);
      ASSERT_EQ(after.back(), '\n');
      const std::string fresh = after.substr(0, after.size() - 1);
      EXPECT_EQ(fresh.find('\n'), std::string::npos);
      EXPECT_EQ(KeyChangeRoot::Version(fresh), newVersion_);
      EXPECT_EQ(KeyChangeRoot::Decrypt(fresh), "file secret");
    }
    {
      LogCapture log;
      root_.Write(c.file, "not a ciphertext\n");
      EXPECT_FALSE(c.op());
      EXPECT_EQ(root_.Read(c.file), "not a ciphertext\n");
      EXPECT_TRUE(log.Has(4, "VaultDecryptInfo error!"));
    }
    {
      LogCapture log;
      std::filesystem::remove(root_.File(c.file));
      EXPECT_FALSE(c.op());
      EXPECT_EQ(ModuleMessages(log), std::vector<std::string>{c.readError});
      EXPECT_TRUE(log.Has(4, "Read file error"));
    }
  }
}

// The IAM password is re-encrypted in the configuration; its records carry
// the calling thread's request identifier.
TEST_F(UpdateHistoryInfoTest, IamPasswordAndItsRequestId) {
  *TSP_RequestID.get() = 4242;
  const std::string before = KeyChangeRoot::IamPassword();
  const std::string plain = KeyChangeRoot::Decrypt(before);
  ASSERT_EQ(KeyChangeRoot::Version(before), oldVersion_);

  ASSERT_TRUE(UpdateHistoryInfo::ReEncSecretInfo());
  const std::string after = KeyChangeRoot::IamPassword();
  EXPECT_EQ(KeyChangeRoot::Version(after), newVersion_);
  EXPECT_EQ(KeyChangeRoot::Decrypt(after), plain);

  KeyChangeRoot::SetIamPassword("not-a-ciphertext");
  LogCapture log;
  EXPECT_FALSE(UpdateHistoryInfo::ReEncSecretInfo());
  EXPECT_EQ(KeyChangeRoot::IamPassword(), "not-a-ciphertext");
  bool seen = false;
  for (const auto& r : log.Records()) {
    if (r.module != kModule) continue;
    EXPECT_EQ(r.level, 4);
    EXPECT_EQ(r.message, "Failed to VaultDecryptInfo the IAMPasswd.");
    EXPECT_EQ(r.requestId, 4242u);
    EXPECT_EQ(r.function, "UpdateHistoryInfo::ReEncSecretInfo()");
    seen = true;
  }
  EXPECT_TRUE(seen);
  *TSP_RequestID.get() = 0;
}

// A database adapter that answers on its own thread.
class FakeAdapter : public DatabaseAdapterInterface {
 public:
  ~FakeAdapter() override {
    if (worker_.joinable()) worker_.join();
  }
  boost::shared_ptr<tavo::future_shared_state<int32_t>> UpdateHistoryRecords(
      uint64_t& progress, int32_t flags) override {
    ++calls;
    seenProgress = progress;
    seenFlags = flags;
    if (nullState) return {};
    tavo::promise<int32_t> promise;
    worker_ = std::thread([this, promise]() mutable {
      if (beforeAnswer) beforeAnswer();
      promise.set_value(result);
    });
    return promise.shared_state();
  }

  int32_t result = 0;
  bool nullState = false;
  std::function<void()> beforeAnswer;
  int calls = 0;
  uint64_t seenProgress = 99;
  int32_t seenFlags = 99;

 private:
  std::thread worker_;
};

// The secrets of the procedure, in the order it handles them.
struct Secrets {
  std::string dbkey, iam, cakey, adminSecret;
  static Secrets Of(const KeyChangeRoot& root) {
    return Secrets{root.Read("conf/dbkey"), KeyChangeRoot::IamPassword(), root.Read("conf/cakey"),
                   root.Read("conf/cert/AdminNode.secret")};
  }
  std::vector<std::string> All() const { return {dbkey, iam, cakey, adminSecret}; }
};

// The four secrets with the history left out, for cases where the
// configuration file itself is broken (the IAM password is read raw).
Secrets SecretFiles(const KeyChangeRoot& root) {
  return Secrets{root.Read("conf/dbkey"), root.Read("conf/bkcore.ini"), root.Read("conf/cakey"),
                 root.Read("conf/cert/AdminNode.secret")};
}

// Stores the pending flag as any text.
void SetFlagText(const std::string& text) {
  std::vector<ConfigWriteValue> items{
      ConfigWriteValue("General", "ReAdminNodeEncrypt", text, CONFIG_ITEM_VALUE_TEXT)};
  ASSERT_EQ(ConfigWriter::writeConfig(items), 0);
}

// Plain texts of a secret (dbkey: every token), to compare across keys.
std::vector<std::string> Plain(const std::string& secret) {
  std::vector<std::string> out;
  for (const std::string& t : KeyChangeRoot::Tokens(secret))
    if (t.size() >= 2) out.push_back(KeyChangeRoot::Decrypt(t));
  return out;
}

// Each case on a root of its own, re-encrypting from key 1 to key 2.
TEST(UpdateHistoryInfoProcedure, StateTable) {
  enum Break { kNothing, kDbKeyMissing, kIamGarbage, kCakeyGarbage, kAdminSecretGarbage };
  struct Case {
    const char* name;
    int32_t flag;
    Break broken;
    int32_t adapterResult;
    bool nullState;
    bool ok;
    int stepsDone;  // secrets re-encrypted, in procedure order
    int adapterCalls;
    int32_t flagAfter;
    std::vector<std::string> records;  // of module UpdateHistoryInfo, in order
  };
  const std::string start = "Start ReEncryptHistoryInfo.";
  // clang-format off
  const Case cases[] = {
      {"flag 0 touches nothing", 0, kNothing, 0, false, true, 0, 0, 0, {start, "No need update."}},
      {"flag 1, every step succeeds", 1, kNothing, 0, false, true, 4, 1, 0, {start}},
      {"negative flag counts as pending", -1, kNothing, 0, false, true, 4, 1, 0, {start}},
      {"missing dbkey", 1, kDbKeyMissing, 0, false, false, 0, 0, 1,
       {start, "readConfFromFile from dbkey error", "ReEncryptDBInfo error!"}},
      {"IAM password fails", 5, kIamGarbage, 0, false, false, 1, 0, 5,
       {start, "Failed to VaultDecryptInfo the IAMPasswd.", "ReSecretInfo error!"}},
      {"CA key fails", 1, kCakeyGarbage, 0, false, false, 2, 0, 1,
       {start, "VaultDecryptInfo error!", "ReEncCakey error!"}},
      {"admin node secret fails", 1, kAdminSecretGarbage, 0, false, false, 3, 0, 1,
       {start, "VaultDecryptInfo error!", "ReEncAdminNodeDizPri error!"}},
      {"adapter reports failure", 1, kNothing, 3, false, false, 4, 1, 1,
       {start, "UpdataHistoryInfo error!"}},
      {"adapter hands back no state", 1, kNothing, 0, true, false, 4, 1, 1,
       {start, "UpdataHistoryInfo error!"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyChangeRoot root;  // fresh secrets under key 1, then key 2 current
    root.Rotate();
    KeyChangeRoot::SetFlag(c.flag);
    switch (c.broken) {
      case kNothing:
        break;
      case kDbKeyMissing:
        std::filesystem::remove(root.File("conf/dbkey"));
        break;
      case kIamGarbage:
        KeyChangeRoot::SetIamPassword("garbage");
        break;
      case kCakeyGarbage:
        root.Write("conf/cakey", "garbage\n");
        break;
      case kAdminSecretGarbage:
        root.Write("conf/cert/AdminNode.secret", "garbage\n");
        break;
    }
    const Secrets before = Secrets::Of(root);
    FakeAdapter adapter;
    adapter.result = c.adapterResult;
    adapter.nullState = c.nullState;
    *TSP_RequestID.get() = 77;

    LogCapture log;
    EXPECT_EQ(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter), c.ok);
    *TSP_RequestID.get() = 0;

    EXPECT_EQ(ModuleMessages(log), c.records);
    for (const auto& r : log.Records()) {
      if (r.module != kModule) continue;
      const bool own = r.function == "UpdateHistoryInfo::ReEncSecretInfo()";
      EXPECT_EQ(r.requestId, own ? 77u : 0u) << r.message;
    }
    if (c.flag == 0) {
      EXPECT_EQ(log.Records().size(), 2u);  // nothing else ran
    }
    EXPECT_EQ(adapter.calls, c.adapterCalls);
    if (c.adapterCalls) {
      EXPECT_EQ(adapter.seenProgress, 0u);
      EXPECT_EQ(adapter.seenFlags, 0);
    }
    EXPECT_EQ(KeyChangeRoot::Flag(), c.flagAfter);

    const std::vector<std::string> b = before.All();
    const std::vector<std::string> a = Secrets::Of(root).All();
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("secret " + std::to_string(i));
      if (i < c.stepsDone) {
        EXPECT_NE(a[i], b[i]);
        EXPECT_EQ(Plain(a[i]), Plain(b[i]));
        for (const std::string& t : KeyChangeRoot::Tokens(a[i])) {
          if (t.size() < 2) continue;
          EXPECT_EQ(KeyChangeRoot::Version(t), 2);
        }
      } else {
        EXPECT_EQ(a[i], b[i]);
      }
    }
  }
}

TEST_F(UpdateHistoryInfoTest, NullAdapterFailsBeforeTheFlagIsRead) {
  for (int32_t flag : {0, 1}) {
    KeyChangeRoot::SetFlag(flag);
    const Secrets before = Secrets::Of(root_);
    LogCapture log;
    EXPECT_FALSE(UpdateHistoryInfo::ReEncryptHistoryInfo(nullptr));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Start ReEncryptHistoryInfo."});
    EXPECT_EQ(Secrets::Of(root_).All(), before.All());
    EXPECT_EQ(KeyChangeRoot::Flag(), flag);
  }
}

// Everything is re-encrypted but the flag cannot be cleared: still true, with
// a level-4 record saying so, and the next call runs the whole procedure
// again (every secret rewritten once more, the adapter called again).
TEST_F(UpdateHistoryInfoTest, FlagThatCannotBeClearedMakesTheNextCallRunAgain) {
  KeyChangeRoot::SetFlag(1);
  const std::string ini = root_.File("conf/bkcore.ini");
  FakeAdapter adapter;
  // Once the adapter is done, the configuration writer fails its rename.
  bk::FaultFileSystem faults;
  adapter.beforeAnswer = [&]() { faults.FailOn(bk::FaultFileSystem::Op::kRename, 1, EIO); };
  bk::FileSystem::Install(&faults);
  LogCapture log;
  EXPECT_TRUE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
  bk::FileSystem::Install(nullptr);
  EXPECT_TRUE(log.Has(4,
                      "Failed to clear ReAdminNodeEncrypt; the next run will re-encrypt the "
                      "secrets again."));
  EXPECT_EQ(KeyChangeRoot::Flag(), 1);

  const Secrets first = Secrets::Of(root_);
  FakeAdapter again;
  EXPECT_TRUE(UpdateHistoryInfo::ReEncryptHistoryInfo(&again));
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(KeyChangeRoot::Flag(), 0);
  const Secrets second = Secrets::Of(root_);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(second.All()[i], first.All()[i]) << "secret " << i << " not rewritten again";
    EXPECT_EQ(Plain(second.All()[i]), Plain(first.All()[i]));
  }
}

// An unknown flag is never "nothing pending": the procedure fails with a
// level-4 record and touches nothing, whatever makes the flag unknown.
TEST(UpdateHistoryInfoProcedure, UnknownFlagFailsAndTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(const KeyChangeRoot&)> breakIt;
  };
  const Case cases[] = {
      {"configuration file missing",
       [](const KeyChangeRoot& r) { std::filesystem::remove(r.File("conf/bkcore.ini")); }},
      {"configuration file unreadable",
       [](const KeyChangeRoot& r) {
         std::filesystem::remove(r.File("conf/bkcore.ini"));
         std::filesystem::create_directory(r.File("conf/bkcore.ini"));
       }},
      {"configuration file malformed",
       [](const KeyChangeRoot& r) {
         r.Write("conf/bkcore.ini", "[General\nReAdminNodeEncrypt = 1\n");
       }},
      {"flag is a word", [](const KeyChangeRoot&) { SetFlagText("yes"); }},
      {"flag beyond 32 bits", [](const KeyChangeRoot&) { SetFlagText("4294967296"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyChangeRoot root;
    root.Rotate();
    c.breakIt(root);
    const Secrets before = SecretFiles(root);
    FakeAdapter adapter;
    LogCapture log;
    EXPECT_FALSE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
    EXPECT_EQ(adapter.calls, 0);
    EXPECT_EQ(SecretFiles(root).All(), before.All());
    bool recorded = false;
    for (const auto& r : log.Records()) {
      recorded =
          recorded || (r.level == 4 && r.message.rfind("Cannot read the pending flag", 0) == 0);
    }
    EXPECT_TRUE(recorded);
  }
}

// Each file step whose write fails stops the procedure there with the flag
// still set: the secrets before it are re-encrypted, it and those after are
// unchanged, every secret still decrypts, and the adapter is not called.
TEST(UpdateHistoryInfoProcedure, FileThatCannotBeWrittenStopsWithTheFlagSet) {
  struct Case {
    int failingReplace;  // the n-th file replacement of the run fails its rename
    std::vector<std::string> records;
  };
  const std::string start = "Start ReEncryptHistoryInfo.";
  // clang-format off
  const Case cases[] = {
      {1, {start, "ReEncryptDBInfo error!"}},
      {2, {start, "Update IAMPasswd failed.", "ReSecretInfo error!"}},
      {3, {start, "ReEncCakey error!"}},
      {4, {start, "ReEncAdminNodeDizPri error!"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("replacement " + std::to_string(c.failingReplace));
    KeyChangeRoot root;
    root.Rotate();
    const Secrets before = Secrets::Of(root);
    bk::FaultFileSystem faults;
    faults.FailOn(bk::FaultFileSystem::Op::kRename, c.failingReplace, ENOSPC);
    bk::FileSystem::Install(&faults);
    FakeAdapter adapter;
    LogCapture log;
    EXPECT_FALSE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
    bk::FileSystem::Install(nullptr);
    EXPECT_EQ(ModuleMessages(log), c.records);
    EXPECT_EQ(adapter.calls, 0);
    EXPECT_EQ(KeyChangeRoot::Flag(), 1);
    const Secrets after = Secrets::Of(root);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("secret " + std::to_string(i));
      if (i < c.failingReplace - 1) {
        EXPECT_NE(after.All()[i], before.All()[i]);
      } else {
        EXPECT_EQ(after.All()[i], before.All()[i]);
      }
      EXPECT_EQ(Plain(after.All()[i]), Plain(before.All()[i]));
    }
  }
}

// A rotation while the procedure runs (a server process calling it, `bkctl
// key rotate` beside it) waits for the keyring lock the procedure holds for
// its whole run, so it can only land after the flag is cleared: the flag
// ends set for the new key, and nothing is retired under it.
TEST(UpdateHistoryInfoProcedure, RotationDuringTheRunWaitsAndLeavesTheFlagSet) {
  KeyChangeRoot root;
  root.Rotate();
  const std::string lockPath = root.File("conf/kmc/keyring.lock");
  std::thread rotation;
  uint32_t rotatedTo = 0;
  bool heldDuringRun = false;
  FakeAdapter adapter;
  adapter.beforeAnswer = [&]() {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    heldDuringRun = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    rotation = std::thread([&]() { rotatedTo = root.Rotate(); });
  };
  EXPECT_TRUE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
  rotation.join();
  EXPECT_TRUE(heldDuringRun) << "the keyring lock was free while the history was re-encrypted";
  EXPECT_EQ(rotatedTo, 3u);
  EXPECT_EQ(KeyChangeRoot::Flag(), 1) << "a rotation during the run was cleared away";
}

}  // namespace

// A failed run gives its cause as a value: what failed, in library terms,
// with the code of its kind; an adapter's own cause comes through unchanged.
TEST(UpdateHistoryInfoProcedure, AFailureGivesItsCauseAsAValue) {
  enum Break { kDbKeyMissing, kCakeyForged, kIamGarbage, kAdapterFails, kAdapterFailsSilently };
  struct Case {
    const char* name;
    Break broken;
    bk::StatusCode code;
    std::vector<std::string> parts;  // each must appear in the message
  };
  // clang-format off
  const Case cases[] = {
    {"dbkey missing",            kDbKeyMissing,         bk::StatusCode::kNotFound,        {"conf/dbkey"}},
    {"cakey under no key",       kCakeyForged,          bk::StatusCode::kCorruption,      {"conf/cakey", "does not authenticate"}},
    {"IAM password not a text",  kIamGarbage,           bk::StatusCode::kInvalidArgument, {"AdminNode/IAMPasswd", "not a vault ciphertext"}},
    {"adapter with a cause",     kAdapterFails,         bk::StatusCode::kUnavailable,     {"the history server went away"}},
    {"adapter without a cause",  kAdapterFailsSilently, bk::StatusCode::kInternal,        {"result 3"}},
  };
  // clang-format on
  class CausingAdapter : public FakeAdapter {
   public:
    bk::Status LastRunStatus() const override { return cause; }
    bk::Status cause;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyChangeRoot root;
    root.Rotate();
    CausingAdapter adapter;
    switch (c.broken) {
      case kDbKeyMissing:
        std::filesystem::remove(root.File("conf/dbkey"));
        break;
      case kCakeyForged:
        root.Write("conf/cakey", "v1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
        break;
      case kIamGarbage: {
        std::vector<ConfigWriteValue> items{
            ConfigWriteValue("AdminNode", "IAMPasswd", "garbage", CONFIG_ITEM_VALUE_TEXT)};
        ASSERT_EQ(ConfigWriter::writeConfig(items), 0);
        break;
      }
      case kAdapterFails:
        adapter.result = 3;
        adapter.cause = bk::Status::Unavailable("the history server went away");
        break;
      case kAdapterFailsSilently:
        adapter.result = 3;
        break;
    }
    bk::Status cause;
    EXPECT_FALSE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter, &cause));
    EXPECT_EQ(c.code, cause.code()) << cause.ToString();
    for (const std::string& part : c.parts) {
      EXPECT_NE(std::string::npos, cause.message().find(part)) << cause.ToString();
    }
    EXPECT_EQ(1, KeyChangeRoot::Flag());
  }
}
