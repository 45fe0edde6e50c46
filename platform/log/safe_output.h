// GetSafeOutputString: a printable stand-in for a secret identifier in logs.
//
// Returns `count` copies of `mask`, followed for a non-empty text by '#' and a
// four-hex-digit fingerprint (the start of the text's SHA-256), so two records
// about the same session can be matched by eye while no part of the clear text
// is shown. Deterministic, thread-safe, never throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

std::string GetSafeOutputString(const std::string& text, char mask, uint64_t count);
