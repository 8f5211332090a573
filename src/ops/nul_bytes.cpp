/*
 * Screens a request before it runs. For read, write, edit and pull-img each argument is searched,
 * and for bash the script. The first NUL found yields a refusal with exit code 1 that names the
 * argument or the byte offset. Any other operation passes with nullopt.
 */
#include "ops/nul_bytes.h"

#include "sys/text.h"

namespace qel {

std::optional<OpResult> refuseNulBytes(std::string_view op, const std::vector<std::string>& args,
                                       std::string_view script) {
  if (op == "read" || op == "write" || op == "edit" || op == "pull-img") {
    for (const std::string& arg : args) {
      if (arg.find('\0') != std::string::npos)
        return OpResult{fill("%s refused: the path %q contains a NUL byte; nothing was done", {op, arg}), 1};
    }
  } else if (op == "bash" && script.find('\0') != std::string_view::npos) {
    return OpResult{fill("bash refused: the script contains a NUL byte (at byte %d); nothing was run",
                         {std::to_string(script.find('\0'))}),
                    1};
  }
  return std::nullopt;
}

}  // namespace qel
