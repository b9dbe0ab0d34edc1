// The program as started from a desktop: one copy at a time (even after a
// crash of the first) and a clear refusal when the store is not writable.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "settings_core/one_copy.h"
#include "settings_core/system_checks.h"
#include "config/settings_store.h"
#include "tests/settings/catalogue_server.h"
#include "tests/support/capabilities.h"
#include "tests/support/test_support.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// A tarvexsettings of its own, standard error collected into a file.
class SettingsProcess {
 public:
  SettingsProcess(const std::map<std::string, std::string>& env, const std::string& errFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string program = BuiltProgram("tarvexsettings");
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~SettingsProcess() { Kill(SIGKILL); }
  void Kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Whether some process holds the one-copy lock file.
bool LockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class SettingsProgramTest : public ::testing::Test {
 protected:
  SettingsProgramTest() {
    WriteSetting("ProbeTarget", "127.0.0.1");
    WriteSetting("CatalogueURL", catalogue_.baseUrl());
    catalogue_.Set("pbxvendors", "[]");
    env_ = {{"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"TARVEX_SETTINGS", store_.file()},
            {"TARVEX_APP_DIR", runtime_.path().string()}};
  }
  std::string LockFile() { return settings::SingleInstanceLockPath(); }

  PrivateSettings store_;
  TempDir runtime_;
  CatalogueServer catalogue_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsProgramTest, SecondCopyEndsAtOnceAndACrashDoesNotBlockTheNext) {
  SettingsProcess first(env_, runtime_ / "first.err");
  ASSERT_TRUE(WaitFor([&] { return LockHeld(LockFile()); }, 20s)) << ReadFile(runtime_ / "first.err");

  // Started another way (pkexec, sudo, a desktop session) a copy sees
  // another environment; it is still the second copy.
  TempDir otherRuntime;
  auto otherEnv = env_;
  otherEnv["XDG_RUNTIME_DIR"] = otherRuntime.path().string();
  otherEnv["HOME"] = otherRuntime.path().string();
  otherEnv["TMPDIR"] = otherRuntime.path().string();
  for (const auto& env : {env_, otherEnv}) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult second = RunProgram({BuiltProgram("tarvexsettings")}, "", env, 20s);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the second copy must not start a window";
    EXPECT_TRUE(first.Running()) << "the first copy keeps running";
  }

  first.Kill(SIGKILL);  // a crash: nothing is cleaned up
  SettingsProcess third(env_, runtime_ / "third.err");
  EXPECT_TRUE(WaitFor([&] { return LockHeld(LockFile()); }, 20s)) << ReadFile(runtime_ / "third.err");
  EXPECT_TRUE(third.Running());
}

TEST_F(SettingsProgramTest, OneCopyLockInThisProcess) {
  EXPECT_EQ(LockFile(), store_.file() + ".tarvexsettings.lock") << "beside the store";
  EXPECT_EQ(settings::AcquireSingleInstance(), settings::InstanceState::First);
  EXPECT_EQ(settings::AcquireSingleInstance(), settings::InstanceState::AlreadyRuns);
}

TEST_F(SettingsProgramTest, LockFileOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::string path = settings::SingleInstanceLockPath();
  WriteFile(path, "");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ::chmod(path.c_str(), 0666);
  // Someone else's file, even locked by them, never keeps us from running.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(settings::AcquireSingleInstance(), settings::InstanceState::Unguarded);
  ::close(fd);
}

TEST_F(SettingsProgramTest, StartCheckCoversEverythingAWriteNeeds) {
  // The store file itself is fine each time; what a write needs beside it
  // is not. Checked without root's power over file modes.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& store)> spoil;
    std::string named;  // what the message names
  };
  const Case cases[] = {
      {"read-only folder", [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0555); }, "folder"},
      {"write lock not ours",
       [](const std::string&, const std::string& store) {
         WriteFile(StoreLockPath(store), "");
         ::chmod(StoreLockPath(store).c_str(), 0400);
       },
       ".lock"},
      {"temporary file in the way",
       [](const std::string&, const std::string& store) {
         std::filesystem::create_directory(StoreTempPath(store));
       },
       ".tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir / "settings";
    ScopedEnv env("TARVEX_SETTINGS", store);
    WriteFile(store, "AccID=x\n");
    RunHonouringFileModes([&] { EXPECT_EQ(settings::SettingsStoreWriteProblem(), ""); });
    c.spoil(dir.path().string(), store);
    std::string problem;
    RunHonouringFileModes([&] { problem = settings::SettingsStoreWriteProblem(); });
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
    EXPECT_NE(problem.find("as root or with sudo"), std::string::npos) << problem;
  }
}

TEST_F(SettingsProgramTest, UnwritableStoreIsRefusedWithAClearMessage) {
  // A store below a plain file cannot be created, even by root.
  WriteFile(runtime_ / "plainfile", "x");
  std::string store = runtime_ / "plainfile/settings";
  {
    ScopedEnv env("TARVEX_SETTINGS", store);
    std::string problem = settings::SettingsStoreWriteProblem();
    EXPECT_NE(problem.find(store), std::string::npos) << problem;
    EXPECT_NE(problem.find("as root or with sudo"), std::string::npos) << problem;
  }
  EXPECT_EQ(settings::SettingsStoreWriteProblem(), "") << "the private store is writable";

  auto env = env_;
  env["TARVEX_SETTINGS"] = store;
  SettingsProcess program(env, runtime_ / "refused.err");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(runtime_ / "refused.err").find("as root or with sudo") !=
                                   std::string::npos; }, 20s))
      << ReadFile(runtime_ / "refused.err");
}

}  // namespace
}  // namespace tarvex::test
