/*
 * Builds the fixed-width call-detail lines and the two-line header, and finds sequence numbers in
 * captured bytes. Every field but date and time comes from Mix(seq), so a given sequence number
 * always yields the same duration, extension, trunk and dialled number. FindSequences recognises a
 * record by the tag and fixed-width sequence that FormatRecord puts last on each line.
 */
#include "tools/pbxsim/records.h"

#include <cstdio>

namespace pbxsim {
namespace {

// FindSequences accepts only fields of exactly this many digits.
constexpr int kSeqDigits = 8;

// A small deterministic mix so fields look varied yet depend on seq only.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string HeaderLines() {
  return "DATE     TIME     DURATION EXT  TRK DIALLED NUMBER                      SEQUENCE\r\n"
         "-------- -------- -------- ---- --- ---------------------------- -----------\r\n";
}

bool HeaderBefore(const RecordOptions& options, std::uint64_t seq) {
  // With headerEvery 30, records 1, 31, 61 and so on get a header.
  return options.headerEvery > 0 && (seq - 1) % static_cast<std::uint64_t>(options.headerEvery) == 0;
}

std::string FormatRecord(const RecordOptions& options, std::uint64_t seq, std::time_t when) {
  const std::uint64_t h = Mix(seq);
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // The duration is under 5400 s. For example, 137 prints as 00:02:17.
  const unsigned duration = static_cast<unsigned>(h % 5400);
  char head[64];
  std::snprintf(head, sizeof head, "%02d/%02d/%02d %02d:%02d:%02d %02u:%02u:%02u %04u T%02u ", tm.tm_mon + 1,
                tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, duration / 3600, duration / 60 % 60,
                duration % 60, static_cast<unsigned>(2000 + (h >> 16) % 400),
                static_cast<unsigned>(1 + (h >> 32) % 24));
  char number[32];
  // 1000000000 plus a remainder below 8999999999 always has 10 digits, so the dialled field is 12
  // characters.
  std::snprintf(number, sizeof number, "00%llu", static_cast<unsigned long long>(1000000000ULL + (h >> 8) % 8999999999ULL));
  std::string dialled = number;
  std::string ending = "\r\n";
  if (options.awkward) {
    // One awkward record in seven, each kind in turn.
    switch (seq % 7 == 3 ? (seq / 7) % 4 : 4) {
      case 0: ending = "\r"; break;                              // CR without LF
      case 1: dialled += " J\xF6rg M\xFCller \xA7"; break;       // Latin-1 name field
      case 2: dialled += std::string(" \0NUL", 5); break;        // a NUL inside
      case 3: dialled += " \xFF\xFE"; break;                     // IAC as data
      default: break;
    }
  }
  char seqField[48];
  std::snprintf(seqField, sizeof seqField, "%s-%0*llu", options.tag.c_str(), kSeqDigits,
                static_cast<unsigned long long>(seq));
  return std::string(head) + Pad(dialled, 29) + " " + seqField + ending;
}

std::vector<std::uint64_t> FindSequences(std::string_view data, std::string_view tag) {
  std::vector<std::uint64_t> out;
  const std::string needle = " " + std::string(tag) + "-";
  size_t pos = 0;
  while ((pos = data.find(needle, pos)) != std::string_view::npos) {
    size_t digits = pos + needle.size();
    size_t end = digits;
    while (end < data.size() && data[end] >= '0' && data[end] <= '9') ++end;
    // Whole field: all digits present and followed by the line end.
    if (end - digits == static_cast<size_t>(kSeqDigits) && end < data.size() && (data[end] == '\r' || data[end] == '\n')) {
      out.push_back(std::stoull(std::string(data.substr(digits, end - digits))));
    }
    // The search resumes after the digits just read, so a field is never matched twice.
    pos = end;
  }
  return out;
}

}  // namespace pbxsim
