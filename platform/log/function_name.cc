#include "platform/log/function_name.h"

std::string GetFunctionName(const std::string& text) {
  const size_t paren = text.find('(');
  if (paren == std::string::npos) return text;
  const size_t blank = text.rfind(' ', paren == 0 ? 0 : paren - 1);
  size_t start = 0;
  if (blank != std::string::npos && blank < paren) start = blank + 1;
  return text.substr(start, paren - start) + "()";
}
