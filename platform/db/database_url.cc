#include "platform/db/database_url.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace bk {

namespace {

const char kMask[] = "****";

// Where one password value sits in a connection text.
struct Span {
  size_t begin;
  size_t end;
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool IsUrl(const std::string& text) {
  return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The spans of the password values of a URL: after ':' in the user info, and
// every "password=" query parameter.
std::vector<Span> UrlPasswords(const std::string& url) {
  std::vector<Span> spans;
  const size_t start = url.find("://") + 3;
  size_t authorityEnd = url.find_first_of("/?", start);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  const size_t at = url.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= start) {
    const size_t colon = url.find(':', start);
    if (colon != std::string::npos && colon < at) spans.push_back({colon + 1, at});
  }
  const size_t query = url.find('?', start);
  if (query != std::string::npos) {
    size_t pos = query + 1;
    while (pos < url.size()) {
      size_t end = url.find('&', pos);
      if (end == std::string::npos) end = url.size();
      if (url.compare(pos, 9, "password=") == 0) spans.push_back({pos + 9, end});
      pos = end + 1;
    }
  }
  return spans;
}

// The spans of the values of "password" keywords of a keyword/value string
// (values unquoted up to a blank, or single-quoted with backslash escapes).
std::vector<Span> KeywordPasswords(const std::string& text) {
  std::vector<Span> spans;
  size_t i = 0;
  const size_t n = text.size();
  auto blank = [&](size_t k) { return k < n && std::isspace(static_cast<unsigned char>(text[k])); };
  while (i < n) {
    while (blank(i)) ++i;
    const size_t keyBegin = i;
    while (i < n && text[i] != '=' && !blank(i)) ++i;
    const std::string key = text.substr(keyBegin, i - keyBegin);
    while (blank(i)) ++i;
    if (i >= n || text[i] != '=') break;  // not a keyword/value string after all
    ++i;
    while (blank(i)) ++i;
    const size_t valueBegin = i;
    if (i < n && text[i] == '\'') {
      ++i;
      while (i < n && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      i = i < n ? i + 1 : n;
    } else {
      while (i < n && !blank(i)) i += text[i] == '\\' ? 2 : 1;
      if (i > n) i = n;
    }
    if (key == "password") spans.push_back({valueBegin, i});
  }
  return spans;
}

std::vector<Span> Passwords(const std::string& text) {
  if (IsUrl(text)) return UrlPasswords(text);
  if (text.find('=') != std::string::npos) return KeywordPasswords(text);
  return {};
}

// libpq's own reading of a connection text; null when libpq refuses it.
using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

Options Parse(const std::string& text) {
  char* error = nullptr;
  Options options(PQconninfoParse(text.c_str(), &error), &PQconninfoFree);
  if (error != nullptr) PQfreemem(error);
  return options;
}

const char* Value(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) return o->val;
  }
  return nullptr;
}

// True when libpq reads `masked` as it reads the original except for the
// password, which is now the mask (or still absent): the spans found by hand
// held exactly what libpq takes for the password.
bool SameButPassword(const PQconninfoOption* original, const std::string& masked) {
  Options after = Parse(masked);
  if (!after) return false;
  for (const PQconninfoOption* o = original; o->keyword != nullptr; ++o) {
    const char* now = Value(after.get(), o->keyword);
    if (std::strcmp(o->keyword, "password") == 0) {
      if (o->val == nullptr ? now != nullptr : (now == nullptr || std::strcmp(now, kMask) != 0)) {
        return false;
      }
    } else if ((o->val == nullptr) != (now == nullptr) ||
               (o->val != nullptr && std::strcmp(o->val, now) != 0)) {
      return false;
    }
  }
  return true;
}

// What to show of a text libpq refuses, or reads differently from the spans:
// a URL loses any user info (up to its last '@') and its whole query; a
// keyword/value string loses everything after its first "password".
std::string MaskConservatively(const std::string& text) {
  if (IsUrl(text)) {
    const size_t start = text.find("://") + 3;
    const size_t at = text.rfind('@');
    const size_t query = text.find('?', start);
    std::string out = text.substr(0, start);
    size_t rest = start;
    if (at != std::string::npos && at >= start) {
      if (query != std::string::npos && query < at) return out + kMask;
      out += std::string(kMask) + "@";
      rest = at + 1;
    }
    if (query == std::string::npos) return out + text.substr(rest);
    return out + text.substr(rest, query + 1 - rest) + kMask;
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t password = lower.find("password");
  if (password == std::string::npos) return text;
  return text.substr(0, password + 8) + "=" + kMask;
}

std::string Unquote(const std::string& value) {
  if (value.size() < 2 || value.front() != '\'') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

void ReplaceAll(std::string* text, const std::string& what) {
  if (what.empty()) return;
  for (size_t pos = text->find(what); pos != std::string::npos;
       pos = text->find(what, pos + sizeof(kMask) - 1)) {
    text->replace(pos, what.size(), kMask);
  }
}

}  // namespace

bool IsPostgresConnectionText(const std::string& text) {
  return IsUrl(text) || text.find('=') != std::string::npos;
}

std::string MaskDatabaseUrl(const std::string& text) {
  if (!IsPostgresConnectionText(text)) return text;
  Options options = Parse(text);
  if (!options) return MaskConservatively(text);
  std::string out = text;
  const std::vector<Span> spans = Passwords(text);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.replace(it->begin, it->end - it->begin, kMask);
  }
  return SameButPassword(options.get(), out) ? out : MaskConservatively(text);
}

std::string ScrubDatabasePassword(const std::string& message, const std::string& connectionText) {
  std::string out = message;
  for (const Span& span : Passwords(connectionText)) {
    const std::string raw = connectionText.substr(span.begin, span.end - span.begin);
    ReplaceAll(&out, raw);
    ReplaceAll(&out, PercentDecode(raw));
    ReplaceAll(&out, Unquote(raw));
  }
  if (Options options = Parse(connectionText)) {
    if (const char* password = Value(options.get(), "password")) ReplaceAll(&out, password);
  }
  return out;
}

}  // namespace bk
