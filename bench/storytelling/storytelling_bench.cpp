// Telling a story of N places with N moves: the storyteller against the literal reference,
// and the parse of the same story's JSON text as the yardstick a telling is compared with.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/text.h"
#include "tests/support/storyteller_oracle/storyteller_oracle.h"

namespace {

using namespace quillmoor;

const char* const kPrefixes[] = {"A", "B", "K", "M", "T", "Д", "Ж", "Н"};

std::string CodeOf(int i) { return std::string(kPrefixes[i % 8]) + "-" + std::to_string(i); }

// A story shaped like an authored one: a chain of places, each with a text of a few hundred
// bytes carrying a marker, an image, evidence, doors to the next two places; every fifth place
// is hidden behind the door of the one before, every tenth gives a key that some doors need.
story::Story MakeStory(int n) {
  story::Story s;
  s.Introduction =
      story::Introduction{"Вступление к делу ([A-1]), которое читают все команды.", "https://files/intro.mp3"};
  for (int i = 0; i < n; ++i) {
    story::Place p;
    p.Code = CodeOf(i);
    p.Name = "Место номер " + std::to_string(i);
    p.Text = "Комната освещена тусклой лампой. На столе лежат бумаги, в углу стоит шкаф ([" + CodeOf(i + 1) +
             "]). Свидетель говорит, что слышал шаги около полуночи, но никого не видел.";
    p.Image = "https://files/place" + std::to_string(i) + ".jpg";
    p.Hidden = i % 5 == 4;
    p.Applications.push_back({"Улика " + std::to_string(i), "https://files/e" + std::to_string(i) + ".pdf", "pdf"});
    if (i % 3 == 0) p.Applications.push_back({"Общая записка", "https://files/note.jpg", "image"});
    for (int d = 1; d <= 2 && i + d < n; ++d) {
      story::Door door{CodeOf(i + d), "Дверь в " + CodeOf(i + d), {}};
      if (i % 7 == 0) door.Keys.push_back({"Ключ " + std::to_string(i / 10)});
      p.Doors.push_back(std::move(door));
    }
    if (i % 10 == 0) p.Keys.push_back({"Ключ " + std::to_string(i / 10)});
    s.Places.push_back(std::move(p));
  }
  for (int q = 0; q < 5; ++q) s.Questions.push_back({"Q" + std::to_string(q), "Кто виноват ([Q])?", "Ответ"});
  return s;
}

// N moves: mostly walks along the doors, typed in various spellings, with jumps and misses.
std::vector<std::string> MakeMoves(int n) {
  std::vector<std::string> moves;
  int at = 0;
  for (int j = 0; j < n; ++j) {
    if (j % 10 == 9) {
      moves.push_back("нет-" + std::to_string(j));  // leads nowhere
      continue;
    }
    if (j % 6 == 5) at = static_cast<int>((static_cast<long long>(j) * 7919) % n);
    std::string code = CodeOf(at);
    switch (j % 4) {
      case 1:
        code = "([" + code + "])";
        break;
      case 2:
        code = LowerAscii(code);
        break;
      case 3:
        code = " " + code + " ";
        break;
      default:
        break;
    }
    moves.push_back(std::move(code));
    at = (at + 1) % n;
  }
  return moves;
}

struct Fixture {
  explicit Fixture(int n) : story(MakeStory(n)), moves(MakeMoves(n)), json(story::Serialize(story).value()) {}
  story::Story story;
  std::vector<std::string> moves;
  std::string json;
};

const Fixture& FixtureFor(int n) {
  static std::map<int, Fixture> cache;  // node-based: references stay valid
  return cache.try_emplace(n, n).first->second;
}

const cleaner::Service kCleaner;

void BM_Tell(benchmark::State& state) {
  const Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  const storytelling::Story teller(kCleaner);
  for (auto _ : state) benchmark::DoNotOptimize(teller.GetStory(f.story, f.moves));
}

void BM_TellLiteral(benchmark::State& state) {
  const Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(storyteller_oracle::GetStory(kCleaner, f.story, f.moves));
}

void BM_Parse(benchmark::State& state) {
  const Fixture& f = FixtureFor(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(story::Parse(f.json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json.size()));
}

BENCHMARK(BM_Tell)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TellLiteral)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
