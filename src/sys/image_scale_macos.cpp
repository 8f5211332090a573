// Scaling with the system's image tool: `sips -Z <limit>` scales a temporary
// copy in place (it takes files only), keeping aspect and format. The copy is
// created exclusively with mode 0600 and removed on every way out.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/files.h"
#include "sys/image_scale.h"
#include "sys/machine.h"
#include "sys/process.h"

namespace qel {
namespace {

// The tool's path through the PATH search; empty when it cannot be found.
std::string findTool(const std::string& name) {
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

// Removes the temporary copy whatever happens after it was made.
struct TempCopy {
  std::string path;
  ~TempCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> scaleImage(std::string_view source, std::string_view extension, int limit) {
  static const std::string sips = findTool("sips");
  if (sips.empty()) return Status(Code::kUnavailable, "sips not found");

  std::string tmpDir = getEnv("TMPDIR");
  if (tmpDir.empty()) tmpDir = "/tmp";
  std::string pattern = joinPath(tmpDir, "qel-img-XXXXXXXX") + std::string(extension);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));  // exclusive, 0600
  if (fd < 0) return errnoStatus("create temporary copy", errno);
  TempCopy copy{name.data()};
  for (std::string_view left = source; !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status failed = errnoStatus("write temporary copy", errno);
      ::close(fd);
      return failed;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return errnoStatus("write temporary copy", errno);

  Command command;
  command.argv = {sips, "-Z", std::to_string(limit), copy.path};
  Output output;
  output.kind = Output::Kind::kNull;
  Result<Child> child = spawnProcess(command, output);
  if (!child.ok()) return Status(Code::kUnavailable, child.status().message());
  Result<int> status = reapChild(child->pid);
  if (!status.ok() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return Status(Code::kUnavailable, "sips failed");
  Result<std::string> scaled = readFile(copy.path);
  if (!scaled.ok()) return Status(Code::kUnavailable, scaled.status().message());
  return *scaled;
}

}  // namespace qel
