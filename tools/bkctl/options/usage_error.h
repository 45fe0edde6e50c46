// UsageError: a bad argument, option value or input file of a bkctl
// command. Thrown by the option helpers and the commands; main prints its
// message on stderr and exits 2.
//
// A plain exception type; any thread may throw it, the main thread catches it.
#pragma once

#include <stdexcept>

namespace bk {
namespace cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cli
}  // namespace bk
