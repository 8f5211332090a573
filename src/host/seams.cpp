#include "host/seams.h"

#include "sys/console.h"

namespace qel {

void runDaemon(Host&) {
  writeStderr("qel-host: -daemon is not available in this build\n");
  exitProcess(1);
}

void runAppEngine(Host&) {
  writeStderr("qel-host: -app is not available in this build\n");
  exitProcess(1);
}

}  // namespace qel
