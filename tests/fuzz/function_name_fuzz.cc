// GetFunctionName on arbitrary text (the compiler's decorated signatures).
//
// Beyond not crashing: a text without '(' comes back unchanged; otherwise the
// result is a name followed by "()", where the name holds no blank and no
// '(' and is exactly the text that precedes the first '(' back to the last
// blank before it (clang's "(anonymous namespace)" read as "{anonymous}").
// The function is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/function_name.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string name = GetFunctionName(input);
  // What the function reads: clang's anonymous namespace spelled as GCC's.
  std::string text = input;
  for (size_t at = text.find("(anonymous namespace)"); at != std::string::npos;
       at = text.find("(anonymous namespace)", at)) {
    text.replace(at, 21, "{anonymous}");
  }

  const size_t paren = text.find('(');
  if (paren == std::string::npos) {
    FUZZ_CHECK(name == text);
    return 0;
  }
  FUZZ_CHECK(name.size() >= 2 && name.compare(name.size() - 2, 2, "()") == 0);
  const std::string bare = name.substr(0, name.size() - 2);
  FUZZ_CHECK(bare.find(' ') == std::string::npos && bare.find('(') == std::string::npos);
  FUZZ_CHECK(bare.size() <= paren);
  const size_t start = paren - bare.size();
  FUZZ_CHECK(text.compare(start, bare.size(), bare) == 0);
  FUZZ_CHECK(start == 0 || text[start - 1] == ' ');
  FUZZ_CHECK(GetFunctionName(name) == name);
  return 0;
}
