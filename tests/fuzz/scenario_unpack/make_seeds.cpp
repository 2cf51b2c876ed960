// Writes small seed archives for the scenario_unpack fuzz target: archives as Pack writes
// them, and hand-made ones with stored entries, folders, odd names and duplicate entries.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/modules/scenario_archive/scenario_archive.h"
#include "tests/support/zip_craft/zip_craft.h"

using namespace quillmoor;
using namespace quillmoor::scenario_archive;
using testing::CraftZip;

namespace {

// The folder must already exist, since ofstream creates files but not directories. Binary mode
// keeps archive bytes from being changed as line ends, and the temporary stream closes the file
// when the statement ends.
void Write(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

// Packs one record through the real Pack. The get callback stands in for a file store: any name
// yields the eight-byte PNG signature followed by that name, so "p.png" becomes 13 bytes and
// differently named files differ in content. A Pack error ends the program with status 1.
std::string Packed(const std::string& story_json, const std::string& cover) {
  repos::Scenario record;
  record.Name = "Seed";
  record.Description = "d";
  record.Image = cover;
  record.Scenario = story_json;
  GetFile get = [](const Context&, std::string_view name) -> Result<std::string> {
    return std::string("\x89PNG\r\n\x1a\n") + std::string(name);
  };
  Result<std::string> zip = ScenarioArchive().Pack(Context(), &record, "https://f.example/", get);
  if (!zip) {
    std::fprintf(stderr, "%s\n", zip.error().Text().c_str());
    std::exit(1);
  }
  return *zip;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string doc = R"({"version":1,"name":"N","story":{"places":[{"code":"1","image":"images/a.png"}]}})";
  Write(folder, "packed_empty.zip", Packed("", ""));
  // Mixes plain file names, a link under the base URL given to Pack and a link to another host, so
  // one record carries all three kinds of reference.
  Write(
      folder, "packed_story.zip",
      Packed(
          R"({"introduction":{"text":"t","audio":"a.mp3"},"places":[{"code":"1","image":"p.png",)"
          R"("applications":[{"name":"e","image":"https://f.example/e.pdf"}],"doors":[{"code":"2","keys":[{"name":"k"}]}]},)"
          R"({"code":"2","hidden":true,"image":"https://x.example/y.png"}],"questions":[{"code":"q","text":"?","answer":"!"}]})",
          "c.png"));
  Write(folder, "stored.zip", CraftZip({{"scenario.json", doc}, {"images/", ""}, {"images/a.png", "png"}}));
  Write(folder, "deflated.zip",
        CraftZip({{"images/a.png", std::string(300, 'a'), true}, {"scenario.json", doc, true}}));
  Write(folder, "duplicates.zip", CraftZip({{"scenario.json", doc}, {"images/a.png", "1"}, {"images/a.png", "2"}}));
  Write(folder, "bad_name.zip", CraftZip({{"scenario.json", doc}, {"a//../x.png", "x"}}));
  // The last field claims a size of 3 while the document is far longer.
  Write(folder, "lying_size.zip", CraftZip({{"scenario.json", doc, true, 3}}));
  return 0;
}
