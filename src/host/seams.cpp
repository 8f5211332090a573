#include "host/seams.h"

#include "sys/console.h"

namespace qel {

void setupProxy() {}

int runConnectionCheck(const std::string&, const std::string&) {
  writeStderr("qel-host: the connection check is not available in this build\n");
  return 1;
}

void selfUpdate(const std::string&) {}

void runDaemon(Host&) {
  writeStderr("qel-host: -daemon is not available in this build\n");
  exitProcess(1);
}

void runAppEngine(Host&) {
  writeStderr("qel-host: -app is not available in this build\n");
  exitProcess(1);
}

}  // namespace qel
