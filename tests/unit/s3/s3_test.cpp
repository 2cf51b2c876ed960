#include "internal/platform/s3/s3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/s3/sigv4.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::s3 {
namespace {

using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;

Getenv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The header-signing example of the Signature Version 4 documentation for S3 (GET Object).
TEST(SigV4, SignsTheDocumentedExample) {
  sigv4::Request r;
  r.method = "GET";
  r.canonical_uri = "/test.txt";
  r.payload_hash = sigv4::Sha256Hex("");
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
               {"range", "bytes=0-9"},
               {"x-amz-content-sha256", r.payload_hash},
               {"x-amz-date", "20130524T000000Z"}};
  EXPECT_EQ(sigv4::Authorization(r, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                                 "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, EncodesKeysAsS3CanonicalisesThem) {
  EXPECT_EQ(sigv4::UriEncode("a b/c~d_e-f.g", true), "a%20b/c~d_e-f.g");
  EXPECT_EQ(sigv4::UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4::UriEncode("ф+!*'()%", true), "%D1%84%2B%21%2A%27%28%29%25");
  EXPECT_EQ(sigv4::HexLower(std::string("\x00\xAB\xFF", 3)), "00abff");
}

TEST(Credentials, GivenKeysWinAndOneAloneIsRefused) {
  const auto env = FakeEnv({{"AWS_ACCESS_KEY_ID", "env-id"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}});
  auto both = ResolveCredentials(Config{.access_key_id = "id", .secret_access_key = "secret", .getenv = env});
  ASSERT_THAT(both, IsOk());
  EXPECT_EQ(both->access_key_id, "id");
  EXPECT_EQ(both->secret_access_key, "secret");

  auto id_only = ResolveCredentials(Config{.access_key_id = "id", .getenv = env});
  ASSERT_FALSE(id_only.has_value());
  EXPECT_NE(id_only.error().Text().find("secret access key is empty"), std::string::npos) << id_only.error().Text();
  auto secret_only = ResolveCredentials(Config{.secret_access_key = "secret", .getenv = env});
  ASSERT_FALSE(secret_only.has_value());
  EXPECT_NE(secret_only.error().Text().find("access key id is empty"), std::string::npos);
}

class SharedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quillmoor-creds-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / ".aws");
    std::ofstream(dir_ / ".aws" / "credentials") << "[default]\naws_access_key_id = home-id\n"
                                                    "aws_secret_access_key = home-secret\n";
    std::ofstream(dir_ / "other") << "# comment\n[default]\naws_access_key_id=x\n\n[ci]\n"
                                     "aws_access_key_id = ci-id\naws_secret_access_key = ci-secret\n"
                                     "aws_session_token = ci-token\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SharedFile, DefaultSourcesInTheirOrder) {
  const std::string home = dir_.string();
  const std::string other = (dir_ / "other").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want_id;  // nullptr: no credentials
  };
  const Case cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "env-id"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"HOME", home}},
       "env-id"},
      {"half an environment pair is skipped", {{"AWS_ACCESS_KEY_ID", "env-id"}, {"HOME", home}}, "home-id"},
      {"home file", {{"HOME", home}}, "home-id"},
      {"named file and profile",
       {{"HOME", home}, {"AWS_SHARED_CREDENTIALS_FILE", other}, {"AWS_PROFILE", "ci"}},
       "ci-id"},
      {"incomplete profile", {{"AWS_SHARED_CREDENTIALS_FILE", other}}, nullptr},
      {"missing file", {{"AWS_SHARED_CREDENTIALS_FILE", home + "/nope"}}, nullptr},
      {"nothing at all", {}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = ResolveCredentials(Config{.getenv = FakeEnv(c.env)});
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Text().starts_with("S3 credentials: none given")) << got.error().Text();
    } else {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(got->access_key_id, c.want_id) << c.name;
    }
  }
  auto ci =
      ResolveCredentials(Config{.getenv = FakeEnv({{"AWS_SHARED_CREDENTIALS_FILE", other}, {"AWS_PROFILE", "ci"}})});
  ASSERT_THAT(ci, IsOk());
  EXPECT_EQ(ci->secret_access_key, "ci-secret");
  EXPECT_EQ(ci->session_token, "ci-token");
}

TEST(Client, RefusesEndpointsThatAreNotAbsoluteUrls) {
  const char* bad[] = {"127.0.0.1:9000", "localhost",  "/var/run/s3",      "ftp://host",      "http://", "http:///x",
                       "http://:80",     "http://a b", "http://user@host", "http://host?x=1", "://host"};
  for (const char* endpoint : bad) {
    auto client = Client::Create(Config{.endpoint = endpoint, .access_key_id = "a", .secret_access_key = "b"});
    ASSERT_FALSE(client.has_value()) << endpoint;
    EXPECT_TRUE(client.error().Text().starts_with("invalid S3 endpoint \"")) << client.error().Text();
  }
  const char* good[] = {"http://127.0.0.1:9000", "https://s3.example.com", "HTTP://host/prefix/", "http://[::1]:9000"};
  for (const char* endpoint : good) {
    auto client = Client::Create(Config{.endpoint = endpoint, .access_key_id = "a", .secret_access_key = "b"});
    EXPECT_THAT(client, IsOk()) << endpoint;
  }
  // No endpoint: the region's default address, and the default credential sources.
  auto defaults =
      Client::Create(Config{.getenv = FakeEnv({{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}})});
  EXPECT_THAT(defaults, IsOk());
}

TEST(ErrorBody, ReadsCodeAndMessage) {
  auto body = ParseErrorBody(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
      "<Message>The key &lt;a&amp;b&gt; does not exist.</Message><Key>a</Key></Error>");
  EXPECT_EQ(body.code, "NoSuchKey");
  EXPECT_EQ(body.message, "The key <a&b> does not exist.");
  EXPECT_EQ(ParseErrorBody("").code, "");
  EXPECT_EQ(ParseErrorBody("<Error><Code>Cut").code, "");
  EXPECT_EQ(ParseErrorBody("<html>Bad Gateway</html>").message, "");
}

TEST(StoreCode, IsEmptyForOtherErrors) {
  EXPECT_EQ(StoreCode(Error::New("NoSuchKey")), "");
  EXPECT_EQ(StoreCode(Wrap("x: %w", ErrDeadlineExceeded)), "");
}

TEST(Client, ACallPastItsDeadlineSendsNothing) {
  auto client =
      Client::Create(Config{.endpoint = "http://127.0.0.1:1", .access_key_id = "a", .secret_access_key = "b"});
  ASSERT_THAT(client, IsOk());
  const Context expired = Context().WithTimeout(std::chrono::seconds(-1));
  auto got = (*client)->GetObject(expired, "bucket", "key");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, FailsWith(ErrDeadlineExceeded));
  EXPECT_EQ(got.error().Text(), "operation error S3: GetObject, context deadline exceeded");
}

TEST(Client, RefusesWhatWouldChangeTheRequestBeforeSendingIt) {
  auto client =
      Client::Create(Config{.endpoint = "http://127.0.0.1:1", .access_key_id = "a", .secret_access_key = "b"});
  ASSERT_THAT(client, IsOk());
  auto injected = (*client)->PutObject(Context(), "bucket", "key", "x", "text/plain\r\nx-amz-acl: public-read");
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(injected.error().Text().starts_with("operation error S3: PutObject, invalid content type"));
  // Nothing listens on port 1, so an error that names the key shows nothing was sent.
  for (const char* key : {"", ".", "..", "../other-bucket/x", "a/../b", "a/./b", "x/..", "./x"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(ValidObjectKey(key));
    auto got = (*client)->GetObject(Context(), "bucket", key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "operation error S3: GetObject, invalid object key \"" + std::string(key) + "\"");
    EXPECT_EQ(got.error().GetCode(), Code::kInvalidArgument);
    EXPECT_EQ((*client)->PutObject(Context(), "bucket", key, "x", "").error().GetCode(), Code::kInvalidArgument);
    EXPECT_EQ((*client)->DeleteObject(Context(), "bucket", key).error().GetCode(), Code::kInvalidArgument);
  }
  for (const char* key : {"a..b", ".hidden", "...", "a/.b", "dir/file.png", "photo_0a1b.png"}) {
    EXPECT_TRUE(ValidObjectKey(key)) << key;
  }
}

}  // namespace
}  // namespace quillmoor::s3
