// Checking a scenario of 1,000 places and 2,000 doors, against one telling of 1,000 moves on the
// same scenario by the storyteller: the check should cost at most ten tellings.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"

namespace {

using namespace quillmoor;

constexpr int kPlaces = 1000;
const char* const kPrefixes[] = {"A", "B", "K", "M", "T", "Д", "Ж", "Н"};

std::string CodeOf(int i) { return std::string(kPrefixes[i % 8]) + "-" + std::to_string(i); }

// An authored-looking story: texts with markers, images, evidence; every fourth place hidden;
// two doors a place, one to the next place and one to a hidden place further away; every tenth
// place gives a key that the first door of every seventh place needs; a few doors lead nowhere
// or name a key that no place gives.
story::Story MakeStory() {
  const std::string text =
      "Комната освещена тусклой лампой ([A-1]). На столе лежат бумаги, в углу стоит шкаф. Свидетель говорит, "
      "что слышал шаги около полуночи, но никого не видел.";
  story::Story s;
  s.Introduction = story::Introduction{"Вступление к делу, которое читают все команды.", "intro.mp3"};
  for (int i = 0; i < kPlaces; ++i) {
    const std::string n = std::to_string(i);
    story::Place p{.Code = CodeOf(i),
                   .Name = "Место " + n,
                   .Text = text,
                   .Image = "place" + n + ".jpg",
                   .Hidden = i % 4 == 3,
                   .Applications = {{"Улика " + n, "e" + n + ".pdf", "pdf"}},
                   .Doors = {},
                   .Keys = {}};
    story::Door next{CodeOf((i + 1) % kPlaces), "Дальше", {}};
    if (i % 7 == 0) next.Keys.push_back({"Ключ " + std::to_string(i / 10)});
    story::Door far{i % 97 == 0 ? "нет-" + std::to_string(i) : CodeOf((i * 37 + 11) % (kPlaces / 4) * 4 + 3), "Вдаль", {}};
    if (i % 101 == 0) far.Keys.push_back({"Потерянный ключ"});
    p.Doors = {std::move(next), std::move(far)};
    if (i % 10 == 0) p.Keys.push_back({"Ключ " + std::to_string(i / 10)});
    s.Places.push_back(std::move(p));
  }
  for (int q = 0; q < 5; ++q) s.Questions.push_back({"Q" + std::to_string(q), "Кто виноват ([Q])?", q == 4 ? "" : "Ответ"});
  return s;
}

// 1,000 moves: walks along the doors, now and then a jump or a code that leads nowhere.
std::vector<std::string> MakeMoves() {
  std::vector<std::string> moves;
  int at = 0;
  for (int j = 0; j < kPlaces; ++j) {
    if (j % 10 == 9) {
      moves.push_back("нет-" + std::to_string(j));
      continue;
    }
    if (j % 6 == 5) at = (j * 7919) % kPlaces;
    moves.push_back(j % 3 == 1 ? "([" + CodeOf(at) + "])" : CodeOf(at));
    at = (at + 1) % kPlaces;
  }
  return moves;
}

const cleaner::Service kCleaner;
const story::Story kStory = MakeStory();

void BM_Check(benchmark::State& state) {
  const scenario_check::ScenarioChecker checker(kCleaner);
  const scenario_check::FileExists files = [](std::string_view name) { return name.size() % 5 != 0; };
  for (auto _ : state) benchmark::DoNotOptimize(checker.Check(kStory, &files));
  // what the story gives the check to find, for a look at the figures
  std::map<std::string_view, int> kinds;
  for (const scenario_check::Finding& f : checker.Check(kStory, &files)) ++kinds[scenario_check::KindName(f.kind)];
  for (const auto& [name, n] : kinds) state.counters[std::string(name)] = n;
}

void BM_CheckWithoutFiles(benchmark::State& state) {
  const scenario_check::ScenarioChecker checker(kCleaner);
  for (auto _ : state) benchmark::DoNotOptimize(checker.Check(kStory, nullptr));
}

void BM_TellThousandMoves(benchmark::State& state) {
  const storytelling::Story teller(kCleaner);
  const std::vector<std::string> moves = MakeMoves();
  for (auto _ : state) benchmark::DoNotOptimize(teller.GetStory(kStory, moves));
}

BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckWithoutFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TellThousandMoves)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
