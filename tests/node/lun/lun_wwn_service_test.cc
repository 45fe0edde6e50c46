// The "BackupNodeManager" service: answers from its table or from a disk
// scan, an empty list for unknown LUNs, and a reply without an answer for
// anything that is not a well-formed LUN WWN query.
#include "node/lun_wwn_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "node/wwn_table.h"
#include "query/lun_wwn_command.h"

namespace {

// nullopt marks a reply without GetLunWwnReply, which differs from a reply holding an empty list.
struct Answer {
  int32_t resultCode;
  std::optional<std::vector<std::string>> wwns;  // nullopt: no GetLunWwnReply
};

// Every reply must carry a GenericReply with exactly one result code; WWNs are copied out only
// when the GetLunWwnReply extension is present.
Answer Ask(bk::NodeService& service, const BasicCommand& request) {
  BasicCommand reply;
  service.Handle(request, &reply);
  EXPECT_TRUE(reply.HasExtension(GenericReply::cmd));
  const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
  EXPECT_EQ(generic.resultcode_size(), 1);
  Answer answer{generic.resultcode(0), std::nullopt};
  if (generic.HasExtension(GetLunWwnReply::reply)) {
    const auto& wwn = generic.GetExtension(GetLunWwnReply::reply).wwn();
    answer.wwns = std::vector<std::string>(wwn.begin(), wwn.end());
  }
  return answer;
}

TEST(LunWwnServiceTest, AnswersFromItsTable) {
  bk::LunWwnService service(bk::LunWwnMap{
      {"2:0:0:1", {"0x600508b1001c4d5e", "naa.600508b1001c4d5e"}},
      {"sdb", {"0x5000c500a1b2c3d4"}},
  });
  // noLun carries only the command code; noRequest adds an empty GenericReply but nothing else;
  // wrongCode is a well-formed query with its code overwritten.
  BasicCommand noLun;
  noLun.set_commandcode(bk::kLunWwnCommandCode);
  BasicCommand wrongCode = bk::MakeLunWwnCommand("sdb");
  wrongCode.set_commandcode(1);
  BasicCommand noRequest;
  noRequest.set_commandcode(bk::kLunWwnCommandCode);
  noRequest.MutableExtension(GenericReply::cmd);

  const std::vector<std::string> sdb = {"0x5000c500a1b2c3d4"};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    BasicCommand request;
    Answer expected;
  };
  // A LUN that names no table entry, even one given as a path, gets kResultUnknownLun with an
  // empty list present; a malformed query gets kResultBadRequest with no list at all. "/dev/sdb"
  // is answered as "sdb".
  const Case cases[] = {
      {"address",
       bk::MakeLunWwnCommand("2:0:0:1"),
       {0, std::vector<std::string>{"0x600508b1001c4d5e", "naa.600508b1001c4d5e"}}},
      {"device", bk::MakeLunWwnCommand("sdb"), {0, sdb}},
      {"device path", bk::MakeLunWwnCommand("/dev/sdb"), {0, sdb}},
      {"unknown", bk::MakeLunWwnCommand("2:0:0:9"), {bk::LunWwnService::kResultUnknownLun, none}},
      {"path outside",
       bk::MakeLunWwnCommand("/dev/../etc/passwd"),
       {bk::LunWwnService::kResultUnknownLun, none}},
      {"empty lun",
       bk::MakeLunWwnCommand(""),
       {bk::LunWwnService::kResultBadRequest, std::nullopt}},
      {"no request", noRequest, {bk::LunWwnService::kResultBadRequest, std::nullopt}},
      {"no lun field", noLun, {bk::LunWwnService::kResultBadRequest, std::nullopt}},
      {"wrong code", wrongCode, {bk::LunWwnService::kResultBadRequest, std::nullopt}},
  };
  // Every case runs even after a failure; its name tags each failing expectation.
  for (const Case& c : cases) {
    Answer got = Ask(service, c.request);
    EXPECT_EQ(got.resultCode, c.expected.resultCode) << c.name;
    EXPECT_EQ(got.wwns, c.expected.wwns) << c.name;
  }
}

TEST(LunWwnServiceTest, ScansTheDisksAtEachRequest) {
  std::string pattern = (std::filesystem::temp_directory_path() / "bk_svc_XXXXXX").string();
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "by-id");
  std::filesystem::create_directories(root / "block");
  // Built from a scanner instead of a table, the service reads the disks anew for each query.
  bk::LunWwnService service(
      bk::DiskWwnScanner((root / "by-id").string(), (root / "block").string()));

  // Before any link exists, the answer is an empty list, not a missing one.
  EXPECT_EQ(Ask(service, bk::MakeLunWwnCommand("sdb")).wwns, std::vector<std::string>{});
  // The target never exists; the link's name alone supplies the WWN, and the next query sees it,
  // so nothing was cached.
  std::filesystem::create_symlink("../../sdb", root / "by-id/wwn-0x5000c500a1b2c3d4");
  EXPECT_EQ(Ask(service, bk::MakeLunWwnCommand("/dev/sdb")).wwns,
            std::vector<std::string>{"0x5000c500a1b2c3d4"});
  // remove_all deletes the link itself, not its target.
  std::filesystem::remove_all(root);
}

TEST(LunWwnServiceTest, FactoryReadsTheTableFileAndRefusesABadOne) {
  // The process id in the name keeps suites that run at once from sharing a file.
  const std::string file = ::testing::TempDir() + "/bk_wwn_table_" + std::to_string(getpid());
  std::ofstream(file) << "sdb 0x5000c500a1b2c3d4\n";
  auto service = bk::MakeLunWwnService(file);
  EXPECT_EQ(Ask(*service, bk::MakeLunWwnCommand("sdb")).wwns,
            std::vector<std::string>{"0x5000c500a1b2c3d4"});
  // Truncates the file and writes a LUN with no WWN, so the factory throws instead of returning a
  // service.
  std::ofstream(file) << "sdb\n";
  EXPECT_THROW(bk::MakeLunWwnService(file), bk::WwnTableError);
  std::remove(file.c_str());
}

}  // namespace
