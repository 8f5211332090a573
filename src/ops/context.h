// The agent's `context`: the instruction files the user keeps for local coding
// agents, from the home and the working folder, and the names of the skills
// installed for them, gathered into one text. Nothing fails: what cannot be
// read is passed over.
#pragma once

#include <string>

namespace qel {

// `home` is the user's home folder ("" when unknown: the files and skill
// folders under it are left out), `dir` the working folder. Empty when
// nothing was found.
std::string collectContext(const std::string& home, const std::string& dir);

}  // namespace qel
