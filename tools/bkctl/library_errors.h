// LibraryErrors: keeps the warning and error records (levels 3 and 4) that
// the library writes while it lives, so that a failed command can put the
// cause on stderr even when the log file cannot take it (full or read-only
// disk) or sits where the operator does not look.
//
// One at a time per process (it installs the log's record observer and
// removes it when destroyed). Records may come from any thread; the
// accessors are for the thread that owns the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace bk {
namespace cli {

class LibraryErrors {
 public:
  LibraryErrors();
  ~LibraryErrors();
  LibraryErrors(const LibraryErrors&) = delete;
  LibraryErrors& operator=(const LibraryErrors&) = delete;

  // The first error record's message, or the first warning's when no error
  // came; empty when neither did.
  std::string Cause() const;
  // Number of warning and error records kept.
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

}  // namespace cli
}  // namespace bk
