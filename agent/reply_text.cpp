/*
 * Builds the text the agent sees from a reply, and maps the reply's exit code onto one a process
 * can return.
 */
#include "agent/reply_text.h"

#include "sys/text.h"

namespace qel::agent {

std::string replyText(const Response& reply, const std::vector<std::string>& imagePaths) {
  // Whatever follows, and the shell's next prompt, start on a line of their own.
  std::string out = reply.output;
  if (!out.empty() && !endsWith(out, "\n")) out += "\n";
  for (const std::string& path : imagePaths) out += "image: " + path + "\n";
  // Each section after the first text is set off by a blank line, so a reply that holds only a
  // steer starts directly with its header.
  auto section = [&](const std::string& text) {
    if (!out.empty()) out += "\n";
    out += text;
  };
  if (!reply.steer.empty()) {
    std::string text = reply.steer.size() == 1
                           ? "[STEER] the user sent a message while you worked; read it before you go on:\n"
                           : "[STEER] the user sent " + std::to_string(reply.steer.size()) +
                                 " messages while you worked, oldest first; read them before you go on:\n";
    for (const std::string& message : reply.steer)
      text += "=== [USER MESSAGE] ===\n" + message + "\n=== [END USER MESSAGE] ===\n";
    section(text);
  }
  for (const std::string& note : reply.bgDone) {
    std::string text = "[BG DONE] " + note;
    if (!endsWith(text, "\n")) text += "\n";
    section(text);
  }
  return out;
}

// An exit status holds one byte, so values such as -1 or 256 cannot pass through intact and become
// 1.
int processExitCode(int replyExitCode) { return replyExitCode < 0 || replyExitCode > 255 ? 1 : replyExitCode; }

}  // namespace qel::agent
