/*
 * Entry point: forwards the command line to runMain, returning its status.
 */
#include "host/startup.h"

int main(int argc, char** argv) { return qel::runMain(argc, argv); }
