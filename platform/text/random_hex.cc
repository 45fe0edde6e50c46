/*
 * Draws random bytes from OpenSSL, returns them as hex and wipes the raw buffer on success and
 * failure alike.
 */
#include "platform/text/random_hex.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "platform/text/hex.h"

namespace bk {

Status RandomHex(size_t bytes, std::string* out) {
  // RAND_bytes takes an int count, so larger requests are refused before anything is allocated.
  if (bytes > static_cast<size_t>(INT_MAX)) {
    return Status::InvalidArgument("too many random bytes asked for at once: " +
                                   std::to_string(bytes));
  }
  std::vector<unsigned char> raw(bytes);
  const bool ok = RAND_bytes(raw.data(), static_cast<int>(bytes)) == 1;
  if (ok) {
    std::string text = HexEncode(raw.data(), raw.size());
    out->swap(text);
    // After the swap `text` holds what `out` held before, and that is wiped.
    OPENSSL_cleanse(&text[0], text.size());
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return ok ? Status::Ok() : Status::Unavailable("the random source cannot deliver");
}

}  // namespace bk
