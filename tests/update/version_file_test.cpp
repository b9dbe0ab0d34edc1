// Reading the update site's version file: how it is divided into entries and
// fields, and how versions and digests are compared.
#include <gtest/gtest.h>

#include "update/update.h"
#include "update/version_file.h"

namespace tarvex {
namespace {

using Pieces = std::vector<std::string>;

// Names a parameterised case after its `name` field.
struct ByName {
  // Templated on the parameter type, so one ByName names the cases of any suite whose parameter
  // has a `name` field; each name must be unique and made of letters, digits or underscores, hence
  // names such as "CrLfLines".
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& p) const {
    return p.param.name;
  }
};

// One version-file text and the entries it must divide into, in order; `entries` is empty when the
// text holds only blanks or separators.
struct SplitCase {
  const char* name;
  std::string text;
  Pieces entries;
};

class VersionFileEntriesTest : public ::testing::TestWithParam<SplitCase> {};

// Whole vectors are compared, so the count, the order and every character of each entry must
// match, including blanks and quotes that are kept.
TEST_P(VersionFileEntriesTest, DividesAsTheUpdateSiteWritesIt) {
  EXPECT_EQ(VersionFileEntries(GetParam().text), GetParam().entries);
}

// The cases show that "#", "##", CRLF and LF each separate entries and that empty pieces between
// separators produce no entry.
INSTANTIATE_TEST_SUITE_P(
    VersionFileTexts, VersionFileEntriesTest,
    ::testing::Values(
        SplitCase{"Hashes", "1.0.0.1=AA#1.0.0.2=BB#1.0.0.3=CC", {"1.0.0.1=AA", "1.0.0.2=BB", "1.0.0.3=CC"}},
        SplitCase{"CrLfLines", "1.0.0.1=AA\r\n1.0.0.2=BB\r\n1.0.0.3=CC\r\n", {"1.0.0.1=AA", "1.0.0.2=BB", "1.0.0.3=CC"}},
        SplitCase{"LfLines", "1.0.0.1=AA\n1.0.0.2=BB\n1.0.0.3=CC", {"1.0.0.1=AA", "1.0.0.2=BB", "1.0.0.3=CC"}},
        SplitCase{"DoubleHashes", "1.0.0.1=AA##1.0.0.2=BB##1.0.0.3=CC", {"1.0.0.1=AA", "1.0.0.2=BB", "1.0.0.3=CC"}},
        SplitCase{"HashAndLineBreak", "1.0.0.1=AA#\r\n1.0.0.2=BB", {"1.0.0.1=AA", "1.0.0.2=BB"}},
        // Blanks and control characters go only at the ends of the whole text.
        SplitCase{"TrimmedEnds", " \t\x01 1.0.0.1=AA # 1.0.0.2=BB \r\n\x02", {"1.0.0.1=AA ", " 1.0.0.2=BB"}},
        SplitCase{"Empty", " \r\n ", {}},
        SplitCase{"OnlySeparators", "##\r\n#", {}},
        // A quoted stretch keeps "#" and line breaks, and its quotes.
        SplitCase{"QuotedHash", "\"a#b\"=AA#c=DD", {"\"a#b\"=AA", "c=DD"}},
        SplitCase{"QuotedLineBreak", "x'1\r\n2'y=AA\nc=DD", {"x'1\r\n2'y=AA", "c=DD"}},
        SplitCase{"OtherQuoteInside", "\"it's#\"=AA#c=DD", {"\"it's#\"=AA", "c=DD"}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", "a=AA#'b=BB#c=CC", {"a=AA", "'b=BB#c=CC"}}),
    ByName());

TEST(VersionEntry, VersionAndDigestAreTheFirstTwoFields) {
  // Fields are split on "=", and only the first two are read, so the trailing "ignored" is
  // dropped.
  auto e = ParseVersionEntry("1.2.3.4=0123456789ABCDEF0123456789ABCDEF=ignored");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, "1.2.3.4");
  EXPECT_EQ(e->digest, "0123456789ABCDEF0123456789ABCDEF");

  // With "==" the empty middle field is skipped and the digest is "AB".
  auto doubled = ParseVersionEntry("1.2.3.4==AB");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->digest, "AB");

  // An "=" inside quotes does not split, and the quotes stay in the version.
  auto quoted = ParseVersionEntry("'1=2'=AB");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->version, "'1=2'");
}

TEST(VersionEntry, WithoutASecondFieldThereIsNone) {
  // None of these has a nonempty second field: there is no "=", one side of it is empty, the only
  // "=" is quoted, or the text is empty.
  for (const char* entry : {"1.2.3.4", "1.2.3.4=", "=AB", "\"1.2.3.4=AB\"", ""})
    EXPECT_FALSE(ParseVersionEntry(entry)) << entry;
}

// The third case differs only in its last digit, so it shows that a digest is still compared in
// full.
TEST(VersionComparison, BlanksAroundADigestDoNotCountNorDoesItsCase) {
  EXPECT_TRUE(SameDigest("0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0AABAD0EA6FE83A1A5827EDAC7E109E5"));
  EXPECT_TRUE(SameDigest("0AABAD0EA6FE83A1A5827EDAC7E109E5 ", "0AABAD0EA6FE83A1A5827EDAC7E109E5"));
  EXPECT_FALSE(SameDigest("0A1B2C3D4E5F60718293A4B5C6D7E8F8", "0AABAD0EA6FE83A1A5827EDAC7E109E5"));
}

TEST(DownloadLines, KilobytesLeftRoundHalvesToEven) {
  struct Case {
    std::int64_t announced, transferred, kb;
  };
  // The result is (announced - transferred) / 1024, rounded half to even; for example 3072 - 512 =
  // 2560 gives 2.5, which becomes 2, and 0 - 1536 gives -1.5, which becomes -2. It is negative
  // when more was transferred than announced.
  for (const Case& c : {Case{10240, 0, 10}, Case{10240, 10240, 0}, Case{2048, 512, 2},  // 1.5
                        Case{3072, 512, 2},                                             // 2.5
                        Case{2048, 1535, 1}, Case{2048, 1537, 0}, Case{1024, 512, 0},   // 0.5
                        Case{0, 512, 0},                                                // -0.5
                        Case{0, 1536, -2},                                              // -1.5
                        Case{0, 2560, -2},                                              // -2.5
                        Case{0, 600, -1}, Case{0, 100, 0}, Case{0, 10 * 1024 * 1024, -10240}})
    EXPECT_EQ(KilobytesLeft(c.announced, c.transferred), c.kb) << c.announced << " - " << c.transferred;
}

}  // namespace
}  // namespace tarvex
