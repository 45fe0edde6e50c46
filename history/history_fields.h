// History record field names: the names of the fields of the database's
// history records (backup copies, their storage, their cloud credentials and
// their restore targets), as constant strings of the library.
//
// No operation of UpdateHistoryInfo reads them; they are shared with the
// database adapters, which use them as column names (see
// history/sqlite_history_adapter.h for which of them hold ciphertexts).
// Each holds its own name as text. They are constructed when the library is
// loaded, before any of its functions can run, and never change afterwards,
// so any thread may read them.
#pragma once

#include <string>

extern const std::string CMKID;
extern const std::string VK;
extern const std::string DEK;
extern const std::string ORIGINDATAINFO;
extern const std::string STORAGE_TYPE;
extern const std::string STORAGE_UNIT_PATH;
extern const std::string DATALAYOUT;
extern const std::string IMAGE_PATH;
extern const std::string DATAENCINFO;
extern const std::string AK;
extern const std::string SK;
extern const std::string REGIONIP;
extern const std::string REGIONPORT;
extern const std::string TENANTID;
extern const std::string DOMAINID;
extern const std::string IAMUSERNAME;
extern const std::string IAMPASSWORD;
extern const std::string PROTOCOL;
extern const std::string QOS;
extern const std::string ACCLERATEOPTION;
extern const std::string RestoreVMID;
extern const std::string RestoreVMName;
extern const std::string VolumesRelationship;
extern const std::string OriginalVolumeID;
extern const std::string TargetVolumeID;
