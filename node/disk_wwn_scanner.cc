#include "node/disk_wwn_scanner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "platform/text/decimal.h"

namespace bk {
namespace {

namespace fs = std::filesystem;

// sysfs identifiers are short; anything longer is not a wwid.
constexpr size_t kMaxWwidLength = 256;

// The names of the entries of `dir`, sorted; empty when it cannot be read.
std::vector<std::string> ListNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The last component of the target of the symbolic link `link`; empty when
// `link` is not a readable link.
std::string LinkTargetName(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::string();
  std::string name = target.filename().string();
  return name == "." || name == ".." ? std::string() : name;
}

bool IsPrintable(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

bool IsNumber(const std::string& text) {
  uint64_t value = 0;
  return ParseDecimal(text, 0, UINT64_MAX, &value);
}

// True for "H:C:T:L" with four decimal numbers.
bool IsScsiAddress(const std::string& text) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t colon = text.find(':', start);
    if ((part < 3) != (colon != std::string::npos)) return false;
    if (!IsNumber(text.substr(start, colon == std::string::npos ? colon : colon - start)))
      return false;
    start = colon + 1;
  }
  return true;
}

// True for udev's partition links: "...-part<N>".
bool IsPartitionLink(const std::string& name) {
  size_t pos = name.rfind("-part");
  return pos != std::string::npos && IsNumber(name.substr(pos + 5));
}

// The file's text without surrounding blanks and line ends; empty when it is
// unreadable, too long or not printable.
std::string ReadWwid(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string();
  std::string text(kMaxWwidLength + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxWwidLength) return std::string();
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  return IsPrintable(text) ? text : std::string();
}

// The form under which two spellings of one WWN compare equal: lower case,
// without the "naa." (sysfs) or "0x" (udev) prefix.
std::string Canonical(const std::string& wwn) {
  std::string text = wwn;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* prefix : {"naa.", "0x"}) {
    if (text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) {
      return text.substr(std::char_traits<char>::length(prefix));
    }
  }
  return text;
}

void AddWwn(std::vector<std::string>* wwns, const std::string& wwn) {
  const std::string canonical = Canonical(wwn);
  for (const std::string& known : *wwns)
    if (Canonical(known) == canonical) return;
  wwns->push_back(wwn);
}

}  // namespace

DiskWwnScanner::DiskWwnScanner(std::string byIdRoot, std::string sysBlockRoot)
    : byIdRoot_(std::move(byIdRoot)), sysBlockRoot_(std::move(sysBlockRoot)) {}

LunWwnMap DiskWwnScanner::Scan() const {
  std::map<std::string, std::vector<std::string>> byDevice;

  const fs::path byId(byIdRoot_);
  for (const std::string& name : ListNames(byId)) {
    if (name.compare(0, 4, "wwn-") != 0 || name.size() == 4 || IsPartitionLink(name)) continue;
    const std::string wwn = name.substr(4);
    const std::string device = LinkTargetName(byId / name);
    if (device.empty() || !IsPrintable(wwn)) continue;
    AddWwn(&byDevice[device], wwn);
  }

  std::map<std::string, std::string> addressOf;
  const fs::path sysBlock(sysBlockRoot_);
  for (const std::string& device : ListNames(sysBlock)) {
    const fs::path deviceDir = sysBlock / device / "device";
    const std::string address = LinkTargetName(deviceDir);
    if (IsScsiAddress(address)) addressOf[device] = address;
    const std::string wwid = ReadWwid(deviceDir / "wwid");
    if (!wwid.empty()) AddWwn(&byDevice[device], wwid);
  }

  LunWwnMap disks;
  for (const auto& entry : byDevice) {
    if (entry.second.empty()) continue;
    disks[entry.first] = entry.second;
    auto address = addressOf.find(entry.first);
    if (address != addressOf.end()) disks[address->second] = entry.second;
  }
  return disks;
}

}  // namespace bk
