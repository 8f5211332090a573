// The agent's `context`: the instruction files the user keeps for local coding
// agents, from the home and the working folder, and the names of the skills
// installed for them, gathered into one text. Nothing fails: what cannot be
// read is passed over.
#pragma once

#include <string>

namespace qel {

// `home` is the user's home folder ("" when unknown: the files and skill
// folders under it are left out), `dir` the working folder. An instruction
// file that leads into `privateDir` (the host's own state, through a link) is
// passed over. Empty when nothing was found.
std::string collectContext(const std::string& home, const std::string& dir, const std::string& privateDir = "");

}  // namespace qel
