// The operator's read of a session's audit trail: `qel-relayd -audit CODE`.
#pragma once

#include <ostream>
#include <string>

#include "store.h"
#include "sys/status.h"

namespace qel::relay {

// Writes the trail of the session with pairing code `code` (typed in any
// case) from the relay's store at `dbPath` to `out`, one auditLine() a line,
// oldest first. Reads only, so a relay may be serving from the same store.
// kNotFound for a missing store or an unknown code, with a message that says which.
Status printAuditTrail(const std::string& dbPath, const std::string& code, std::ostream& out);
// The same from an open store; `storeName` names it in the message.
Status printAuditTrail(Store& store, const std::string& code, const std::string& storeName, std::ostream& out);

}  // namespace qel::relay
