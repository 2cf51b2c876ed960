// Sends one letter with the real mail sender and prints what happened as one JSON line; the
// integration tests drive it against real and scripted SMTP servers.
//
//   echo '{"host":"localhost","port":"465","user":"u","password":"p","to":"a@b","subject":"s",
//          "body":"b","html":"","from_name":"","reply_to":"","timeout_ms":10000,
//          "cancel_after_ms":0,"concurrent":1}' | send_letter
//
// With "concurrent": n the one sender sends the letter n times at once, from n threads; the
// first failure, if any, is the result.
// Output: {"ok":bool,"error":text,"deadline":bool,"canceled":bool,"elapsed_ms":n,
//          "sockets_before":n,"sockets_after":n}. The socket counts are this process's open
// sockets before the sender is built and after Send returned.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/email_sender/email_sender.h"

namespace {

int OpenSockets() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    char target[128];
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

int main() {
  using namespace quillmoor;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto in = nlohmann::json::parse(input);
  auto text = [&](const char* key) { return in.value(key, std::string()); };

  const int sockets_before = OpenSockets();
  auto sender = email_sender::NewSender(text("host"), text("port"), text("user"), text("password"), text("from_name"),
                                        text("reply_to"), std::chrono::milliseconds(in.value("timeout_ms", 0)));
  email_sender::Message msg{.To = text("to"), .Subject = text("subject"), .Body = text("body"), .HTML = text("html")};

  std::shared_ptr<CancelSource> cancel;
  Context ctx = Context().WithCancel(&cancel);
  std::thread canceller;
  if (int after = in.value("cancel_after_ms", 0); after > 0) {
    canceller = std::thread([cancel, after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      cancel->Cancel();
    });
  }

  auto start = std::chrono::steady_clock::now();
  const int concurrent = std::max(1, in.value("concurrent", 1));
  std::vector<Result<void>> results(static_cast<std::size_t>(concurrent));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = sender->Send(ctx, msg); });
  for (auto& t : threads) t.join();
  Result<void> sent;
  for (auto& r : results) {
    if (!r) {
      sent = r;
      break;
    }
  }
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (canceller.joinable()) canceller.join();

  nlohmann::json out = {
      {"ok", sent.has_value()},
      {"error", sent ? "" : sent.error().Text()},
      {"deadline", !sent && Is(sent.error(), ErrDeadlineExceeded)},
      {"canceled", !sent && Is(sent.error(), ErrCanceled)},
      {"dependency", sent ? "" : std::string(DependencyName(DependencyOf(sent.error())))},
      {"elapsed_ms", elapsed_ms},
      {"sockets_before", sockets_before},
      {"sockets_after", OpenSockets()},
  };
  std::cout << out.dump() << std::endl;
  return 0;
}
