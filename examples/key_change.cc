// key_change: re-encrypts a product's stored secrets after a key change,
// under the product's own installation root and with its own database
// adapter.
//
//   key_change ROOT
//
// ROOT must not exist yet (or be empty). The example sets the library up with
// it (no bin/ directory needed), creates the installation (keys, conf/,
// sample secrets), encrypts two "history records" of its own, rotates the
// key, and runs the key-change procedure with an adapter that re-encrypts
// those records on a thread of its own. It prints the key version of each
// record before and after, and the pending flag at the end.
#include <sys/stat.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bkcore/bkcore.h"

namespace {

uint32_t VersionOf(const std::string& cipher) {
  uint32_t version = 0;
  bk::VaultCipherKeyVersion(cipher, &version);
  return version;
}

// The product's history table, here in memory: each record holds a secret
// encrypted by the vault. The key-change procedure asks the adapter to bring
// every record under the current key and waits for its answer.
class ProductHistory : public DatabaseAdapterInterface {
 public:
  explicit ProductHistory(std::vector<std::string> records) : records_(std::move(records)) {}
  ~ProductHistory() override {
    if (worker_.joinable()) worker_.join();
  }

  boost::shared_ptr<tavo::future_shared_state<int32_t>> UpdateHistoryRecords(
      uint64_t& /*progress*/, int32_t /*flags*/) override {
    tavo::promise<int32_t> promise;
    auto state = promise.shared_state();
    if (worker_.joinable()) worker_.join();
    // Answers on a thread of its own, as a real adapter working through its
    // database would.
    worker_ = std::thread([this, promise]() mutable {
      int32_t result = 0;
      for (std::string& record : records_) {
        std::string plain, fresh;
        if (SecuritySS::VaultDecryptInfo(record, plain) != 0 ||
            SecuritySS::VaultEncryptInfo(plain, fresh) != 0) {
          result = 1;
          break;
        }
        record = fresh;
      }
      promise.set_value(result);
    });
    return state;
  }

  const std::vector<std::string>& records() const { return records_; }

 private:
  std::vector<std::string> records_;
  std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: key_change ROOT\n";
    return 2;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0700);  // the set-up wants an existing directory
  bk::LibrarySetup setup;
  setup.installationRoot = root;
  setup.logDestination = bk::LibrarySetup::LogDestination::kStderr;
  setup.logLevel = 4;
  if (const bk::Status set = bk::SetUpLibrary(setup); !set.ok()) {
    std::cerr << "set-up: " << set.message() << "\n";
    return 1;
  }
  if (const bk::Status made = bk::KeyManager::Init(root); !made.ok()) {
    std::cerr << "set-up: " << made.message() << "\n";
    return 1;
  }

  std::vector<std::string> records;
  for (const char* secret : {"backup-target-password", "replication-token"}) {
    std::string cipher;
    if (SecuritySS::VaultEncryptInfo(secret, cipher) != 0) return 1;
    records.push_back(cipher);
  }
  ProductHistory history(records);
  for (const std::string& r : history.records())
    std::cout << "before: key " << VersionOf(r) << "\n";

  const bk::StatusOr<uint32_t> version = bk::KeyManager::Rotate();
  if (!version.ok()) {
    std::cerr << "rotate: " << version.status().message() << "\n";
    return 1;
  }
  std::cout << "rotated to key " << *version << "\n";
  // Blocks until the adapter answers: a thread of the product's own, never a
  // communication layer thread.
  if (!UpdateHistoryInfo::ReEncryptHistoryInfo(&history)) {
    std::cerr << "the key change failed; it starts again at the next call\n";
    return 1;
  }
  for (const std::string& r : history.records()) std::cout << "after: key " << VersionOf(r) << "\n";
  const bk::StatusOr<bk::KeyringStatus> status = bk::KeyManager::Status();
  if (!status.ok()) return 1;
  std::cout << "pending flag: " << status->pendingFlag << "\n";
  return 0;
}
