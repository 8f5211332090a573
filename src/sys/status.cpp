#include "sys/status.h"

#include <cerrno>
#include <cstring>

namespace qel {

Status errnoStatus(int err) {
  Code code = err == ENOENT                      ? Code::kNotFound
              : err == EEXIST                    ? Code::kExists
              : (err == EACCES || err == EPERM)  ? Code::kPermissionDenied
                                                 : Code::kInternal;
  // The system's texts in lower case ("no such file or directory"), as errors
  // are shown inside our own sentences.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Status(code, text);
}

Status errnoStatus(std::string_view context, int err) {
  Status s = errnoStatus(err);
  return Status(s.code(), std::string(context) + ": " + s.message());
}

}  // namespace qel
