// A repeated failure is logged once per interval, and the next line counts the ones left out.
#include "internal/platform/throttled_log.h"

#include <gtest/gtest.h>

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
            (std::vector<std::string>{"http: a connection failed: std::bad_alloc",
                                      "http: a connection failed: std::length_error (and 999 more since the last such line)"}));
}

}  // namespace
}  // namespace quillmoor::log
