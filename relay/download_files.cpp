#include "download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "proto/sha256.h"
#include "support/release.h"
#include "sys/files.h"

namespace qel::relay {
namespace {

// A plain file name in the folder: no path, no hidden file.
bool plainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opened without blocking, so a named pipe put in the folder answers at once;
// anything but a regular file counts as absent.
Result<std::shared_ptr<UniqueFd>> openRegular(const std::string& path, struct stat& st) {
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status(Code::kNotFound, "no such download");
  // Reads block as usual from here on: a regular file never waits for a writer.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Modification and status-change times; macOS names the fields differently.
std::pair<int64_t, int64_t> timesOf(const auto& st) {
  if constexpr (requires { st.st_mtim; })
    return {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  else
    return {nanoseconds(st.st_mtimespec), nanoseconds(st.st_ctimespec)};
}

}  // namespace

DownloadFiles::DownloadFiles(std::string folder, std::string programDir) : folder_(std::move(folder)) {
  if (!folder_.empty() || programDir.empty()) return;
  std::string tag = platformTag();
  if (tag.empty()) return;
  // The names the install and join scripts ask for: qel-host-Linux-x86_64, qel-Linux-x86_64.
  named_[assetName(tag)] = joinPath(programDir, "qel-host");
  named_["qel-" + tag] = joinPath(programDir, "qel");
}

std::optional<std::string> DownloadFiles::writtenManifest() const {
  if (folder_.empty()) return std::nullopt;
  Result<std::string> written = readFile(joinPath(folder_, "version.json"));
  if (!written.ok()) return std::nullopt;
  return *written;
}

std::map<std::string, std::string> DownloadFiles::files() const {
  if (folder_.empty()) return named_;
  std::map<std::string, std::string> out;
  Result<std::vector<std::string>> names = listDir(folder_);
  if (names.ok())
    for (const std::string& name : *names)
      if (plainName(name)) out[name] = joinPath(folder_, name);
  return out;
}

Result<std::shared_ptr<UniqueFd>> DownloadFiles::open(const std::string& name) const {
  if (!plainName(name)) return Status(Code::kNotFound, "no such download");
  std::string path;
  if (!folder_.empty()) {
    path = joinPath(folder_, name);
  } else if (auto it = named_.find(name); it != named_.end()) {
    path = it->second;
  } else {
    return Status(Code::kNotFound, "no such download");
  }
  struct stat st;
  return openRegular(path, st);
}

std::map<std::string, std::string> DownloadFiles::digests() {
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> present = files();
  for (const auto& [name, path] : present)
    if (std::optional<std::string> hex = digestOf(name, path)) out[name] = std::move(*hex);
  std::lock_guard lock(mu_);
  std::erase_if(cache_, [&](const auto& entry) { return !present.count(entry.first); });
  return out;
}

std::optional<std::string> DownloadFiles::digestOf(const std::string& name, const std::string& path) {
  struct stat st;
  Result<std::shared_ptr<UniqueFd>> fd = openRegular(path, st);
  if (!fd.ok()) return std::nullopt;
  auto stampOf = [](const struct stat& s) {
    auto [modified, changed] = timesOf(s);
    return Stamp{static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino), static_cast<int64_t>(s.st_size),
                 modified, changed};
  };
  Stamp stamp = stampOf(st);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.stamp == stamp) return it->second.hex;
  }
  Sha256 sha;
  std::string buffer(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read((*fd)->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  std::string hex = sha.hexDigest();
  // A file written while it was read gives a digest of neither version: it
  // is answered this once and read again next time.
  struct stat after;
  if (::fstat((*fd)->get(), &after) == 0 && stampOf(after) == stamp) {
    std::lock_guard lock(mu_);
    cache_[name] = {stamp, hex};
  }
  return hex;
}

}  // namespace qel::relay
