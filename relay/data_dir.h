// The relay's state folder: private to its user. It is made 0700 when
// missing; an existing one, and the database files in it, are tightened to
// 0700 and 0600 when they were looser (a folder made by hand, a copied file).
#pragma once

#include <string>
#include <vector>

#include "sys/status.h"

namespace qel::relay {

// The database file's name in the folder.
constexpr const char* kDatabaseName = "relay.db";

// Makes or tightens `dir`; gives one line for each mode it changed, or that
// it could not change. An error only when the folder cannot be made.
Result<std::vector<std::string>> preparePrivateDataDir(const std::string& dir);

}  // namespace qel::relay
