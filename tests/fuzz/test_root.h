// A throw-away installation root for the fuzz targets that need the vault:
// conf/kmc holds a fixed test keyring (keys 1 and 2, key 2 current), so the
// seed corpora can carry ciphertexts made under it. The keys protect nothing
// but these seeds. BKCORE_HOME points the library at the root; the root is
// removed when the process exits.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bk {
namespace fuzz {

// The fixed test keyring: root key, and keys 1 and 2 wrapped under it.
inline const char kTestRootKey[] =
    "c69820eef53de53bca2344be7c48932763b5dc404e49792157d7e442a4363899\n";
inline const char kTestKeyring[] =
    "# bkcore keyring: AES-256 keys wrapped under root.key; do not edit.\n"
    "format 1\n"
    "current 2\n"
    "key 1 1765584000 "
    "-4JXfWleHPWlT0KU0ctSIqKw4CTaiP8MX7PdXsrhp6iL3e-V5a56qzUM2dQ2Nxw6ThaCMpNOK7F-rZId\n"
    "key 2 1765670400 "
    "l5J9lnwQmSl_kn7hliE2E3M8FJyekMsRVC60pMLA7zRPYvvnwo2Dyv1WkkP6ze1vPwOBbB0HOsMaUmwB\n";

inline void WriteSecretFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), 0600);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Creates the root once per process and returns its path.
inline const std::string& TestRoot() {
  static const std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bkfuzz-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::filesystem::create_directories(pattern + "/bin");
    std::filesystem::create_directories(pattern + "/conf/kmc");
    std::filesystem::create_directories(pattern + "/conf/cert");
    WriteSecretFile(pattern + "/conf/kmc/root.key", kTestRootKey);
    WriteSecretFile(pattern + "/conf/kmc/keyring", kTestKeyring);
    ::setenv("BKCORE_HOME", pattern.c_str(), 1);
    static std::string toRemove = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(toRemove, ec);
    });
    return pattern;
  }();
  return root;
}

}  // namespace fuzz
}  // namespace bk
