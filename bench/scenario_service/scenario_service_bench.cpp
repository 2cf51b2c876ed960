// Export and import of a large scenario through ScenarioService, against a PostgreSQL and an S3
// endpoint. Three modes, each one process, so that every measurement starts from a quiet heap:
//
//   setup  CONN ENDPOINT KEY SECRET BUCKET DIR
//          a scenario of 200 places with 50 MiB of files in the store (and the same files under
//          DIR/images/ with DIR/scenario.json, for `zip -r`); prints "scenario ID author ID
//          files_bytes N largest_bytes N"
//   export CONN ENDPOINT KEY SECRET BUCKET ID OUT
//          DownloadArchive (files fetched from the store, then packed); writes OUT; prints
//          "export_ms X archive_bytes N fetch_ms Y", Y being the time of fetching the same
//          files again one after the other, the store's share of X
//   import CONN ENDPOINT KEY SECRET BUCKET ARCHIVE AUTHOR
//          UploadArchive of ARCHIVE (read into memory first); prints "import_ms X
//          peak_growth_bytes N": how far the import raised the peak memory above the process
//          that already holds the archive (VmHWM after a reset, minus VmRSS before)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "embedded/quillmoor_migrations.h"
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/services/scenarios_service/scenarios_service.h"

using namespace quillmoor;

namespace {

constexpr int kPlaces = 200;
constexpr std::size_t kPlaceImage = 200 << 10;  // 200 × 200 KiB ≈ 39 MiB
constexpr int kEvidence = 16;
constexpr std::size_t kEvidenceSize = 512 << 10;  // 8 MiB
constexpr std::size_t kIntroAudio = 2 << 20;      // the largest file
constexpr std::size_t kCover = 960 << 10;         // 50 MiB in all

// Content that compresses about two to one, as photographs inside a ZIP do not, so that 50
// MiB of files fit the 32 MiB archive limit: every 4 KiB block is half random, half zeros.
std::string Content(std::string_view magic, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t block = 0; block < size; block += 4096) {
    for (std::size_t i = block; i + 8 <= std::min(size, block + 2048); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(data.data() + i, &v, 8);
    }
  }
  std::memcpy(data.data(), magic.data(), magic.size());
  return data;
}

long long Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().Text() << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: scenario_service_bench setup|export|import CONN ENDPOINT KEY SECRET BUCKET ...\n";
    return 2;
  }
  const std::string mode = argv[1];
  const Context ctx;
  std::unique_ptr<pg::Pool> pool = Must(pg::Pool::Create(argv[2]), "pool");
  auto store = Must(file_storage::NewRustFSStorage(argv[3], argv[4], argv[5], argv[6]), "store");
  repos::ScenariosRepo repo(*pool);
  cleaner::Service cleaner;
  scenario_archive::ScenarioArchive archive;
  scenario_check::ScenarioChecker checker(cleaner);
  scenarios_service::ScenarioService service(repo, cleaner, *store, archive, checker, "https://files.example.org/");

  if (mode == "setup") {
    Must(pg::Migrate(ctx, *pool, migrations::All()), "migrate");
    const std::filesystem::path dir = argv[7];
    std::int64_t author = Must(pool->QueryRow(ctx, pg::Sql("INSERT INTO users (username, email, password_hash, roles)"
                                                           " VALUES ('bench' || random(), random() || '@example.org',"
                                                           " 'x', '[\"author\"]') RETURNING id")),
                               "user")
                              .Get<std::int64_t>(0)
                              .value_or(0);
    std::size_t total = 0;
    auto put = [&](const std::string& name, std::string data) {
      total += data.size();
      WriteFile(dir / "images" / name, data);
      Must(store->Put(ctx, {.Name = name, .Data = std::move(data), .Mime = ""}), "put");
    };
    story::Story s;
    for (int i = 0; i < kPlaces; ++i) {
      story::Place p;
      p.Code = "place-" + std::to_string(i);
      p.Name = "Место " + std::to_string(i);
      p.Text = "Описание места номер " + std::to_string(i) + ". ([ключ-" + std::to_string(i) + "])";
      p.Image = "place_" + std::to_string(i) + ".png";
      put(p.Image, Content("\x89PNG\r\n\x1a\n", kPlaceImage, static_cast<unsigned>(i)));
      if (i < kEvidence) {
        p.Applications.push_back({.Name = "Улика " + std::to_string(i),
                                  .Image = "evidence_" + std::to_string(i) + ".pdf",
                                  .FileType = "pdf"});
        put(p.Applications.back().Image, Content("%PDF-1.4\n", kEvidenceSize, 1000u + static_cast<unsigned>(i)));
      }
      p.Doors.push_back({.Code = "place-" + std::to_string((i + 1) % kPlaces), .Name = "Дальше", .Keys = {}});
      p.Keys.push_back({.Name = "ключ-" + std::to_string(i)});
      s.Places.push_back(std::move(p));
    }
    s.Introduction = story::Introduction{.Text = "Ночь.", .Audio = "intro.mp3"};
    put("intro.mp3", Content("ID3", kIntroAudio, 7));
    put("cover.png", Content("\x89PNG\r\n\x1a\n", kCover, 8));
    const std::string text = Must(scenarios_service::normalizeStory(s), "story");
    WriteFile(dir / "scenario.json", text);
    const std::int64_t id = Must(repo.AddScenario(ctx, "Большой сценарий", author), "add");
    Must(repo.UpdateScenarioByID(ctx, id, "Большой сценарий", "Двести мест", "cover.png"), "update");
    Must(repo.UpdateStoryByScenarioID(ctx, id, text), "story");
    std::cout << "scenario " << id << " author " << author << " files_bytes " << total << " largest_bytes "
              << kIntroAudio << "\n";
    return 0;
  }
  if (mode == "export" && argc >= 9) {
    const std::int64_t id = std::stoll(argv[7]);
    const auto start = std::chrono::steady_clock::now();
    scenarios_service::ScenarioArchiveFile file = Must(service.DownloadArchive(ctx, id, 0, true), "export");
    const double ms = MsSince(start);
    WriteFile(argv[8], file.Data);
    // The store's share: the same files fetched one after the other, as the export does.
    const auto fetch_start = std::chrono::steady_clock::now();
    Must(store->Get(ctx, "cover.png"), "get");
    Must(store->Get(ctx, "intro.mp3"), "get");
    for (int i = 0; i < kPlaces; ++i) Must(store->Get(ctx, "place_" + std::to_string(i) + ".png"), "get");
    for (int i = 0; i < kEvidence; ++i) Must(store->Get(ctx, "evidence_" + std::to_string(i) + ".pdf"), "get");
    const double fetch_ms = MsSince(fetch_start);
    std::cout << "export_ms " << ms << " archive_bytes " << file.Data.size() << " fetch_ms " << fetch_ms << "\n";
    return 0;
  }
  if (mode == "import" && argc >= 9) {
    const std::string zip = ReadFile(argv[7]);
    const std::int64_t author = std::stoll(argv[8]);
    ResetPeak();
    const long long before = Status("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t id = Must(service.UploadArchive(ctx, zip, author), "import").ID;
    const double ms = MsSince(start);
    const long long growth = Status("VmHWM") - before;
    std::cout << "import_ms " << ms << " peak_growth_bytes " << growth << " archive_bytes " << zip.size()
              << " scenario " << id << "\n";
    return 0;
  }
  std::cerr << "unknown mode or missing arguments\n";
  return 2;
}
