#include "tests/support/smtp_test_server/smtp_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

extern char** environ;

namespace quillmoor::test {
namespace {

std::string Source(const std::string& relative) { return std::string(QUILLMOOR_SOURCE_DIR) + "/" + relative; }

// Starts argv with extra environment, its standard output on a pipe (*out).
pid_t Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra, int* out) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // stopped as a group, node's children too
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

std::string RunCommand(const std::vector<std::string>& argv) {
  int out = -1;
  const pid_t pid = Start(argv, {}, &out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return "";
  }
  std::string text = ReadAll(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << argv[0] << " failed (see its stderr above)";
    return "";
  }
  return text;
}

std::unique_ptr<SmtpTestServer> SmtpTestServer::Start(const std::vector<std::string>& options, std::string* why) {
  char dir_template[] = "/tmp/quillmoor-smtp-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string dir = dir_template;
  const std::string user = "quillmoor@mail.example", password = "sink-pass-7";
  RunCommand({"bash", "-c", "source \"$1\" && qm_make_ca \"$2\"", "make_ca", Source("scripts/lib/services.sh"),
              dir + "/ca"});
  std::vector<std::string> argv = {"node", "--no-warnings", Source("scripts/services/smtp_sink.mjs"),
                                   "--host", "127.0.0.1", "--port", "0", "--user", user, "--dir", dir + "/letters",
                                   "--cert", dir + "/ca/server.pem", "--key", dir + "/ca/server.key"};
  argv.insert(argv.end(), options.begin(), options.end());
  int out = -1;
  const pid_t pid = quillmoor::test::Start(argv, {{"SMTP_SINK_PASSWORD", password}}, &out);
  if (pid < 0) {
    *why = "cannot start node";
    std::filesystem::remove_all(dir);
    return nullptr;
  }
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
    *why = "the SMTP test server did not start: " + text;
    return nullptr;
  }
  return std::unique_ptr<SmtpTestServer>(new SmtpTestServer(pid, std::stoi(m[1]), dir, user, password));
}

SmtpTestServer::~SmtpTestServer() {
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<nlohmann::json> SmtpTestServer::Letters() const {
  std::vector<std::pair<int, std::string>> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/letters", ec)) {
    if (e.path().extension() == ".eml") files.emplace_back(std::stoi(e.path().stem().string()), e.path().string());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return {};
  std::vector<std::string> argv = {"node", "--no-warnings", Source("tests/integration/harness/read_mail.mjs")};
  for (const auto& [n, path] : files) argv.push_back(path);
  const nlohmann::json parsed = nlohmann::json::parse(RunCommand(argv), nullptr, /*allow_exceptions=*/false);
  std::vector<nlohmann::json> out;
  if (!parsed.is_array() || parsed.size() != files.size()) {
    ADD_FAILURE() << "read_mail.mjs gave no letters";
    return out;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    nlohmann::json letter = parsed[i];
    std::string envelope_path = files[i].second;
    envelope_path.replace(envelope_path.size() - 4, 4, ".json");
    std::ifstream f(envelope_path);
    std::stringstream ss;
    ss << f.rdbuf();
    letter["envelope"] = nlohmann::json::parse(ss.str(), nullptr, false);
    out.push_back(std::move(letter));
  }
  return out;
}

}  // namespace quillmoor::test
