// Re-encryption of the database key file (UpdateHistoryInfo::ReEncryptDBInfo)
// on arbitrary file contents, under the fixed test keyring.
//
// Beyond not crashing: a refusal leaves the file byte for byte as it was; a
// success requires that every token (the text between ':' and ';', the final
// line feed aside) decrypted, and leaves a file of as many new tokens, each
// under the current key and decrypting to the plain text of the token it
// replaces, joined in pairs ("t0:t1;t2:t3;...") and ended by ";" and a line
// feed.
#include <boost/tokenizer.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/security/vault.h"
#include "reencrypt/update_history_info.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/test_root.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Tokens(const std::string& text) {
  boost::char_separator<char> separators(":;", "", boost::drop_empty_tokens);
  boost::tokenizer<boost::char_separator<char>> tokens(text, separators);
  return std::vector<std::string>(tokens.begin(), tokens.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    bk::fuzz::QuietLog();
    return bk::fuzz::TestRoot() + "/conf/dbkey";
  }();
  const std::string before(reinterpret_cast<const char*>(data), size);
  bk::fuzz::WriteSecretFile(path, before);

  const bool ok = UpdateHistoryInfo::ReEncryptDBInfo();
  const std::string after = ReadFile(path);
  if (!ok) {
    FUZZ_CHECK(after == before);
    return 0;
  }

  std::vector<std::string> old = Tokens(before);
  if (!old.empty() && old.back().size() < 2) old.pop_back();  // the final line feed
  FUZZ_CHECK(after.size() >= 2 && after.compare(after.size() - 2, 2, ";\n") == 0);
  const std::string body = after.substr(0, after.size() - 2);
  const std::vector<std::string> fresh = Tokens(body);
  FUZZ_CHECK(fresh.size() == old.size());

  std::string joined;
  for (size_t i = 0; i < old.size(); ++i) {
    FUZZ_CHECK(old[i].size() >= 2);
    std::string oldPlain, newPlain;
    FUZZ_CHECK(SecuritySS::VaultDecryptInfo(old[i], oldPlain) == 0);
    FUZZ_CHECK(SecuritySS::VaultDecryptInfo(fresh[i], newPlain) == 0);
    FUZZ_CHECK(oldPlain == newPlain);
    uint32_t version = 0;
    FUZZ_CHECK(bk::VaultCipherKeyVersion(fresh[i], &version) && version == 2);
    if (i > 0) joined += (i % 2 == 1) ? ":" : ";";
    joined += fresh[i];
  }
  FUZZ_CHECK(body == joined);
  return 0;
}
