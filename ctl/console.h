// tarvexctl's entry, given its command line as UTF-8 words; the program's
// main (console_posix.cpp) or wmain (console_win32.cpp, which also makes the
// console show the UTF-8 output) calls it.
#pragma once

#include <string>
#include <vector>

namespace tarvex::ctl {

int Main(const std::vector<std::string>& args);

}  // namespace tarvex::ctl
