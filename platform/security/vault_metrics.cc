/*
 * Registers one counter family, bkcore_vault_operations_total, with a child for each operation
 * (encrypt, decrypt) and result (ok, failed). VaultMetrics hands out whatever kSeries.Get returns,
 * and the vault checks that for null.
 */
#include "platform/security/vault_metrics.h"

namespace bk {

namespace {
const metrics::SeriesDeclaration<VaultSeries> kSeries;
}  // namespace

VaultSeries::VaultSeries(prometheus::Registry& r) {
  auto& vault = metrics::Counters(r, "bkcore_vault_operations_total",
                                  "Vault encryptions and decryptions by result.");
  vaultEncryptOk = &vault.Add({{"operation", "encrypt"}, {"result", "ok"}});
  vaultEncryptFailed = &vault.Add({{"operation", "encrypt"}, {"result", "failed"}});
  vaultDecryptOk = &vault.Add({{"operation", "decrypt"}, {"result", "ok"}});
  vaultDecryptFailed = &vault.Add({{"operation", "decrypt"}, {"result", "failed"}});
}

const VaultSeries* VaultMetrics() { return kSeries.Get(); }

}  // namespace bk
