/*
 * Tests host resolution and the ICMP echo probe. SendProbeRequests sends three echo requests to a
 * target and returns one answered flag per request. ProbeInternet turns those flags into a yes or
 * no, while ProbeInternetAlwaysTrue says yes whatever happens. The timing and facility tests run
 * inside a network namespace of their own, where the loopback can be made silent, the ping group
 * range set or the raw socket capability dropped without touching the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/probe.h"
#include "tests/support/capabilities.h"
#include "tests/support/network_namespace.h"

namespace tarvex {
namespace {

using std::chrono::steady_clock;

// Turns the flags into one character per request, in request order, so {true, false, true} becomes
// "101" and a whole pattern is compared in one check.
std::string Bits(const std::array<bool, kProbeRequests>& answered) {
  std::string out;
  for (bool a : answered) out += a ? '1' : '0';
  return out;
}

TEST(ResolveHostAddress, NamesAndDottedTexts) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1.2.3", "127.1.2.3"},
      {"localhost", "127.0.0.1"},
      {"no-such-host.invalid", "0.0.0.0"},
      {"", "0.0.0.0"},
      {"127.0.0.1 extra", "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIpv4(ResolveHostAddress(c.host)), c.expected) << c.host;
}

TEST(Probe, LoopbackAnswersAllThree) {
  // The loopback answers every request, so all three flags are set and both probes report true.
  EXPECT_EQ(Bits(SendProbeRequests("127.0.0.1", OpenIcmpEcho, {})), "111");
  EXPECT_TRUE(ProbeInternet("127.0.0.1"));
  EXPECT_TRUE(ProbeInternetAlwaysTrue("127.0.0.1"));
}

TEST(Probe, UnresolvableTargetIsUnansweredWithoutSendingToThisHost) {
  // 0.0.0.0 reaches the local host on Linux; the probe must not count that.
  EXPECT_EQ(Bits(SendProbeRequests("no-such-host.invalid", OpenIcmpEcho, {})), "000");
  // With no address, nothing is answered and ProbeInternet says no, while the always-true variant
  // still says yes.
  EXPECT_FALSE(ProbeInternet("no-such-host.invalid"));
  EXPECT_TRUE(ProbeInternetAlwaysTrue("no-such-host.invalid"));
}

// The real ICMP facility, with the namespace's loopback made silent or not
// before each request, so the answers follow a pattern.
class PatternedEcho : public IcmpEcho {
 public:
  // Each Echo call takes the next character of the pattern, '1' for answered and '0' for silent,
  // and then hands the request to the real facility.
  PatternedEcho(std::unique_ptr<IcmpEcho> real, std::string pattern)
      : real_(std::move(real)), pattern_(std::move(pattern)) {}
  bool Echo(const Ipv4Address& target, std::chrono::milliseconds timeout) override {
    // Silence is set before the request is passed on, so the request sees it. at() throws if there
    // are more Echo calls than pattern characters.
    test::SetEchoAnswered(pattern_.at(next_++) == '1');
    return real_->Echo(target, timeout);
  }

 private:
  std::unique_ptr<IcmpEcho> real_;
  std::string pattern_;
  std::size_t next_ = 0;
};

// Each pattern runs in a fresh namespace, and the result joins the flags with the rounded seconds
// waited. For "010", two requests are silent, so the expected text is "010 6".
TEST(Probe, OnlyTheThirdAnswerCounts) {
  for (const std::string pattern : {"110", "001", "010"}) {
    const std::string result = test::RunInOwnNetworkNamespace([&] {
      // Stands in for OpenIcmpEcho. If the real facility cannot be opened, it returns null with
      // the error filled in, just as the real opener does.
      auto open = [&](std::string& error) -> std::unique_ptr<IcmpEcho> {
        auto real = OpenIcmpEcho(error);
        if (!real) return nullptr;
        return std::make_unique<PatternedEcho>(std::move(real), pattern);
      };
      const auto started = steady_clock::now();
      const std::string bits = Bits(SendProbeRequests("127.0.0.1", open, {}));
      // Rounded, not cut: 5.99 s of waiting is two silent requests, not "5".
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count();
      // Adding 500 before dividing rounds to the nearest second: 5990 ms becomes 6, not 5.
      const auto seconds = (ms + 500) / 1000;
      return bits + " " + std::to_string(seconds);
    });
    // Each silent request waits out its 3000 ms.
    const auto silent = std::count(pattern.begin(), pattern.end(), '0');
    EXPECT_EQ(result, pattern + " " + std::to_string(3 * silent)) << pattern;
  }
}

// Both probes run at once on two threads, so the whole run stays near one probe's three silent
// waits of 3000 ms, inside 9000 to 11000 ms.
TEST(Probe, SilentTargetTakesNineSecondsAndOnlyAlwaysTrueSaysYes) {
  const std::string result = test::RunInOwnNetworkNamespace([] {
    test::SetEchoAnswered(false);
    // Each result starts at the opposite of its expected value, so a probe that never wrote it
    // fails the check.
    bool probe = true, alwaysTrue = false;
    const auto started = steady_clock::now();
    std::thread other([&] { alwaysTrue = ProbeInternetAlwaysTrue("127.0.0.1"); });
    probe = ProbeInternet("127.0.0.1");
    other.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count();
    return std::string(probe ? "true" : "false") + " " + (alwaysTrue ? "true" : "false") + " " +
           (ms >= 9000 && ms < 11000 ? "about nine seconds" : std::to_string(ms) + " ms");
  });
  EXPECT_EQ(result, "false true about nine seconds");
}

TEST(Probe, WithoutIcmpFacilityTheProcessGoesOnAndReportsOnce) {
  const std::string result = test::RunInOwnNetworkNamespace([] {
    // A range whose low bound is above its high bound admits no group, so unprivileged ping
    // sockets are refused. With the raw capability also gone, there is no ICMP facility at all.
    test::SetPingGroupRange("1 0");
    test::DropRawSocketCapability();
    std::vector<std::string> errors;
    auto sink = [&](const std::string& message) { errors.push_back(message); };
    const bool probe = ProbeInternet("127.0.0.1", sink);
    const bool alwaysTrue = ProbeInternetAlwaysTrue("127.0.0.1", sink);
    std::string out = std::string(probe ? "true" : "false") + " " + (alwaysTrue ? "true" : "false") + " " +
                      std::to_string(errors.size());
    for (const auto& e : errors) out += "\n" + e;
    return out;
  });
  // Across both probes, exactly one error reaches the sink. ASSERT stops the test here, so the
  // text checks below run only when the counts are right.
  ASSERT_TRUE(result.starts_with("false true 1\n")) << result;
  EXPECT_NE(result.find("no ICMP facility"), std::string::npos) << result;
  EXPECT_NE(result.find("ping_group_range"), std::string::npos) << result;
}

TEST(Probe, UnprivilegedPingSocketIsUsedWhenAllowed) {
  const std::string result = test::RunInOwnNetworkNamespace([] {
    // This range takes in the process's group, so a ping socket opens without the raw capability.
    // If it does not, the error text is returned so the mismatch shows why.
    test::SetPingGroupRange("0 4294967294");
    test::DropRawSocketCapability();
    std::string error;
    if (!OpenIcmpEcho(error)) return "no facility: " + error;
    return Bits(SendProbeRequests("127.0.0.1", OpenIcmpEcho, {})) + (ProbeInternet("127.0.0.1") ? " true" : " false");
  });
  EXPECT_EQ(result, "111 true");
}

}  // namespace
}  // namespace tarvex
