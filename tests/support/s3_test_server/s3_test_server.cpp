#include "tests/support/s3_test_server/s3_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

extern char** environ;

namespace quillmoor::test {
namespace {

// Spawns argv with extra environment, its stdout on a pipe (returned in *out_fd).
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
            int* out_fd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra_env.contains(name)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

}  // namespace

std::string SourcePath(const std::string& relative) { return std::string(QUILLMOOR_SOURCE_DIR) + "/" + relative; }

std::unique_ptr<S3TestServer> S3TestServer::Start(const std::string& access_key, const std::string& secret_key,
                                                  std::string* why) {
  char dir_template[] = "/tmp/quillmoor-s3-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string dir = dir_template;
  int out = -1;
  const pid_t pid = Spawn({"node", "--no-warnings", SourcePath("scripts/services/s3_server.mjs"), "--directory",
                           dir + "/data", "--address", "127.0.0.1", "--port", "0"},
                          {{"S3_ACCESS_KEY", access_key}, {"S3_SECRET_KEY", secret_key}}, &out);
  if (pid < 0) {
    *why = "cannot start node";
    std::filesystem::remove_all(dir);
    return nullptr;
  }
  // The script prints "listening <port>" once it serves.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  static const std::regex kListening("listening (\\d+)\n");
  std::smatch m;
  while (!std::regex_search(text, m, kListening) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  if (!std::regex_search(text, m, kListening)) {
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    *why = "the S3 test server did not start: " + text;
    return nullptr;
  }
  return std::unique_ptr<S3TestServer>(new S3TestServer(pid, std::stoi(m[1]), dir, access_key, secret_key));
}

S3TestServer::~S3TestServer() {
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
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
  int out = -1;
  const pid_t pid = Spawn(argv, env_, &out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start node";
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "s3_client.mjs " << args[0] << " failed (see its stderr above)";
    return std::nullopt;
  }
  return text;
}

bool SdkClient::Put(const std::string& key, const std::string& data, const std::string& content_type) {
  char path[] = "/tmp/quillmoor-sdk-put-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const bool ok = Run({"put", key, path, content_type}).has_value();
  std::filesystem::remove(path);
  return ok;
}

namespace {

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
  if (!doc.at("found").get<bool>()) return std::nullopt;
  Object object;
  object.data = Base64Decode(doc.at("base64").get<std::string>());
  if (!doc.at("contentType").is_null()) object.content_type = doc.at("contentType").get<std::string>();
  return object;
}

std::vector<std::string> SdkClient::Keys() {
  auto text = Run({"list"});
  if (!text) return {};
  return nlohmann::json::parse(*text).at("keys").get<std::vector<std::string>>();
}

}  // namespace quillmoor::test
