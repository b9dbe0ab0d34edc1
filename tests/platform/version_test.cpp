/*
 * Checks the version helpers. VersionString joins four parts with dots. ReadFileVersion reads the
 * stamp out of the built tarvexctl, which must match the build's TARVEX_PROJECT_VERSION and the
 * program's --version output. A file whose markers carry no full stamp, or a missing file, raises
 * FileError.
 */
#include <gtest/gtest.h>

#include "platform/file_helpers.h"
#include "platform/version.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

TEST(Version, TextIsAlwaysFourNumbers) {
  EXPECT_EQ(VersionString({1, 5, 36, 440}), "1.5.36.440");
  EXPECT_EQ(VersionString({1, 0, 0, 0}), "1.0.0.0");
  // Each part prints as a plain decimal, up to 65535, with no padding.
  EXPECT_EQ(VersionString({65535, 0, 7, 65535}), "65535.0.7.65535");
}

TEST(Version, StampIsReadBackFromBuiltProgram) {
  Version v = ReadFileVersion(test::BuiltProgram("tarvexctl"));
  EXPECT_EQ(VersionString(v), TARVEX_PROJECT_VERSION);
  auto run = test::RunProgram({test::BuiltProgram("tarvexctl"), "--version"});
  // The --version output is the program name, a space, the version and one newline, nothing more.
  EXPECT_EQ(run.out, std::string("tarvexctl ") + TARVEX_PROJECT_VERSION + "\n");
}

TEST(Version, FileWithoutStampIsAnError) {
  test::TempDir dir;
  // The marker alone, as the reading code itself carries it, is no stamp.
  test::WriteFile(dir / "prog", std::string("\x7f" "ELF TARVEX_FILE_VERSION=\0 TARVEX_FILE_VERSION=1.2;", 51));
  // The explicit length of 51 keeps the bytes after the embedded NUL. The first marker is followed
  // by that NUL, the second by only "1.2;", and neither may be taken as a stamp.
  try {
    ReadFileVersion(dir / "prog");
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("No version stamp"), std::string::npos);
  }
  EXPECT_THROW(ReadFileVersion(dir / "missing"), FileError);
}

}  // namespace
}  // namespace tarvex
