/*
 * Entry point that hands the arguments to RunCli and returns its exit code.
 */
#include "cli/Commands.h"

int main(int argc, char** argv) { return desk::RunCli(argc, argv); }
