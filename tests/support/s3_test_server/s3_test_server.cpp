/*
 * Runs a Node S3 server as a child process over a temporary folder, and a Node client script
 * against it. Start keeps the pid, port and folder, which the destructor needs to stop the process
 * and delete the data. SdkClient copies the endpoint and keys into environment variables when
 * built, and each Put, Get or Keys is then one run of the client script, so the server must still
 * be alive at that time.
 */
#include "tests/support/s3_test_server/s3_test_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/test_process/test_process.h"

namespace quillmoor::test {

std::string SourcePath(const std::string& relative) { return std::string(QUILLMOOR_SOURCE_DIR) + "/" + relative; }

std::unique_ptr<S3TestServer> S3TestServer::Start(const std::string& access_key, const std::string& secret_key,
                                                  std::string* why) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/quillmoor-s3-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string dir = dir_template;
  pid_t pid = -1;
  // Port 0 lets the system choose; the real port is read from the line that the script prints once
  // it listens.
  const int port = StartListeningService({"node", "--no-warnings", SourcePath("scripts/services/s3_server.mjs"),
                                          "--directory", dir + "/data", "--address", "127.0.0.1", "--port", "0"},
                                         {{"S3_ACCESS_KEY", access_key}, {"S3_SECRET_KEY", secret_key}},
                                         "S3 test server", &pid, why);
  if (port < 0) {
    // No process is left to stop here: it never started, or WaitForListening has already stopped
    // it.
    std::filesystem::remove_all(dir);
    return nullptr;
  }
  return std::unique_ptr<S3TestServer>(new S3TestServer(pid, port, dir, access_key, secret_key));
}

S3TestServer::~S3TestServer() {
  // The process goes first, so that it no longer uses the folder while it is removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  StopGroup(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

SdkClient::SdkClient(const S3TestServer& server, std::string bucket)
    : env_{{"S3_HOST", server.Endpoint()},
           {"S3_USER", server.AccessKey()},
           {"S3_PASSWORD", server.SecretKey()},
           {"S3_BUCKET", std::move(bucket)}} {}

std::optional<std::string> SdkClient::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", "--no-warnings", SourcePath("tests/integration/harness/s3_client.mjs")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, env_);
}

bool SdkClient::Put(const std::string& key, const std::string& data, const std::string& content_type) {
  char path[] = "/tmp/quillmoor-sdk-put-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  {
    // The inner block closes the stream, so all the bytes are in the file before the script opens
    // it.
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const bool ok = Run({"put", key, path, content_type}).has_value();
  std::filesystem::remove(path);
  return ok;
}

namespace {

// Gathers 6 bits per character and emits a byte whenever 8 or more are waiting. For "TWE=": T (19)
// and W (22) give 1238 in 12 bits, and 1238 >> 4 is 77, "M"; E (4) makes 10 bits waiting, which
// yields 97, "a". The 2 bits left over are dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // "=" padding
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::optional<SdkClient::Object> SdkClient::Get(const std::string& key) {
  auto text = Run({"get", key});
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text);
  // A missing object is a normal answer of a successful run, so it does not fail the test.
  if (!doc.at("found").get<bool>()) return std::nullopt;
  Object object;
  object.data = Base64Decode(doc.at("base64").get<std::string>());
  if (!doc.at("contentType").is_null()) object.content_type = doc.at("contentType").get<std::string>();
  return object;
}

std::vector<std::string> SdkClient::Keys() {
  auto text = Run({"list"});
  // An empty list can also mean a failed run; RunCommand has then already failed the test.
  if (!text) return {};
  return nlohmann::json::parse(*text).at("keys").get<std::vector<std::string>>();
}

}  // namespace quillmoor::test
