#include "ops/uploads.h"

#include <array>

#include "sys/files.h"
#include "sys/regex.h"
#include "sys/text.h"

namespace qel {
namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr int kMaxCopies = 1000;
constexpr const char* kFolder = ".qel-uploads";

// From the last dot of the name on ("" without one), as the hint and the copy
// number see it.
size_t extensionStart(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name.size() : dot;
}

bool isImageName(const std::string& name) {
  static constexpr std::array<const char*, 6> kImages = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::string ext = name.substr(extensionStart(name));
  for (const char* image : kImages)
    if (equalFold(ext, image)) return true;
  return false;
}

// At most `bytes` bytes of `text`, not cutting a UTF-8 sequence in two.
std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::string cleanUploadName(const std::string& name) {
  static const Regex unsafe("[^\\p{L}\\p{N}._-]+");
  return unsafe.replaceAll(baseName(name), "_");
}

std::string storedUploadName(const std::string& stamp, const std::string& cleaned, int copy) {
  std::string stem = cleaned.substr(0, extensionStart(cleaned));
  std::string ext = cleaned.substr(stem.size());
  std::string counter = copy > 1 ? concat({"-", std::to_string(copy)}) : "";
  size_t room = kMaxNameBytes - stamp.size() - 1 - counter.size();
  if (ext.size() > room / 2) {  // an "extension" that long is part of the name
    stem = cleaned;
    ext.clear();
  }
  return stamp + "-" + cutUtf8(stem, room - ext.size()) + counter + ext;
}

std::vector<std::string> saveUploads(const std::vector<File>& files, const std::string& dir, SystemTime now) {
  std::vector<std::string> lines;
  if (files.empty()) return lines;
  std::string folder = joinPath(dir, kFolder);
  // A failure shows in each file's own line.
  (void)makeDirs(folder, 0755);
  std::string stamp = compactClock(now);
  for (const File& file : files) {
    std::string cleaned = cleanUploadName(file.name);
    // Created exclusively: a name already taken (the same name in the same
    // second, or a planted link) gets the next copy number instead.
    std::string stored;
    Status saved;
    for (int copy = 1; copy <= kMaxCopies; ++copy) {
      stored = storedUploadName(stamp, cleaned, copy);
      saved = createExclusive(joinPath(folder, stored), file.data, 0644);
      if (saved.code() != Code::kExists) break;
    }
    if (!saved.ok()) {
      lines.push_back("[attachment " + cleaned + " could not be saved: " + saved.message() + "]");
      continue;
    }
    std::string relative = std::string(kFolder) + "/" + stored;
    std::string hint = isImageName(cleaned) ? ", an image: view it with qel pull-img " + relative : "";
    lines.push_back(fill("[attached file: %s (%d bytes)%s]", {relative, std::to_string(file.data.size()), hint}));
  }
  return lines;
}

}  // namespace qel
