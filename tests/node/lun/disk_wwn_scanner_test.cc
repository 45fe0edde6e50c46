// The disk scan over a tree shaped like /dev/disk/by-id and /sys/block that
// the test builds: links and wwid files become device names and SCSI
// addresses with their WWNs; partitions, foreign links and disks without a
// WWN are left out.
#include "node/disk_wwn_scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root holding dev/disk/by-id, sys/block and sys/devices, so the
// scanner sees only what that test creates.
class DiskWwnScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bk_disks_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed; null means no
    // directory was made, and the test stops before root_ is set.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "dev/disk/by-id");
    fs::create_directories(root_ / "sys/block");
    fs::create_directories(root_ / "sys/devices");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The target is stored as given and is never created; for example, "../../sdb" dangles, yet the
  // tests expect "sdb" as a key, taken from the link text alone.
  void ById(const std::string& name, const std::string& target) {
    fs::create_symlink(target, root_ / "dev/disk/by-id" / name);
  }
  // A disk under sys/block; `address` empty: no SCSI device link.
  void SysDisk(const std::string& device, const std::string& address, const std::string& wwid) {
    fs::path dir = root_ / "sys/block" / device;
    fs::create_directories(dir);
    if (address.empty()) return;
    fs::path scsi = root_ / "sys/devices" / address;
    fs::create_directories(scsi);
    // This relative link resolves from sys/block/<device> to sys/devices/<address>, and the
    // expected maps key the disk by that address as well.
    fs::create_directory_symlink("../../devices/" + address, dir / "device");
    // With no wwid file the disk still has an address but no kernel WWN, as sdb and sde below
    // show.
    if (!wwid.empty()) std::ofstream(scsi / "wwid") << wwid;
  }
  bk::LunWwnMap Scan() const {
    return bk::DiskWwnScanner((root_ / "dev/disk/by-id").string(), (root_ / "sys/block").string())
        .Scan();
  }

  fs::path root_;
};

TEST_F(DiskWwnScannerTest, MapsDeviceNamesAndScsiAddressesToWwns) {
  ById("wwn-0x5000c500a1b2c3d4", "../../sdb");
  // Partition link: sdb1 appears nowhere in the expected map.
  ById("wwn-0x5000c500a1b2c3d4-part1", "../../sdb1");
  // A scsi- link adds nothing: sdb keeps its single WWN.
  ById("scsi-35000c500a1b2c3d4", "../../sdb");
  ById("wwn-0x600508B1001C4D5E", "../../sdc");
  // dm-0 has no sys/block entry, so it is keyed by device name only.
  ById("wwn-0x6001405aaaaaaaaa", "../../dm-0");
  // An empty suffix after "wwn-" gives sdz no entry.
  ById("wwn-", "../../sdz");
  // A regular file rather than a link is ignored.
  std::ofstream(root_ / "dev/disk/by-id/wwn-0x1111") << "not a link";
  SysDisk("sdb", "2:0:0:0", "");
  // sdc keeps only the link's form, so this lower-case naa. wwid adds no second entry.
  SysDisk("sdc", "3:0:1:5", "naa.600508b1001c4d5e\n");  // same WWN as the link
  // The trailing space and newline are dropped; the inner runs of spaces stay, as expected shows.
  SysDisk("sdd", "4:0:0:1", "t10.ATA     QEMU HARDDISK   QM00001 \n");
  SysDisk("sde", "5:0:0:0", "");  // no WWN at all
  SysDisk("loop0", "", "");
  // A wwid holding a non-printable byte leaves sdf out entirely.
  SysDisk("sdf", "6:0:0:2", std::string("naa.6\x01", 6));  // not printable

  // Each disk with a WWN appears under both its device name and its SCSI address, with the same
  // list.
  const bk::LunWwnMap expected = {
      {"sdb", {"0x5000c500a1b2c3d4"}},
      {"2:0:0:0", {"0x5000c500a1b2c3d4"}},
      {"sdc", {"0x600508B1001C4D5E"}},
      {"3:0:1:5", {"0x600508B1001C4D5E"}},
      {"dm-0", {"0x6001405aaaaaaaaa"}},
      {"sdd", {"t10.ATA     QEMU HARDDISK   QM00001"}},
      {"4:0:0:1", {"t10.ATA     QEMU HARDDISK   QM00001"}},
  };
  EXPECT_EQ(Scan(), expected);
}

TEST_F(DiskWwnScannerTest, ListsLinkNamesBeforeADifferentKernelWwid) {
  ById("wwn-0x5000c500a1b2c3d4", "../../sdb");
  ById("wwn-0x2000c500a1b2c3d4", "../../sdb");
  SysDisk("sdb", "2:0:0:7", "eui.0025388b71b0d0aa");
  // The link WWNs come out in ascending order, not creation order, and the wwid that differs from
  // both comes last.
  const std::vector<std::string> wwns = {"0x2000c500a1b2c3d4", "0x5000c500a1b2c3d4",
                                         "eui.0025388b71b0d0aa"};
  const bk::LunWwnMap got = Scan();
  // Guards the at() calls below, which would throw on a missing key.
  ASSERT_EQ(got.count("sdb"), 1u);
  EXPECT_EQ(got.at("sdb"), wwns);
  EXPECT_EQ(got.at("2:0:0:7"), wwns);
}

// Neither nonexistent roots nor existing empty ones throw; both give an empty map.
TEST_F(DiskWwnScannerTest, MissingRootsGiveNoDisks) {
  EXPECT_TRUE(
      bk::DiskWwnScanner((root_ / "none").string(), (root_ / "none2").string()).Scan().empty());
  EXPECT_TRUE(Scan().empty());
}

}  // namespace
