// The state folder ~/.qel-host and the folders kept in it (sessions, logs,
// app) hold the device key, tokens and logs: each must be private to this
// user (sys/private_dir.h) before anything is read from or written to it.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

// Checks ~/.qel-host and each of its folders that exists; start-up refuses to
// go on when one is not private.
Status checkStateDirs();

// Makes ~/.qel-host, and ~/.qel-host/<sub> when `sub` is not empty, mode 0700
// where missing, and checks both.
Status makeStateDir(const std::string& sub = "");

}  // namespace qel
