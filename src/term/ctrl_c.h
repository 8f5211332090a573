// What ctrl+c does, from what is on the screen. Pure.
#pragma once

#include <chrono>
#include <optional>

namespace qel {

enum class CtrlC {
  kClearLine,  // the line had text: it is emptied, nothing printed
  kWarn,       // nobody works: warn that a second press detaches
  kDetach,     // a second press within 2 seconds of the warning
  kInterrupt,  // the agent works: tell it to stop; never detaches
};

inline CtrlC ctrlCAction(bool lineEmpty, bool agentWorking,
                         std::optional<std::chrono::steady_clock::time_point> lastWarning,
                         std::chrono::steady_clock::time_point now) {
  if (!lineEmpty) return CtrlC::kClearLine;
  if (agentWorking) return CtrlC::kInterrupt;
  if (lastWarning && now - *lastWarning < std::chrono::seconds(2)) return CtrlC::kDetach;
  return CtrlC::kWarn;
}

}  // namespace qel
