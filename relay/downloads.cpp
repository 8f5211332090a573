// /version.json and /dl/ from the download folder: the update manifest the
// hosts and the join script check against, and the program files themselves.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "proto/json.h"
#include "secrets.h"
#include "service.h"
#include "sys/files.h"

namespace qel::relay {
namespace {

// A plain file name in the folder: no path, no hidden file.
bool plainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Answer RelayService::versionJson() const {
  const std::string& dir = options_.downloadDir;
  if (dir.empty()) return {404, "this relay serves no downloads"};
  // A manifest the operator wrote wins; otherwise the digests of what is there,
  // without a version, so no host takes it for a newer release.
  Result<std::string> written = readFile(joinPath(dir, "version.json"));
  if (written.ok()) return {200, *written, "application/json"};
  nlohmann::ordered_json digests = nlohmann::ordered_json::object();
  Result<std::vector<std::string>> names = listDir(dir);
  if (names.ok())
    for (const std::string& name : *names) {
      std::string path = joinPath(dir, name);
      if (!plainName(name) || !regularFile(path)) continue;
      Result<std::string> bytes = readFile(path);
      if (bytes.ok()) digests[name] = sha256Hex(*bytes);
    }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha256"] = std::move(digests);
  return {200, json::dump(out), "application/json"};
}

Answer RelayService::download(const std::string& name) const {
  const std::string& dir = options_.downloadDir;
  std::string path = joinPath(dir, name);
  if (dir.empty() || !plainName(name) || !regularFile(path)) return {404, "no such download"};
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok()) return {404, "no such download"};
  return {200, std::move(*bytes), "application/octet-stream"};
}

}  // namespace qel::relay
