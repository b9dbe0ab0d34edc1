// Stand-in for the programs the update handles (service, settings
// application, agent): built with different version stamps. It records its
// arguments, one per line, in "<own program file>.args", then ends, or with
// the first argument "--stay" waits until it is ended.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  const std::string record = std::string(self, static_cast<size_t>(n)) + ".args";
  const std::string part = record + ".part";
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    std::rename(part.c_str(), record.c_str());  // whole or not at all for the test that waits for it
  }
  if (argc > 1 && std::string(argv[1]) == "--stay")
    for (;;) ::pause();
  return 0;
}
