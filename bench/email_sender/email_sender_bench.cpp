// The sender's side of the comparison with a raw smtplib client (see run.sh), against the test
// SMTP server on loopback. SSL_CERT_FILE names the server's CA.
//
//   email_sender_bench HOST PORT USER PASSWORD compose FILE         the letter, as composed, to FILE
//   email_sender_bench HOST PORT USER PASSWORD send THREADS SECONDS  "letters_per_second N"
//   email_sender_bench HOST PORT USER PASSWORD steps THREADS SECONDS the same dialogue step by step:
//       "handshake_share F" (the TLS handshake over the whole session, TCP connect included) and
//       the mean milliseconds of each part
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/email_sender/compose.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/platform/smtp/client.h"
#include "internal/services/users_service/letters.h"

namespace {

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

// This one address goes into the letter's To, into both bodies and, in steps mode, into the RCPT
// command, so header and envelope agree.
constexpr const char* kTo = "player@example.com";

// The arguments are fixed and the same for both bodies, so send and steps carry the same text and
// their timings can be compared.
email_sender::Message Letter() {
  return email_sender::Message{
      .To = kTo,
      .Subject = std::string(users_service::kWelcomeSubject),
      .Body = users_service::welcomePlain("Аня", kTo, "Xy7pQ2mN9aBc", "https://play.example"),
      .HTML = users_service::welcomeHTML("Аня", kTo, "Xy7pQ2mN9aBc", "https://play.example"),
  };
}

// Returns 2, so that a wrong command line can be told from a failed run, which exits with 1.
int Usage() {
  std::fprintf(stderr, "usage: email_sender_bench HOST PORT USER PASSWORD compose FILE | send|steps THREADS SECONDS\n");
  return 2;
}

// Runs body(stop_at) on each of threads threads; returns the summed count.
template <typename Body>
long RunThreads(int threads, double seconds, Body body) {
  std::atomic<long> total{0};
  // One deadline, set before the first thread starts, is shared by them all. Going through
  // duration<double> keeps fractions: 0.5 means half a second, not 0.
  auto stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The threads share one body object, so it must bear concurrent calls. Capturing by reference
    // is sound because the joins below come before these locals go away.
    pool.emplace_back([&] { total += body(stop_at); });
  }
  for (auto& th : pool) th.join();
  return total.load();
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs at least one argument after its name, in argv[6].
  if (argc < 7) return Usage();
  const std::string host = argv[1], port = argv[2], user = argv[3], password = argv[4], mode = argv[5];
  const email_sender::Message letter = Letter();

  if (mode == "compose") {
    password_generator::SystemRandomSource random;
    // Binary mode keeps the composed line endings as they are. The temporary stream closes at the
    // end of this statement, before main returns.
    std::ofstream(argv[6], std::ios::binary) << email_sender::Compose(email_sender::Letter{.From = user,
                                                                                           .FromName = "Quillmoor",
                                                                                           .To = letter.To,
                                                                                           .Subject = letter.Subject,
                                                                                           .Body = letter.Body,
                                                                                           .HTML = letter.HTML},
                                                                      std::chrono::system_clock::now(), random);
    return 0;
  }
  if (argc < 8) return Usage();
  const int threads = std::atoi(argv[6]);
  const double seconds = std::atof(argv[7]);

  if (mode == "send") {
    // One sender serves all threads and is built before the clock starts, so its construction is
    // not in the rate.
    auto sender = email_sender::NewSender(host, port, user, password, "Quillmoor", "", std::chrono::seconds(30));
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    long sent = RunThreads(threads, seconds, [&](Clock::time_point stop_at) {
      long n = 0;
      while (Clock::now() < stop_at && !failed) {
        if (auto r = sender->Send(Context(), letter); !r) {
          // exchange returns the old value, so only the first failing thread prints; the others
          // see the flag at their next loop check and stop.
          if (!failed.exchange(true)) std::fprintf(stderr, "send: %s\n", r.error().Text().c_str());
          break;
        }
        ++n;
      }
      return n;
    });
    // Measured after the joins, since letters begun before the deadline are still finished and
    // counted. With 2 seconds asked, 100 letters in 2.5 seconds give 40.0, not 50.0.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) return 1;
    std::printf("letters_per_second %.1f\n", sent / elapsed);
    return 0;
  }

  if (mode == "steps") {
    auto tls = smtp::TlsClientConfig::LoadSystemDefault();
    if (!tls) {
      std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
      return 1;
    }
    password_generator::SystemRandomSource random;
    // Composed once, before the threads start, so no part of the session times includes composing.
    const std::string message = email_sender::Compose(email_sender::Letter{.From = user,
                                                                           .FromName = "Quillmoor",
                                                                           .To = letter.To,
                                                                           .Subject = letter.Subject,
                                                                           .Body = letter.Body,
                                                                           .HTML = letter.HTML},
                                                      std::chrono::system_clock::now(), random);
    std::mutex mu;
    // greet_s holds the TLS handshake, not the SMTP greeting, which is counted in rest_s.
    double connect_s = 0, greet_s = 0, rest_s = 0;
    std::atomic<bool> failed{false};
    long sessions = RunThreads(threads, seconds, [&](Clock::time_point stop_at) {
      long n = 0;
      double c_s = 0, g_s = 0, r_s = 0;
      while (Clock::now() < stop_at && !failed) {
        // A fresh limit for each session, so a session begun just before stop_at can still run
        // past it.
        Context ctx = Context().WithTimeout(std::chrono::seconds(30));
        auto t0 = Clock::now();
        auto c = smtp::Client::Dial(ctx, host, port);
        if (!c) {
          failed = true;
          std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
          break;
        }
        auto t1 = Clock::now();
        (*c)->WrapTLS(*tls, host);
        // From here each step runs only if the one before succeeded, so r keeps the first error
        // for the message below.
        Result<void> r = (*c)->SetDeadline(ctx);
        if (r) r = (*c)->Handshake();
        auto t2 = Clock::now();
        // TLS is up before the first SMTP byte is read, so the server's greeting already arrives
        // encrypted.
        if (r) r = (*c)->Greeting();
        if (r) r = (*c)->Hello("localhost");
        if (r) r = (*c)->AuthPlain("", user, password);
        if (r) r = (*c)->Mail(user);
        if (r) r = (*c)->Rcpt(kTo);
        if (r) r = (*c)->Data();
        if (r) r = (*c)->WriteData(message);
        if (r) r = (*c)->CloseData();
        if (r) r = (*c)->Quit();
        (*c)->Close();
        // Taken after Close, so closing the connection counts towards the dialogue.
        auto t3 = Clock::now();
        // A failed session adds neither time nor count, which keeps the sums and n in step.
        if (!r) {
          failed = true;
          std::fprintf(stderr, "session: %s\n", r.error().Text().c_str());
          break;
        }
        c_s += std::chrono::duration<double>(t1 - t0).count();
        g_s += std::chrono::duration<double>(t2 - t1).count();
        r_s += std::chrono::duration<double>(t3 - t2).count();
        ++n;
      }
      // Each thread locks once, after its loop, so the mutex never delays a timed session.
      std::lock_guard lock(mu);
      connect_s += c_s;
      greet_s += g_s;
      rest_s += r_s;
      return n;
    });
    // Also keeps the divisions below from dividing by zero sessions.
    if (failed || sessions == 0) return 1;
    double total = connect_s + greet_s + rest_s;
    // The sums add up session time over all threads, not wall time. Sums of 1, 3 and 4 seconds
    // give 3 / 8 = 0.375.
    std::printf("handshake_share %.3f\n", greet_s / total);
    std::printf("connect_ms %.3f tls_handshake_ms %.3f smtp_dialogue_ms %.3f sessions %ld\n",
                1000 * connect_s / sessions, 1000 * greet_s / sessions, 1000 * rest_s / sessions, sessions);
    return 0;
  }
  return Usage();
}
