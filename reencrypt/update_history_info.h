// UpdateHistoryInfo: the key-change procedure of the product's stored secrets.
//
// Once the vault has a new current key, a server process calls
// ReEncryptHistoryInfo with its database adapter. Guarded by the pending flag
// General/ReAdminNodeEncrypt, it decrypts and encrypts again, in this order,
// the database key file (conf/dbkey), the admin node's IAM password
// (AdminNode/IAMPasswd), the CA key file (conf/cakey) and the admin node's
// secret key file (conf/cert/AdminNode.secret), then has the adapter
// re-encrypt the history records, waits for it, and clears the flag.
//
// Static and stateless. A pending run holds the keyring lock
// (conf/kmc/keyring.lock) from the flag check to the flag clearing, so a key
// rotation or retirement in any process waits for it, and two runs never
// overlap; ReEncSecretInfo reads and writes the IAM password under the
// configuration lock. A flag that cannot be read (configuration file missing,
// unreadable or malformed, value not a plain 32-bit integer) is a failure,
// never "nothing pending". A secret is rewritten only at the last step of its
// operation, through the atomic replacement of platform/fs, so a failing or
// crashed operation leaves it as it was; decrypted plain text is wiped (three
// passes of zeros) as soon as it has been encrypted again, and on every
// failure path. Failures are reported by a false result after a level-4
// record under module "UpdateHistoryInfo"; secrets never reach a record.
// Each operation also has a form that gives the reason as a bk::Status: OK
// on success, otherwise what failed in library terms (the file or item, the
// vault's or the database adapter's own cause), never a secret.
#pragma once

#include "platform/status/status.h"

class DatabaseAdapterInterface;

class UpdateHistoryInfo {
 public:
  // Re-encrypts every ciphertext token of conf/dbkey and writes them back in
  // pairs ("t0:t1;t2:t3;...;" and a line feed). A token shorter than two
  // characters ends the list when it is the last one (the final line feed);
  // followed by further tokens it makes the file malformed: false, file
  // unchanged.
  static bool ReEncryptDBInfo();
  // Re-encrypts conf/cakey (one ciphertext: the whole file).
  static bool ReEncCakey();
  // Re-encrypts conf/cert/AdminNode.secret (one ciphertext: the whole file).
  static bool ReEncAdminNodeDizPri();
  // Re-encrypts the configuration item AdminNode/IAMPasswd. Its records carry
  // the calling thread's request identifier.
  static bool ReEncSecretInfo();

  // The whole procedure. `adapter` may be null (false); it is not owned and
  // not kept. True when the flag was 0 or everything was re-encrypted; false
  // when the flag is unknown or a step failed, in which case the flag stays
  // as it was and the next call starts again from the first step. Blocks
  // until the adapter answers (no time-out) and while another process holds
  // the keyring lock. The exceptions of the wait primitives reach the caller.
  static bool ReEncryptHistoryInfo(DatabaseAdapterInterface* adapter);

  // The same operations with the cause of a failure as a value (OK on
  // success; the same records are written). The adapter's cause is its
  // LastRunStatus(); `cause` may be null.
  static bk::Status ReEncryptDBInfoStatus();
  static bk::Status ReEncCakeyStatus();
  static bk::Status ReEncAdminNodeDizPriStatus();
  static bk::Status ReEncSecretInfoStatus();
  static bool ReEncryptHistoryInfo(DatabaseAdapterInterface* adapter, bk::Status* cause);
};
