/*
 * Exercises the file helpers in a scratch directory. It covers size lookup, including a sparse
 * file past 4 GiB, and directory listing that appends to the caller's vector. It also covers
 * whole-file read and write that keep every byte, durable replacement through a staging directory,
 * and MD5 hex digests. Each test makes its own files, so the tests share no state.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "platform/file_helpers.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

TEST(FileHelpers, FileSizeOf) {
  test::TempDir dir;
  // A missing file gives -1 rather than an exception.
  EXPECT_EQ(FileSizeOf(dir / "missing"), -1);
  test::WriteFile(dir / "f", std::string(102401, 'x'));
  EXPECT_EQ(FileSizeOf(dir / "f"), 102401);
  // Over 4 GiB without using the disk: a sparse file.
  int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 5 << 30 is 5 GiB, so the file is 5368709127 bytes, above the 4294967295 that 32 bits can hold;
  // the size must come back whole.
  const off_t big = (off_t{5} << 30) + 7;
  ASSERT_EQ(::ftruncate(fd, big), 0);
  ::close(fd);
  EXPECT_EQ(FileSizeOf(dir / "big"), big);
  // The path is a directory, which is only required to report a size of zero or more.
  EXPECT_GE(FileSizeOf(dir.path().string()), 0);  // a directory has a size too
}

TEST(FileHelpers, ListFilesSkipsPlainDirectoriesAndAppends) {
  test::TempDir dir;
  test::WriteFile(dir / "a.gz", "a");
  test::WriteFile(dir / "b.gz", "b");
  test::WriteFile(dir / ".hidden", "h");
  std::filesystem::create_directory(dir / "old");
  std::vector<std::string> names{"kept"};
  // The trailing slash must be taken like the bare path, and a missing directory adds nothing and
  // does not throw.
  ListFiles(dir.path().string() + "/", names);
  ListFiles(dir / "missing", names);
  // Listing order is not fixed, so only the appended names are sorted; "kept" staying first shows
  // the call appends rather than replaces. ".hidden" is listed and the subdirectory "old" is not.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", ".hidden", "a.gz", "b.gz"}));
  ListFiles(dir.path().string(), names);
  // Four names already, plus the three files again, makes 7.
  EXPECT_EQ(names.size(), 7u);  // called twice, named twice
}

TEST(FileHelpers, WholeFilesKeepEveryByte) {
  test::TempDir dir;
  std::string bytes;
  // Every byte value 0 to 255, then two NULs and "end" with an explicit length so the NULs survive
  // the literal.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string("\0\0end", 5);
  WriteWholeFile(dir / "f", bytes);
  EXPECT_EQ(ReadWholeFile(dir / "f"), bytes);
  // Writing empty content must truncate the earlier 261 bytes.
  WriteWholeFile(dir / "f", "");
  EXPECT_EQ(ReadWholeFile(dir / "f"), "");
  EXPECT_THROW(ReadWholeFile(dir / "missing"), FileError);
  EXPECT_THROW(WriteWholeFile(dir / "no/such/dir/f", "x"), FileError);
}

TEST(FileHelpers, DurableWriteReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "stage");
  // The second write goes through the "stage" directory; afterwards neither directory may hold
  // anything but "f", since a leftover temporary file would show up in one of the two listings.
  WriteFileDurably(dir / "f", "first");
  WriteFileDurably(dir / "f", std::string("sec\0ond", 7), dir / "stage");
  EXPECT_EQ(ReadWholeFile(dir / "f"), std::string("sec\0ond", 7));
  std::vector<std::string> names;
  ListFiles(dir.path().string(), names);
  ListFiles(dir / "stage", names);
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  EXPECT_THROW(WriteFileDurably(dir / "no/such/f", "x"), FileError);
}

TEST(FileHelpers, Md5IsUpperCaseHex) {
  test::TempDir dir;
  test::WriteFile(dir / "empty", "");
  // Both digests are expected in upper-case hex, and the in-memory digest of "abc" must equal the
  // file digest.
  EXPECT_EQ(FileMd5Hex(dir / "empty"), "D41D8CD98F00B204E9800998ECF8427E");
  test::WriteFile(dir / "abc", "abc");
  EXPECT_EQ(FileMd5Hex(dir / "abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_THROW(FileMd5Hex(dir / "missing"), FileError);
}

}  // namespace
}  // namespace tarvex
