#include "internal/modules/scenario_archive/scenario_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/modules/string_tools/quote.h"
#include "tests/support/result_matchers/result_matchers.h"
#include "tests/support/zip_craft/zip_craft.h"
#include "tests/unit/scenario_archive/zip_tool_archives.h"

namespace quillmoor::scenario_archive {
namespace {

using ::quillmoor::string_tools::Quote;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using testing::CraftEntry;
using testing::CraftZip;

constexpr std::string_view kDomain = "https://files.example/";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A file store in memory that counts fetches.
struct Store {
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, int, std::less<>> fetched;

  GetFile Getter() {
    return [this](const Context&, std::string_view name) -> Result<std::string> {
      ++fetched[std::string(name)];
      auto it = files.find(name);
      if (it == files.end()) return Fail("файл не найден");
      return it->second;
    };
  }
};

story::Story SampleStory() {
  story::Story s;
  s.Introduction = story::Introduction{"В начале было слово", "audio/intro.mp3"};
  story::Place hall{"1", "Холл", "Текст ([ключ])", "hall.png", false, {}, {{"2", "Кухня", {{"ключ"}}}}, {{"ключ"}}};
  hall.Applications = {{"Письмо", "letter.pdf", "pdf"}, {"Фото", "shared.jpg", ""}};
  // Prefixed by the domain: the same stored file as "kitchen.png".
  story::Place kitchen{"2", "Кухня", "", std::string(kDomain) + "kitchen.png", true, {}, {}, {}};
  kitchen.Applications = {{"Снова фото", "shared.jpg", "image"}, {"Обложка", "cover.png", "image"}};
  story::Place yard{"3", "Двор", "", "HTTPS://elsewhere.example/yard.png", false, {}, {}, {}};
  yard.Applications = {{"Без файла", "", ""}};
  story::Place cellar{"4", "Подвал", "", "", false, {}, {}, {}};
  s.Places = {hall, kitchen, yard, cellar};
  s.Questions = {{"q1", "Кто?", "Дворецкий"}};
  return s;
}

repos::Scenario SampleRecord() {
  repos::Scenario r;
  r.ID = 7;
  r.Name = "Тайна особняка";
  r.Description = "Описание";
  r.Image = std::string(kDomain) + "cover.png";
  r.Scenario = *story::Serialize(SampleStory());
  return r;
}

Store SampleStore() {
  Store st;
  st.files = {{"cover.png", RandomBytes(3000, 1)},    {"audio/intro.mp3", RandomBytes(5000, 2)},
              {"hall.png", std::string(200000, 'h')}, {"letter.pdf", "%PDF-1.4 письмо"},
              {"shared.jpg", RandomBytes(100000, 3)}, {"kitchen.png", std::string()}};
  return st;
}

std::string PackOrDie(const repos::Scenario& record, Store& st) {
  Result<std::string> packed = ScenarioArchive().Pack(Context(), &record, kDomain, st.Getter());
  EXPECT_THAT(packed, IsOk());
  return packed.value_or("");
}

// Every file of a bundle, read.
std::map<std::string, std::string> Contents(const ArchiveFiles& files) {
  std::map<std::string, std::string> out;
  for (const std::string& name : files.Names()) {
    Result<std::string> content = files.Read(name);
    EXPECT_THAT(content, IsOk()) << name;
    out.emplace(name, content.value_or("<unreadable>"));
  }
  return out;
}

std::string Document(std::string_view json) { return CraftZip({{"scenario.json", std::string(json)}}); }

constexpr std::string_view kStoryJson = R"({"places":[]})";
std::string MinimalDocument() {
  return std::string(R"({"version":1,"name":"N","story":)") + std::string(kStoryJson) + "}";
}

// ---- Quote -----------------------------------------------------------------------------------

TEST(QuoteTest, EscapesLikeGoPercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"images/a.png", R"("images/a.png")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xd0", R"("a\xd0")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"файл №1.png", R"("файл №1.png")"},
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u200b\u00ad", R"("\u200b\u00ad")"},  // format characters
      {"\u2028", R"("\u2028")"},
      {"😀", R"("😀")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"100%w", R"("100%w")"},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// ---- ImagePath and entry names -----------------------------------------------------------------

TEST(ImagePathTest, NamesTheEntryOrLeavesTheReferenceOut) {
  struct Case {
    std::string reference;
    std::string domain;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"abc.png", "", "images/abc.png"},
      {"dir/sub/abc.png", "", "images/abc.png"},
      {"https://files.example/abc.png", "https://files.example/", "images/abc.png"},
      {"https://files.example/", "https://files.example/", std::nullopt},
      {"https://cdn.example/abc.png", "https://files.example/", std::nullopt},
      {"HTTP://cdn.example/abc.png", "", std::nullopt},
      {"HtTpS://cdn.example/abc.png", "", std::nullopt},
      {"https:/abc.png", "", "images/abc.png"},
      {"", "", std::nullopt},
      {"", "https://files.example/", std::nullopt},
      {"dir/abc.png//", "", "images/abc.png"},
      {"///", "", "images//"},
      {"abc", "", "images/abc"},
      {"files.example/abc.png", "https://files.example/", "images/abc.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImagePath(c.reference, c.domain), c.want) << c.reference;
}

TEST(ValidateEntryPathTest, AcceptsOnlyCleanRelativePaths) {
  const std::vector<std::string> good = {"scenario.json", "images/a.png", "a",    "a/b/c",
                                         "a..b",          ".hidden",      "a/.b", "..a"};
  for (const std::string& name : good) EXPECT_THAT(ValidateEntryPath(name), IsOk()) << name;
  const std::vector<std::string> bad = {
      "../x.png", "/x.png", "a//x.png", "./x.png", "a\\x.png", "images/../x.png", "images/./x.png", "images/..",
      "..",       ".",      "a/",       "\\x.png", "a/b/"};
  for (const std::string& name : bad) {
    Result<void> r = ValidateEntryPath(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), "недопустимое имя записи в архиве: " + Quote(name));
  }
  Result<void> empty = ValidateEntryPath("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "пустое имя записи в архиве");
}

// ---- Pack and Unpack together ----------------------------------------------------------------

TEST(ScenarioArchiveTest, RoundTripKeepsTheScenarioWithEntryNamesForPackedFiles) {
  const repos::Scenario record = SampleRecord();
  Store st = SampleStore();
  const std::string zip = PackOrDie(record, st);

  // Every stored file is fetched once, by storage name, however often it is referred to.
  const std::map<std::string, int, std::less<>> once = {{"audio/intro.mp3", 1}, {"cover.png", 1},  {"hall.png", 1},
                                                        {"kitchen.png", 1},     {"letter.pdf", 1}, {"shared.jpg", 1}};
  EXPECT_EQ(st.fetched, once);

  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  ASSERT_THAT(bundle, IsOk());

  story::Story want = SampleStory();
  want.Introduction->Audio = "images/intro.mp3";
  want.Places[0].Image = "images/hall.png";
  want.Places[0].Applications[0].Image = "images/letter.pdf";
  want.Places[0].Applications[1].Image = "images/shared.jpg";
  want.Places[1].Image = "images/kitchen.png";
  want.Places[1].Applications[0].Image = "images/shared.jpg";
  want.Places[1].Applications[1].Image = "images/cover.png";
  EXPECT_EQ(bundle->Scenario, (ScenarioJSON{1, "Тайна особняка", "Описание", "images/cover.png", want}));

  const std::map<std::string, std::string> files = {
      {"images/cover.png", st.files["cover.png"]},   {"images/intro.mp3", st.files["audio/intro.mp3"]},
      {"images/hall.png", st.files["hall.png"]},     {"images/kitchen.png", ""},
      {"images/letter.pdf", st.files["letter.pdf"]}, {"images/shared.jpg", st.files["shared.jpg"]}};
  EXPECT_EQ(Contents(bundle->Files), files);

  // The import side: each entry stored once under a new name; the story is the exported one
  // with new storage names in place of the packed references.
  std::map<std::string, std::string> stored;  // new name → content
  int next = 0;
  StoreFile put = [&](std::string_view entry, std::string& content) -> Result<std::string> {
    std::string name = "new" + std::to_string(++next) + "_" + std::string(entry.substr(entry.rfind('/') + 1));
    stored.emplace(name, content);
    return name;
  };
  ASSERT_THAT(ResolveFiles(*bundle, kDomain, put), IsOk());
  const ScenarioJSON& doc = bundle->Scenario;
  // The order of storing: cover, then places (image, evidence), then the introduction.
  EXPECT_EQ(doc.Image, "new1_cover.png");
  story::Story renamed = SampleStory();
  renamed.Places[0].Image = "new2_hall.png";
  renamed.Places[0].Applications[0].Image = "new3_letter.pdf";
  renamed.Places[0].Applications[1].Image = "new4_shared.jpg";
  renamed.Places[1].Image = "new5_kitchen.png";
  renamed.Places[1].Applications[0].Image = "new4_shared.jpg";
  renamed.Places[1].Applications[1].Image = "new1_cover.png";
  renamed.Introduction->Audio = "new6_intro.mp3";
  EXPECT_EQ(doc.Story, renamed);
  const std::map<std::string, std::string> want_stored = {{"new1_cover.png", st.files["cover.png"]},
                                                          {"new2_hall.png", st.files["hall.png"]},
                                                          {"new3_letter.pdf", st.files["letter.pdf"]},
                                                          {"new4_shared.jpg", st.files["shared.jpg"]},
                                                          {"new5_kitchen.png", ""},
                                                          {"new6_intro.mp3", st.files["audio/intro.mp3"]}};
  EXPECT_EQ(stored, want_stored);
}

TEST(ScenarioArchiveTest, PackIsByteIdenticalWithFixedHeaders) {
  const repos::Scenario record = SampleRecord();
  Store st = SampleStore();
  const std::string first = PackOrDie(record, st);
  const std::string second = PackOrDie(record, st);
  EXPECT_EQ(first, second);

  const testing::Headers h = testing::ReadHeaders(first);
  EXPECT_EQ(h.archive_comment, 0);
  std::vector<std::string> names;
  for (const testing::HeaderFields& f : h.entries) {
    names.push_back(f.name);
    EXPECT_EQ(f.method, 8) << f.name;  // Deflate, incompressible content too
    EXPECT_EQ(f.central_time, 0) << f.name;
    EXPECT_EQ(f.central_date, 0) << f.name;
    EXPECT_EQ(f.local_time, 0) << f.name;
    EXPECT_EQ(f.local_date, 0) << f.name;
    EXPECT_EQ(f.central_extra, 0) << f.name;
    EXPECT_EQ(f.local_extra, 0) << f.name;
    EXPECT_EQ(f.comment, 0) << f.name;
  }
  const std::vector<std::string> order = {"scenario.json",    "images/cover.png",   "images/hall.png",
                                          "images/intro.mp3", "images/kitchen.png", "images/letter.pdf",
                                          "images/shared.jpg"};
  EXPECT_EQ(names, order);
}

TEST(ScenarioArchiveTest, PackWritesTheDocumentCompactWithOmittedEmptyMembers) {
  repos::Scenario record;
  record.Name = "Пусто";
  record.Description = "";
  record.Image = "";
  Store st;
  const std::string zip = PackOrDie(record, st);
  EXPECT_EQ(testing::InflateEntry(zip, "scenario.json"), R"({"version":1,"name":"Пусто","story":{"places":[]}})");
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ(bundle->Scenario, (ScenarioJSON{1, "Пусто", "", "", {}}));
  EXPECT_EQ(bundle->Files.Count(), 0u);

  record.Description = "О";
  record.Image = "c.png";
  story::Story s;
  s.Places = {{"1", "", "", "p/i.png", false, {{"e", "https://x.example/e.pdf", ""}}, {}, {}}};
  record.Scenario = *story::Serialize(s);
  st.files = {{"c.png", "C"}, {"p/i.png", "I"}};
  EXPECT_EQ(testing::InflateEntry(PackOrDie(record, st), "scenario.json"),
            R"({"version":1,"name":"Пусто","description":"О","image":"images/c.png","story":{"places":[)"
            R"({"code":"1","name":"","text":"","image":"images/i.png","hidden":false,)"
            R"("applications":[{"name":"e","image":"https://x.example/e.pdf"}],"doors":[],"keys":[]}]}})");
}

TEST(ScenarioArchiveTest, PackRefusals) {
  struct Case {
    std::string what;
    std::function<void(repos::Scenario&, Store&)> change;
    std::string want;
  };
  const std::string bad_story = "{\"places\":";
  const std::vector<Case> cases = {
      {"unreadable story", [&](repos::Scenario& r, Store&) { r.Scenario = bad_story; },
       "не удалось разобрать историю сценария: " + story::Parse(bad_story).error().Text()},
      {"two files with one base name",
       [](repos::Scenario& r, Store&) {
         story::Story s;
         s.Places = {{"1", "", "", "a/x.png", false, {}, {}, {}}, {"2", "", "", "b/x.png", false, {}, {}, {}}};
         r.Scenario = *story::Serialize(s);
       },
       R"(конфликт имён изображений в архиве: "a/x.png" и "b/x.png")"},
      {"the cover against a place",
       [](repos::Scenario& r, Store&) {
         story::Story s;
         s.Places = {{"1", "", "", "b/cover.png", false, {}, {}, {}}};
         r.Scenario = *story::Serialize(s);
       },
       R"(конфликт имён изображений в архиве: "https://files.example/cover.png" и "b/cover.png")"},
      {"a missing file", [](repos::Scenario&, Store& st) { st.files.erase("letter.pdf"); },
       R"(не удалось получить изображение "letter.pdf": файл не найден)"},
      {"a name that is not UTF-8", [](repos::Scenario& r, Store&) { r.Name = "\xff"; },
       "не удалось собрать scenario.json: invalid UTF-8 byte at index 0: 0xFF"},
  };
  for (const Case& c : cases) {
    repos::Scenario record = SampleRecord();
    Store st = SampleStore();
    c.change(record, st);
    Result<std::string> packed = ScenarioArchive().Pack(Context(), &record, kDomain, st.Getter());
    ASSERT_FALSE(packed.has_value()) << c.what;
    EXPECT_EQ(packed.error().Text(), c.want) << c.what;
  }

  Store st;
  Result<std::string> none = ScenarioArchive().Pack(Context(), nullptr, kDomain, st.Getter());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "сценарий не задан");
}

TEST(ScenarioArchiveTest, PackPassesTheFetchErrorOn) {
  const Error gone = Error::New("файл не найден");
  repos::Scenario record = SampleRecord();
  GetFile get = [&](const Context&, std::string_view) -> Result<std::string> { return Fail(gone); };
  Result<std::string> packed = ScenarioArchive().Pack(Context(), &record, kDomain, get);
  ASSERT_FALSE(packed.has_value());
  EXPECT_THAT(packed, FailsWith(gone));
}

TEST(ScenarioArchiveTest, PackRefusesMoreThanTheTotalFileLimit) {
  repos::Scenario record;
  record.Name = "Много";
  story::Story s;
  s.Places = {{"1", "", "", "a.png", false, {}, {}, {}}, {"2", "", "", "b.png", false, {}, {}, {}}};
  record.Scenario = *story::Serialize(s);
  GetFile get = [](const Context&, std::string_view) -> Result<std::string> {
    return std::string(maxPackSize / 2 + 1, 'x');
  };
  Result<std::string> packed = ScenarioArchive().Pack(Context(), &record, "", get);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().Text(), "суммарный объём изображений больше 268435456 байт");
}

TEST(ScenarioArchiveTest, PackWithoutDomainPacksEveryRelativeReference) {
  repos::Scenario record;
  record.Name = "Без домена";
  record.Image = "";
  story::Story s;
  s.Places = {{"1", "", "", "x/a.png", false, {{"e", "https://x.example/b.png", ""}}, {}, {}}};
  record.Scenario = *story::Serialize(s);
  Store st;
  st.files = {{"x/a.png", "A"}};
  Result<std::string> packed = ScenarioArchive().Pack(Context(), &record, "", st.Getter());
  ASSERT_THAT(packed, IsOk());
  Result<Bundle> bundle = ScenarioArchive().Unpack(*packed);
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ(bundle->Scenario.Image, "");
  EXPECT_EQ(bundle->Scenario.Story.Places[0].Image, "images/a.png");
  EXPECT_EQ(bundle->Scenario.Story.Places[0].Applications[0].Image, "https://x.example/b.png");
  EXPECT_EQ(Contents(bundle->Files), (std::map<std::string, std::string>{{"images/a.png", "A"}}));
}

// ---- Unpack of archives from elsewhere ----------------------------------------------------------

std::vector<CraftEntry> Entries(std::size_t files) {
  std::vector<CraftEntry> e = {{"scenario.json", MinimalDocument()}};
  for (std::size_t i = 0; i < files; ++i) e.push_back({"images/" + std::to_string(i) + ".png", "x"});
  return e;
}

std::string Zeros(std::string_view name, std::size_t size, std::optional<std::uint32_t> declared = std::nullopt) {
  return CraftZip({{"scenario.json", MinimalDocument()}, {std::string(name), std::string(size, '\0'), true, declared}});
}

TEST(UnpackTest, RefusesHostileArchivesWithTheirMessages) {
  struct Case {
    std::string what;
    std::function<std::string()> archive;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no bytes", [] { return std::string(); }, "архив пуст"},
      {"over the archive limit", [] { return std::string(maxArchiveSize + 1, 'P'); },
       "архив больше максимального размера (33554432 байт)"},
      {"not a ZIP", [] { return std::string("just some text, not an archive at all"); },
       "не удалось открыть архив: Not a zip archive"},
      {"501 entries", [] { return CraftZip(Entries(500)); }, "в архиве больше 500 записей"},
      {"folder plus 500 entries",
       [] {
         auto e = Entries(499);
         e.insert(e.begin(), {"images/", ""});
         return CraftZip(e);
       },
       "в архиве больше 500 записей"},
      {"parent folder",
       [] {
         return CraftZip({{"../x.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "../x.png")"},
      {"absolute",
       [] {
         return CraftZip({{"/x.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "/x.png")"},
      {"doubled slash",
       [] {
         return CraftZip({{"a//x.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "a//x.png")"},
      {"dot part",
       [] {
         return CraftZip({{"./x.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "./x.png")"},
      {"backslash",
       [] {
         return CraftZip({{"a\\x.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "a\\x.png")"},
      {"control character in a bad name",
       [] {
         return CraftZip({{"../\x01\n.png", "x"}});
       },
       R"(недопустимое имя записи в архиве: "../\x01\n.png")"},
      {"empty name",
       [] {
         return CraftZip({{"", "x"}});
       },
       "пустое имя записи в архиве"},
      {"bad name after good entries",
       [] {
         auto e = Entries(3);
         e.push_back({"images/../../etc/passwd", "x"});
         return CraftZip(e);
       },
       R"(недопустимое имя записи в архиве: "images/../../etc/passwd")"},
      {"entry over its limit", [] { return Zeros("images/big.png", maxEntrySize + 1); },
       R"(запись "images/big.png": размер больше максимального (33554432 байт))"},
      {"header claims a small size", [] { return Zeros("images/lie.png", 40u << 20, 1000); },
       R"(запись "images/lie.png": размер больше максимального (33554432 байт))"},
      {"more than the unpacked total",
       [] {
         std::vector<CraftEntry> e = {{"scenario.json", MinimalDocument()}};
         for (int i = 0; i < 5; ++i)
           e.push_back({"images/" + std::to_string(i) + ".png", std::string(30u << 20, '\0'), true});
         return CraftZip(e);
       },
       "суммарный размер распакованного архива больше 134217728 байт"},
      {"two documents",
       [] {
         return CraftZip({{"scenario.json", MinimalDocument()}, {"scenario.json", MinimalDocument()}});
       },
       "в архиве несколько записей scenario.json"},
      {"duplicate names",
       [] {
         return CraftZip({{"scenario.json", MinimalDocument()}, {"images/a.png", "1"}, {"images/a.png", "2"}});
       },
       R"(в архиве несколько записей "images/a.png")"},
      {"no document",
       [] {
         return CraftZip({{"images/a.png", "1"}, {"images/", ""}});
       },
       "в архиве нет файла scenario.json"},
      {"document in a folder",
       [] {
         return CraftZip({{"x/scenario.json", MinimalDocument()}});
       },
       "в архиве нет файла scenario.json"},
      {"version 2", [] { return Document(R"({"version":2,"name":"N","story":{}})"); },
       "неподдерживаемая версия архива: 2"},
      {"no version", [] { return Document(R"({"name":"N","story":{}})"); }, "неподдерживаемая версия архива: 0"},
      {"negative version", [] { return Document(R"({"version":-1,"name":"N","story":{}})"); },
       "неподдерживаемая версия архива: -1"},
      {"no name", [] { return Document(R"({"version":1,"story":{}})"); }, "в сценарии не указано название"},
      {"empty name", [] { return Document(R"({"version":1,"name":"","story":{}})"); },
       "в сценарии не указано название"},
      {"no story", [] { return Document(R"({"version":1,"name":"N"})"); }, "в сценарии не указана история"},
      {"null story", [] { return Document(R"({"version":1,"name":"N","story":null})"); },
       "в сценарии не указана история"},
      {"version as text", [] { return Document(R"({"version":"1","name":"N","story":{}})"); },
       "не удалось разобрать scenario.json: scenario.json: version: expected an integer, got string"},
      {"fractional version", [] { return Document(R"({"version":1.0,"name":"N","story":{}})"); },
       "не удалось разобрать scenario.json: scenario.json: version: expected an integer, got number"},
      {"name as number", [] { return Document(R"({"version":1,"name":5,"story":{}})"); },
       "не удалось разобрать scenario.json: scenario.json: name: expected a string, got number"},
      {"document is a list", [] { return Document(R"([1])"); },
       "не удалось разобрать scenario.json: scenario.json: document: expected an object, got array"},
      {"story of the wrong shape", [] { return Document(R"({"version":1,"name":"N","story":{"places":{}}})"); },
       "не удалось разобрать scenario.json: story: places: expected an array, got object"},
      {"not JSON", [] { return Document("{"); },
       "не удалось разобрать scenario.json: parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
  };
  for (const Case& c : cases) {
    const std::string zip = c.archive();
    Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
    ASSERT_FALSE(bundle.has_value()) << c.what;
    EXPECT_EQ(bundle.error().Text(), c.want) << c.what;
  }
}

TEST(UnpackTest, RefusesAZipBombOfOneGibibyteOfZeros) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const testing::DeflatedZeros zeros = testing::DeflateZeros(kSize);
  const std::string zip = testing::ZipOfStream("images/bomb.png", zeros, kSize);
  ASSERT_LT(zip.size(), maxArchiveSize);
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().Text(), R"(запись "images/bomb.png": размер больше максимального (33554432 байт))");
}

TEST(UnpackTest, RefusesDirectoriesThatClaimMoreEntriesThanTheyHold) {
  // A valid one-entry archive whose end record claims 501 and 65535 entries; a ZIP64 record
  // claiming 2^40.
  const std::string zip = CraftZip({{"scenario.json", MinimalDocument()}});
  for (std::uint32_t claimed : {501u, 0xFFFFu}) {
    std::string patched = zip;
    const std::size_t end = patched.size() - 22;
    for (std::size_t at : {end + 8, end + 10}) {
      patched[at] = static_cast<char>(claimed & 0xFF);
      patched[at + 1] = static_cast<char>(claimed >> 8);
    }
    Result<Bundle> bundle = ScenarioArchive().Unpack(patched);
    ASSERT_FALSE(bundle.has_value()) << claimed;
    EXPECT_EQ(bundle.error().Text(), "в архиве больше 500 записей") << claimed;
  }

  std::string zip64 = zip.substr(0, zip.size() - 22);
  const std::size_t record = zip64.size();
  auto put = [&](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) zip64.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::string end = zip.substr(zip.size() - 22);
  put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4);
  put(1ull << 40, 8), put(1ull << 40, 8);
  put(static_cast<unsigned char>(end[12]) | static_cast<unsigned char>(end[13]) << 8, 8);  // directory size
  put(static_cast<unsigned char>(end[16]) | static_cast<unsigned char>(end[17]) << 8, 8);  // directory offset
  put(0x07064b50, 4), put(0, 4), put(record, 8), put(1, 4);
  zip64 += end;
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip64);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().Text(), "в архиве больше 500 записей");
}

TEST(UnpackTest, ReadsArchivesAtTheLimits) {
  // A folder and 499 more entries: 500 in all.
  auto at_limit = Entries(498);
  at_limit.insert(at_limit.begin() + 1, {"images/", ""});
  const std::string full_zip = CraftZip(at_limit);
  Result<Bundle> full = ScenarioArchive().Unpack(full_zip);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->Files.Count(), 498u);
  EXPECT_FALSE(full->Files.Contains("images/"));

  // The declared size never counts, only the content: an entry of exactly the entry limit
  // declared honestly, too small or too large, and a small entry declared huge, all read as
  // what they hold.
  struct Sized {
    std::size_t size;
    std::optional<std::uint32_t> declared;
  };
  for (const Sized& c : {Sized{maxEntrySize, std::nullopt}, Sized{maxEntrySize, 7}, Sized{maxEntrySize, 0xFFFFFFF0},
                         Sized{1000, 30u << 20}, Sized{0, 1u << 30}}) {
    const std::string zip = Zeros("images/z.png", c.size, c.declared);
    Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
    ASSERT_THAT(bundle, IsOk());
    EXPECT_EQ(bundle->Files.Read("images/z.png").value_or("<unreadable>"), std::string(c.size, '\0')) << c.size;
  }

  // Extra entries, names with odd characters and stored entries are read as they are.
  const std::string extra_zip = CraftZip({{"README.txt", "read me"},
                                          {"images/", ""},
                                          {"images/файл 1.png", "\x89PNG"},
                                          {"scenario.json", MinimalDocument()},
                                          {"a/b/c", "", true}});
  Result<Bundle> extra = ScenarioArchive().Unpack(extra_zip);
  ASSERT_THAT(extra, IsOk());
  EXPECT_EQ(Contents(extra->Files), (std::map<std::string, std::string>{
                                        {"README.txt", "read me"}, {"a/b/c", ""}, {"images/файл 1.png", "\x89PNG"}}));
  EXPECT_EQ(extra->Scenario, (ScenarioJSON{1, "N", "", "", {}}));
}

TEST(UnpackTest, ReadsArchivesOfTheZipTool) {
  // Folder entries, extra fields and data descriptors as Debian's zip writes them.
  for (std::string_view zip : {testing::kZipTool, testing::kZipStream}) {
    Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
    ASSERT_THAT(bundle, IsOk());
    story::Story want;
    want.Places = {{"1", "", "", "images/a.png", false, {}, {}, {}}};
    EXPECT_EQ(bundle->Scenario, (ScenarioJSON{1, "Из zip", "", "", want}));
    EXPECT_EQ(Contents(bundle->Files),
              (std::map<std::string, std::string>{{"images/a.png", "PNG-bytes-PNG-bytes-PNG-bytes-PNG-bytes"}}));
  }
}

TEST(UnpackTest, ReadsEveryDocumentMember) {
  const std::string zip = Document(
      R"({"version":1,"name":"N","description":"D","image":"images/c.png","extra":[1,2],)"
      R"("story":{"introduction":{"text":"T","audio":"images/a.mp3"},"places":[{"code":"1","image":"images/p.png"}]}})");
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  ASSERT_THAT(bundle, IsOk());
  story::Story want;
  want.Introduction = story::Introduction{"T", "images/a.mp3"};
  want.Places = {{"1", "", "", "images/p.png", false, {}, {}, {}}};
  EXPECT_EQ(bundle->Scenario, (ScenarioJSON{1, "N", "D", "images/c.png", want}));

  const std::string nulls_zip =
      Document(R"({"version":1,"name":"N","description":null,"image":null,"story":{"places":null}})");
  Result<Bundle> nulls = ScenarioArchive().Unpack(nulls_zip);
  ASSERT_THAT(nulls, IsOk());
  EXPECT_EQ(nulls->Scenario, (ScenarioJSON{1, "N", "", "", {}}));
}

TEST(UnpackTest, RefusesEncryptedEntries) {
  // Traditional PKWARE encryption: flag bit 0. The entry cannot be opened without a password.
  std::string zip = CraftZip({{"scenario.json", MinimalDocument()}, {"images/a.png", "secret"}});
  const testing::Headers h = testing::ReadHeaders(zip);
  ASSERT_EQ(h.entries.size(), 2u);
  // Set the flag in both headers of the second entry.
  const std::size_t local = zip.find("PK\x03\x04", 1);
  const std::size_t central = zip.rfind("PK\x01\x02");
  zip[local + 6] = 1;
  zip[central + 8] = 1;
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().Text(), R"(не удалось открыть запись "images/a.png": No password provided)");
}

// ---- ResolveFiles ---------------------------------------------------------------------------------

// zip must outlive the bundle.
Bundle UnpackOrDie(const std::string& zip) {
  Result<Bundle> bundle = ScenarioArchive().Unpack(zip);
  EXPECT_THAT(bundle, IsOk());
  return bundle ? std::move(*bundle) : Bundle();
}

TEST(ResolveFilesTest, StopsAtAMissingEntryLeavingWhatWasStoredToTheCaller) {
  const std::string zip =
      CraftZip({{"scenario.json",
                 R"({"version":1,"name":"N","image":"https://files.example/images/c.png","story":{"places":[)"
                 R"({"code":"1","image":"images/p.png","applications":[{"name":"e","image":"images/missing.png"}]},)"
                 R"({"code":"2","image":"images/later.png"}]}})"},
                {"images/c.png", "C"},
                {"images/p.png", "P"},
                {"images/later.png", "L"}});
  Bundle bundle = UnpackOrDie(zip);
  std::vector<std::pair<std::string, std::string>> stored;
  StoreFile put = [&](std::string_view entry, std::string& content) -> Result<std::string> {
    stored.emplace_back(entry, content);
    return "n" + std::to_string(stored.size());
  };
  Result<void> r = ResolveFiles(bundle, kDomain, put);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(изображение "images/missing.png" не найдено в архиве)");
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"images/c.png", "C"}, {"images/p.png", "P"}}));
}

// The ZIP reader refuses an archive holding a name flagged UTF-8 that has a control character or
// broken UTF-8; such an entry is skipped as an unused one is, and a reference to it is refused
// as an invalid name.
TEST(UnpackTest, NamesFlaggedUtf8ThatTheReaderRefusesAreSkippedOrRefused) {
  auto flagged = [](std::string name) {
    CraftEntry e(std::move(name), "X");
    e.utf8 = true;
    return e;
  };
  struct Case {
    std::string what;
    std::string bad_name;
    std::string image;  // of the one place, as JSON writes it
    std::string want;   // the failure of resolving, empty: resolved with only p.png stored
  };
  const std::vector<Case> cases = {
      {"unused, a letter and a control byte", "images/Я\x01", "images/p.png", ""},
      {"unused, a lone control byte", "images/\x1f.png", "images/p.png", ""},
      {"unused, broken UTF-8", "images/\xD0.png", "images/p.png", ""},
      {"named by a place", "images/Я\x01", "images/Я\\u0001", R"(недопустимое имя записи в архиве: "images/Я\x01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CraftEntry document("scenario.json",
                        R"({"version":1,"name":"N","story":{"places":[{"code":"1","image":")" + c.image + R"("}]}})");
    document.utf8 = true;
    const std::string zip = CraftZip({document, flagged("images/p.png"), flagged(c.bad_name), flagged("images/Ё.png")});
    Bundle bundle = UnpackOrDie(zip);
    EXPECT_EQ(bundle.Files.Names(), (std::vector<std::string>{"images/p.png", "images/Ё.png"}));
    std::vector<std::string> stored;
    StoreFile put = [&](std::string_view entry, std::string&) -> Result<std::string> {
      stored.emplace_back(entry);
      return "n" + std::to_string(stored.size());
    };
    Result<void> r = ResolveFiles(bundle, kDomain, put);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(stored, std::vector<std::string>{"images/p.png"});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_TRUE(stored.empty());
    }
  }
}

TEST(ResolveFilesTest, LeavesOtherReferencesAndWrapsStoreFailures) {
  const std::string zip = CraftZip(
      {{"scenario.json",
        R"({"version":1,"name":"N","story":{"introduction":{"text":"","audio":"images/a.mp3"},"places":[)"
        R"({"code":"1","image":"https://cdn.example/x.png","applications":[{"name":"e","image":"https://files.example/old.png"}]},)"
        R"({"code":"2","image":"","applications":[{"name":"f","image":"pictures/b.png"}]}]}})"},
       {"images/a.mp3", "A"}});
  Bundle bundle = UnpackOrDie(zip);
  const story::Story before = bundle.Scenario.Story;
  const Error down = Error::New("store is down");
  StoreFile put = [&](std::string_view, std::string&) -> Result<std::string> { return Fail(down); };
  Result<void> r = ResolveFiles(bundle, kDomain, put);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(не удалось сохранить изображение "images/a.mp3": store is down)");
  EXPECT_THAT(r, FailsWith(down));
  // Only the introduction was a packed reference; nothing else changed.
  EXPECT_EQ(bundle.Scenario.Story, before);
}

TEST(ResolveFilesTest, ReadingAnUnknownEntryFails) {
  const std::string zip = CraftZip({{"scenario.json", MinimalDocument()}});
  Bundle bundle = UnpackOrDie(zip);
  Result<std::string> r = bundle.Files.Read("images/none.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(в архиве нет записи "images/none.png")");
}

}  // namespace
}  // namespace quillmoor::scenario_archive
