// The telnet protocol layer against arbitrary bytes from a peer, fed in
// random chunks as a socket delivers them. Checks:
// - chunking changes nothing: data, answers and the command flag are the
//   same as for the whole input at once;
// - data bytes come out in order: the data is a subsequence of the input;
// - nothing is swallowed without bound: each IAC can hide at most the
//   command bytes after it and one bounded subnegotiation;
// - one long-lived protocol object fed every input in turn, as an endless
//   connection, keeps its memory bounded (a subnegotiation left open by one
//   input goes on into the next).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "links/telnet_protocol.h"

namespace {

using tarvex::TelnetProtocol;

bool IsSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// Chunk sizes from the input's own seed, so that a finding reproduces.
struct Chunker {
  std::uint64_t state;
  std::size_t Next(std::size_t left) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Mostly small pieces, now and then a large one.
    const std::size_t limit = (state & 7) == 0 ? 4096 : 16;
    return 1 + static_cast<std::size_t>(state >> 8) % std::min(left, limit);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  Chunker chunker{in.ConsumeIntegral<std::uint64_t>() | 1};
  const std::string stream = in.ConsumeRemainingBytesAsString();

  TelnetProtocol whole;
  std::string wholeAnswers;
  const std::string wholeData = whole.Receive(stream, wholeAnswers);

  TelnetProtocol chunked;
  std::string chunkedAnswers, chunkedData;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = chunker.Next(stream.size() - at);
    chunkedData += chunked.Receive(std::string_view(stream).substr(at, n), chunkedAnswers);
    at += n;
  }
  Check(chunkedData == wholeData);
  Check(chunkedAnswers == wholeAnswers);
  Check(chunked.CommandSeen() == whole.CommandSeen());

  Check(IsSubsequence(wholeData, stream));
  std::size_t iac = 0, other = 0, otherOut = 0;
  for (char c : stream) (static_cast<unsigned char>(c) == 255 ? iac : other)++;
  for (char c : wholeData) otherOut += static_cast<unsigned char>(c) != 255;
  Check(other - otherOut <= iac * (TelnetProtocol::kMaxSubnegotiation + 2));

  static TelnetProtocol endless;
  std::string endlessAnswers;
  Check(IsSubsequence(endless.Receive(stream, endlessAnswers), stream));
  return 0;
}
