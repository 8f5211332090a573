/*
 * Prints a session's audit trail for the operator. The path overload opens the store read-only and
 * turns a missing store into kNotFound that points at -data. The store overload finds the session
 * by its normalized pairing code and writes its entries, page by page, as auditLine() text.
 */
#include "audit_report.h"

#include "audit.h"
#include "secrets.h"

namespace qel::relay {

Status printAuditTrail(const std::string& dbPath, const std::string& code, std::ostream& out) {
  Result<std::unique_ptr<Store>> store = openSqliteStoreForReading(dbPath);
  if (!store.ok()) {
    if (store.status().code() == Code::kNotFound)
      return Status(Code::kNotFound, "no relay state at " + dbPath + " (give the relay's folder with -data)");
    return store.status();
  }
  return printAuditTrail(**store, code, dbPath, out);
}

Status printAuditTrail(Store& store, const std::string& code, const std::string& storeName, std::ostream& out) {
  std::string wanted = normalizeCode(code);
  std::optional<SessionRecord> session = looksLikeCode(wanted) ? store.sessionByCode(wanted) : std::nullopt;
  // A store that could not answer is not one without the session or its entries.
  auto unreadable = [&] { return Status(Code::kUnavailable, "cannot read the audit trail from " + storeName); };
  if (!session && store.lastCallFailed()) return unreadable();
  if (!session)
    return Status(Code::kNotFound, "no session with the pairing code " + shownText(code) + " in " + storeName);
  int64_t after = 0;
  while (true) {
    std::vector<AuditEntry> page = store.auditEntriesAfter(session->id, after, kMaxAuditPage);
    if (page.empty() && store.lastCallFailed()) return unreadable();
    for (const AuditEntry& entry : page) out << auditLine(entry) << "\n";
    // A page shorter than kMaxAuditPage is the last one; after a full page the next read starts
    // past that page's last seq.
    if (static_cast<int64_t>(page.size()) < kMaxAuditPage) break;
    after = page.back().seq;
  }
  out.flush();
  return Status::Ok();
}

}  // namespace qel::relay
