// Export and import of a scenario of 200 places with 50 MiB of files (a mix of incompressible
// media and compressible documents), against Debian's `zip -r` packing the same files.
//
//   scenario_archive_bench [--benchmark_...]   Google Benchmark: Pack, Unpack, Unpack + reading
//                                              every file as an import does
//   scenario_archive_bench compare ROUNDS DIR  alternating rounds of one Pack and one
//                                              `zip -r -q` of the same files written to DIR
//   scenario_archive_bench write ARCHIVE       writes the packed archive to ARCHIVE
//   scenario_archive_bench import ARCHIVE      one import in this process: peak memory
//                                              (getrusage maxrss) against the goal
//   scenario_archive_bench export              one export in this process: its peak memory
//                                              beyond the files held by the store
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/modules/scenario_archive/scenario_archive.h"

namespace {

using namespace quillmoor;
using namespace quillmoor::scenario_archive;

constexpr int kPlaces = 200;
constexpr std::size_t kTotal = 50u << 20;

const char* const kWords[] = {"протокол", "осмотра",  "места",   "происшествия", "свидетель", "показал",  "что",
                              "около",    "полуночи", "слышал",  "шаги",         "в",         "коридоре", "дверь",
                              "была",     "заперта",  "ключ",    "найден",       "под",       "ковром",   "отпечатки",
                              "пальцев",  "на",       "стакане", "1893",         "года"};

// Media files do not compress; documents are text with a small vocabulary (about 3:1).
std::string MakeFile(std::size_t size, bool media, std::mt19937_64& gen) {
  std::string s;
  s.reserve(size + 32);
  if (media) {
    while (s.size() < size) {
      const std::uint64_t v = gen();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    while (s.size() < size) {
      s += kWords[gen() % std::size(kWords)];
      s += gen() % 12 == 0 ? '\n' : ' ';
    }
  }
  s.resize(size);
  return s;
}

struct Fixture {
  repos::Scenario record;
  std::map<std::string, std::string, std::less<>> files;  // storage name → content
  std::size_t largest = 0;
};

// 200 places, each with an image and every fourth with a piece of evidence; a cover and an
// introduction audio. 40% of the bytes are media.
Fixture MakeFixture() {
  Fixture f;
  std::mt19937_64 gen(42);
  story::Story s;
  std::vector<std::pair<std::string, bool>> names;  // storage name, is media
  names.emplace_back("cover_0123456789abcdef.jpg", true);
  names.emplace_back("intro_0123456789abcdef.mp3", true);
  s.Introduction = story::Introduction{"Вступление", names.back().first};
  for (int i = 0; i < kPlaces; ++i) {
    story::Place p;
    p.Code = "P-" + std::to_string(i);
    p.Name = "Место " + std::to_string(i);
    p.Text = "Текст места";
    p.Image = "place_" + std::to_string(i) + "_0123456789abcdef.jpg";
    names.emplace_back(p.Image, i % 5 < 2);
    if (i % 4 == 0) {
      std::string evidence = "evidence_" + std::to_string(i) + "_0123456789abcdef.pdf";
      p.Applications.push_back({"Улика " + std::to_string(i), evidence, "pdf"});
      names.emplace_back(evidence, false);
    }
    s.Places.push_back(std::move(p));
  }
  // Sizes spread around the mean, scaled to the exact total.
  std::vector<std::size_t> sizes;
  std::size_t sum = 0;
  const std::size_t each = kTotal / names.size();
  for (std::size_t i = 0; i < names.size(); ++i) sum += sizes.emplace_back(each / 2 + gen() % each);
  std::size_t total = 0;
  for (std::size_t& size : sizes) total += size = size * (kTotal / 1024) / (sum / 1024);
  sizes.back() += kTotal - total;
  for (std::size_t i = 0; i < names.size(); ++i) {
    f.files[names[i].first] = MakeFile(sizes[i], names[i].second, gen);
    f.largest = std::max(f.largest, sizes[i]);
  }
  f.record.Name = "Особняк";
  f.record.Description = "Двести мест";
  f.record.Image = names.front().first;
  f.record.Scenario = *story::Serialize(s);
  return f;
}

const Fixture& Shared() {
  static const Fixture* f = new Fixture(MakeFixture());
  return *f;
}

GetFile Getter(const Fixture& f) {
  return [&f](const Context&, std::string_view name) -> Result<std::string> {
    auto it = f.files.find(name);
    if (it == f.files.end()) return Fail("файл не найден");
    return it->second;  // a copy, as a fetch from the store gives
  };
}

std::string PackOrDie(const Fixture& f) {
  Result<std::string> zip = ScenarioArchive().Pack(Context(), &f.record, "", Getter(f));
  if (!zip) {
    std::fprintf(stderr, "pack: %s\n", zip.error().Text().c_str());
    std::exit(1);
  }
  return *zip;
}

// An import's reading: every referenced entry unpacked and handed to a store that drops it.
void ImportOrDie(const std::string& zip) {
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  if (!bundle) {
    std::fprintf(stderr, "unpack: %s\n", bundle.error().Text().c_str());
    std::exit(1);
  }
  int n = 0;
  StoreFile store = [&](std::string_view, std::string& content) -> Result<std::string> {
    benchmark::DoNotOptimize(content.data());
    return "stored_" + std::to_string(++n);
  };
  if (Result<void> r = ResolveFiles(*bundle, "", store); !r) {
    std::fprintf(stderr, "resolve: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
}

void BM_Pack(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(PackOrDie(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unpack(benchmark::State& state) {
  const std::string zip = PackOrDie(Shared());
  for (auto _ : state) benchmark::DoNotOptimize(ScenarioArchive().Unpack(zip).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import(benchmark::State& state) {
  const std::string zip = PackOrDie(Shared());
  for (auto _ : state) ImportOrDie(zip);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime();

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Compare(int rounds, const std::filesystem::path& dir) {
  const Fixture& f = Shared();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "images");
  // The same files under their entry names, and the document as Pack writes it.
  for (const auto& [name, content] : f.files) std::ofstream(dir / "images" / name, std::ios::binary) << content;
  std::ofstream(dir / "scenario.json", std::ios::binary) << f.record.Scenario;
  const std::string zip_cmd = "cd '" + dir.string() + "' && rm -f out.zip && zip -r -q out.zip scenario.json images";

  std::vector<double> pack, zip, ratio;
  std::size_t pack_size = 0;
  for (int round = 1; round <= rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    pack_size = PackOrDie(f).size();
    const double p = Seconds(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(zip_cmd.c_str()) != 0) {
      std::fprintf(stderr, "zip -r failed\n");
      return 1;
    }
    const double z = Seconds(std::chrono::steady_clock::now() - t0);
    std::printf("round %d: Pack %.3f s, zip -r %.3f s, Pack/zip %.2f\n", round, p, z, p / z);
    pack.push_back(p);
    zip.push_back(z);
    ratio.push_back(p / z);
  }
  const auto zip_size = std::filesystem::file_size(dir / "out.zip");
  std::printf("files %zu bytes in %zu files; archive: Pack %zu bytes, zip -r %ju bytes\n", kTotal, f.files.size(),
              pack_size, static_cast<std::uintmax_t>(zip_size));
  std::printf("median: Pack %.3f s, zip -r %.3f s; median Pack/zip %.2f (goal <= 1.50)\n", Median(pack), Median(zip),
              Median(ratio));
  std::filesystem::remove_all(dir);
  return 0;
}

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int Import(const std::string& path) {
  const long before = MaxRssKiB();
  // Read in one buffer of the file's size, as a request body would arrive.
  std::string zip(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(zip.data(), static_cast<std::streamsize>(zip.size()));
  const long loaded = MaxRssKiB();
  ImportOrDie(zip);
  const long after = MaxRssKiB();
  const Fixture& f = Shared();  // for the largest file only, after the measurement
  const double mib = 1024.0;
  const double archive = static_cast<double>(zip.size()) / (1 << 20);
  const double largest = static_cast<double>(f.largest) / (1 << 20);
  const double peak = (after - before) / mib;
  std::printf(
      "archive %.1f MiB, largest file %.2f MiB; import peak %.1f MiB over the start (archive load %.1f MiB), "
      "goal <= 2 x archive + largest = %.1f MiB\n",
      archive, largest, peak, (loaded - before) / mib, 2 * archive + largest);
  return 0;
}

int Export() {
  const Fixture& f = Shared();
  const long before = MaxRssKiB();
  const std::size_t size = PackOrDie(f).size();
  const long after = MaxRssKiB();
  const double mib = 1024.0;
  std::printf("export of %.1f MiB of files into %.1f MiB: peak %.1f MiB beyond the store's copies\n",
              static_cast<double>(kTotal) / (1 << 20), static_cast<double>(size) / (1 << 20), (after - before) / mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compare" && argc == 4) return Compare(std::atoi(argv[2]), argv[3]);
  if (mode == "write" && argc == 3) {
    std::ofstream(argv[2], std::ios::binary) << PackOrDie(Shared());
    return 0;
  }
  if (mode == "import" && argc == 3) return Import(argv[2]);
  if (mode == "export" && argc == 2) return Export();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
