// TempRoot: a fresh installation root in a temporary directory for tests of
// the security and configuration libraries and of their CLI. The library is
// pointed at it through BKCORE_HOME for the object's lifetime; the
// directory is removed afterwards. With `init` it is populated by
// KeyManager::Init (keys, bkcore.ini, sample secrets).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/keymgmt/key_manager.h"

namespace bk {
namespace test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class TempRoot {
 public:
  explicit TempRoot(bool init = true) {
    char tmpl[] = "/tmp/bkcore-sec-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    dir_ = base_ + "/root";
    const char* old = ::getenv("BKCORE_HOME");
    hadHome_ = old != nullptr;
    if (old) oldHome_ = old;
    ::setenv("BKCORE_HOME", dir_.c_str(), 1);
    if (init) {
      const Status made = KeyManager::Init(dir_);
      EXPECT_TRUE(made.ok()) << made.ToString();
    } else {
      std::filesystem::create_directories(dir_ + "/bin");
      std::filesystem::create_directories(dir_ + "/conf");
    }
  }
  ~TempRoot() {
    if (hadHome_) {
      ::setenv("BKCORE_HOME", oldHome_.c_str(), 1);
    } else {
      ::unsetenv("BKCORE_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string base_;
  std::string dir_;
  bool hadHome_ = false;
  std::string oldHome_;
};

}  // namespace test
}  // namespace bk
