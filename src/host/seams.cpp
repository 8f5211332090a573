/*
 * Start-up hooks that do nothing, except the connection check, which prints that it is unavailable
 * and returns 1.
 */
#include "host/seams.h"

#include "sys/console.h"

namespace qel {

void setupProxy() {}

int runConnectionCheck(const std::string&, const std::string&) {
  writeStderr("qel-host: the connection check is not available in this build\n");
  return 1;
}

void selfUpdate(const std::string&) {}

void publishMode(Host&) {}

}  // namespace qel
