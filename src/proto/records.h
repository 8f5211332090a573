// The relay's wire records and their JSON forms. Writing keeps the keys in the
// order given here and leaves optional keys out when empty; reading matches
// keys without regard to case and ignores unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sys/status.h"

namespace qel {

// An attachment; `data` is raw bytes, Base64 on the wire.
struct File {
  std::string name;
  std::string data;
};

// One operation from the agent, the body of a 200 answer to the poll.
struct Request {
  std::string id;
  std::string op;
  std::vector<std::string> args;
  std::string stdinText;
  int64_t timeout = 0;  // seconds
  std::string say;
  std::vector<File> files;
};

// The host's reply to one request.
struct Response {
  std::string id;
  std::string output;
  int exitCode = 0;
  std::vector<std::string> steer;
  std::vector<std::string> bgDone;
  std::vector<File> files;
  bool closed = false;
  bool pending = false;  // Part of the record; the host never sets it.
};

struct RegisterResp {
  std::string code;
  std::string hostToken;
  std::string owner;
  std::string web;
};

// The relay's answer to a resume.
struct ResumeAnswer {
  bool joined = false;
  std::optional<bool> agentOnline;  // absent or null: unknown
  std::string owner;
  std::string web;
  std::string code;  // the session's pairing code now; empty from a relay that does not say
};

// The relay's answer to an event.
struct EventAnswer {
  std::optional<bool> agentOnline;
  std::string code;
};

// The saved-session file, one per session name.
struct SavedSession {
  std::string relay;
  std::string code;
  std::string hostToken;
  std::string dir;
};

// An event or other small object: keys are written in sorted order.
using FieldValue = std::variant<std::string, std::vector<std::string>, std::nullptr_t, bool>;
using Fields = std::map<std::string, FieldValue>;

std::string encodeRequest(const Request& r);
// By value: a caller done with the response moves it in, so that a long
// output is not copied on its way out.
std::string encodeResponse(Response r);
std::string encodeRegisterResp(const RegisterResp& r);
std::string encodeSavedSession(const SavedSession& s);
std::string encodeFields(const Fields& fields);

Result<Request> decodeRequest(std::string_view text);
Result<Response> decodeResponse(std::string_view text);
Result<RegisterResp> decodeRegisterResp(std::string_view text);
Result<ResumeAnswer> decodeResumeAnswer(std::string_view text);
Result<EventAnswer> decodeEventAnswer(std::string_view text);
Result<SavedSession> decodeSavedSession(std::string_view text);

// Padded standard Base64.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace qel
