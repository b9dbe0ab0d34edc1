// End to end on loopback: numbered records from simulated PBXs through the
// real collector program into a real S3-compatible server, under faults.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/settings_store.h"
#include "tests/e2e/e2e_world.h"

namespace tarvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int MinuteOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

int SecondOfMinute() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_sec;
}

// True once every PBX has a peer: telnet logged in (or connected), serial
// opened, a call answered.
bool AllAttached(const std::vector<std::unique_ptr<SimPbx>>& sims, const std::vector<size_t>& logSizes) {
  for (size_t i = 0; i < sims.size(); ++i) {
    const std::string log = sims[i]->Log().substr(logSizes[i]);
    const SimSpec& s = sims[i]->spec();
    const char* needle = s.calls     ? ": connected"
                         : !s.telnet ? "serial line opened by the peer"
                         : s.login ? "telnet login accepted"
                                   : "telnet client connected";
    if (log.rfind(needle) == std::string::npos) return false;
  }
  return true;
}

std::vector<size_t> LogSizes(const std::vector<std::unique_ptr<SimPbx>>& sims) {
  std::vector<size_t> sizes;
  for (const auto& s : sims) sizes.push_back(s->Log().size());
  return sizes;
}

// Waits until Log/Raw and Log/Gz are empty: everything collected is uploaded.
bool Drained(CollectorProcess& collector, std::chrono::seconds timeout) {
  return test::WaitFor(
      [&] {
        return collector.Running() && DirEmpty(collector.app() / "Log/Raw") && DirEmpty(collector.app() / "Log/Gz");
      },
      timeout);
}

std::vector<const DeliveredObject*> ObjectsOf(const std::vector<DeliveredObject>& all, int channel) {
  std::vector<const DeliveredObject*> out;
  for (const auto& o : all)
    if (o.channel == channel) out.push_back(&o);
  return out;
}

// Log lines after `from` that contain `text` and end with " (<channel>)".
bool LogHasLine(const std::string& log, const std::string& text, int channel, size_t from = 0) {
  std::istringstream in(log.substr(std::min(from, log.size())));
  const std::string tail = " (" + std::to_string(channel) + ")";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(text) != std::string::npos && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

// Eight channels, serial and telnet mixed (with and without login, with and
// without negotiation, two with awkward bytes), run across three minute
// boundaries while the storage is down for two and a half minutes, one
// telnet PBX restarts and one serial adapter is unplugged and comes back.
// Every record must be in the bucket exactly once, byte for byte, with its
// channel's metadata, and the collector must never have been restarted for
// the links to recover.
TEST(EndToEnd, EightChannelsDeliverEveryRecordOnceThroughOutageAndLinkFaults) {
  test::S3Server s3({kBucket});
  TcpGate gate(s3.port());
  gate.Close();  // storage down from the start
  test::PrivateSettings settings;
  test::TempDir root;
  const fs::path app = root.path() / "app";

  const std::vector<SimSpec> specs = {
      {1, false, false, false, false, 2}, {2, true, true, false, false, 2},  {3, false, false, false, false, 2},
      {4, true, false, false, false, 2},  {5, false, false, false, false, 2, true}, {6, true, true, true, false, 2},
      {7, true, false, true, true, 2},    {8, false, false, false, true, 2}};
  std::vector<std::unique_ptr<SimPbx>> sims;
  std::vector<SimPbx*> simPtrs;
  for (const auto& spec : specs) {
    sims.push_back(std::make_unique<SimPbx>(spec, root.path() / ("pbx" + std::to_string(spec.channel))));
    simPtrs.push_back(sims.back().get());
  }
  WriteCollectorSettings(simPtrs, app, "http://127.0.0.1:" + std::to_string(gate.port()));
  for (auto& sim : sims) sim->Start();

  CollectorProcess collector(settings.file(), app);
  const auto t0 = Clock::now();
  collector.Start();
  const auto since = [&] { return Clock::now() - t0; };
  // Four telnet logins of 8 s each come first in the start-up.
  ASSERT_TRUE(test::WaitFor([&] { return AllAttached(sims, std::vector<size_t>(sims.size(), 0)); }, 90s))
      << collector.ActivityLog();
  const int firstMinute = MinuteOfDay();

  // A telnet PBX restarts.
  SimPbx& telnet = *sims[1];
  test::WaitFor([&] { return since() > 45s; }, 60s);
  telnet.Stop();
  std::this_thread::sleep_for(3s);
  const size_t telnetLogAt = telnet.Log().size();
  telnet.Start();

  // A serial adapter is pulled out; pbxsim puts it back 10 s later.
  SimPbx& serial = *sims[2];
  test::WaitFor([&] { return since() > 75s; }, 60s);
  const size_t serialLogAt = serial.Log().size();
  serial.Signal(SIGUSR1);
  // The calling PBX restarts without hanging up: its new call replaces the
  // old connection.
  sims[4]->Signal(SIGUSR2);

  // The storage comes back after two failed upload ticks.
  test::WaitFor([&] { return since() > 150s; }, 120s);
  const size_t logAtReopen = collector.ActivityLog().size();
  const auto backlog = std::distance(fs::directory_iterator(app / "Log/Gz"), fs::directory_iterator());
  gate.Open();

  // Three minute boundaries, and the first whole upload tick after the outage.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string log = collector.ActivityLog();
        const size_t start = log.find("Upload Process Start", logAtReopen);
        return (MinuteOfDay() - firstMinute + 1440) % 1440 >= 3 && start != std::string::npos &&
               log.find("Upload Process End", start) != std::string::npos;
      },
      200s))
      << "no upload tick after the storage came back";
  const std::string runLog = collector.ActivityLog();
  // That one tick sent the whole backlog of the outage.
  EXPECT_GT(backlog, 0) << "the outage left no compressed files waiting";
  long sentAfterOutage = 0;
  std::istringstream afterOutage(runLog.substr(logAtReopen));
  for (std::string line; std::getline(afterOutage, line);)
    if (line.find("Upload Process Item ") != std::string::npos && line.find(" Finished") != std::string::npos)
      ++sentAfterOutage;
  EXPECT_GE(sentAfterOutage, backlog) << "the backlog did not drain at the first upload tick after the outage";
  std::cout << "storage down 150 s: " << backlog << " compressed files waited; the upload tick after it sent "
            << sentAfterOutage << "\n";

  // The links recovered without a restart of the collector, and said so.
  EXPECT_TRUE(telnet.Log().find("telnet login accepted", telnetLogAt) != std::string::npos)
      << "the collector did not log in again after the telnet PBX restarted";
  EXPECT_TRUE(LogHasLine(runLog, "TCP/IP Connection Lost", 2)) << runLog;
  const size_t firstConnect = runLog.find("Connected TCP/IP mode (2)");
  EXPECT_NE(runLog.find("Connected TCP/IP mode (2)", firstConnect + 1), std::string::npos)
      << "no second connection of channel 2 in the activity log";
  EXPECT_TRUE(serial.Log().find("serial line opened by the peer", serialLogAt) != std::string::npos)
      << "the collector did not reopen the serial line after the adapter came back";
  EXPECT_TRUE(LogHasLine(runLog, "Com Port Lost", 3)) << runLog;
  EXPECT_TRUE(LogHasLine(runLog, "Com Port Reopened", 3)) << runLog;
  // The outage was seen, and the backlog went out once the storage was back.
  EXPECT_NE(runLog.find(std::string("Upload to ") + kBucket + " Error ="), std::string::npos);

  // Stop the PBXs, stop the collector cleanly, start it again: what the
  // first run left on disk goes out.
  for (auto& sim : sims) sim->Stop();
  std::this_thread::sleep_for(2s);
  collector.Stop();
  collector.Start();
  ASSERT_TRUE(Drained(collector, 200s)) << "Log/Raw or Log/Gz still holds files";
  std::this_thread::sleep_for(2s);
  collector.Stop();

  const auto objects = FetchBucket(s3, /*withMetadata=*/true);
  std::uint64_t sentTotal = 0, receivedTotal = 0;
  for (const auto& sim : sims) {
    const int n = sim->spec().channel;
    SCOPED_TRACE("channel " + std::to_string(n));
    const ChannelCheck c = CheckChannel(sim->Sent(), ObjectsOf(objects, n), sim->tag());
    std::cout << "channel " << n << (sim->spec().calls ? " calling" : sim->spec().telnet ? " telnet" : " serial")
              << ": sent " << c.sent
              << " records (" << c.sentBytes << " bytes), received " << c.received << ", lost " << c.missing.size()
              << ", duplicated " << c.duplicated << ", bytes delivered " << c.coveredBytes << "\n";
    sentTotal += c.sent;
    receivedTotal += c.received;
    EXPECT_GT(c.sent, 200u) << "the PBX hardly printed";
    EXPECT_EQ(c.received, c.sent);
    EXPECT_EQ(c.duplicated, 0u);
    EXPECT_TRUE(c.missing.empty()) << "first missing record " << (c.missing.empty() ? 0 : c.missing.front());
    EXPECT_EQ(c.coveredBytes, c.sentBytes) << "not every byte sent arrived";
    for (const auto& p : c.problems) ADD_FAILURE() << p;
  }
  std::cout << "all channels: sent " << sentTotal << ", received " << receivedTotal << ", objects "
            << objects.size() << "\n";

  for (const auto& o : objects) {
    SCOPED_TRACE(o.key);
    EXPECT_GE(o.channel, 1);
    EXPECT_LE(o.channel, 8);
    EXPECT_TRUE(o.nameDigestMatches) << "the object name does not carry the MD5 of its content";
    EXPECT_EQ(o.metadata.count("accid") ? o.metadata.at("accid") : "", kAccId);
    EXPECT_EQ(o.metadata.count("pbxid") ? o.metadata.at("pbxid") : "", std::to_string(o.channel));
    EXPECT_EQ(o.metadata.count("pbxtype") ? o.metadata.at("pbxtype") : "", std::to_string(100 + o.channel));
    EXPECT_EQ(o.metadata.count("userlevel") ? o.metadata.at("userlevel") : "", "4");
    EXPECT_EQ(o.metadata.count("clip") ? o.metadata.at("clip") : "", "win");
    EXPECT_EQ(o.metadata.count("cliver") ? o.metadata.at("cliver") : "", TARVEX_PROJECT_VERSION);
    const std::string suffix = "-" + std::to_string(100 + o.channel) + ".log";
    EXPECT_TRUE(o.key.size() > suffix.size() && o.key.compare(o.key.size() - suffix.size(), suffix.size(), suffix) == 0);
  }
}

// The collector is killed with SIGKILL mid-minute, during a compression
// tick and during an upload, and started again each time. Every record
// that had reached a raw or compressed file when it died must be in the
// bucket in the end, and no bytes twice. Records that were still in the
// kernel (received on the socket, not yet read) die with the process; the
// test reports how many. Before the first kill the collector hangs for two
// seconds (SIGSTOP), so that some are. (A pseudo-terminal would keep its
// unread bytes for the next opener, but opening a port flushes its queues,
// as it must for a real line whose settings just changed.)
TEST(EndToEnd, SigkillLosesNoRecordThatReachedAFile) {
  test::S3Server s3({kBucket});
  test::PrivateSettings settings;
  test::TempDir root;
  const fs::path app = root.path() / "app";
  std::vector<std::unique_ptr<SimPbx>> sims;
  sims.push_back(std::make_unique<SimPbx>(SimSpec{1, true, true, false, false, 25}, root.path() / "pbx1"));
  sims.push_back(std::make_unique<SimPbx>(SimSpec{2, false, false, false, false, 25}, root.path() / "pbx2"));
  WriteCollectorSettings({sims[0].get(), sims[1].get()}, app, s3.endpoint());
  for (auto& sim : sims) sim->Start();

  CollectorProcess collector(settings.file(), app);
  std::map<int, std::set<std::uint64_t>> mustArrive;
  struct Kill {
    std::string moment;
    bool landed = false;  // the log shows the step unfinished
    std::uint64_t tcpBytes = 0;
    std::vector<size_t> sentAfter;  // sent-file sizes once the links were back
    std::map<int, size_t> onDisk;
  };
  std::vector<Kill> kills;
  size_t runLogStart = 0;

  const auto startAndAttach = [&] {
    const auto sizes = LogSizes(sims);
    runLogStart = collector.ActivityLog().size();
    collector.Start();
    ASSERT_TRUE(test::WaitFor([&] { return AllAttached(sims, sizes); }, 60s)) << collector.ActivityLog();
  };
  const auto runLog = [&] { return collector.ActivityLog().substr(std::min(runLogStart, collector.ActivityLog().size())); };
  const auto killNow = [&](const std::string& moment, const char* started, const char* ended,
                           std::chrono::milliseconds freezeFirst = 0ms) {
    Kill k;
    k.moment = moment;
    if (freezeFirst > 0ms) {
      // A collector that hangs before it dies: records pile up in the kernel.
      collector.Signal(SIGSTOP);
      std::this_thread::sleep_for(freezeFirst);
    }
    k.tcpBytes = TcpBytesInFlight(sims[0]->port());
    collector.Kill();
    if (started) {
      const std::string log = runLog();
      const size_t s = log.rfind(started);
      k.landed = s != std::string::npos && log.find(ended, s) == std::string::npos;
    } else {
      k.landed = true;
    }
    for (const auto& sim : sims) {
      const auto disk = RecordsOnDisk(app, sim->tag(), sim->spec().channel);
      k.onDisk[sim->spec().channel] = disk.size();
      mustArrive[sim->spec().channel].insert(disk.begin(), disk.end());
    }
    kills.push_back(k);
  };
  // Polls the new part of the activity log quickly for `text`.
  const auto waitForLog = [&](const std::string& text, std::chrono::seconds timeout) {
    const fs::path log = app / "Log/App/Logs.log";
    std::uintmax_t checked = runLogStart;
    return test::WaitFor(
        [&] {
          const auto size = fs::exists(log) ? fs::file_size(log) : 0;
          if (size <= checked) return false;
          std::ifstream in(log, std::ios::binary);
          // A little overlap for a line cut by the last read, never into the previous run's lines.
          const std::uintmax_t from = std::max<std::uintmax_t>(runLogStart, checked > 200 ? checked - 200 : 0);
          in.seekg(static_cast<std::streamoff>(from));
          std::string part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          checked = size;
          return part.find(text) != std::string::npos;
        },
        timeout);
  };

  ASSERT_NO_FATAL_FAILURE(startAndAttach());
  // 1: mid-minute, at least 15 s of records in.
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(test::WaitFor([] { return SecondOfMinute() >= 25 && SecondOfMinute() <= 40; }, 60s));
  killNow("mid-minute, frozen 2 s before", nullptr, nullptr, 2000ms);
  ASSERT_NO_FATAL_FAILURE(startAndAttach());
  kills.back().sentAfter = {sims[0]->Sent().size(), sims[1]->Sent().size()};

  // 2: during a compression tick (the first comes when the first minute closes).
  ASSERT_TRUE(waitForLog("Compress Process Start", 90s)) << runLog();
  killNow("compression tick", "Compress Process Start", "Compress Process End");
  ASSERT_NO_FATAL_FAILURE(startAndAttach());
  kills.back().sentAfter = {sims[0]->Sent().size(), sims[1]->Sent().size()};

  // 3: during an upload.
  ASSERT_TRUE(waitForLog("Try Upload to", 150s)) << runLog();
  killNow("upload", "Try Upload to", "Upload Process End");
  ASSERT_NO_FATAL_FAILURE(startAndAttach());
  kills.back().sentAfter = {sims[0]->Sent().size(), sims[1]->Sent().size()};

  // The PBXs stop; a clean stop and start lets the last files go out.
  std::this_thread::sleep_for(5s);
  for (auto& sim : sims) sim->Stop();
  std::this_thread::sleep_for(2s);
  collector.Stop();
  collector.Start();
  ASSERT_TRUE(Drained(collector, 200s)) << "Log/Raw or Log/Gz still holds files";
  std::this_thread::sleep_for(2s);
  collector.Stop();

  const auto objects = FetchBucket(s3, /*withMetadata=*/false);
  for (const auto& o : objects) EXPECT_TRUE(o.nameDigestMatches) << o.key;
  for (size_t i = 0; i < sims.size(); ++i) {
    const SimPbx& sim = *sims[i];
    const int n = sim.spec().channel;
    SCOPED_TRACE("channel " + std::to_string(n));
    const std::string sent = sim.Sent();
    const ChannelCheck c = CheckChannel(sent, ObjectsOf(objects, n), sim.tag());
    for (const auto& p : c.problems) ADD_FAILURE() << p;
    EXPECT_EQ(c.duplicated, 0u);
    std::vector<std::uint64_t> notDelivered;
    for (auto seq : mustArrive[n])
      if (!c.receivedSeqs.count(seq)) notDelivered.push_back(seq);
    EXPECT_TRUE(notDelivered.empty()) << notDelivered.size() << " records were in a file at a kill but never reached the bucket, first "
                                      << notDelivered.front();
    // Which kill took each lost record: the first whose links were back
    // after the record had been sent.
    std::vector<int> lostAt(kills.size() + 1, 0);
    for (auto seq : c.missing) {
      char field[32];
      std::snprintf(field, sizeof field, " %s-%08llu", sim.tag().c_str(), static_cast<unsigned long long>(seq));
      const size_t at = sent.find(field);
      size_t k = 0;
      while (k < kills.size() && at >= kills[k].sentAfter[i]) ++k;
      ++lostAt[k];
    }
    std::cout << "channel " << n << (sim.spec().telnet ? " telnet" : " serial") << ": sent " << c.sent
              << ", received " << c.received << ", lost in flight " << c.missing.size() << ", duplicated "
              << c.duplicated << "\n";
    for (size_t k = 0; k < kills.size(); ++k)
      std::cout << "  kill " << k + 1 << " (" << kills[k].moment << (kills[k].landed ? ", inside the step" : ", step already over")
                << "): records on disk " << kills[k].onDisk[n] << ", lost in flight " << lostAt[k]
                << (sim.spec().telnet ? ", TCP bytes queued in the kernel " + std::to_string(kills[k].tcpBytes) : "")
                << "\n";
    if (lostAt[kills.size()]) std::cout << "  lost outside the kills: " << lostAt[kills.size()] << "\n";
    EXPECT_EQ(lostAt[kills.size()], 0) << "records lost while no kill happened";
  }
}

}  // namespace
}  // namespace tarvex::e2e
