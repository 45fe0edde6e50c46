/*
 * Defines the field name constants, each holding its own name as text; HistoryFields and
 * HistorySecretFields build their column lists from them, and CreateHistorySchema uses that text
 * as SQL column names.
 */
#include "history/history_fields.h"

// Namespace-scope objects: code in another unit must not read them during static initialization,
// which is why the lists built from them are made on first use.
const std::string CMKID = "CMKID";
const std::string VK = "VK";
const std::string DEK = "DEK";
const std::string ORIGINDATAINFO = "ORIGINDATAINFO";
const std::string STORAGE_TYPE = "STORAGE_TYPE";
const std::string STORAGE_UNIT_PATH = "STORAGE_UNIT_PATH";
const std::string DATALAYOUT = "DATALAYOUT";
const std::string IMAGE_PATH = "IMAGE_PATH";
const std::string DATAENCINFO = "DATAENCINFO";
const std::string AK = "AK";
const std::string SK = "SK";
const std::string REGIONIP = "REGIONIP";
const std::string REGIONPORT = "REGIONPORT";
const std::string TENANTID = "TENANTID";
const std::string DOMAINID = "DOMAINID";
const std::string IAMUSERNAME = "IAMUSERNAME";
const std::string IAMPASSWORD = "IAMPASSWORD";
const std::string PROTOCOL = "PROTOCOL";
const std::string QOS = "QOS";
const std::string ACCLERATEOPTION = "ACCLERATEOPTION";
const std::string RestoreVMID = "RestoreVMID";
const std::string RestoreVMName = "RestoreVMName";
const std::string VolumesRelationship = "VolumesRelationship";
const std::string OriginalVolumeID = "OriginalVolumeID";
const std::string TargetVolumeID = "TargetVolumeID";
