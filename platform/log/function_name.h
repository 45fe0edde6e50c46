// GetFunctionName: the function name of a log record, from the compiler's
// decorated text (__PRETTY_FUNCTION__).
//
// Keeps the qualified name up to the first '(' (cut after the last blank
// before it) and appends "()": "static bool A::f(int)" -> "A::f()". A text
// without '(' is returned unchanged. clang's "(anonymous namespace)" is read
// as GCC's "{anonymous}" first, so a record names its function alike with
// either compiler. Pure; any thread.
#pragma once

#include <string>

std::string GetFunctionName(const std::string& text);
