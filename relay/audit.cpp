// The audit trail: its texts as stored and as shown, and the RelayService's
// calls that write and read it.
#include "audit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "service.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

// Converts seconds since the epoch to UTC in ISO 8601 form, and gives "?" when gmtime_r cannot
// convert the value or strftime writes nothing, so a line still prints.
std::string utcTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char out[32];
  if (!gmtime_r(&t, &parts) || std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return "?";
  return out;
}

// Pads with spaces up to `width` so the columns line up; text already as long or longer is kept
// whole and shifts the rest of the line right.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::string clipText(std::string_view text, size_t max) {
  constexpr std::string_view kEllipsis = "…";
  if (text.size() <= max) return std::string(text);
  if (max < kEllipsis.size()) return "";
  // The ellipsis takes three bytes in UTF-8, so the kept text plus the ellipsis fits in `max`:
  // "abcdefghijkl" with max 10 keeps 7 bytes and gives "abcdefg…". A cut that lands on a
  // continuation byte (10xxxxxx) steps back to the start of that character.
  size_t cut = max - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = decodeRune(text, i);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if ((c == 0xFFFD && i - start == 1) || c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
    } else if (shownAsCodePoint(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += text.substr(start, i - start);
    }
  }
  return out;
}

std::string auditLine(const AuditEntry& e) {
  // trimSpace drops the padding left at the end when the detail is empty.
  std::string out = utcTime(e.at) + "  " + padded(shownText(e.what), 16) + "  " +
                    padded(e.address.empty() ? "-" : shownText(e.address), 15) + "  " + shownText(e.detail);
  return trimSpace(out);
}

void RelayService::audit(int64_t sessionId, std::string_view what, std::string_view detail,
                         std::string_view address) {
  AuditEntry entry;
  entry.at = now();
  entry.what = clipText(what, kMaxAuditWhat);
  entry.address = clipText(address, kMaxAuditAddress);
  entry.detail = clipText(detail, kMaxAuditDetail);
  Status added = store_->addAuditEntry(sessionId, entry);
  // The call it records has happened and stands; the operator learns of the gap.
  if (!added.ok())
    std::fprintf(stderr, "qel-relayd: audit entry %s of session %lld lost: %s\n", entry.what.c_str(),
                 static_cast<long long>(sessionId), added.message().c_str());
}

std::vector<AuditEntry> RelayService::auditTrail(int64_t sessionId, int64_t after, int64_t limit) {
  // A limit outside 0 to kMaxAuditPage is clamped, so one read returns at most 500 entries. A
  // longer trail is read by passing the last seq as `after`.
  return store_->auditEntriesAfter(sessionId, after, std::clamp<int64_t>(limit, 0, kMaxAuditPage));
}

}  // namespace qel::relay
