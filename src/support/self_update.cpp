/*
 * Checks the relay's manifest for a newer release, downloads this platform's asset into a
 * replacement file beside the program while hashing it, puts it in the program's place and
 * restarts in it. runUpdate reaches the outside world only through UpdateSeams, so the tests swap
 * in their own fetch, download, path, restart and print. selfUpdate supplies the real seams. Its
 * restart sets an environment marker around the exec, and takeUpdateMarker reads and clears that
 * marker in the new process.
 */
#include "support/self_update.h"

#include <filesystem>

#include "proto/manifest.h"
#include "proto/sha256.h"
#include "support/language.h"
#include "support/release.h"
#include "sys/console.h"
#include "sys/machine.h"
#include "sys/process.h"
#include "sys/remove_on_signal.h"
#include "sys/replacement_file.h"
#include "sys/self_path.h"
#include "sys/text.h"
#include "version.h"

namespace qel {
namespace {

// Set only while the restart exec is attempted, so the replacing process inherits it.
constexpr const char* kMarker = "QEL_UPDATED";

// The notice for a program folder we may not write to.
std::string installNotice(const UpdateJob& job, const std::string& latest) {
  // Shown when the replacement cannot be created or cannot take the program's place.
  return fill(L("qel-host %s is available (you have %s). Update: curl -fsSL %s/install.sh | sh"),
              {latest, job.version, job.relay});
}

Result<std::string> resolvedSelfPath() {
  Result<std::string> path = selfPath();
  if (!path.ok()) return path;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*path, ec);
  // When resolving fails, the unresolved path is still usable, so it is returned instead of an
  // error.
  return ec ? *path : resolved.string();
}

}  // namespace

void runUpdate(const UpdateJob& job, const UpdateSeams& seams) {
  if (job.version == "dev" || job.tag.empty()) return;
  // Done first, so even a run that stops at the manifest clears earlier leftovers.
  if (Result<std::string> own = seams.ownPath(); own.ok()) ReplacementFile::removeLeftovers(*own);

  Result<HttpResponse> answer = seams.fetch({"GET", job.relay + "/version.json", {}, ""});
  // The real fetch reads kMaxManifest + 1 bytes, so an oversize body arrives one byte over and is
  // rejected here rather than parsed cut short.
  if (!answer.ok() || answer->status != 200 || answer->body.size() > kMaxManifest) return;
  Result<Manifest> manifest = decodeManifest(answer->body);
  if (!manifest.ok()) return;
  const std::string& latest = manifest->version;
  // Zero means the same version and negative means older; both skip.
  if (latest.empty() || compareVersions(latest, job.version) <= 0) return;

  std::string asset = assetName(job.tag);
  auto digest = manifest->sha256.find(asset);
  // Without a digest nothing can be verified, so nothing is downloaded.
  if (digest == manifest->sha256.end() || digest->second.empty()) return;
  Result<std::string> own = seams.ownPath();
  if (!own.ok()) return;

  Result<ReplacementFile> file = ReplacementFile::create(*own, 0755);
  if (!file.ok()) {
    seams.print(installNotice(job, latest));
    return;
  }
  RemoveOnSignal removeOnInterrupt(file->path());
  seams.print(fill(L("Updating qel-host %s → %s …"), {job.version, latest}));

  // The file and the digest fill in one pass over the body.
  bool answered = false;
  // With maxDownload equal to the asset's size, the last chunk brings received exactly to the
  // limit and passes; one byte less stops it.
  size_t received = 0;
  Sha256 hash;
  HttpSink sink{
      [&](int status) {
        answered = status == 200;
        return answered;
      },
      [&](std::string_view chunk) {
        received += chunk.size();
        if (received > job.maxDownload) return false;  // endless, or not our program
        hash.update(chunk);
        // A failed write returns false, which stops the stream.
        return file->append(chunk).ok();
      },
  };
  Status copied = seams.download({"GET", job.relay + "/dl/" + asset, {}, ""}, sink);
  if (!answered) return;  // no answer, or not 200: the updating line says enough
  // The digest comparison is exact, so a manifest digest in another letter case fails here.
  if (!copied.ok() || hash.hexDigest() != digest->second) {
    seams.print(L("The update could not be verified and was skipped."));
    return;
  }
  if (!file->replaceTarget().ok()) {
    seams.print(installNotice(job, latest));
    return;
  }
  seams.print(L("Updated; restarting."));
  (void)seams.restart(*own, job.argv);  // on failure the old program goes on
}

void selfUpdate(const std::string& relay, const std::vector<std::string>& argv) {
  // Any non-empty value disables the update.
  if (!getEnv("QEL_NO_UPDATE").empty()) return;
  UpdateSeams seams{
      [](const HttpRequest& request) { return HttpClient(std::chrono::seconds(8)).send(request, kMaxManifest + 1); },
      [](const HttpRequest& request, const HttpSink& sink) {
        return HttpClient(std::chrono::seconds(120)).stream(request, sink);
      },
      resolvedSelfPath,
      [](const std::string& path, const std::vector<std::string>& args) {
        // Removed again if the exec returns, so the surviving process and its children never see
        // it.
        setEnv(kMarker, "1");
        Status failed = replaceProcess(path, args);
        unsetEnv(kMarker);
        return failed;
      },
      [](const std::string& line) { writeStdout(line + "\n"); },
  };
  runUpdate({relay, version(), platformTag(), argv}, seams);
}

bool takeUpdateMarker() {
  if (getEnv(kMarker).empty()) return false;
  unsetEnv(kMarker);
  return true;
}

}  // namespace qel
