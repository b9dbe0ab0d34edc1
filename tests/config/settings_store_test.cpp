/*
 * Exercises the settings store and the catalogue of known setting names through their public
 * functions only. Nearly every test holds a test::PrivateSettings whose file() is the file those
 * functions read and write, so a test can plant a hand-made file and compare the file afterwards.
 * Two tests instead point the store at a path of their own through TARVEX_SETTINGS. Forked
 * processes check that concurrent readers and writers see whole batches and lose no names. The
 * catalogue tests cover name lookup, defaults, flag and number parsing, value checks, account keys
 * and the decimal parser behind them.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/settings_catalogue.h"
#include "config/settings_store.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using test::PrivateSettings;

// The cases hold the bytes a line-based file could misread: '=', quotes, backslashes that look
// like escapes, CR and LF inside a value, control bytes, invalid UTF-8 and a leading '#'.
TEST(SettingsStore, EveryStringValueRoundTripsByteForByte) {
  PrivateSettings store;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Empty", ""},
      {"Blanks", "  leading and trailing  "},
      {"Equals", "a=b==c"},
      {"Quotes", "\"double\" and 'single'"},
      {"Backslashes", "C:\\Tarvex\\ \\n \\x41 \\"},
      {"Newlines", "one\ntwo\r\nthree\r"},
      {"Controls", std::string("\x01\x1f\x7f\t", 4)},
      {"NonAscii", "Z\xC3\xBCrich \xFF\xFE\x80"},
      {"Hash", "# not a comment"},
  };
  // All names are written before any is read, so a later write that damaged an earlier value would
  // be caught.
  for (const auto& [name, value] : cases) WriteSetting(name, value);
  for (const auto& [name, value] : cases) EXPECT_EQ(ReadSetting(name), value) << name;
  // Rewriting one name must leave the others alone; "Newlines" is checked again because its
  // embedded CR LF could be split into lines by a rewrite.
  WriteSetting("Quotes", "replaced");
  EXPECT_EQ(ReadSetting("Quotes"), "replaced");
  EXPECT_EQ(ReadSetting("Newlines"), "one\ntwo\r\nthree\r");
}

TEST(SettingsStore, HandEditedFileIsReadAsWrittenAndKeptOnWrite) {
  PrivateSettings store;
  // As an administrator may leave it: CR LF line ends, comments, a name
  // twice, blanks around a name, a Windows path, a line without '='.
  const std::string handWritten =
      "# Tarvex settings, edited by hand\r\n"
      "Login=1\r\n"
      "AccID=OLD\r\n"
      "\r\n"
      "  # indented comment\r\n"
      " ConIP2 =10.0.0.5\r\n"
      "AppPath=C:\\Tarvex\\\r\n"
      "just some words\r\n"
      "AccID=ACME\r\n";
  // The file is written directly, not through the store, so the store sees these bytes exactly.
  test::WriteFile(store.file(), handWritten);
  EXPECT_EQ(ReadSetting("Login"), "1") << "no CR in the value";
  // AccID appears twice; the read must take the later line.
  EXPECT_EQ(ReadSetting("AccID"), "ACME") << "the last line of a name counts";
  EXPECT_EQ(ReadSetting("ConIP2"), "10.0.0.5");
  EXPECT_EQ(ReadSetting("AppPath"), "C:\\Tarvex\\") << "a backslash that starts no escape stays";

  // The expected file shows how a write keeps what it cannot parse: the first AccID line is
  // rewritten in place, the second copy is dropped, the new name DebugLog goes at the end with the
  // file's CR LF ending, and comments, the blank line and the line without '=' stay byte for byte.
  WriteSettings({{"AccID", "NEW"}, {"DebugLog", "1"}});
  EXPECT_EQ(ReadSetting("AccID"), "NEW") << "a write replaces every copy";
  EXPECT_EQ(test::ReadFile(store.file()),
            "# Tarvex settings, edited by hand\r\n"
            "Login=1\r\n"
            "AccID=NEW\r\n"
            "\r\n"
            "  # indented comment\r\n"
            " ConIP2 =10.0.0.5\r\n"
            "AppPath=C:\\Tarvex\\\r\n"
            "just some words\r\n"
            "DebugLog=1\r\n");
  // Deleting a name must not drop the comment lines around it.
  DeleteSetting("ConIP2");
  EXPECT_FALSE(HasSetting("ConIP2"));
  EXPECT_NE(test::ReadFile(store.file()).find("# indented comment"), std::string::npos);
}

TEST(SettingsStore, FileWithoutFinalLineEndTakesNewValuesOnLinesOfTheirOwn) {
  PrivateSettings store;
  // With no final line end, appending "Login=1" directly would run it onto "AccID=x"; both reads
  // prove the new line was set apart.
  test::WriteFile(store.file(), "AccID=x");
  WriteSetting("Login", "1");
  EXPECT_EQ(ReadSetting("AccID"), "x");
  EXPECT_EQ(ReadSetting("Login"), "1");
}

TEST(SettingsStore, NamesThatCannotBeStoredAreRefused) {
  PrivateSettings store;
  // Refused: the empty name, '=' (the separator), ':' (which marks a typed value, see the
  // typed-value test), a leading '#', blanks at either end, CR, LF and NUL.
  for (const std::string& name :
       std::vector<std::string>{"", "A=B", "A:dword", "#A", " A", "A ", "A\nB", "A\rB", std::string("A\0B", 3)}) {
    EXPECT_THROW(WriteSetting(name, "v"), SettingsError) << testing::PrintToString(name);
  }
  // A refused write must not leave a partial entry behind.
  EXPECT_TRUE(ReadAllSettings().empty());
}

TEST(SettingsStore, BatchIsOneReplacementThatReadersSeeWholeOrNotAtAll) {
  PrivateSettings store;
  WriteSettings({{"A", "0"}, {"B", "0"}});
  // The child reads while the parent writes; its exit code says what it saw: 1 for A and B from
  // different batches, 0 for the last batch (100), 2 for no final batch within 20 s.
  pid_t reader = ::fork();
  if (reader == 0) {
    // Every read of the two values finds them from the same batch.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto all = ReadAllSettings();
      if (all["A"] != all["B"]) ::_exit(1);
      if (all["A"] == "100") ::_exit(0);
    }
    ::_exit(2);
  }
  // Each batch sets A and B to the same number, so any read where they differ saw half a batch.
  for (int i = 1; i <= 100; ++i) WriteSettings({{"A", std::to_string(i)}, {"B", std::to_string(i)}});
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw half a batch";
  EXPECT_EQ(ReadSetting("B"), "100");
}

// Only "abc" survives the seven bytes written.
TEST(SettingsStore, ValueIsCutAtNul) {
  PrivateSettings store;
  WriteSetting("AccID", std::string("abc\0def", 7));
  EXPECT_EQ(ReadSetting("AccID"), "abc");
}

TEST(SettingsStore, MissingOrUnreadableStoreReadsEmpty) {
  PrivateSettings store;
  EXPECT_EQ(ReadSetting("AccID"), "");
  EXPECT_FALSE(HasSetting("AccID"));
  // A directory where the file should be cannot be read as a store.
  std::filesystem::create_directories(store.file());
  EXPECT_EQ(ReadSetting("AccID"), "");
  EXPECT_TRUE(ReadAllSettings().empty());
}

TEST(SettingsStore, TypedValueRaisesInvalidDataType) {
  PrivateSettings store;
  // "Login:dword=1" is a typed entry; reading it throws, while AccID in the same file still reads.
  test::WriteFile(store.file(), "Login:dword=1\nAccID=x\n");
  EXPECT_EQ(ReadSetting("AccID"), "x");
  try {
    ReadSetting("Login");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    // The message quotes the name without its type suffix.
    EXPECT_STREQ(e.what(), "Invalid data type for 'Login'");
  }
  // Writing the name makes it a string again.
  WriteSetting("Login", "1");
  EXPECT_EQ(ReadSetting("Login"), "1");
}

TEST(SettingsStore, CreatesPrivateFileAndItsDirectory) {
  test::TempDir dir;
  // No PrivateSettings here; the path's parent directories do not exist yet, so the write must
  // create them.
  test::ScopedEnv env("TARVEX_SETTINGS", dir / "etc/tarvex/settings");
  WriteSetting("S3SecretKey", "secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "etc/tarvex/settings").c_str(), &st), 0);
  // The file must be readable and writable by its owner only, since it holds secrets such as
  // S3SecretKey.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadSetting("S3SecretKey"), "secret");
}

TEST(SettingsStore, UnwritableStoreRaisesAndNamesTheValue) {
  // /dev/null is not a directory, so nothing can be created under it and the write must fail.
  test::ScopedEnv env("TARVEX_SETTINGS", "/dev/null/settings");
  try {
    WriteSetting("AccID", "x");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to set data for 'AccID'")) << e.what();
  }
}

// Two children write 300 distinct names each at once; ending with 2 × 300 = 600 names shows no
// write replaced the file over the other's.
TEST(SettingsStore, TwoProcessesWritingAtOnceLoseNothing) {
  PrivateSettings store;
  constexpr int kPerProcess = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        try {
          WriteSetting("P" + std::to_string(p) + "_" + std::to_string(i), std::to_string(i));
        } catch (...) {
          rc = 1;
        }
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = ReadAllSettings();
  EXPECT_EQ(all.size(), 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i)
      EXPECT_EQ(all["P" + std::to_string(p) + "_" + std::to_string(i)], std::to_string(i));
}

TEST(SettingsCatalogue, FindsChannelNamesAndDefaults) {
  PrivateSettings store;
  // Channel names carry a suffix: 3 is found, 9 and no suffix are not, except PBXType, whose bare
  // name is found as well.
  ASSERT_NE(FindSetting("ConPassword3"), nullptr);
  EXPECT_TRUE(FindSetting("ConPassword3")->secret());
  EXPECT_TRUE(FindSetting("S3SecretKey")->secret());
  EXPECT_FALSE(FindSetting("ConIP3")->secret());
  EXPECT_EQ(FindSetting("ConPassword9"), nullptr);
  EXPECT_EQ(FindSetting("ConPassword"), nullptr);
  ASSERT_NE(FindSetting("PBXType"), nullptr);  // the channel-1 fallback
  EXPECT_EQ(FindSetting("Nonsense"), nullptr);

  // S3Endpoint3 is unset, so the catalogue default comes back.
  EXPECT_EQ(ReadSettingOrDefault("S3Endpoint3"), "https://s3.eu-west-1.amazonaws.com");
  WriteSetting("UpdateSite", "");
  // A stored empty value is returned as is; the default applies only when the name is absent.
  EXPECT_EQ(ReadSettingOrDefault("UpdateSite"), "");  // stored empty: switched off
  EXPECT_EQ(ChannelSetting("PBXType", 3), "PBXType3");
}

TEST(SettingsCatalogue, FlagsAndNumbersParseOneWayForEveryReader) {
  PrivateSettings store;
  // A flag is on only when its text parses as the integer 1: "01" and "+1" count, "2" and "-1" are
  // off, and empty is off.
  const std::pair<const char*, bool> flags[] = {{"", false},  {"1", true},   {"01", true}, {"+1", true},
                                                {"0", false}, {"2", false},  {"-1", false}};
  for (const auto& [text, on] : flags) {
    WriteSetting("PBXEnable4", text);
    EXPECT_EQ(ReadFlagSetting("PBXEnable4"), on) << "'" << text << "'";
  }
  WriteSetting("PBXEnable4", "yes");
  EXPECT_THROW(ReadFlagSetting("PBXEnable4"), SettingsError);
  WriteSetting("ConPort4", "");
  EXPECT_EQ(ReadNumberSetting("ConPort4"), std::nullopt);
  // "023" parses as decimal 23, not octal.
  WriteSetting("ConPort4", "023");
  EXPECT_EQ(ReadNumberSetting("ConPort4"), 23);
  // A name read as the wrong kind is a fault in the program, not the store.
  EXPECT_THROW(ReadFlagSetting("ConPort4"), std::logic_error);
  EXPECT_THROW(ReadNumberSetting("ConIP4"), std::logic_error);

  EXPECT_NO_THROW(CheckSettingValue("PBXEnable1", "01"));
  // Names that are neither flags nor numbers, or not in the catalogue, pass any value.
  EXPECT_NO_THROW(CheckSettingValue("ConIP1", "not a number"));
  EXPECT_NO_THROW(CheckSettingValue("SomethingElse", "x"));
  try {
    CheckSettingValue("PBXEnable1", "yes");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    // The message joins the setting's own wording with the parser's message.
    EXPECT_STREQ(e.what(), "PBXEnable1 takes 1 (on) or 0 (off): 'yes' is not a valid integer value");
  }
  EXPECT_THROW(CheckSettingValue("ConPort1", "23/tcp"), SettingsError);
  // Ports must be whole numbers from 1 to 65535: 0, 65536 and -23 fail, 65535 passes.
  for (const char* port : {"0", "65536", "-23"}) EXPECT_THROW(CheckSettingValue("ConPort1", port), SettingsError) << port;
  EXPECT_NO_THROW(CheckSettingValue("ConPort8", "65535"));
  // The service's own reads name the setting at fault.
  try {
    ReadFlagSetting("PBXEnable4");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    // SettingsError carries the name of the setting that failed to parse.
    EXPECT_EQ(e.Setting(), "PBXEnable4");
  }
}

TEST(SettingsCatalogue, AnAccountKeyHoldsNoSlashNorTwoDots) {
  // The empty key and single dots are allowed; a slash anywhere or two dots anywhere, even inside
  // "x..y", are not.
  for (const char* ok : {"ACME 42", "", "a.b", "x.y.z", "A-1_b"}) {
    EXPECT_TRUE(ValidAccountId(ok)) << ok;
    EXPECT_NO_THROW(CheckSettingValue("AccID", ok)) << ok;
  }
  for (const char* bad : {"a/b", "/", "..", "../x", "x..y", "x/../y"}) {
    EXPECT_FALSE(ValidAccountId(bad)) << bad;
    EXPECT_THROW(CheckSettingValue("AccID", bad), SettingsError) << bad;
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(StrToInt, ParsesDecimalOnly) {
  EXPECT_EQ(StrToInt("0"), 0);
  EXPECT_EQ(StrToInt("-12"), -12);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // Rejected: empty text, blanks on either side, trailing text, hex, a value one past INT_MAX, two
  // signs and a decimal point.
  for (const char* bad : {"", " 1", "1 ", "1x", "0x10", "2147483648", "+-1", "1.0"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const SettingsError& e) {
      // The message quotes the rejected text exactly, even when it is empty.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace tarvex
