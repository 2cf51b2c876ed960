// The password generator: shape, uniformity per position, rejection of the biased bytes, and
// failure of the random source.
#include "internal/modules/password_generator/password_generator.h"
#include "tests/support/result_matchers/result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <regex>

namespace quillmoor::password_generator {
namespace {

using ::quillmoor::test::IsOk;

// Hands out fixed bytes, then fails (or, without a failure, repeats the last chunk).
class ScriptedSource final : public IRandomSource {
 public:
  struct Step {
    std::vector<unsigned char> bytes;  // used to fill the front of the request; rest is 0
    bool fail = false;
  };
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  Result<void> Fill(std::span<unsigned char> out) override {
    ++calls;
    if (steps_.empty()) return Fail("random source exhausted");
    Step step = steps_.front();
    steps_.pop_front();
    if (step.fail) return Fail("random source failed");
    std::fill(out.begin(), out.end(), 0);
    std::copy_n(step.bytes.begin(), std::min(step.bytes.size(), out.size()), out.begin());
    return {};
  }
  int calls = 0;

 private:
  std::deque<Step> steps_;
};

TEST(PasswordGeneratorTest, PasswordsAreTwelveCharactersOfTheAlphabet) {
  PasswordGenerator gen(12);
  const std::regex shape("^[a-zA-Z0-9]{12}$");
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> p = gen.Generate();
    ASSERT_THAT(p, IsOk());
    EXPECT_TRUE(std::regex_match(*p, shape)) << *p;
  }
}

TEST(PasswordGeneratorTest, EveryCharacterIsEquallyLikelyAtEveryPosition) {
  constexpr int kPasswords = 100'000;
  constexpr std::size_t kLength = 12;
  PasswordGenerator gen(kLength);
  std::array<std::array<int, 62>, kLength> counts{};
  for (int i = 0; i < kPasswords; ++i) {
    Result<std::string> p = gen.Generate();
    ASSERT_THAT(p, IsOk());
    ASSERT_EQ(p->size(), kLength);
    for (std::size_t pos = 0; pos < kLength; ++pos) {
      std::size_t idx = kAlphabet.find((*p)[pos]);
      ASSERT_NE(idx, std::string_view::npos) << *p;
      ++counts[pos][idx];
    }
  }
  // Binomial(n, 1/62) per cell; a remainder of one random byte (bytes 0..7 hit 5 times in
  // 256, the rest 4) would put a, b, ..., h about 8.6 deviations too high.
  const double p = 1.0 / 62;
  const double mean = kPasswords * p;
  const double sd = std::sqrt(kPasswords * p * (1 - p));
  for (std::size_t pos = 0; pos < kLength; ++pos) {
    for (std::size_t c = 0; c < 62; ++c) {
      EXPECT_LT(std::abs(counts[pos][c] - mean), 5 * sd)
          << "character " << kAlphabet[c] << " at position " << pos << ": " << counts[pos][c] << " of " << kPasswords;
    }
  }
}

TEST(PasswordGeneratorTest, BytesAbove247AreDrawnAgainNotFoldedOntoTheAlphabet) {
  // 248..255 would fold onto a..h by a plain remainder; they must be skipped.
  std::vector<unsigned char> bytes = {248, 255, 0, 61, 250, 62, 247, 26, 52, 123, 1, 186, 249, 9};
  auto source = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Step>{{bytes}});
  PasswordGenerator gen(10, source);
  Result<std::string> p = gen.Generate();
  ASSERT_THAT(p, IsOk());
  // 0 a, 61 9, 62 a, 247 9 (247 % 62 = 61), 26 A, 52 0, 123 9, 1 b, 186 a, 9 j.
  EXPECT_EQ(*p, "a9a9A09baj");
}

TEST(PasswordGeneratorTest, ASourceThatKeepsGivingRejectedBytesIsAskedAgain) {
  std::vector<unsigned char> rejected(64, 252);
  std::vector<unsigned char> good = {3, 4, 5};
  auto source = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Step>{{rejected}, {rejected}, {good}});
  PasswordGenerator gen(3, source);
  Result<std::string> p = gen.Generate();
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(*p, "def");
  EXPECT_EQ(source->calls, 3);
}

TEST(PasswordGeneratorTest, AFailingSourceGivesItsErrorAndNoPassword) {
  struct Case {
    std::string name;
    std::deque<ScriptedSource::Step> steps;
  };
  std::vector<unsigned char> five_good = {0, 1, 2, 3, 4};
  std::vector<Case> cases = {
      {"fails at once", {{{}, true}}},
      // Five characters drawn, the rest of the first fill rejected, then the source fails.
      {"fails midway",
       {{[&] {
          auto b = five_good;
          b.resize(64, 255);
          return b;
        }()},
        {{}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(c.steps);
    PasswordGenerator gen(12, source);
    Result<std::string> p = gen.Generate();
    ASSERT_FALSE(p) << "got a password: " << *p;
    EXPECT_EQ(p.error().Text(), "random source failed");
  }
}

TEST(PasswordGeneratorTest, TheSystemSourceFillsLargeBuffers) {
  // getrandom may return short reads above 256 bytes; every byte must still be written.
  SystemRandomSource source;
  std::vector<unsigned char> buf(1 << 20, 0);
  ASSERT_TRUE(source.Fill(buf));
  // The last kilobyte being all zero has probability 2^-8192.
  EXPECT_TRUE(std::any_of(buf.end() - 1024, buf.end(), [](unsigned char b) { return b != 0; }));
}

}  // namespace
}  // namespace quillmoor::password_generator
