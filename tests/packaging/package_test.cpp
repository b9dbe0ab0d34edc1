// The Debian package that CPack builds from this tree (the ctest fixture
// packaging.build_deb makes it): its contents and metadata, its maintainer
// scripts run against a root directory of the test's own, the unit, desktop
// entry and polkit policy checked by the system's own tools, the extracted
// programs, and lintian.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TARVEX_PACKAGE_HAS_SETTINGS tells whether the settings application was built. When it is false,
// every expectation marked settingsApp is skipped.
constexpr bool kHasSettings = TARVEX_PACKAGE_HAS_SETTINGS;
// Both paths are relative to the package root, without a leading slash, so Root() and the image
// path can be prefixed to them. The wants link is what an enabled unit looks like on disk.
const std::string kUnitPath = "lib/systemd/system/tarvex.service";
const std::string kWantsLink = "etc/systemd/system/multi-user.target.wants/tarvex.service";

// A system tool by name, or empty when it is not installed.
std::string Tool(const std::string& name) {
  // The directories are searched in this order, and the first executable match wins.
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return {};
}

// An absolute argv[0] is used as it stands, and any other is looked up with Tool. A missing tool
// records a non-fatal failure and returns a default result, so the caller's own checks fail too
// while the test goes on. The 300 s limit covers slow tools such as lintian.
test::ProcessResult RunTool(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
  const std::string tool = argv[0].starts_with("/") ? argv[0] : Tool(argv[0]);
  if (tool.empty()) {
    ADD_FAILURE() << argv[0] << " is not installed: run scripts/install-deps.sh";
    return {};
  }
  argv[0] = tool;
  return test::RunProgram(argv, {}, env, 300s);
}

// The first .deb in TARVEX_DEB_DIR is taken. A missing directory only sets ec, so the loop is
// empty and an empty string comes back, which SetUp reports.
std::string DebFile() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(TARVEX_DEB_DIR, ec))
    if (e.path().extension() == ".deb") return e.path().string();
  return {};
}

// lstat reports a symbolic link's own mode, not its target's. The 07777 mask keeps the permission
// bits together with the setuid, setgid and sticky bits. A failed lstat gives 0, which matches no
// expected mode.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One line of `dpkg-deb -c`.
struct Member {
  char type = '?';
  unsigned mode = 0;
  std::string owner;
  std::string target;  // of a symbolic link
};

// Each line is split on whitespace into permissions, owner, size, date, time and path. Link lines
// add "->" and the target, so for other entries target stays empty. Lines whose permission field
// is not ten characters, or whose path does not start with "./", are ignored.
std::map<std::string, Member> Members(const std::string& listing) {
  std::map<std::string, Member> members;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, owner, size, date, time, path, arrow, target;
    fields >> perms >> owner >> size >> date >> time >> path >> arrow >> target;
    if (perms.size() != 10 || !path.starts_with("./")) continue;
    Member m;
    m.type = perms[0];
    // The nine permission characters become bits from the most significant down, and any character
    // other than '-' counts as set. For example, "rwxr-xr-x" gives binary 111101101, which is
    // 0755.
    for (size_t i = 1; i < 10; ++i) m.mode = m.mode << 1 | (perms[i] != '-' ? 1u : 0u);
    m.owner = owner;
    m.target = target;
    // The "./" prefix and a directory's trailing slash are removed. The root entry "./" becomes
    // empty and is dropped.
    path = path.substr(2);
    if (path.ends_with("/")) path.pop_back();
    if (!path.empty()) members[path] = m;
  }
  return members;
}

// SetUp unpacks the package's files into root_ and its control area into control_, so each test
// reads the package's own bytes.
class Package : public testing::Test {
 protected:
  void SetUp() override {
    deb_ = DebFile();
    ASSERT_FALSE(deb_.empty()) << "no package in " << TARVEX_DEB_DIR << ": ctest runs packaging.build_deb first";
    ASSERT_EQ(RunTool({"dpkg-deb", "-x", deb_, root_.path().string()}).exitCode, 0);
    ASSERT_EQ(RunTool({"dpkg-deb", "-e", deb_, control_.path().string()}).exitCode, 0);
  }
  // With no argument this returns the root with a trailing slash, which is the form passed to
  // --root.
  std::string Root(const std::string& path = {}) const { return root_.path().string() + "/" + path; }
  std::string Control(const std::string& name) const { return control_ / name; }
  // Only trailing newlines are removed, so a multi-line Description keeps its inner newlines and
  // the space that starts each continuation line.
  std::string Field(const std::string& name) const {
    std::string value = RunTool({"dpkg-deb", "-f", deb_, name}).out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  std::string deb_;
  test::TempDir root_, control_;
};

TEST_F(Package, FilesModesAndLinks) {
  struct Expected {
    std::string path;
    char type;
    unsigned mode;
    std::string target;
    bool settingsApp = false;
  };
  const std::vector<Expected> expected = {
      {"opt/tarvex/tarvexcollectorservice", '-', 0755, ""},
      {"opt/tarvex/tarvexctl", '-', 0755, ""},
      {"opt/tarvex/tarvexsettings", '-', 0755, "", true},
      {"usr/bin/tarvexctl", 'l', 0777, "/opt/tarvex/tarvexctl"},
      {"usr/sbin/tarvexcollectorservice", 'l', 0777, "/opt/tarvex/tarvexcollectorservice"},
      {"usr/bin/tarvexsettings", 'l', 0777, "/opt/tarvex/tarvexsettings", true},
      {kUnitPath, '-', 0644, ""},
      {"usr/share/applications/tarvexsettings.desktop", '-', 0644, "", true},
      {"usr/share/polkit-1/actions/org.halvorn.tarvex.settings.policy", '-', 0644, "", true},
      {"usr/share/icons/hicolor/scalable/apps/tarvex.svg", '-', 0644, "", true},
      {"usr/share/man/man1/tarvexctl.1.gz", '-', 0644, ""},
      {"usr/share/man/man8/tarvexcollectorservice.8.gz", '-', 0644, ""},
      {"usr/share/man/man1/tarvexsettings.1.gz", '-', 0644, "", true},
      {"usr/share/doc/tarvex/changelog.gz", '-', 0644, ""},
      {"usr/share/doc/tarvex/copyright", '-', 0644, ""},
      {"usr/share/lintian/overrides/tarvex", '-', 0644, ""},
  };
  const auto listing = RunTool({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  auto members = Members(listing.out);
  for (const Expected& e : expected) {
    // Entries marked settingsApp are skipped when the settings application was not built.
    if (e.settingsApp && !kHasSettings) continue;
    SCOPED_TRACE(e.path);
    auto it = members.find(e.path);
    ASSERT_NE(it, members.end()) << listing.out;
    EXPECT_EQ(it->second.type, e.type);
    EXPECT_EQ(it->second.mode, e.mode) << std::oct << it->second.mode;
    EXPECT_EQ(it->second.owner, "root/root");
    EXPECT_EQ(it->second.target, e.target);
    // Each matched entry is removed, so only unlisted entries remain for the loop below.
    members.erase(it);
  }
  // Nothing else but the directories that hold these, all 0755 root.
  for (const auto& [path, m] : members) {
    EXPECT_EQ(m.type, 'd') << path << " is not expected in the package";
    EXPECT_EQ(m.mode, 0755u) << path;
    EXPECT_EQ(m.owner, "root/root") << path;
  }

  // Each maintainer script must be executable and start with a POSIX sh shebang.
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(Mode(Control(script)), 0755u) << script;
    EXPECT_TRUE(test::ReadFile(Control(script)).starts_with("#!/bin/sh\n")) << script;
  }
  for (const char* file : {"control", "md5sums"}) EXPECT_EQ(Mode(Control(file)), 0644u) << file;
}

TEST_F(Package, MetadataAndLibraryDependencies) {
  EXPECT_EQ(Field("Package"), "tarvex");
  EXPECT_EQ(Field("Version"), TARVEX_PROJECT_VERSION);
  // dpkg prints the architecture with a newline, so one is added to the field before comparing.
  EXPECT_EQ(Field("Architecture") + "\n", RunTool({"dpkg", "--print-architecture"}).out);
  EXPECT_FALSE(Field("Maintainer").empty());
  EXPECT_EQ(Field("Section"), "net");
  EXPECT_TRUE(Field("Description").starts_with("PBX call data collector with cloud upload\n "));

  // Wrapping the field in ", " and "," puts a space before every entry and a comma or space after
  // it. For example, "libc6 (>= 2.34), libcurl4" becomes ", libc6 (>= 2.34), libcurl4,", so "
  // libcurl4," and " libc6 (" each match a whole package name.
  const std::string depends = ", " + Field("Depends") + ",";
  // No dependency may be on a development package.
  EXPECT_EQ(depends.find("-dev"), std::string::npos) << depends;
  EXPECT_NE(depends.find(" ca-certificates,"), std::string::npos) << depends;
  // Opened with the first request, so no program names it as needed.
  EXPECT_NE(depends.find(" libcurl4,"), std::string::npos) << depends;
  if (kHasSettings) {
    EXPECT_EQ(Field("Recommends"), "pkexec");
  }

  // Every library a program needs comes from a package the package depends on.
  const std::map<std::string, std::string> owners = {
      {"libc.so.6", "libc6"},           {"libstdc++.so.6", "libstdc++6"},     {"libgcc_s.so.1", "libgcc-s1"},
      {"libcurl.so.4", "libcurl4"},     {"libssl.so.3", "libssl3"},           {"libcrypto.so.3", "libssl3"},
      {"libz.so.1", "zlib1g"},          {"libQt6Widgets.so.6", "libqt6widgets6"}, {"libQt6Gui.so.6", "libqt6gui6"},
      {"libQt6Core.so.6", "libqt6core6"},
  };
  std::vector<std::string> programs = {"tarvexcollectorservice", "tarvexctl"};
  if (kHasSettings) programs.push_back("tarvexsettings");
  for (const std::string& program : programs) {
    const auto dynamic = RunTool({"readelf", "-d", Root("opt/tarvex/" + program)});
    ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
    size_t checked = 0;
    for (const auto& [library, package] : owners) {
      // readelf -d prints each needed library in square brackets. Libraries that are not in the
      // map, or not needed by this program, are passed over.
      if (dynamic.out.find("[" + library + "]") == std::string::npos) continue;
      // The dependency must carry a version constraint, that is, the package name followed by "
      // (".
      EXPECT_NE(depends.find(" " + package + " ("), std::string::npos) << program << " needs " << library;
      ++checked;
    }
    // At least two known libraries must be found in each program, so an unexpected readelf output
    // cannot pass the check with nothing counted.
    EXPECT_GE(checked, 2u) << program << ": " << dynamic.out;
  }
}

// Runs a maintainer script against the extracted tree, as dpkg --root would,
// with systemctl and deb-systemd-invoke replaced by recorders: neither may
// be called for a system that systemd does not run.
class MaintainerScripts : public Package {
 protected:
  // Each fake tool appends its name and arguments to the calls file, so the file exists only after
  // the first call. owner_all makes the fakes executable, and Script puts their directory first in
  // PATH.
  void SetUp() override {
    Package::SetUp();
    for (const char* tool : {"systemctl", "deb-systemd-invoke"}) {
      const std::string path = fakeBin_ / tool;
      test::WriteFile(path, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + (fakeBin_ / "calls") + "\n");
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  // The script is run through /bin/sh with the same variables dpkg sets for it. PATH falls back to
  // /usr/bin:/bin when the test's own PATH is unset.
  test::ProcessResult Script(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", Control(name)});
    const char* path = std::getenv("PATH");
    return RunTool(args, {{"DPKG_ROOT", root_.path().string()},
                      {"DPKG_MAINTSCRIPT_PACKAGE", "tarvex"},
                      {"DPKG_MAINTSCRIPT_NAME", name},
                      {"PATH", fakeBin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  // The failure is non-fatal, so the test goes on to the next steps and reports every script that
  // fails.
  void ExpectOk(const std::string& name, const std::vector<std::string>& args) {
    auto r = Script(name, args);
    EXPECT_EQ(r.exitCode, 0) << name << " " << testing::PrintToString(args) << ": " << r.err;
  }
  // The unit counts as enabled exactly when the wants link exists inside the extracted tree.
  bool Enabled() const { return fs::is_symlink(Root(kWantsLink)); }
  std::string Store() const { return Root("etc/tarvex/settings"); }

  test::TempDir fakeBin_;
};

TEST_F(MaintainerScripts, InstallUpgradeRemovePurge) {
  // First installation: an empty store only root can read, the unit enabled.
  ExpectOk("postinst", {"configure"});
  // On a first configure, postinst must make the settings store as an empty file with mode 0600.
  ASSERT_TRUE(fs::is_regular_file(Store()));
  EXPECT_EQ(Mode(Store()), 0600u);
  EXPECT_EQ(fs::file_size(Store()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(Store().c_str(), &st), 0);
  // The owner is checked only when the test runs as root, because otherwise every file is created
  // as the test's own user.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  ASSERT_TRUE(Enabled());
  // The wants link must point at the unit by its absolute path on the target system.
  EXPECT_EQ(fs::read_symlink(Root(kWantsLink)), "/" + kUnitPath);

  // The programs of the package work with the store postinst made.
  const std::map<std::string, std::string> storeEnv{{"TARVEX_SETTINGS", Store()}};
  // The packaged tarvexctl must be able to write a value into the store that postinst made and
  // read it back.
  EXPECT_EQ(RunTool({Root("opt/tarvex/tarvexctl"), "set", "AccID", "ACME-0042"}, storeEnv).exitCode, 0);
  EXPECT_EQ(RunTool({Root("opt/tarvex/tarvexctl"), "get", "AccID"}, storeEnv).out, "ACME-0042\n");
  // Writing a value must leave the store at mode 0600.
  EXPECT_EQ(Mode(Store()), 0600u);
  // This snapshot is compared after the upgrade, the removal and the reinstall below.
  const std::string configured = test::ReadFile(Store());

  // An upgrade keeps the store and the administrator's choice of disabling.
  ExpectOk("prerm", {"upgrade", "1.0.0.2"});
  ExpectOk("postrm", {"upgrade", "1.0.0.2"});
  ExpectOk("postinst", {"configure", "1.0.0.0"});
  EXPECT_EQ(test::ReadFile(Store()), configured);
  EXPECT_TRUE(Enabled());
  // With the previous version passed, postinst must not recreate a link the administrator removed.
  fs::remove(Root(kWantsLink));  // systemctl disable tarvex
  ExpectOk("postinst", {"configure", "1.0.0.0"});
  EXPECT_FALSE(Enabled());

  // What the programs wrote into the application directory.
  for (const char* dir : {"Log/Raw", "Log/Gz", "Log/Up", "Log/App"}) fs::create_directories(Root("opt/tarvex/") + dir);
  for (const char* file : {"comport1.ini", "Log/status.json", "Log/App/Logs.log", "$$oldver", "3-newupdate"})
    test::WriteFile(Root("opt/tarvex/") + file, "x");
  // A file in Log/Gz stands for call data that has not been uploaded yet, which purge must keep.
  test::WriteFile(Root("opt/tarvex/Log/Gz/PBX1-2026121342.log"), "call records not yet uploaded");

  // Removal: the unit is disabled, configuration and data stay.
  ExpectOk("prerm", {"remove"});
  ExpectOk("postrm", {"remove"});
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(test::ReadFile(Store()), configured);
  // A plain removal also keeps the files the programs wrote.
  EXPECT_TRUE(fs::exists(Root("opt/tarvex/comport1.ini")));

  // Installed again, it is enabled like a first installation; the store stays.
  ExpectOk("postinst", {"configure"});
  // postinst with no previous version enables the unit again, as on a first install.
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(test::ReadFile(Store()), configured);

  // Purge: configuration and generated files go, undelivered call data stays.
  // The settings application left its one-copy lock beside the store.
  test::WriteFile(Root("etc/tarvex/settings.tarvexsettings.lock"), "");
  ExpectOk("prerm", {"remove"});
  ExpectOk("postrm", {"remove"});
  // Script is used directly here so that the purge's stderr can be inspected.
  auto purge = Script("postrm", {"purge"});
  EXPECT_EQ(purge.exitCode, 0) << purge.err;
  // The count of 1 matches the single file placed in Log/Gz above.
  EXPECT_NE(purge.err.find("kept 1 undelivered call data files in /opt/tarvex/Log"), std::string::npos) << purge.err;
  EXPECT_FALSE(fs::exists(Root("etc/tarvex")));
  EXPECT_FALSE(Enabled());
  for (const char* gone : {"comport1.ini", "Log/status.json", "Log/App", "Log/Up", "Log/Raw", "$$oldver", "3-newupdate"})
    EXPECT_FALSE(fs::exists(Root("opt/tarvex/") + gone)) << gone;
  EXPECT_TRUE(fs::exists(Root("opt/tarvex/Log/Gz/PBX1-2026121342.log")));
  // No state file from deb-systemd-helper may be left in the tree.
  EXPECT_FALSE(fs::exists(Root("var/lib/systemd/deb-systemd-helper-enabled/tarvex.service.dsh-also")));

  // If the calls file exists, the failure prints every recorded invocation.
  EXPECT_FALSE(fs::exists(fakeBin_ / "calls")) << test::ReadFile(fakeBin_ / "calls");
}

// On a system with a user database (here the image's, a copy of this
// machine's) postinst makes the service's system user, in dialout, and
// gives it the application directory; a second run changes nothing.
TEST_F(MaintainerScripts, TheServiceUserOwnsTheApplicationDirectory) {
  // The test is skipped unless it runs as root, because creating the user and changing ownership
  // need root.
  if (::geteuid() != 0) GTEST_SKIP() << "useradd and chown need root";
  fs::create_directories(Root("etc"));
  // The host's user database is copied into the tree, and postinst must add the service user to
  // these copies.
  for (const char* file : {"passwd", "group", "shadow", "gshadow", "login.defs"})
    fs::copy_file(std::string("/etc/") + file, Root("etc/") + file);
  ExpectOk("postinst", {"configure"});
  // The second configure, with a previous version, checks that nothing is created or changed a
  // second time.
  ExpectOk("postinst", {"configure", "1.0.0.0"});

  const std::string passwd = test::ReadFile(Root("etc/passwd"));
  // The regex captures the uid and gid, and requires the home directory /opt/tarvex and the
  // nologin shell.
  const std::regex user(R"((^|\n)tarvex:x:(\d+):(\d+):[^:\n]*:/opt/tarvex:/usr/sbin/nologin\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(passwd, m, user)) << passwd;
  // A second "tarvex:" line found after the first match means the user was created twice.
  EXPECT_EQ(passwd.find("\ntarvex:", static_cast<size_t>(m.position(0)) + 1), std::string::npos) << "made twice";
  // A uid below 1000 puts the user in the system range.
  EXPECT_LT(std::stoul(m[2]), 1000u) << "not a system user";
  const std::string group = test::ReadFile(Root("etc/group"));
  // The regex matches tarvex whether it is the only, the first, a middle or the last member of
  // dialout.
  EXPECT_TRUE(std::regex_search(group, std::regex(R"((^|\n)dialout:x:\d+:([^\n]*,)?tarvex(,|\n))"))) << group;
  for (const char* file : {"opt/tarvex", "opt/tarvex/tarvexcollectorservice"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Root(file).c_str(), &st), 0) << file;
    // Both the directory and the service program must belong to the new user and its group.
    EXPECT_EQ(st.st_uid, std::stoul(m[2])) << file;
    EXPECT_EQ(st.st_gid, std::stoul(m[3])) << file;
  }
  // The store stays at mode 0600 and is not handed to the service user.
  EXPECT_EQ(Mode(Store()), 0600u) << "the store stays root's";
}

TEST_F(MaintainerScripts, ExistingStoreIsNeverReplaced) {
  fs::create_directories(Root("etc/tarvex"));
  test::WriteFile(Store(), "AccID=KEPT\n");
  // Mode 0640 differs from the 0600 that postinst makes, so a replaced or re-moded store would
  // show up in the checks below.
  fs::permissions(Store(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ExpectOk("postinst", {"configure"});
  EXPECT_EQ(test::ReadFile(Store()), "AccID=KEPT\n");
  EXPECT_EQ(Mode(Store()), 0640u);  // the administrator's choice
}

// dpkg itself installs, upgrades, removes and purges the package in a system
// image root of the test's own; the scripts run outside it with DPKG_ROOT
// set, as dpkg does for image builders.
TEST_F(Package, DpkgInstallUpgradeRemovePurgeInAnImageRoot) {
  // An empty status file and the info and updates directories are enough for dpkg to treat the
  // image as an empty system. The older directory holds the rebuilt package to upgrade from.
  test::TempDir image, older;
  fs::create_directories(image / "var/lib/dpkg/info");
  fs::create_directories(image / "var/lib/dpkg/updates");
  test::WriteFile(image / "var/lib/dpkg/status", "");
  auto dpkg = [&](std::vector<std::string> args) {
    // The image holds no libraries, so dependencies cannot be met in it.
    args.insert(args.begin(), {"dpkg", "--root=" + image.path().string(), "--force-script-chrootless",
                               "--force-depends", "--log=/dev/null"});
    auto r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    return r;
  };
  const std::string store = image / "etc/tarvex/settings";
  const std::string wants = image / kWantsLink;

  // An older release of the same package, to upgrade from.
  const std::string tree = older / "tree";
  // -R unpacks the files together with the DEBIAN control area, so the package can be rebuilt with
  // a changed control file.
  ASSERT_EQ(RunTool({"dpkg-deb", "-R", deb_, tree}).exitCode, 0);
  std::string control = test::ReadFile(tree + "/DEBIAN/control");
  control.replace(control.find("Version: "), std::string("Version: ").size() + std::string(TARVEX_PROJECT_VERSION).size(),
                  "Version: 0.9.0.0");
  test::WriteFile(tree + "/DEBIAN/control", control);
  const std::string oldDeb = older / "tarvex_0.9.0.0.deb";
  // --root-owner-group makes every member owned by root/root, as in the real package.
  auto build = RunTool({"dpkg-deb", "--root-owner-group", "-b", tree, oldDeb});
  ASSERT_EQ(build.exitCode, 0) << build.err;

  dpkg({"-i", oldDeb});
  EXPECT_EQ(Mode(store), 0600u);
  EXPECT_TRUE(fs::is_symlink(wants));
  // The store is given content after the first install, so the upgrade, remove and purge steps can
  // be checked against it.
  test::WriteFile(store, "AccID=ACME-0042\n");
  fs::create_directories(image / "opt/tarvex/Log/Gz");
  test::WriteFile(image / "opt/tarvex/Log/Gz/PBX1-2026121342.log", "not yet uploaded");

  dpkg({"-i", deb_});
  // --admindir makes dpkg-query read the image's database instead of the host's, and the format
  // prints the version followed by the status.
  auto status = RunTool({"dpkg-query", "--admindir=" + (image / "var/lib/dpkg"), "-W", "-f=${Version} ${Status}", "tarvex"});
  EXPECT_EQ(status.out, std::string(TARVEX_PROJECT_VERSION) + " install ok installed");
  EXPECT_EQ(test::ReadFile(store), "AccID=ACME-0042\n");
  EXPECT_TRUE(fs::is_symlink(wants));

  // Removal takes away the files and the enablement but keeps the configuration.
  dpkg({"-r", "tarvex"});
  EXPECT_FALSE(fs::exists(image / "opt/tarvex/tarvexcollectorservice"));
  EXPECT_FALSE(fs::exists(image / kUnitPath));
  EXPECT_FALSE(fs::is_symlink(wants));
  EXPECT_EQ(test::ReadFile(store), "AccID=ACME-0042\n");

  // Purge deletes etc/tarvex but keeps the undelivered call data, and says so on stderr.
  auto purge = dpkg({"-P", "tarvex"});
  EXPECT_FALSE(fs::exists(image / "etc/tarvex"));
  EXPECT_TRUE(fs::exists(image / "opt/tarvex/Log/Gz/PBX1-2026121342.log"));
  EXPECT_NE(purge.err.find("kept 1 undelivered call data files"), std::string::npos) << purge.err;
}

TEST_F(Package, UnitFilePassesSystemdVerify) {
  const std::string unit = test::ReadFile(Root(kUnitPath));
  for (const char* line : {"Description=TARVEX Collector Service\n", "ExecStart=\"/opt/tarvex/tarvexcollectorservice\"\n",
                           "Restart=on-failure\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;

  // The unit is checked inside the extracted tree, so ExecStart names the
  // packaged program; the targets it refers to come from this system.
  std::error_code ec;
  // The system's target units are copied into the tree so that verify can resolve the WantedBy
  // target. Errors and a missing system directory only set ec, and nothing is copied.
  for (const auto& e : fs::directory_iterator("/lib/systemd/system", ec))
    if (e.path().extension() == ".target")
      fs::copy_file(e.path(), Root("lib/systemd/system/") + e.path().filename().string(),
                    fs::copy_options::skip_existing, ec);
  // --root resolves every path inside the extracted tree, and --man=no skips checking the
  // documentation links.
  auto verify = RunTool({"systemd-analyze", "verify", "--man=no", "--root=" + Root(), "/" + kUnitPath});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");  // unknown keys and bad values are only warnings
}

// systemd's own measure of what the unit leaves the service: it must not get
// worse than the README says.
TEST_F(Package, UnitExposureStaysWithinItsCeiling) {
  // stod reads only the leading number after the marker, so a trailing rating word does not
  // matter.
  constexpr double kCeiling = 2.2;
  // --offline=yes analyses the unit file without a running service manager.
  auto security = RunTool({"systemd-analyze", "security", "--offline=yes", "--no-pager", Root(kUnitPath)});
  const std::string marker = "Overall exposure level for tarvex.service: ";
  const size_t at = security.out.find(marker);
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  const double exposure = std::stod(security.out.substr(at + marker.size()));
  EXPECT_LE(exposure, kCeiling) << security.out;
}

TEST_F(Package, UnitFileIsWhatTheInstallSwitchWrites) {
  // /run/systemd/system exists only when systemd is the running service manager.
  if (fs::is_directory("/run/systemd/system"))
    GTEST_SKIP() << "-install would enable the unit on this machine's systemd";
  test::TempDir units;
  const std::string program = test::BuiltProgram("tarvexcollectorservice");
  auto install = RunTool({program, "-install", "-silent"}, {{"TARVEX_UNIT_DIR", units.path().string()}});
  ASSERT_EQ(install.exitCode, 0) << install.err;
  std::string written = test::ReadFile(units / "tarvex.service");
  // The program and the folder the service may write.
  const std::string builtDir = "\"" + fs::canonical(program).parent_path().string();
  ASSERT_NE(written.find(builtDir), std::string::npos) << written;
  for (size_t at = written.find(builtDir); at != std::string::npos; at = written.find(builtDir, at))
    written.replace(at, builtDir.size(), "\"/opt/tarvex");
  // After the rewrite, the written unit and the packaged unit must be identical byte for byte.
  EXPECT_EQ(test::ReadFile(Root(kUnitPath)), written)
      << "packaging/tarvex.service must be the unit that -install writes for /opt/tarvex";
}

TEST_F(Package, DesktopEntryAndPolkitPolicy) {
  // The test is skipped when the settings application was not built.
  if (!kHasSettings) GTEST_SKIP() << "built without the settings application";
  const std::string desktop = Root("usr/share/applications/tarvexsettings.desktop");
  auto validate = RunTool({"desktop-file-validate", desktop});
  EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
  // desktop-file-validate can print warnings and still exit with 0, so any output at all fails the
  // test.
  EXPECT_EQ(validate.out + validate.err, "");
  const std::string entry = test::ReadFile(desktop);
  EXPECT_NE(entry.find("\nExec=pkexec /opt/tarvex/tarvexsettings\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tarvex\n"), std::string::npos) << entry;

  const std::string policyFile = Root("usr/share/polkit-1/actions/org.halvorn.tarvex.settings.policy");
  // --nonet forbids fetching anything from the network. The policy is checked against the DTD only
  // when that DTD is installed, and otherwise only for well-formed XML.
  std::vector<std::string> xmllint = {"xmllint", "--noout", "--nonet"};
  if (fs::exists("/usr/share/polkit-1/policyconfig-1.dtd"))
    xmllint.insert(xmllint.end(), {"--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd"});
  xmllint.push_back(policyFile);
  auto valid = RunTool(xmllint);
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
  const std::string policy = test::ReadFile(policyFile);
  // pkexec keeps the display only for this exact program with allow_gui.
  for (const char* text : {"<action id=\"org.halvorn.tarvex.settings\">",
                           "<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/tarvex/tarvexsettings</annotate>",
                           "<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>",
                           "<allow_active>auth_admin_keep</allow_active>"})
    EXPECT_NE(policy.find(text), std::string::npos) << text;
  // The settings program must be executable by its owner, its group and everyone else.
  EXPECT_EQ(Mode(Root("opt/tarvex/tarvexsettings")) & 0111, 0111u);
}

TEST_F(Package, ExtractedProgramsRun) {
  auto version = RunTool({Root("opt/tarvex/tarvexctl"), "--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  // The trailing comment refers to the version stamp, which must still be in the stripped program.
  EXPECT_EQ(version.out, std::string("tarvexctl ") + TARVEX_PROJECT_VERSION + "\n");  // stamp survives strip

  auto help = RunTool({Root("opt/tarvex/tarvexctl"), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("  status "), std::string::npos) << help.out;

  auto serviceHelp = RunTool({Root("opt/tarvex/tarvexcollectorservice"), "--help"});
  EXPECT_EQ(serviceHelp.exitCode, 0) << serviceHelp.err;
  EXPECT_TRUE(serviceHelp.out.starts_with("Usage: tarvexcollectorservice [-install | -uninstall] [-silent]\n"))
      << serviceHelp.out;

  test::TempDir app;
  // With an empty application directory there is no status file, and status must report "not
  // running" with exit code 3.
  auto status = RunTool({Root("opt/tarvex/tarvexctl"), "status"},
                    {{"TARVEX_SETTINGS", app / "settings"}, {"TARVEX_APP_DIR", app.path().string()}});
  EXPECT_EQ(status.exitCode, 3) << status.out;
  EXPECT_TRUE(status.out.starts_with("TARVEX Collector Service: not running (no status file ")) << status.out;
}

TEST_F(Package, LintianFindsNoError) {
  // --fail-on error makes only error tags change the exit code, and --info adds an explanation to
  // each tag.
  auto lintian = RunTool({"lintian", "--fail-on", "error", "--info", deb_});
  // The full report goes into the test log for the record.
  std::cout << lintian.out << lintian.err;
  EXPECT_EQ(lintian.exitCode, 0) << lintian.out << lintian.err;
  // Error tags are looked for both after a newline and at the very start of the output, so one on
  // the first line is caught too.
  EXPECT_EQ(lintian.out.find("\nE: "), std::string::npos) << lintian.out;
  EXPECT_FALSE(lintian.out.starts_with("E: ")) << lintian.out;
}

}  // namespace
}  // namespace tarvex
