// Calls TerminateProcessesByName with its own program file name (argument 1)
// and prints the result: a program that matches itself must survive it.
#include <cstdio>

#include "platform/processes.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool result = tarvex::TerminateProcessesByName(argv[1]);
  std::printf("%s\n", result ? "true" : "false");
  return 0;
}
