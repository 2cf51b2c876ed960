/*
 * Starts child processes with their standard output on a pipe, for services that stay up and for
 * commands that run to their end. StartListeningService returns once the child has printed its
 * port and leaves it running, for the caller to end with StopGroup; RunCommand reads all output
 * and reaps the child itself. Both go through SpawnWithOutput, whose separate process groups
 * StopGroup relies on. The remaining code provides loopback ports for tests, one listening without
 * accepting and one closed again.
 */
#include "tests/support/test_process/test_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

extern char** environ;

namespace quillmoor::test {

pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                      int* out) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited variables that extra_env overrides are left out, so the child sees a single value
    // for each name.
    if (!extra_env.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  // These arrays point into the strings of env and argv_copy, which must not change or go away
  // before the spawn.
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on standard
  // output does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that stopping it stops the children a script starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what kill(-pid) addresses.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held this write end, reading would never reach end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

void StopGroup(pid_t pid) {
  // A negative pid signals the whole group; waitpid then reaps the direct child alone.
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Takes over out and closes it in every case. On failure it also stops the group, so the caller
// has no process left to end.
int WaitForListening(pid_t pid, int out, std::string* printed, std::chrono::seconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  static const std::regex kListening("listening (\\d+)\n");
  std::smatch m;
  // Searching all the text so far finds a line split over two reads. The newline in the pattern
  // keeps a partial "listening 80" from matching before "listening 8080" is complete.
  while (!std::regex_search(text, m, kListening) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    // The 100 ms limit brings the loop back to the deadline check even when the child prints
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  if (!std::regex_search(text, m, kListening)) {
    StopGroup(pid);
    *printed = text;
    return -1;
  }
  return std::stoi(m[1]);
}

int StartListeningService(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                          const std::string& name, pid_t* pid, std::string* why) {
  int out = -1;
  *pid = SpawnWithOutput(argv, extra_env, &out);
  if (*pid < 0) {
    *why = "cannot start " + argv[0];
    return -1;
  }
  std::string printed;
  const int port = WaitForListening(*pid, out, &printed);
  if (port < 0) *why = "the " + name + " did not start: " + printed;
  return port;
}

std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& extra_env) {
  int out = -1;
  const pid_t pid = SpawnWithOutput(argv, extra_env, &out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  // Output is drained before waitpid; a child blocked on a full pipe would otherwise never exit.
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
    // In calls such as node --no-warnings SCRIPT, argv[2] is the script, which tells more than the
    // program name.
    ADD_FAILURE() << argv[0] << (argv.size() > 2 ? " " + argv[2] : std::string()) << " failed (see its stderr above)";
    return std::nullopt;
  }
  return text;
}

namespace {

// A socket bound to a free loopback port; *port receives the port.
int BoundLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one, and getsockname then reads back which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = BoundLoopback(&port_);
  // The kernel completes connections into the backlog without an accept, so a client connects and
  // then gets no answer.
  if (listen(fd_, 16) != 0) ADD_FAILURE() << "listen failed";
}

SilentListener::~SilentListener() { close(fd_); }

int ClosedLoopbackPort() {
  int port = 0;
  // Closing the socket at once leaves a port number that was just free and on which this process
  // does not listen.
  close(BoundLoopback(&port));
  return port;
}

}  // namespace quillmoor::test
