// WwnTable: reads a WWN table file, the hand-written stand-in for the disk
// scan on machines without SAN disks (tests, demonstrations).
//
// Format: one LUN a line, blank-separated: the LUN identifier as queries name
// it (a SCSI address "2:0:0:1", a device name "sdb", or any other token),
// then one or more WWNs; the first WWN is the answer of a query.
//
//   # LUN      WWN [WWN...]
//   2:0:0:1    0x600508b1001c4d5e  naa.600508b1001c4d5e
//   sdb        0x5000c500a1b2c3d4
//
// '#' starts a comment that runs to the end of the line; blank lines are
// ignored; a trailing carriage return is tolerated. Errors (each names the
// file and line): an unreadable file, a LUN without a WWN, a LUN listed twice,
// a character that is not printable ASCII.
//
// Stateless; any thread. Failures throw WwnTableError.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>

#include "node/lun_wwn_map.h"

namespace bk {

class WwnTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WwnTable {
 public:
  // Reads the table at `path`.
  static LunWwnMap Load(const std::string& path);
  // Reads a table from `in`; `name` names it in error messages.
  static LunWwnMap Parse(std::istream& in, const std::string& name);
};

}  // namespace bk
