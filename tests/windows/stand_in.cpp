// A program that only waits: something to stamp with a version, start
// detached and end by name.
#include <windows.h>

int main() {
  Sleep(60000);
  return 0;
}
