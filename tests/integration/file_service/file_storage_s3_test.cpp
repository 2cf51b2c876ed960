// The file store and the S3 client against the project's S3 test server (s3rver behind a
// Signature V4 check), read back by the AWS SDK for JavaScript where it matters.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/integration/file_service/s3_fixture.h"
#include "tests/support/test_process/test_process.h"

namespace quillmoor::test {
namespace {

using namespace std::string_literals;
using file_storage::File;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class FileStorageS3 : public S3Test {};

// All 256 byte values in order. The counter is an int because an unsigned char would wrap from 255
// to 0 and the loop would not end.
std::string AllByteValues() {
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// Put and Get settle the type separately. With no type given, Put stores one that fits the
// extension, even for an empty file. In the given-type.pdf row Put keeps application/x-given,
// while Get still answers application/pdf.
TEST_F(FileStorageS3, BinaryContentRoundTripsAndDeleteRemovesIt) {
  struct Case {
    const char* name;
    std::string data;
    std::string mime;         // given to Put
    std::string stored_type;  // what the store keeps
    std::string get_mime;     // what Get works out from the content
  };
  // An 8-byte PNG header and 5 << 20 = 5,242,880 random bytes, to move a body far larger than the
  // other rows have.
  const std::string png = "\x89PNG\r\n\x1A\n"s + RandomBytes(5 << 20);
  const Case cases[] = {
      {"all-bytes.bin", AllByteValues(), "", "application/octet-stream", "application/octet-stream"},
      {"empty.png", "", "", "image/png", "image/png"},
      {"one.txt", "x", "", "text/plain", "text/plain"},
      {"one-binary.mp3", "\x00"s, "", "audio/mpeg", "audio/mpeg"},
      {"five-mib.png", png, "", "image/png", "image/png"},
      {"given-type.pdf", "%PDF-1.4 body", "application/x-given", "application/x-given", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(store_->Put(Context(), File{c.name, c.data, c.mime}), IsOk());
    auto got = store_->Get(Context(), c.name);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Name, c.name);
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not megabytes of
    // binary data.
    EXPECT_TRUE(got->Data == c.data) << "content differs, " << got->Data.size() << " bytes back";
    EXPECT_EQ(got->Mime, c.get_mime);
    // Reads the object again through the bare client, because the store's Get reports its own type
    // and hides the one kept with the object.
    auto raw = Client()->GetObject(Context(), bucket_, c.name);
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ(raw->content_type, c.stored_type);
  }
  for (const Case& c : cases) {
    ASSERT_THAT(store_->Delete(Context(), c.name), IsOk());
    auto gone = store_->Get(Context(), c.name);
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone, FailsWith(file_storage::ErrFileNotFound));
  }
  EXPECT_EQ(sdk().Keys(), std::vector<std::string>{});
}

// The same missing key seen from two layers: the file store gives its own error with a text for
// users, the client below gives the store's code and the full HTTP story.
TEST_F(FileStorageS3, MissingObjectIsFileNotFoundAndKeepsTheStoreCodeBelow) {
  auto got = store_->Get(Context(), "never-stored.png");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, FailsWith(file_storage::ErrFileNotFound));
  EXPECT_EQ(got.error().Text(), "файл не найден");

  auto raw = Client()->GetObject(Context(), bucket_, "never-stored.png");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(s3::StoreCode(raw.error()), "NoSuchKey");
  EXPECT_EQ(raw.error().GetCode(), Code::kNotFound);
  EXPECT_EQ(DependencyOf(raw.error()), Dependency::kNone);  // an answer, not a failure of the store
  // Only the start is compared; what follows is the server's own wording.
  EXPECT_TRUE(raw.error().Text().starts_with(
      "operation error S3: GetObject, https response error StatusCode: 404, api error NoSuchKey: "))
      << raw.error().Text();

  // A key that climbs out of the bucket names no file and never reaches the store.
  for (const char* key : {"../other/secret.png", "a/../../other/secret.png", ".."}) {
    EXPECT_THAT(store_->Get(Context(), key), FailsWith(file_storage::ErrFileNotFound)) << key;
  }

  // A missing bucket, unlike a missing key, is blamed on the object store: it means a broken
  // setup, not an absent file.
  auto no_bucket = Client()->GetObject(Context(), "no-such-bucket", "a");
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(s3::StoreCode(no_bucket.error()), "NoSuchBucket");
  EXPECT_EQ(DependencyOf(no_bucket.error()), Dependency::kObjectStore);
}

TEST_F(FileStorageS3, ExistsAsksTheStoreWithoutFetchingAndTellsMissingFromFailing) {
  ASSERT_THAT(store_->Put(Context(), File{"here.png", "\x89PNG\r\n\x1A\n" + RandomBytes(1 << 20), ""}), IsOk());
  ASSERT_THAT(store_->Put(Context(), File{"empty.pdf", "", ""}), IsOk());
  // Stored by the SDK under a key with a space, a plus and Cyrillic letters, so Exists finds it
  // only if our client encodes the path the same way.
  ASSERT_TRUE(sdk().Put("theirs/файл 1+1.ogg", "OggS", "audio/ogg"));
  struct Case {
    const char* name;
    bool exists;
  };
  // Names must match exactly: another case or a trailing slash is another name. The path
  // a/../here.png is not resolved to here.png, so it counts as missing although here.png exists.
  const Case cases[] = {
      {"here.png", true},           {"empty.pdf", true}, {"theirs/файл 1+1.ogg", true},
      {"never-stored.png", false},  {"HERE.png", false}, {"here.png/", false},
      {"../other/here.png", false}, {"", false},         {"a/../here.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(store_->Exists(Context(), c.name), IsOkAndHolds(c.exists));
  }
  // The same question must change its answer after the delete, so an earlier yes may not be
  // remembered.
  ASSERT_THAT(store_->Delete(Context(), "here.png"), IsOk());
  EXPECT_THAT(store_->Exists(Context(), "here.png"), IsOkAndHolds(false));

  // A store that refuses the caller or does not answer is no proof that a file is missing.
  auto refused = Client("not-the-secret")->HeadObject(Context(), bucket_, "empty.pdf");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().GetCode(), Code::kPermissionDenied);
  file_storage::storage wrong_secret(Client("not-the-secret"), bucket_);
  auto denied = wrong_secret.Exists(Context(), "empty.pdf");
  ASSERT_FALSE(denied.has_value());
  // A HEAD answer has no body, and S3 puts its error code in the body, so the text is checked only
  // as far as the status and no code is expected.
  EXPECT_TRUE(denied.error().Text().starts_with(
      "operation error S3: HeadObject, https response error StatusCode: 403, api error "))
      << denied.error().Text();

  test::SilentListener silent;
  auto mute = s3::Client::Create(s3::Config{
      .endpoint = "http://127.0.0.1:" + std::to_string(silent.Port()), .access_key_id = "a", .secret_access_key = "b"});
  ASSERT_THAT(mute, IsOk());
  // Built directly, because NewRustFSStorage would first try to create the bucket on a port that
  // gives no answer. Only the 200 ms deadline ends the call below.
  file_storage::storage unanswered(std::move(*mute), bucket_);
  auto late = unanswered.Exists(Context().WithTimeout(std::chrono::milliseconds(200)), "empty.pdf");
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late, FailsWith(ErrDeadlineExceeded));
}

// Wrong credentials show up at start, since the factory's first request is CreateBucket, and again
// on a plain PutObject for a client made without the factory.
TEST_F(FileStorageS3, RefusedCredentialsAreReportedWithTheStoresCode) {
  struct Case {
    const char* name;
    const char* key;
    const char* secret;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", kAccessKey, "not-the-secret", "SignatureDoesNotMatch"},
      {"unknown key id", "someone-else", kSecretKey, "InvalidAccessKeyId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = file_storage::NewRustFSStorage(server().Endpoint(), c.key, c.secret, "refused-bucket");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(s3::StoreCode(store.error()), c.code);
    EXPECT_EQ(store.error().GetCode(), Code::kPermissionDenied);
    // Searched for inside the text, not compared with the whole, as the factory may put words of
    // its own in front and the server adds its message after the colon.
    EXPECT_NE(store.error().Text().find("operation error S3: CreateBucket, https response error StatusCode: 403, "
                                        "api error " +
                                        std::string(c.code) + ": "),
              std::string::npos)
        << store.error().Text();

    auto client = s3::Client::Create(
        s3::Config{.endpoint = server().Endpoint(), .access_key_id = c.key, .secret_access_key = c.secret});
    ASSERT_THAT(client, IsOk());
    auto put = (*client)->PutObject(Context(), bucket_, "x.txt", "x", "text/plain");
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(s3::StoreCode(put.error()), c.code);
    EXPECT_EQ(DependencyOf(put.error()), Dependency::kObjectStore);
  }
  EXPECT_EQ(sdk().Keys(), std::vector<std::string>{});
}

// Creating our own bucket again is an error for the bare client, BucketAlreadyOwnedByYou. The
// factory must take that one code as success, or a restart on an existing bucket would fail.
TEST_F(FileStorageS3, ABucketThatIsAlreadyOursIsFine) {
  auto again = file_storage::NewRustFSStorage(server().Endpoint(), kAccessKey, kSecretKey, bucket_);
  ASSERT_THAT(again, IsOk());
  auto created = Client()->CreateBucket(Context(), bucket_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(s3::StoreCode(created.error()), "BucketAlreadyOwnedByYou");
}

// If our client wrote and read with the same mistake, a round trip through it alone would hide it.
// Here one side is the SDK each time, with keys full of characters that must be escaped in a path,
// and the signature covers that escaped path.
TEST_F(FileStorageS3, WhatWeWriteTheSdkReadsAndTheOtherWayRound) {
  const std::string ours = AllByteValues() + RandomBytes(300000, 11);
  ASSERT_THAT(Client()->PutObject(Context(), bucket_, "ours/файл 1+1.bin", ours, "application/x-ours"), IsOk());
  auto read_by_sdk = sdk().Get("ours/файл 1+1.bin");
  ASSERT_TRUE(read_by_sdk.has_value());
  EXPECT_TRUE(read_by_sdk->data == ours);
  EXPECT_EQ(read_by_sdk->content_type, "application/x-ours");

  const std::string theirs = RandomBytes(1 << 20, 12);
  ASSERT_TRUE(sdk().Put("theirs/a~b (2).ogg", theirs, "audio/ogg"));
  auto read_by_us = Client()->GetObject(Context(), bucket_, "theirs/a~b (2).ogg");
  ASSERT_THAT(read_by_us, IsOk());
  EXPECT_TRUE(read_by_us->data == theirs);
  EXPECT_EQ(read_by_us->content_type, "audio/ogg");

  std::vector<std::string> keys = sdk().Keys();
  // Sorted first, so the test does not depend on the order in which the SDK lists keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ours/файл 1+1.bin", "theirs/a~b (2).ogg"}));
}

TEST_F(FileStorageS3, OneClientServesManyThreadsAtOnce) {
  const auto client = Client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes t while threads run; the client and the
    // counter outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Each object has its own length and seed, so an answer handed to the wrong thread shows
        // up as different data: thread 3, round 4 writes 1304 bytes from seed 34.
        const std::string data =
            RandomBytes(1000 + static_cast<std::size_t>(t * 100 + i), static_cast<unsigned>(t * 10 + i));
        if (!client->PutObject(Context(), bucket_, key, data, "application/octet-stream")) ++failures;
        auto got = client->GetObject(Context(), bucket_, key);
        if (!got || got->data != data) ++failures;
        if (!client->DeleteObject(Context(), bucket_, key)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(S3Client, ACallEndsAtItsDeadlineOrWhenCancelled) {
  test::SilentListener silent;
  auto client = s3::Client::Create(s3::Config{
      .endpoint = "http://127.0.0.1:" + std::to_string(silent.Port()), .access_key_id = "a", .secret_access_key = "b"});
  ASSERT_THAT(client, IsOk());

  // The listener gives no answer, so the call can end only through its context. The error names
  // the operation and has no part about a response, as there was none.
  auto late = (*client)->PutObject(Context().WithTimeout(std::chrono::milliseconds(200)), "b", "k", "data", "");
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late, FailsWith(ErrDeadlineExceeded));
  EXPECT_EQ(late.error().Text(), "operation error S3: PutObject, context deadline exceeded");

  std::shared_ptr<CancelSource> cancel;
  const Context ctx = Context().WithCancel(&cancel);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Cancel();
  });
  auto cancelled = (*client)->GetObject(ctx, "b", "k");
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_THAT(cancelled, FailsWith(ErrCanceled));
  // No answer came from a store, so there is no store code to report.
  EXPECT_EQ(s3::StoreCode(cancelled.error()), "");
}

}  // namespace
}  // namespace quillmoor::test
