// The rules of the permission gate in front of every operation of the agent:
// which operations run, are refused or need the user's approval in each mode,
// and the texts the agent gets when they do not run. Pure apart from `inside`,
// which reads the file system's links.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel {

enum class GateRule {
  kRun,
  kRefuse,        // with kPlanRefusal
  kAsk,           // ask for approval
  kAskOutside,    // ask when a path argument lies outside the working folder
};
// `private` tells that a path of the request leads into the host's own state
// folder (keys, sessions, logs): outside every working folder, so asked in
// every mode but "full", and refused in "plan" when it is a change.
GateRule gateRule(const std::string& mode, const std::string& op, bool isPrivate);

inline constexpr const char* kPlanRefusal =
    "[DENIED] plan mode: no changes yet. Investigate read-only, then present your plan with qel plan; once "
    "approved you may edit.";
inline constexpr const char* kApprovalTimedOut =
    "[DENIED] the user did not answer the approval in time; tell them what you need and wait.";
// The refusal after the user denied an approval, with their reason when they gave one.
std::string deniedText(const std::string& op, const std::string& reason);

// "Allow Bash(<first line>)?", "Allow Write(<args>)?", "Allow Update(<args>)?",
// "Allow Read(<args>)?", "Allow Image(<args>)?".
std::string approvalTitle(const std::string& op, const std::vector<std::string>& args, const std::string& stdinText);
// How long an approval waits: the request's time limit less 15 s, within 30 s and 300 s.
std::chrono::seconds approvalLimit(int64_t requestTimeout);

// The arguments of a write or edit that name files: every one but edit's
// "-all" (both take an argument starting with "-" as their path); one with a
// line range counts both as it stands and without the range.
std::vector<std::string> pathArgs(const std::string& op, const std::vector<std::string>& args);
// Every path a request opens, as given: a write's or edit's pathArgs, a
// read's targets, a pull-img's images; none for other operations.
std::vector<std::string> openedPaths(const std::string& op, const std::vector<std::string>& args);
// Whether a write through the absolute `path` stays inside the folder `dir`,
// links followed as the kernel follows them. Not inside: a path whose walk
// fails other than on a missing element, and an existing file with more than
// one hard link (a second name of a file that may lie anywhere).
bool inside(const std::string& dir, const std::string& path);

}  // namespace qel
