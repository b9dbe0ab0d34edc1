// Reads a line's rate the way the kernel keeps it, custom rates included.
#pragma once

namespace tarvex::test {
int ReadLineRate(int fd);
}
