// One S3 test server per test binary (started on first use, stopped at exit), and a fresh
// bucket with its file store for every test, so tests never see each other's objects.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "internal/modules/file_storage/file_storage.h"
#include "tests/support/result_matchers/result_matchers.h"
#include "tests/support/s3_test_server/s3_test_server.h"

namespace quillmoor::test {

inline constexpr const char* kAccessKey = "quillmoor-test";
inline constexpr const char* kSecretKey = "secret/with+odd=chars";

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Server(), nullptr) << StartError();
    static std::atomic<int> next{0};
    bucket_ = "bucket-" + std::to_string(next++);
    auto store = file_storage::NewRustFSStorage(server().Endpoint(), kAccessKey, kSecretKey, bucket_);
    ASSERT_THAT(store, IsOk());
    store_ = std::move(*store);
  }

  static const S3TestServer* Server() {
    static const std::unique_ptr<S3TestServer> server = S3TestServer::Start(kAccessKey, kSecretKey, &StartError());
    return server.get();
  }
  static std::string& StartError() {
    static std::string why;
    return why;
  }
  const S3TestServer& server() const { return *Server(); }
  SdkClient sdk() const { return SdkClient(server(), bucket_); }
  std::unique_ptr<s3::Client> Client(const std::string& secret = kSecretKey) const {
    auto client = s3::Client::Create(
        s3::Config{.endpoint = server().Endpoint(), .access_key_id = kAccessKey, .secret_access_key = secret});
    EXPECT_THAT(client, IsOk());
    return client ? std::move(*client) : nullptr;
  }

  std::string bucket_;
  std::unique_ptr<file_storage::storage> store_;
};

// Bytes of a fixed pseudo-random sequence.
inline std::string RandomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace quillmoor::test
