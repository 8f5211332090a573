// /version.json, /dl/ and /install.sh: the update manifest the hosts and the
// scripts check against, the program files themselves, and the script that
// installs them.
#include <nlohmann/json.hpp>

#include "download_files.h"
#include "install_script.h"
#include "proto/json.h"
#include "service.h"

namespace qel::relay {

Answer RelayService::versionJson() const {
  if (!downloads_->any()) return {404, "this relay serves no downloads"};
  // A manifest the operator wrote wins; otherwise the digests of what is there,
  // without a version, so no host takes it for a newer release.
  if (std::optional<std::string> written = downloads_->writtenManifest())
    return {200, std::move(*written), "application/json"};
  nlohmann::ordered_json digests = nlohmann::ordered_json::object();
  for (auto& [name, hex] : downloads_->digests()) digests[name] = std::move(hex);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha256"] = std::move(digests);
  return {200, json::dump(out), "application/json"};
}

Answer RelayService::download(const std::string& name) const {
  Result<std::shared_ptr<UniqueFd>> file = downloads_->open(name);
  if (!file.ok()) return {404, "no such download"};
  Answer a{200, "", "application/octet-stream"};
  a.file = std::move(*file);
  return a;
}

Answer RelayService::installScript() const {
  return {200, installScriptText(options_.publicUrl)};
}

}  // namespace qel::relay
