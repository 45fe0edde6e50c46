// The vault's Prometheus series (platform/metrics/metrics.h), declared here
// beside the vault that moves them. Threads: any. Ownership: the install
// owns the series. Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct VaultSeries {
  explicit VaultSeries(prometheus::Registry& registry);

  prometheus::Counter* vaultEncryptOk;
  prometheus::Counter* vaultEncryptFailed;
  prometheus::Counter* vaultDecryptOk;
  prometheus::Counter* vaultDecryptFailed;
};

// The installed vault series, or null.
const VaultSeries* VaultMetrics();

}  // namespace bk
