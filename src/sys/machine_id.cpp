/*
 * Pulls the quoted IOPlatformUUID value out of ioreg text with a regex compiled once.
 */
#include "sys/machine_id.h"

#include "sys/regex.h"

namespace qel {

std::string parseIoregUUID(std::string_view text) {
  static const Regex kUUID(R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re");
  auto groups = kUUID.match(text);
  return groups ? (*groups)[1] : "";
}

}  // namespace qel
