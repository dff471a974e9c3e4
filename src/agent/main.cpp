/*
 * Hands the command line to c_main and exits with its result.
 */
#include "agent/process.hpp"

int main(int argc, char** argv) { return corvantis::agent::c_main(argc, argv); }
