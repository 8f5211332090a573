/*
 * Entry point handing the arguments, program name dropped, to runQel.
 */
#include "agent/qel.h"

int main(int argc, char** argv) { return qel::agent::runQel(std::vector<std::string>(argv + 1, argv + argc)); }
