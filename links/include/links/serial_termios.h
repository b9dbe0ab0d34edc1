// How serial settings map onto a termios line (posix implementation
// detail of SerialPort, open to tests: a pseudo-terminal keeps only part of
// what it is given, so the mapping is checked on its own too).
#pragma once

#include <termios.h>

#include "config/comport_ini.h"

namespace tarvex {

// Fills `tio` for a raw line with the settings: data bits, parity, stop
// bits, flow control, receiver on, modem status lines ignored. Returns the
// Bxxx constant of the rate, or B0 when the rate has none (it is then set
// through termios2).
speed_t FillTermios(termios& tio, const SerialSettings& settings);

}  // namespace tarvex
