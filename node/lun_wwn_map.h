// LunWwnMap: the LUNs a node knows, each with its world-wide names (WWNs) in
// the order they are reported (the first is the answer of a query).
//
// Keys are LUN identifiers as a query names them: a SCSI address
// "host:channel:target:lun" or a device name ("sdb"). A plain value type.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bk {

typedef std::map<std::string, std::vector<std::string>> LunWwnMap;

}  // namespace bk
