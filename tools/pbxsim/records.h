// Call-detail records as the simulated PBX prints them, and the reading of
// them back out of captured bytes (the end-to-end tests count records by
// their sequence numbers).
//
// A record is one fixed-width line (77 characters with a two-letter tag):
//   "12/13/26 00:21:05 00:02:17 2041 T05 0044163296012345             P1-00000042\r\n"
//    date     time     duration ext  trk dialled number             tag-sequence
// A header (two lines) comes every few records, as many PBXs print after a
// page of output. With `awkward` set, some records carry what real links
// bring: a CR without LF, bytes above 127, a NUL, a 255 (telnet IAC).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace pbxsim {

struct RecordOptions {
  std::string tag = "P1";  // tells the channels' records apart; letters and digits
  int headerEvery = 30;    // records between headers; 0: no headers
  bool awkward = false;
};

// The header lines.
std::string HeaderLines();

// The record with sequence number `seq` printed at wall-clock time `when`.
// Everything but the date and time depends on `seq` alone.
std::string FormatRecord(const RecordOptions& options, std::uint64_t seq, std::time_t when);

// Whether the header comes before record `seq` (sequence numbers start at 1).
bool HeaderBefore(const RecordOptions& options, std::uint64_t seq);

// Sequence numbers of the complete records of `tag` in `data`, in order of
// appearance. A record counts when its tag-sequence field is whole; the
// caller decides about cut records by comparing with what was sent.
std::vector<std::uint64_t> FindSequences(std::string_view data, std::string_view tag);

}  // namespace pbxsim
