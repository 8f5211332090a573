/*
 * Returns QEL_VERSION when the build defines it, otherwise "dev".
 */
#include "version.h"

#ifndef QEL_VERSION
#define QEL_VERSION "dev"
#endif

namespace qel {

const char* version() { return QEL_VERSION; }

}  // namespace qel
