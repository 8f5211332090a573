/*
 * Reads, finds and writes the agent's `.qel/config`. parseConfig is a tolerant key=value parser,
 * and formatConfig writes the three keys back in the same form. loadConfig takes the nearest
 * config from findConfigRoot's walk upwards, and writeConfig makes the folder private before
 * writing the file atomically.
 */
#include "agent/config.h"

#include "sys/files.h"
#include "sys/text.h"

namespace qel::agent {

Result<AgentConfig> parseConfig(std::string_view text) {
  AgentConfig config;
  // Trimming each line also drops the '\r' of CRLF lines.
  for (const std::string& raw : split(text, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so "token=a=b" gives the value "a=b"; a line without '=' is
    // skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, eq));
    std::string value = trimSpace(std::string_view(line).substr(eq + 1));
    // A repeated key keeps its last value.
    if (key == "relay") config.relay = value;
    else if (key == "code") config.code = value;
    else if (key == "token") config.token = value;
  }
  while (endsWith(config.relay, "/")) config.relay.pop_back();
  // The code may be empty; only the relay and the token are required.
  if (config.relay.empty()) return Status(Code::kInvalidArgument, "no relay= line");
  if (config.token.empty()) return Status(Code::kInvalidArgument, "no token= line");
  return config;
}

std::string formatConfig(const AgentConfig& config) {
  // Values are written as they are, so they read back unchanged unless they hold a newline or
  // surrounding spaces.
  return "relay=" + config.relay + "\ncode=" + config.code + "\ntoken=" + config.token + "\n";
}

std::string stateFolder(const std::string& dir) { return joinPath(dir, ".qel"); }

// The walk stops at the file-system root, where dirName returns the folder itself.
Result<std::string> findConfigRoot(const std::string& start) {
  std::string dir = cleanPath(start);
  for (;;) {
    if (pathExists(joinPath(stateFolder(dir), "config"))) return dir;
    std::string parent = dirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Status(Code::kNotFound, "no .qel/config in " + cleanPath(start) + " or above");
}

Result<LocatedConfig> loadConfig(const std::string& start) {
  Result<std::string> root = findConfigRoot(start);
  if (!root.ok()) return root.status();
  std::string path = joinPath(stateFolder(*root), "config");
  Result<std::string> text = readFile(path);
  if (!text.ok()) return text.status();
  Result<AgentConfig> config = parseConfig(*text);
  // The path is prefixed to the message and the original error code is kept.
  if (!config.ok()) return Status(config.status().code(), path + ": " + config.status().message());
  return LocatedConfig{*config, *root};
}

Status writeConfig(const std::string& dir, const AgentConfig& config) {
  std::string folder = stateFolder(dir);
  // The folder is made first, so the file is written into a folder that already exists.
  if (Status s = makeDirs(folder, 0700); !s.ok()) return s;
  return writeFileAtomic(joinPath(folder, "config"), formatConfig(config), 0600);
}

}  // namespace qel::agent
