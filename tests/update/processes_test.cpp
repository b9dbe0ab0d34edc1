// The process seam against real processes: stand-in programs started by the
// test under names of their own, so that nothing else on the machine matches.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/processes.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuiltProgram;
using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WaitFor;

const std::string kStandIn = BuiltProgram("update_stand_in_1_0_0_1");

std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

// Copies the stand-in under `name` into `dir` and starts it waiting; returns
// once it runs as that program (it has recorded its arguments).
std::unique_ptr<ChildProcess> StartWaiting(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  fs::copy_file(kStandIn, path, fs::copy_options::overwrite_existing);
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{path, "--stay"});
  EXPECT_TRUE(WaitFor([&] { return fs::exists(path + ".args"); }, 10s)) << path << " did not start";
  return child;
}

std::string ToUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(TerminateProcessesByName, EndsTheProcessesOfThatProgramAndNoOther) {
  TempDir dir;
  const std::string name = Unique("Tarvex-Term-Helper");
  auto target = StartWaiting(dir, name);
  auto bystander = StartWaiting(dir, Unique("tarvex-bystander"));

  // The file name in another letter case still matches.
  EXPECT_TRUE(TerminateProcessesByName(ToUpper(name)));

  EXPECT_EQ(target->Wait(10s), std::optional<int>(-1)) << "the matching process was not ended";
  EXPECT_TRUE(bystander->Running()) << "a process of another program was ended";
}

TEST(TerminateProcessesByName, AWholePathLimitsItToThatInstallation) {
  TempDir here, elsewhere;
  const std::string name = Unique("tarvex-path-helper");
  auto installed = StartWaiting(here, name);
  auto sameNameElsewhere = StartWaiting(elsewhere, name);

  EXPECT_TRUE(TerminateProcessesByName(fs::canonical(here / name).string()));

  EXPECT_EQ(installed->Wait(10s), std::optional<int>(-1));
  EXPECT_TRUE(sameNameElsewhere->Running());
}

TEST(TerminateProcessesByName, FalseWhenNothingMatches) {
  EXPECT_FALSE(TerminateProcessesByName(Unique("no-such-program")));
}

TEST(TerminateProcessesByName, NeverEndsTheCallingProcess) {
  TempDir dir;
  const std::string name = Unique("tarvex-self");
  fs::copy_file(BuiltProgram("update_terminate_self"), dir / name);
  // The helper looks for its own name: it is the only match and must live on.
  test::ProcessResult result = test::RunProgram({dir / name, name});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "false\n");
}

// Finds the process running `path`; -1 when none.
pid_t FindProcessOf(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == path) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

TEST(StartDetached, RunsTheProgramWithItsArgumentsInASessionOfItsOwn) {
  TempDir dir;
  const std::string path = fs::canonical(dir.path()).string() + "/" + Unique("tarvex-detached");
  fs::copy_file(kStandIn, path);

  std::string error;
  ASSERT_TRUE(StartDetached(path, {"--stay", "serviceupdate"}, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(path + ".args"); }, 10s));
  EXPECT_EQ(ReadFile(path + ".args"), "--stay\nserviceupdate\n");

  pid_t pid = FindProcessOf(path);
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "still in the caller's session";
  // Not the caller's child, and nothing of it is left for the caller to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_TRUE(TerminateProcessesByName(path));
  EXPECT_TRUE(WaitFor([&] { return FindProcessOf(path) < 0; }, 10s));
}

TEST(StartDetached, AProgramThatCannotRunIsReported) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(StartDetached(dir / "tarvexagent", {"serviceupdate"}, &error));
  EXPECT_NE(error.find(dir / "tarvexagent"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tarvex
