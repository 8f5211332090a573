// The machine's hardware identifier, from which the device id is derived.
// machine_id_macos.cpp asks ioreg for the platform UUID; machine_id_linux.cpp
// has no such source and answers "". Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// The hardware identifier, empty when it cannot be read.
std::string rawMachineID();

// The value of "IOPlatformUUID" = "…" in ioreg's output; "" when absent.
std::string parseIoregUUID(std::string_view text);

}  // namespace qel
