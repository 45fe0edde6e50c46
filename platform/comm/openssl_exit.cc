/*
 * Initialises OpenSSL's crypto library without its exit handler, reporting success.
 */
#include "platform/comm/openssl_exit.h"

#include <openssl/crypto.h>

namespace bk {

bool KeepOpenSslThroughExit() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }

}  // namespace bk
