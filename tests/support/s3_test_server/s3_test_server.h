// The project's S3 test server (scripts/services/s3_server.mjs: s3rver behind a Signature V4
// check) on a free loopback port, for C++ tests; and a runner for the AWS SDK client script
// (tests/integration/harness/s3_client.mjs) that reads back what a test stored.
//
//   auto s3 = quillmoor::test::S3TestServer::Start("key", "secret", &why);
//   s3->Endpoint()  // "http://127.0.0.1:PORT"
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test {

class S3TestServer {
 public:
  // Starts the server with its buckets in a fresh folder; nullptr and *why when it does not
  // come up (node missing, the script failing).
  static std::unique_ptr<S3TestServer> Start(const std::string& access_key, const std::string& secret_key,
                                             std::string* why);
  ~S3TestServer();  // stops the server and removes its folder
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& AccessKey() const { return access_key_; }
  const std::string& SecretKey() const { return secret_key_; }

 private:
  S3TestServer(pid_t pid, int port, std::string dir, std::string access_key, std::string secret_key)
      : pid_(pid),
        port_(port),
        dir_(std::move(dir)),
        access_key_(std::move(access_key)),
        secret_key_(std::move(secret_key)) {}
  pid_t pid_;
  int port_;
  std::string dir_;
  std::string access_key_, secret_key_;
};

// The AWS SDK for JavaScript, through s3_client.mjs, on one bucket of a test server.
class SdkClient {
 public:
  SdkClient(const S3TestServer& server, std::string bucket);
  // Fails the current test (and returns false) when the script fails.
  bool Put(const std::string& key, const std::string& data, const std::string& content_type);
  struct Object {
    std::string data;
    std::string content_type;
  };
  // nullopt when there is no such object (or the script failed: the test fails then).
  std::optional<Object> Get(const std::string& key);
  std::vector<std::string> Keys();

 private:
  std::optional<std::string> Run(const std::vector<std::string>& args);
  std::map<std::string, std::string> env_;
};

// Path of a file in the source tree.
std::string SourcePath(const std::string& relative);

}  // namespace quillmoor::test
