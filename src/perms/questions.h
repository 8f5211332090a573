// The agent's plan and confirm questions: what a confirm asks, and how long
// both wait for the user. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel {

struct ConfirmQuestion {
  std::string text;
  std::vector<std::string> options;
};
// "-options a|b" (any number of them) offers answers; every other argument,
// a final "-options" too, is a word of the question, followed by `stdinText`.
ConfirmQuestion confirmQuestion(const std::vector<std::string>& args, const std::string& stdinText);

// The request's time limit less 15 s, at least 30 s: the agent asks again.
std::chrono::seconds questionLimit(int64_t requestTimeout);

}  // namespace qel
