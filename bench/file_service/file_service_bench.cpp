// One round of FileService::UploadFile and DownloadFile against an S3 endpoint: COUNT uploads
// and COUNT downloads of each size, printing per size "upload_ms <median>" and "download_ms
// <median>" lines, and for the largest size the growth of the process's peak memory during one
// upload and one download (VmHWM after a reset, minus VmRSS before), in bytes.
//
//   file_service_bench ENDPOINT KEY SECRET BUCKET COUNT SIZE...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/services/file_service/file_service.h"

using namespace quillmoor;

namespace {

std::string Png(std::size_t size) {
  std::string data = "\x89PNG\r\n\x1A\n";
  data.resize(size);
  std::mt19937_64 gen(size);
  for (std::size_t i = 8; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// A field of /proc/self/status in bytes.
long long Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: file_service_bench ENDPOINT KEY SECRET BUCKET COUNT SIZE...\n";
    return 2;
  }
  auto store = file_storage::NewRustFSStorage(argv[1], argv[2], argv[3], argv[4]);
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  string_tools::StringTools tools;
  file_service::FileService service(**store, tools, file_service::kMaxFileSize);
  const int count = std::stoi(argv[5]);
  for (int a = 6; a < argc; ++a) {
    const std::size_t size = std::stoull(argv[a]);
    const std::string content = Png(size);
    std::vector<double> up, down;
    std::string name;
    for (int i = 0; i < count; ++i) {
      std::string data = content;  // the caller's copy, moved into the service
      const auto start = std::chrono::steady_clock::now();
      auto got = service.UploadFile(Context(), "bench.png", std::move(data));
      up.push_back(MsSince(start));
      if (!got) {
        std::cerr << got.error().Text() << "\n";
        return 1;
      }
      name = got->Name;
      const auto start2 = std::chrono::steady_clock::now();
      auto file = service.DownloadFile(Context(), name);
      down.push_back(MsSince(start2));
      if (!file || file->Data.size() != size) {
        std::cerr << "download failed\n";
        return 1;
      }
    }
    std::cout << "size " << size << " upload_ms " << Median(up) << " download_ms " << Median(down) << "\n";
    if (a == argc - 1) {
      std::string data = content;
      ResetPeak();
      const long long before = Status("VmRSS");
      auto got = service.UploadFile(Context(), "bench.png", std::move(data));
      const long long upload_growth = Status("VmHWM") - before;
      if (!got) return 1;
      ResetPeak();
      const long long before_get = Status("VmRSS");
      auto file = service.DownloadFile(Context(), got->Name);
      const long long download_growth = Status("VmHWM") - before_get;
      if (!file) return 1;
      std::cout << "size " << size << " upload_peak_growth " << upload_growth << " download_peak_growth "
                << download_growth << "\n";
    }
  }
  return 0;
}
