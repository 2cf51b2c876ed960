// On thousands of random small stories and move lists, the storyteller must tell exactly what
// the literal reference tells. The stories are made to hit the rules' corners: codes that
// differ only in case, hyphens, brackets, spaces or look-alike letters; duplicate codes;
// hidden places; doors with keys and doors to nowhere; repeated and marked evidence names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"
#include "tests/support/storyteller_oracle/storyteller_oracle.h"

namespace quillmoor::storytelling {
namespace {

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  story::Story MakeStory() {
    story::Story s;
    if (Chance(0.5)) s.Introduction = story::Introduction{Pick(kTexts), Chance(0.5) ? "a.mp3" : ""};
    const int places = Int(0, 10);
    for (int i = 0; i < places; ++i) {
      story::Place p;
      p.Code = (i > 0 && Chance(0.1)) ? s.Places[Int(0, i - 1)].Code : MakeCode();
      p.Name = Pick(kTexts);
      p.Text = Pick(kTexts);
      p.Image = Chance(0.5) ? "img" + std::to_string(i) : "";
      p.Hidden = Chance(0.35);
      for (int k = Int(0, 2); k > 0; --k) p.Keys.push_back({Pick(kKeys)});
      for (int a = Int(0, 2); a > 0; --a)
        p.Applications.push_back({Pick(kEvidence), "f" + std::to_string(a), Chance(0.5) ? "image" : ""});
      s.Places.push_back(std::move(p));
    }
    // doors after all places exist, so they can lead anywhere, including backwards and to
    // the place itself; now and then a place gets many doors
    for (story::Place& p : s.Places) {
      const int doors = Chance(0.05) ? Int(9, 14) : Int(0, 3);
      for (int d = 0; d < doors; ++d) {
        story::Door door;
        door.Code = Chance(0.8) ? s.Places[Int(0, static_cast<int>(s.Places.size()) - 1)].Code : MakeCode();
        door.Name = Pick(kTexts);
        for (int k = Chance(0.4) ? Int(1, 2) : 0; k > 0; --k) door.Keys.push_back({Pick(kKeys)});
        p.Doors.push_back(std::move(door));
      }
    }
    for (int q = Int(0, 2); q > 0; --q) s.Questions.push_back({"Q" + std::to_string(q), Pick(kTexts), "answer"});
    return s;
  }

  std::vector<std::string> MakeMoves(const story::Story& s, int most = 14) {
    std::vector<std::string> moves;
    const int n = Int(0, most);
    for (int i = 0; i < n; ++i) {
      const double r = Real();
      if (!s.Places.empty() && r < 0.4) {
        moves.push_back(s.Places[Int(0, static_cast<int>(s.Places.size()) - 1)].Code);
      } else if (!s.Places.empty() && r < 0.6) {
        moves.push_back(Respell(s.Places[Int(0, static_cast<int>(s.Places.size()) - 1)].Code));
      } else if (!s.Places.empty() && r < 0.85) {
        const story::Place& p = s.Places[Int(0, static_cast<int>(s.Places.size()) - 1)];
        moves.push_back(p.Doors.empty() ? p.Code : p.Doors[Int(0, static_cast<int>(p.Doors.size()) - 1)].Code);
      } else {
        moves.push_back(MakeCode());
      }
    }
    return moves;
  }

 private:
  // Letters come in look-alike families (Latin a, A, Cyrillic а, А; h, H, Н; ...), plus
  // letters with no twin and Ё/ё, which the code normalisation keeps apart from Е/е.
  static inline const std::vector<std::string> kLetters = {"a", "A", "а", "А", "h", "H", "Н", "н", "n", "N",
                                                           "x", "X", "Х", "e", "Е", "ё", "Ё", "k", "К", "z"};
  static inline const std::vector<std::string> kDigits = {"1", "2", "3"};
  static inline const std::vector<std::string> kKeys = {"K1", "K2", "K3"};
  static inline const std::vector<std::string> kEvidence = {"Фото", "Письмо", "Фото ([A1])", " Письмо", "Запись"};
  static inline const std::vector<std::string> kTexts = {"", "Текст", " Текст ([A-1]) дальше ", "([Б2])", "([Ёлка])"};

  std::string MakeCode() {
    std::string code = Pick(kLetters);
    if (Chance(0.3)) code += "-";
    code += Pick(kDigits);
    if (Chance(0.2)) code += Pick(kLetters);
    return Decorate(code);
  }

  // Another way to type the same code: case, hyphens, brackets and spaces change.
  std::string Respell(const std::string& code) {
    std::string out;
    for (char c : code) {
      if (c >= 'A' && c <= 'Z' && Chance(0.5))
        c = static_cast<char>(c - 'A' + 'a');
      else if (c >= 'a' && c <= 'z' && Chance(0.5))
        c = static_cast<char>(c - 'a' + 'A');
      if (c == '-' && Chance(0.5)) continue;
      out.push_back(c);
      if (Chance(0.1)) out.push_back('-');
    }
    return Decorate(out);
  }

  std::string Decorate(std::string code) {
    const double r = Real();
    if (r < 0.1) return "([" + code + "])";
    if (r < 0.15) return "(" + code + ")";
    if (r < 0.2) return " " + code + "\u00A0";
    if (r < 0.23) return "( " + code + ")";
    return code;
  }

  const std::string& Pick(const std::vector<std::string>& from) {
    return from[Int(0, static_cast<int>(from.size()) - 1)];
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double Real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool Chance(double p) { return Real() < p; }

  std::mt19937 rng_;
};

TEST(StorytellerProperty, TellsExactlyWhatTheLiteralRuleTells) {
  const cleaner::Service cleaner;
  const Story teller(cleaner);
  int revealed_hidden = 0, refused = 0, listed_doors = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    Generator gen(seed);
    const story::Story scenario = gen.MakeStory();
    for (int round = 0; round < 3; ++round) {
      const std::vector<std::string> moves = gen.MakeMoves(scenario);
      const story::Story want = storyteller_oracle::GetStory(cleaner, scenario, moves);
      const story::Story got = teller.GetStory(scenario, moves);
      if (got != want) {
        std::string m;
        for (const std::string& c : moves) m += "\"" + c + "\" ";
        FAIL() << "seed " << seed << " round " << round << "\nstory: " << story::Serialize(scenario).value()
               << "\nmoves: " << m << "\nwant: " << story::Serialize(want).value()
               << "\ngot:  " << story::Serialize(got).value();
      }
      for (std::size_t i = 0; i < got.Places.size(); ++i) {
        const story::Place& e = got.Places[i];
        if (e.Name == "Не найдено") ++refused;
        if (!e.Doors.empty()) ++listed_doors;
        if (e.Name == "Не найдено") continue;
        for (const story::Place& p : scenario.Places) {
          if (p.Code != e.Code) continue;
          if (p.Hidden) ++revealed_hidden;
          break;
        }
      }
    }
  }
  // The generator must actually reach the interesting rules, or the comparison says little.
  EXPECT_GT(revealed_hidden, 500);
  EXPECT_GT(refused, 2000);
  EXPECT_GT(listed_doors, 2000);
}

// A telling carried on move by move must show, after every move, exactly what the literal rule
// tells for the moves so far: the entry of the move before is settled only by the new one.
void ExpectCarriedOnAsToldAfresh(const cleaner::ICleaner& cleaner, const Story& teller,
                                 const std::shared_ptr<const story::Story>& scenario,
                                 const std::vector<std::string>& moves, const std::string& where) {
  std::unique_ptr<Telling> telling = teller.Begin(scenario);
  ASSERT_EQ(telling->Last(), nullptr);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    telling->Add(moves[i]);
    const std::span<const std::string> prefix(moves.data(), i + 1);
    const story::Story want = storyteller_oracle::GetStory(cleaner, *scenario, prefix);
    const story::Story got = telling->View();
    if (got != want) {
      std::string m;
      for (const std::string& c : prefix) m += "\"" + c + "\" ";
      FAIL() << where << " after move " << i << "\nmoves: " << m << "\nwant: " << story::Serialize(want).value()
             << "\ngot:  " << story::Serialize(got).value();
    }
    ASSERT_NE(telling->Last(), nullptr);
    ASSERT_EQ(*telling->Last(), want.Places.back());
    ASSERT_TRUE(std::equal(telling->Codes().begin(), telling->Codes().end(), prefix.begin(), prefix.end()));
  }
}

TEST(StorytellerProperty, ACarriedOnTellingTellsWhatTellingAfreshTells) {
  const cleaner::Service cleaner;
  const Story teller(cleaner);
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    Generator gen(seed);
    auto scenario = std::make_shared<const story::Story>(gen.MakeStory());
    ExpectCarriedOnAsToldAfresh(cleaner, teller, scenario, gen.MakeMoves(*scenario, 24),
                                "seed " + std::to_string(seed) + " story " + story::Serialize(*scenario).value());
    if (HasFatalFailure()) return;
  }
}

TEST(StorytellerProperty, ACarriedOnTellingOfTheDemoScenarioTellsWhatTellingAfreshTells) {
  std::ifstream in(QUILLMOOR_MANOR_SCENARIO);
  ASSERT_TRUE(in) << QUILLMOOR_MANOR_SCENARIO;
  std::stringstream text;
  text << in.rdbuf();
  Result<story::Story> parsed = story::Parse(nlohmann::json::parse(text.str()).at("story").dump());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto scenario = std::make_shared<const story::Story>(std::move(*parsed));
  ASSERT_GE(scenario->Places.size(), 8U);
  const cleaner::Service cleaner;
  const Story teller(cleaner);
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    ExpectCarriedOnAsToldAfresh(cleaner, teller, scenario, gen.MakeMoves(*scenario, 40),
                                "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillmoor::storytelling
