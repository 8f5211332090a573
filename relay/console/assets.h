// The console page's files, built into the program from console/assets/.
#pragma once

#include <string_view>

namespace qel::relay {

struct ConsoleAsset {
  std::string_view name;  // "index.html", "app.js", ...
  std::string_view contentType;
  std::string_view body;
};

// The file called `name`, or nullptr.
const ConsoleAsset* consoleAsset(std::string_view name);

}  // namespace qel::relay
