// The machine agent's JSON records: the directory listing and start result the
// web console receives, the engine file the desktop app reads, and the control
// API's answers and request bodies. Writing keeps the keys in the order given
// here and leaves optional keys out when empty; time stamps are RFC 3339 with
// fractions. Reading matches keys without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/status.h"
#include "sys/time_format.h"

namespace qel {

struct DirEntry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  std::optional<SystemTime> mod;  // nullopt: the metadata could not be read
};

struct DirListing {
  std::string path;
  std::string parent;
  std::string home;
  std::string sep = "/";
  std::vector<DirEntry> entries;  // written as null when empty
  int64_t more = 0;               // left out when 0
};

// The answer to a start: {"code","join","name"}.
struct StartResult {
  std::string code;
  std::string join;
  std::string name;
};

// ~/.qel-host/app/engine.json
struct EngineFile {
  int64_t pid = 0;
  std::string socket;
  SystemTime started;
  std::string token;
  std::string version;
};

// One saved session as the control API reports it.
struct EngineSession {
  std::string name;
  std::string code;   // optional
  std::string dir;    // optional
  std::string relay;  // optional
  std::optional<SystemTime> modified;
  int64_t pid = 0;       // optional
  bool running = false;  // optional
};

struct EngineStatus {
  std::string machineCode;
  bool online = false;
  int64_t pid = 0;
  std::string relay;
  int64_t running = 0;
  SystemTime started;
  std::string version;
};

// POST /session/start
struct StartBody {
  std::string dir;
  std::string name;
  std::string group;
  std::string mode;
};

std::string encodeDirListing(const DirListing& listing);
std::string encodeStartResult(const StartResult& result);
std::string encodeEngineFile(const EngineFile& file);
std::string encodeEngineSessions(const std::vector<EngineSession>& sessions);  // {"sessions":[...]}
std::string encodeEngineStatus(const EngineStatus& status);
// {"<key>":value}, the control API's one-key answers.
std::string encodeOneKey(const std::string& key, const std::string& value);
std::string encodeOneKey(const std::string& key, int64_t value);
std::string encodeOneKey(const std::string& key, bool value);

// The pid named by an engine file.
Result<int64_t> decodeEnginePid(std::string_view text);
Result<StartBody> decodeStartBody(std::string_view text);
// The "Name" of a stop body.
Result<std::string> decodeStopName(std::string_view text);
// The "Force" of a shutdown body; false for anything that is not such a body.
bool decodeShutdownForce(std::string_view text);

}  // namespace qel
