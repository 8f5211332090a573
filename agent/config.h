// The agent's pairing, `.qel/config`: "key=value" lines naming the relay, the
// pairing code and the agent token. `qel join` writes it in the current folder;
// every other command uses the nearest one from the current folder upwards.
// Pure except the loaders and the writer, which touch the file system.
#pragma once

#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel::agent {

struct AgentConfig {
  std::string relay;  // base URL, without a trailing "/"
  std::string code;
  std::string token;
};

// A found configuration and the folder that holds its `.qel` folder.
struct LocatedConfig {
  AgentConfig config;
  std::string root;  // the folder in which `.qel/config` was found
};

// Reads the lines; blank lines, "#" comments and unknown keys are skipped. A
// missing relay or token is an error naming it.
Result<AgentConfig> parseConfig(std::string_view text);
std::string formatConfig(const AgentConfig& config);

// The nearest folder from `start` upwards (start included) that holds
// `.qel/config`; kNotFound when none does.
Result<std::string> findConfigRoot(const std::string& start);
// Finds and reads the nearest configuration.
Result<LocatedConfig> loadConfig(const std::string& start);

// Writes `dir/.qel/config` with mode 0600, atomically; `.qel` is made 0700
// when missing.
Status writeConfig(const std::string& dir, const AgentConfig& config);

// `dir/.qel`, where the pairing and the pulled images live.
std::string stateFolder(const std::string& dir);

}  // namespace qel::agent
