// Catalogue replies as the form receives them: how names and identifiers
// are taken from the JSON, and what a failed request says.
#include <gtest/gtest.h>

#include "settings_core/catalogue_client.h"
#include "tests/settings/catalogue_server.h"

namespace tarvex::test {
namespace {

using settings::CatalogueClient;
using settings::CatalogueEntry;
using settings::CatalogueError;
using settings::CatalogueList;
using settings::ParseCatalogueReply;


// One reply body and the entries expected from it, in order; the name becomes the test's name
// suffix.
struct ParseCase {
  const char* name;
  std::string body;
  CatalogueList expected;
};

class CatalogueParseTest : public ::testing::TestWithParam<ParseCase> {};

// Compares field by field, so a mismatch reports the index of the entry.
TEST_P(CatalogueParseTest, TakesNamesAndIdentifiersInReplyOrder) {
  const ParseCase& c = GetParam();
  CatalogueList got = ParseCatalogueReply(c.body);
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, c.expected[i].name) << i;
    EXPECT_EQ(got[i].id, c.expected[i].id) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CatalogueParseTest,
    ::testing::Values(
        ParseCase{"Empty", "[]", {}},
        ParseCase{"Strings", R"([{"Name":"Zeta","id":"z"},{"Name":"Alpha","id":"a"}])", {{"Zeta", "z"}, {"Alpha", "a"}}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF[{\"Name\":\"Avaya\",\"id\":\"7\"}]", {{"Avaya", "7"}}},
        ParseCase{"WholeNumbers", R"([{"Name":"A","id":12},{"Name":"B","id":-3},{"Name":"C","id":12.0},{"Name":"D","id":4294967296}])",
                  {{"A", "12"}, {"B", "-3"}, {"C", "12"}, {"D", "4294967296"}}},
        ParseCase{"NumericName", R"([{"Name":2024,"id":"y"}])", {{"2024", "y"}}},
        ParseCase{"OtherMembersIgnored", R"([{"id":"1","Vendor":"x","Name":"One","extra":[1,2]}])", {{"One", "1"}}},
        ParseCase{"NestedMembersIgnored", R"([{"Name":"One","more":{"Name":"inner","id":"9","x":[{"id":2}]},"id":"1"}])",
                  {{"One", "1"}}},
        ParseCase{"NonAsciiNames", "[{\"Name\":\"Telef\xC3\xB3nica \\u00e9\",\"id\":\"t\"}]", {{"Telef\xC3\xB3nica \xC3\xA9", "t"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

// Refused are an empty body, a non-array and an array of non-objects, and a missing or null Name.
// So are a bool, object or array where text or a number belongs, a body cut short, and content
// after the closing bracket.
TEST(CatalogueParse, RejectsRepliesThatAreNotTheList) {
  for (const char* body : {"", "null", "{}", R"("text")", R"([1,2])", R"([{"Name":"x"}])", R"([{"id":"1"}])",
                           R"([{"Name":null,"id":"1"}])", R"([{"Name":"a","id":true}])", "[{\"Name\":\"a\",",
                           R"([{"Name":"a","id":{"v":1}}])", R"([{"Name":["a"],"id":"1"}])",
                           R"([{"Name":"a","id":"1"},"b"])", R"([{"Name":"a","id":"1"}] [])"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(ParseCatalogueReply(body), CatalogueError);
  }
}

TEST(CatalogueClient, AddsTheMissingSlashToTheBaseAddress) {
  // A slash is added only when the base lacks one, and a base without a scheme gets https.
  EXPECT_EQ(CatalogueClient("http://127.0.0.1:9/api").baseUrl(), "http://127.0.0.1:9/api/");
  EXPECT_EQ(CatalogueClient("http://127.0.0.1:9/api/").baseUrl(), "http://127.0.0.1:9/api/");
  EXPECT_EQ(CatalogueClient("127.0.0.1:9/api").baseUrl(), "https://127.0.0.1:9/api/") << "HTTPS unless told";
}

TEST(CatalogueClient, FailuresNameTheAddressAndTheCause) {
  CatalogueServer server;
  // The vendor list answers with status 503.
  server.Set("pbxvendors", "[]", 503);
  try {
    CatalogueClient(server.baseUrl()).Vendors();
    FAIL() << "no error";
  } catch (const CatalogueError& e) {
    std::string m = e.what();
    // The message must carry the full request URL, the status and the word "CatalogueURL".
    EXPECT_NE(m.find(server.baseUrl() + "pbxvendors"), std::string::npos) << m;
    EXPECT_NE(m.find("HTTP status 503"), std::string::npos) << m;
    EXPECT_NE(m.find("CatalogueURL"), std::string::npos) << m;
  }
  // Nothing listens on port 1 of the loopback address.
  EXPECT_THROW(CatalogueClient("http://127.0.0.1:1/").Vendors(), CatalogueError);
}

}  // namespace
}  // namespace tarvex::test
