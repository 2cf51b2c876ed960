// Child processes and loopback peers for C++ tests: the project's test services (scripts that
// print "listening <port>" once they serve), one-shot commands, and sockets that stand for a
// peer that never answers or is not there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test {

// Starts argv (searched on PATH) in a process group of its own, with the environment plus
// extra_env, its standard output on a pipe (*out). -1 when it cannot start.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                      int* out);

// Reads out until the child prints "listening <port>" and returns the port, closing out. On a
// time-out or an early end the process group is stopped and -1 returned, with what it printed
// in *printed.
int WaitForListening(pid_t pid, int out, std::string* printed, std::chrono::seconds timeout = std::chrono::seconds(30));

// SpawnWithOutput and WaitForListening: starts a test service called name and returns its port,
// with *pid set; -1 with *why set when it does not come up.
int StartListeningService(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                          const std::string& name, pid_t* pid, std::string* why);

// Stops the process group of pid and reaps pid.
void StopGroup(pid_t pid);

// Runs argv and returns its standard output; fails the current test, and returns nullopt, when
// it cannot start or exits with a status other than 0.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& extra_env = {});

// A loopback listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on (bound once, then released).
int ClosedLoopbackPort();

}  // namespace quillmoor::test
