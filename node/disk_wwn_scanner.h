// DiskWwnScanner: finds the world-wide names of the node's disks.
//
// Two sources, under two roots given at construction (the real ones by
// default, a test tree in tests):
//   <byIdRoot>/wwn-<WWN>    udev's links, e.g. wwn-0x5000c500a1b2c3d4 ->
//                           ../../sdb; partition links (wwn-...-partN) are
//                           skipped.
//   <sysBlockRoot>/<dev>/device/wwid
//                           the kernel's identifier, e.g. naa.5000c500...;
//                           <sysBlockRoot>/<dev>/device links to the SCSI
//                           device ".../H:C:T:L", which gives the address.
// Each disk is listed under its device name ("sdb") and, when it has one,
// its SCSI address ("2:0:0:1"). Its WWNs come link names first (sorted), then
// the kernel's wwid unless it names the same WWN ("naa.X" and "0xX" are the
// same name). Disks without a WWN are left out.
//
// Scan reads only below the two roots and never follows names from outside.
// A missing or unreadable root or entry is skipped, never an error. Const and
// stateless: Scan may run on any number of threads at once.
#pragma once

#include <string>

#include "node/lun_wwn_map.h"

namespace bk {

class DiskWwnScanner {
 public:
  static constexpr const char* kDefaultByIdRoot = "/dev/disk/by-id";
  static constexpr const char* kDefaultSysBlockRoot = "/sys/block";

  explicit DiskWwnScanner(std::string byIdRoot = kDefaultByIdRoot,
                          std::string sysBlockRoot = kDefaultSysBlockRoot);

  // The disks found now, keyed by device name and SCSI address.
  LunWwnMap Scan() const;

 private:
  std::string byIdRoot_;
  std::string sysBlockRoot_;
};

}  // namespace bk
