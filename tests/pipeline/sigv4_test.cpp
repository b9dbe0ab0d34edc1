#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "pipeline/sigv4.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

const std::string kTestData = std::string(TARVEX_SOURCE_DIR) + "/tests/pipeline/testdata";

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// S3 PutObject requests signed by botocore: the object key goes in decoded,
// and the signer must produce the same encoded path, canonical request,
// string to sign and Authorization header.
TEST(SigV4, ReproducesS3PutObjectSignatures) {
  const auto doc = nlohmann::json::parse(test::ReadFile(kTestData + "/s3-put-sigv4.json"));
  ASSERT_FALSE(doc.at("cases").empty());
  for (const auto& c : doc.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string body = FromHex(c.at("body_hex"));
    const std::string amzDate = c.at("amz_date");
    SigV4Request request;
    request.method = c.at("method");
    request.path = PercentDecode(c.at("path"));
    request.headers = {{"Host", c.at("host")}, {"X-Amz-Date", amzDate}};
    for (const auto& h : c.at("headers")) request.headers.emplace_back(h.at(0), h.at(1));
    request.payloadHash = Sha256Hex(body);

    EXPECT_EQ(UriEncodePath(request.path), c.at("path").get<std::string>());
    const auto sig = SignV4(request, amzDate, c.at("region"), c.at("service"), {c.at("access_key"), c.at("secret_key")});
    EXPECT_EQ(sig.canonicalRequest, c.at("canonical_request").get<std::string>());
    EXPECT_EQ(sig.stringToSign, c.at("string_to_sign").get<std::string>());
    EXPECT_EQ(sig.authorization, c.at("authorization").get<std::string>());
  }
}

struct SuiteRequest {
  SigV4Request request;
  std::string amzDate;
};

// A .req file: request line, headers (a line starting with a blank carries
// one more value of the header before it), blank line, body.
SuiteRequest ParseSuiteRequest(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  SuiteRequest out;
  const std::string& first = lines.at(0);
  out.request.method = first.substr(0, first.find(' '));
  std::string target = first.substr(first.find(' ') + 1, first.rfind(" HTTP/") - first.find(' ') - 1);
  const auto question = target.find('?');
  out.request.path = target.substr(0, question);
  if (question != std::string::npos) {
    std::string query = target.substr(question + 1);
    std::size_t from = 0;
    while (from <= query.size()) {
      const auto amp = query.find('&', from);
      const std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      const auto eq = pair.find('=');
      out.request.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
  }
  std::size_t i = 1;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') {
      out.request.headers.emplace_back(out.request.headers.back().first, line);
      continue;
    }
    const auto colon = line.find(':');
    out.request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    if (line.substr(0, colon) == "X-Amz-Date") out.amzDate = line.substr(colon + 1);
  }
  std::string body;
  for (++i; i < lines.size(); ++i) body += (body.empty() ? "" : "\n") + lines[i];
  out.request.payloadHash = Sha256Hex(body);
  return out;
}

// The generic suite normalises paths ("/./", "//", "..") the way S3 must
// not; every other case holds for S3's rules too.
const std::set<std::string> kGenericPathCases = {"get-relative",          "get-relative-relative",  "get-slash",
                                                 "get-slash-dot-slash",   "get-slash-pointless-dot", "get-slashes"};

// In these two cases the suite's string to sign and Authorization header
// do not follow from its own canonical request (the hash differs, and one
// lists other signed headers); only the canonical request is compared.
const std::set<std::string> kStaleSignatureCases = {"post-x-www-form-urlencoded",
                                                    "post-x-www-form-urlencoded-parameters"};

TEST(SigV4, ReproducesTheGenericSuiteWherePathsNeedNoNormalising) {
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestData + "/aws-sig-v4-test-suite")) {
    if (entry.path().extension() != ".req") continue;
    const std::string name = entry.path().stem().string();
    if (kGenericPathCases.count(name)) continue;
    SCOPED_TRACE(name);
    const auto base = entry.path().parent_path() / name;
    const SuiteRequest parsed = ParseSuiteRequest(test::ReadFile(entry.path().string()));
    const auto sig = SignV4(parsed.request, parsed.amzDate, "us-east-1", "service",
                            {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"});
    EXPECT_EQ(sig.canonicalRequest, test::ReadFile(base.string() + ".creq"));
    ++checked;
    if (kStaleSignatureCases.count(name)) continue;
    EXPECT_EQ(sig.stringToSign, test::ReadFile(base.string() + ".sts"));
    EXPECT_EQ(sig.authorization, test::ReadFile(base.string() + ".authz"));
  }
  EXPECT_EQ(checked, 25);  // all 31 cases but the six that normalise paths
}

TEST(SigV4, S3PathsAreSignedAsSentNotNormalised) {
  // An object name with dots and doubled slashes keeps them.
  SigV4Request request{"PUT", "/bucket//a/./b/../c d", {}, {{"Host", "h"}}, Sha256Hex("")};
  const auto sig = SignV4(request, "20240105T100600Z", "us-east-1", "s3", {"A", "B"});
  EXPECT_EQ(sig.canonicalRequest.substr(0, sig.canonicalRequest.find('\n', 4)), "PUT\n/bucket//a/./b/../c%20d");
}

TEST(SigV4, HelperEncodings) {
  EXPECT_EQ(UriEncodePath("/velloran-US-Main/ACME Corp+1/\xE1\x88\xB4~"),
            "/velloran-US-Main/ACME%20Corp%2B1/%E1%88%B4~");
  EXPECT_EQ(Md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1704449160)), "20240105T100600Z");
}

}  // namespace
}  // namespace tarvex
