// Who did what in a session: the relay's audit trail. Every entry is one row
// beside the session in the store (AuditEntry in store.h), written now with
// the caller's address, and goes when the session's rows go. The session's
// user reads it in the web console, the operator with `qel-relayd -audit CODE`.
//
// Writing an entry from a call of the relay (RelayService in service.h):
//
//   relay.audit(session.id, kAuditConsoleSettings, "mode full", c.remoteAddr);
//
// A detail is a short plain sentence of facts, never a secret: no token, no
// key, no password, no request or reply body, no message text (say "message,
// 42 bytes"). It is clipped to kMaxAuditDetail bytes; text that came from the agent
// (a User-Agent) is stored as it came and escaped only when shown (shownText()).
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store.h"

namespace qel::relay {

// The kinds of entries ("what"), with the detail each one carries.
// "device <id>, name <name>[, owner <account>]"; "unsigned (no device)" in place of the device
inline constexpr std::string_view kAuditRegister = "register";
inline constexpr std::string_view kAuditResume = "resume";      // "device <id>"
inline constexpr std::string_view kAuditJoin = "join";          // an agent joined: "agent <id>, user agent <its User-Agent>"
inline constexpr std::string_view kAuditClose = "close";        // "by the host"
inline constexpr std::string_view kAuditExpire = "expire";      // the session ended by itself: why (address empty)
// The web console's entries: the user signed in, answered a question, changed
// a setting, sent a message or an upload.
inline constexpr std::string_view kAuditConsoleSignIn = "console-sign-in";    // "account <name>"
inline constexpr std::string_view kAuditConsoleAnswer = "console-answer";     // "<question id>: allow|deny|..."
inline constexpr std::string_view kAuditConsoleSettings = "console-settings"; // "mode <mode>"
// "message, N bytes[, uploads <name> (N bytes), …]" or "stop"
inline constexpr std::string_view kAuditConsoleInput = "console-input";
// "new pairing code", "agents revoked, new pairing code" or "agent <id> revoked, new pairing code"
inline constexpr std::string_view kAuditConsoleCode = "console-code";
// The console asked a machine to start or wake a session: "start <dir>[, name <name>], mode <mode>", "wake <dir>, name <name>"
inline constexpr std::string_view kAuditConsoleMachine = "console-machine";

// What the relay keeps of a joined agent's User-Agent for the console's list.
inline constexpr size_t kMaxAgentUserAgent = 200;

inline constexpr size_t kMaxAuditWhat = 32;
inline constexpr size_t kMaxAuditAddress = 100;
inline constexpr size_t kMaxAuditDetail = 300;
// The most entries one read gives; a longer trail is read page by page.
inline constexpr int64_t kMaxAuditPage = 500;

// `text` cut to at most `max` bytes at a character boundary, "…" marking a cut.
std::string clipText(std::string_view text, size_t max);

// `text` safe to print on a terminal on one line: printable characters as
// they are; controls (C0, DEL, C1), the characters that reorder or hide text
// and bytes that are not UTF-8 as \xNN or \u{XXXX}; a backslash as \\.
std::string shownText(std::string_view text);

// One entry as the operator reads it: UTC time, what, address ("-" when
// none) and detail, separated by two spaces, everything shownText().
std::string auditLine(const AuditEntry& entry);

}  // namespace qel::relay
