#include "sys/machine_id.h"

namespace qel {

// Linux has no ioreg; the identity falls back to a random id kept on disk.
std::string rawMachineID() { return ""; }

}  // namespace qel
