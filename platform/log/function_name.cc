#include "platform/log/function_name.h"

std::string GetFunctionName(const std::string& decorated) {
  // clang names an anonymous namespace "(anonymous namespace)", GCC
  // "{anonymous}": the record names the function alike whichever compiled
  // the statement.
  static const std::string kClangAnonymous = "(anonymous namespace)";
  std::string text = decorated;
  for (size_t at = text.find(kClangAnonymous); at != std::string::npos;
       at = text.find(kClangAnonymous, at)) {
    text.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  const size_t paren = text.find('(');
  if (paren == std::string::npos) return text;
  const size_t blank = text.rfind(' ', paren == 0 ? 0 : paren - 1);
  size_t start = 0;
  if (blank != std::string::npos && blank < paren) start = blank + 1;
  return text.substr(start, paren - start) + "()";
}
