// A repeated failure is logged once per interval, and the next line counts the ones left out; a
// failure on a dependency is logged so with the call that met it, once per interval for each
// dependency, and any other error not at all.
#include "internal/platform/throttled_log.h"

#include <gtest/gtest.h>

#include "internal/platform/failure_log.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::log {
namespace {

// The messages of the lines written, without their date and time.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    out.push_back(line.substr(std::string("2026/12/20 12:00:00 ").size()));
    start = end + 1;
  }
  return out;
}

TEST(Throttled, WritesOneLinePerIntervalAndCountsTheRest) {
  Throttled log("http: a connection failed", std::chrono::seconds(1));  // ample for the 1,000 lines below
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) log.Print("std::bad_alloc");
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log.Print("std::length_error");
  log.Print("std::length_error");
  EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "http: a connection failed: std::bad_alloc",
                "http: a connection failed: std::length_error (and 999 more since the last such line)"}));
}

TEST(FailureLog, OneLinePerDependencyAndIntervalNamingTheCall) {
  quillmoor::FailureLog failures(std::chrono::seconds(1));  // ample for the calls below
  const Error refused = Error::New("failed to connect: refused").FailedOn(Dependency::kDatabase);
  const Error store = Error::New("PutObject: send failed\nsecond line").FailedOn(Dependency::kObjectStore);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(failures.Note("grpc Login", Error::New("Неверный пароль")));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(failures.Note("rest GetGame", Wrap("games: %w", refused)));
  EXPECT_TRUE(failures.Note("rest UploadFile", store));
  EXPECT_TRUE(failures.Note("mcp make_move", Error::New("554 no").FailedOn(Dependency::kMail)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(failures.Note("grpc GetGame", refused));
  EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "database failure: rest GetGame: games: failed to connect: refused",
                "object store failure: rest UploadFile: PutObject: send failed second line",
                "mail server failure: mcp make_move: 554 no",
                "database failure: grpc GetGame: failed to connect: refused (and 99 more since the last such line)"}));
}

}  // namespace
}  // namespace quillmoor::log
