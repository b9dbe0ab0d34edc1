/*
 * Runs tarvexctl on POSIX, passing every argument after the program name.
 */
#include "console.h"

int main(int argc, char** argv) { return tarvex::ctl::Main(std::vector<std::string>(argv + 1, argv + argc)); }
