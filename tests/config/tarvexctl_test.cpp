/*
 * Runs the built tarvexctl program as a child process and checks its exit code, standard output
 * and standard error, then checks the store with the in-process functions. Exit codes seen: 0 on
 * success, 1 for a get of an absent name, 2 for usage errors, refused values and a store that
 * cannot be written. Errors are one line on standard error beginning "tarvexctl: ". Values the
 * service would reject are refused before anything is stored, and the earlier value stays.
 */
#include <gtest/gtest.h>

#include "config/settings_store.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

test::ProcessResult Ctl(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{test::BuiltProgram("tarvexctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // input is fed to the program's standard input.
  return test::RunProgram(argv, input);
}

TEST(Tarvexctl, SetGetUnsetList) {
  test::PrivateSettings store;
  EXPECT_EQ(Ctl({"set", "AccID", "ACME 42"}).exitCode, 0);
  EXPECT_EQ(Ctl({"set", "ConPassword3", "hunter2"}).exitCode, 0);
  // A value of "-" reads the value from standard input, without its trailing newline.
  EXPECT_EQ(Ctl({"set", "S3SecretKey", "-"}, "from stdin\n").exitCode, 0);
  EXPECT_EQ(ReadSetting("S3SecretKey"), "from stdin");

  auto get = Ctl({"get", "AccID"});
  EXPECT_EQ(get.exitCode, 0);
  EXPECT_EQ(get.out, "ACME 42\n");

  auto list = Ctl({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("AccID=ACME 42\n"), std::string::npos);
  // list masks secret values as eight asterisks; the plain password must not appear anywhere in
  // the output.
  EXPECT_NE(list.out.find("ConPassword3=********\n"), std::string::npos);
  EXPECT_NE(list.out.find("S3SecretKey=********\n"), std::string::npos);
  EXPECT_EQ(list.out.find("hunter2"), std::string::npos);

  EXPECT_EQ(Ctl({"unset", "AccID"}).exitCode, 0);
  auto gone = Ctl({"get", "AccID"});
  // An absent name gives exit code 1 and no output, apart from code 2 for misuse.
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "");
}

TEST(Tarvexctl, ErrorsAreOneLineAndNonZero) {
  test::PrivateSettings store;
  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate"}, {"get"}, {"set", "AccID"}, {"unset"}, {"list", "extra"}};
  for (const auto& args : bad) {
    auto r = Ctl(args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("tarvexctl: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A number or flag the service could not parse is refused.
  WriteSetting("PBXEnable1", "1");
  auto refused = Ctl({"set", "PBXEnable1", "yes"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "tarvexctl: PBXEnable1 takes 1 (on) or 0 (off): 'yes' is not a valid integer value\n");
  EXPECT_EQ(ReadSetting("PBXEnable1"), "1");
  EXPECT_EQ(Ctl({"set", "ConPort1", "2300"}).exitCode, 0);
  // Nor a local address a listening channel could not listen on.
  auto notAnAddress = Ctl({"set", "ListenAddress3", "pbx.example"});
  EXPECT_EQ(notAnAddress.exitCode, 2);
  EXPECT_TRUE(notAnAddress.err.starts_with("tarvexctl: ListenAddress3 not stored: 'pbx.example' is not an IP address"))
      << notAnAddress.err;
  EXPECT_FALSE(HasSetting("ListenAddress3"));
  // The empty value, an IPv4 literal and an IPv6 literal are accepted; a host name is not.
  for (const char* address : {"", "127.0.0.1", "::1"}) EXPECT_EQ(Ctl({"set", "ListenAddress3", address}).exitCode, 0);
  // Nor an account key the service would not validate.
  WriteSetting("AccID", "ACME");
  for (const char* accId : {"ACME/2", "../ACME"}) {
    auto r = Ctl({"set", "AccID", accId});
    EXPECT_EQ(r.exitCode, 2) << accId;
    EXPECT_EQ(r.err, "tarvexctl: AccID must not hold \"/\" or \"..\": the service would not validate the account\n");
    EXPECT_EQ(ReadSetting("AccID"), "ACME");
  }
  // The TARVEX_SETTINGS override applies only to this child, pointing it at a path that cannot be
  // created.
  auto unwritable = test::RunProgram({test::BuiltProgram("tarvexctl"), "set", "AccID", "x"}, {},
                                     {{"TARVEX_SETTINGS", "/dev/null/settings"}});
  EXPECT_EQ(unwritable.exitCode, 2);
  EXPECT_NE(unwritable.err.find("Failed to set data for 'AccID'"), std::string::npos);
}

TEST(Tarvexctl, AnUpdatePublicKeyIsStoredOnlyWhenTheServiceCanUseIt) {
  test::PrivateSettings store;
  const std::string key = "KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA=";
  EXPECT_EQ(Ctl({"set", "UpdatePublicKey", key}).exitCode, 0);
  EXPECT_EQ(ReadSetting("UpdatePublicKey"), key);

  // Refused: the good key shortened and plain words; each time the good key stays stored.
  for (const std::string bad : {"KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2w", "not a key"}) {
    auto r = Ctl({"set", "UpdatePublicKey", bad});
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_TRUE(r.err.starts_with("tarvexctl: UpdatePublicKey not stored: ")) << r.err;
    EXPECT_EQ(ReadSetting("UpdatePublicKey"), key) << "a bad key replaced a good one";
  }

  // Stored empty, signature checks are off: that is a choice, not a mistake.
  EXPECT_EQ(Ctl({"set", "UpdatePublicKey", ""}).exitCode, 0);
  // Stored empty, the name still exists, unlike an unset one.
  EXPECT_TRUE(HasSetting("UpdatePublicKey"));
  EXPECT_EQ(ReadSetting("UpdatePublicKey"), "");
}

}  // namespace
}  // namespace tarvex
