// Export and import of scenarios through the service, on the real store and the S3 test
// server: a round trip keeps the story and every file byte for byte under new names, and an
// import that fails for any reason (a hostile archive, a missing entry, the object store or
// the database failing midway, a caller giving up) leaves no visible scenario and no object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/integration/scenarios_service/service_fixture.h"
#include "tests/support/zip_craft/zip_craft.h"

namespace quillmoor::scenarios_service::test {
namespace {

using scenario_archive::testing::CraftEntry;
using scenario_archive::testing::CraftZip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The new scenario of an import.
Result<std::int64_t> IdOf(Result<ImportedScenario> imported) {
  // Reduces an import to its id for the tests that do not look at the findings; an error passes
  // through unchanged.
  if (!imported) return Fail(imported.error());
  return imported->ID;
}

// The eight bytes of the PNG signature followed by n random ones, so Png(3000, 1) is 3008 bytes
// long. The tests rely on equal arguments giving equal bytes: they call it again to get the
// expected content.
std::string Png(std::size_t n, unsigned seed) {
  std::string body = quillmoor::test::RandomBytes(n, seed);
  return "\x89PNG\r\n\x1a\n" + body;
}

// "scenario.json" of a version-1 document.
std::string Doc(const nlohmann::json& story, const std::string& name = "Импорт", const std::string& image = "") {
  nlohmann::json d = {{"version", 1}, {"name", name}, {"story", story}};
  // Without an image the key is left out altogether instead of being written as an empty string.
  if (!image.empty()) d["image"] = image;
  return d.dump();
}

class ScenarioArchiveServiceTest : public ServiceTest {
 protected:
  // Stores a file directly under a fixed name, past the service, and remembers its bytes for later
  // comparison. The ASSERT leaves only this helper, so a failed Put marks the test as failed but
  // does not stop it.
  void Put(const std::string& name, const std::string& data) {
    Result<void> r = store().Put(Guard(), {.Name = name, .Data = data, .Mime = ""});
    ASSERT_THAT(r, IsOk());
    originals_[name] = data;
  }
  // Sorted, so that two listings can be compared without regard to the order in which the server
  // returns them.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys = sdk().Keys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Scenarios anybody can see: in no list and not deleted.
  std::string Visible() { return Sql("SELECT count(*) FROM scenarios WHERE NOT is_deleted"); }

  // Name to bytes of each file stored through Put, the reference for the content of the imported
  // copies.
  std::map<std::string, std::string> originals_;
};

// Calls f(old, new) on the file references of two stories of the same shape.
void PairFiles(const story::Story& a, const story::Story& b,
               const std::function<void(const std::string&, const std::string&)>& f) {
  // The sizes are asserted before the elements are indexed, since stories of different shape would
  // read past the end of b. Empty references are passed on too, so f has to cope with them. A
  // fatal failure here ends only this helper.
  ASSERT_EQ(a.Places.size(), b.Places.size());
  for (std::size_t i = 0; i < a.Places.size(); ++i) {
    f(a.Places[i].Image, b.Places[i].Image);
    ASSERT_EQ(a.Places[i].Applications.size(), b.Places[i].Applications.size());
    for (std::size_t j = 0; j < a.Places[i].Applications.size(); ++j) {
      f(a.Places[i].Applications[j].Image, b.Places[i].Applications[j].Image);
    }
  }
  ASSERT_EQ(a.Introduction.has_value(), b.Introduction.has_value());
  if (a.Introduction) f(a.Introduction->Audio, b.Introduction->Audio);
}

// Builds a scenario with every kind of reference the archive has to handle, exports it, imports it
// as another user and compares. The new names are random, so the test first learns the mapping
// from old to new names and then applies it to the old story to get the expected one.
TEST_F(ScenarioArchiveServiceTest, ARoundTripKeepsTheStoryAndEveryFileByteForByte) {
  Put("cover_5f.png", Png(3000, 1));
  Put("intro_wind.mp3", "ID3" + quillmoor::test::RandomBytes(5000, 2));
  Put("halls/hall_01.png", Png(2000, 3));
  // The upper-case extension is kept inside the archive but must come out in lower case after the
  // import.
  Put("garden.JPG", "\xFF\xD8\xFF" + quillmoor::test::RandomBytes(1500, 4));
  Put("map_shared.pdf", "%PDF-1.4 " + quillmoor::test::RandomBytes(4000, 5));
  // The length is given because the text ends in a zero byte, which the conversion from a plain
  // literal would cut off.
  Put("letter.ogg", std::string("OggS\0", 5) + quillmoor::test::RandomBytes(800, 6));
  // No reference leads to this file, so it must appear neither in the archive nor as a new object.
  Put("unused.png", Png(100, 7));

  std::int64_t id = NewScenario("Тайна особняка");
  ASSERT_TRUE(service().UpdateScenarioByID(Guard(), id, "Тайна особняка", "Описание\nв две строки", "cover_5f.png",
                                           owner_, false));
  story::Place hall = MakePlace("1", "Холл", std::string(kDomain) + "halls/hall_01.png");
  // The references come in different forms: map_shared.pdf stands here with the domain and in the
  // garden without it, yet it is one file and must be packed once. The address on the foreign host
  // must pass through untouched, capital letters included.
  hall.Applications = {{.Name = "Карта", .Image = std::string(kDomain) + "map_shared.pdf", .FileType = "pdf"},
                       {.Name = "Письмо", .Image = "letter.ogg", .FileType = ""},
                       {.Name = "Фото", .Image = "HTTPS://cdn.example.com/photo.png", .FileType = ""}};
  hall.Doors = {{.Code = "2", .Name = "В сад", .Keys = {{.Name = "ключ"}}}};
  story::Place garden = MakePlace("2", "Сад", "garden.JPG");
  garden.Hidden = true;
  garden.Keys = {{.Name = "ключ"}};
  garden.Applications = {{.Name = "Карта снова", .Image = "map_shared.pdf", .FileType = "pdf"}};
  story::Place empty = MakePlace("3", "Пустое место", "");
  for (const story::Place& p : {empty, garden, hall}) {
    ASSERT_THAT(service().AddScenarioPlace(Guard(), id, p, owner_, false), IsOk());
  }
  ASSERT_TRUE(service().UpdateScenarioIntro(
      Guard(), id, story::Introduction{.Text = "Ночь.", .Audio = "intro_wind.mp3"}, owner_, false));
  ASSERT_THAT(service().AddScenarioQuestion(Guard(), id, MakeQuestion("q1", "Дворецкий"), owner_, false), IsOk());
  // Read back from the store instead of being built from the inputs: the references are needed in
  // their stored form, without the domain, because the old names serve below as keys into
  // originals_.
  const story::Story before = Stored(id);
  const std::vector<std::string> keys_before = Keys();

  Result<ScenarioArchiveFile> exported = service().DownloadArchive(Guard(), id, owner_, false);
  ASSERT_THAT(exported, IsOk());
  EXPECT_EQ(exported->Name, "Тайна особняка");
  // One entry per distinct file, the shared one once; the absolute address is not packed.
  std::vector<std::string> entries;
  for (const auto& e : scenario_archive::testing::ReadHeaders(exported->Data).entries) entries.push_back(e.name);
  // The order is part of the check: the document first, then the files by name. The folder of
  // halls/hall_01.png is gone, since entries lie directly under images/.
  EXPECT_THAT(entries, ElementsAre("scenario.json", "images/cover_5f.png", "images/garden.JPG", "images/hall_01.png",
                                   "images/intro_wind.mp3", "images/letter.ogg", "images/map_shared.pdf"));
  Result<ScenarioArchiveFile> again = service().DownloadArchive(Guard(), id, owner_, false);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Data, exported->Data) << "two exports of one scenario differ";

  // The importer is not the author of the original, which lets the check of the author below tell
  // a new owner from a copied one.
  Result<std::int64_t> imported = IdOf(service().UploadArchive(Guard(), exported->Data, other_));
  ASSERT_THAT(imported, IsOk());
  ASSERT_NE(*imported, id);
  Result<Scenario> copy = service().GetScenarioByID(Guard(), *imported);
  ASSERT_THAT(copy, IsOk());
  EXPECT_EQ(copy->Name, "Тайна особняка");
  EXPECT_EQ(copy->Description, "Описание\nв две строки");
  EXPECT_EQ(copy->Status, "draft");
  EXPECT_FALSE(copy->IsDeleted);
  EXPECT_EQ(copy->PublishedAt, std::nullopt);
  ASSERT_TRUE(copy->Author);
  EXPECT_EQ(copy->Author->ID, other_);

  // The story is the old one with every packed file under a new name: 32 hexadecimal digits
  // and the old extension in lower case; one old name, one new name.
  story::Story after = Stored(*imported);
  std::map<std::string, std::string> renamed;
  // Does two jobs for each pair of references: it checks the form of the new name and records the
  // mapping. References that were not packed, the empty one and the foreign address, must be
  // unchanged and stay out of the map.
  auto pair = [&](const std::string& old_name, const std::string& new_name) {
    if (old_name.empty() || old_name.starts_with("HTTPS://")) {
      EXPECT_EQ(new_name, old_name);
      return;
    }
    // Takes the extension with its dot: "garden.JPG" gives ".JPG", then ".jpg", and the backslash
    // put before it in the pattern makes that dot literal. A name without a dot would make substr
    // throw; every packed name here has one.
    std::string ext = old_name.substr(old_name.rfind('.'));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(std::regex_match(new_name, std::regex("[0-9a-f]{32}\\" + ext))) << new_name;
    // emplace keeps the first new name it saw, so when map_shared.pdf comes up a second time with
    // a different one, the next line fails.
    auto [it, fresh] = renamed.emplace(old_name, new_name);
    EXPECT_EQ(it->second, new_name) << old_name << " became two files";
  };
  const std::string new_cover = Column(*imported, "image");
  pair("cover_5f.png", new_cover);
  PairFiles(before, after, pair);
  std::set<std::string> new_names;
  for (const auto& [old_name, new_name] : renamed) new_names.insert(new_name);
  // The map proves one new name for each old one; the set proves the reverse, since a new name
  // used twice would make it smaller.
  EXPECT_EQ(new_names.size(), renamed.size()) << "two old files share a new name";
  // The cover, the introduction's audio, two place images, the shared map and the letter.
  EXPECT_EQ(renamed.size(), 6u);

  // Only the file names are replaced in the old story, so the comparison covers all else that
  // story equality compares, such as texts, doors and keys.
  story::Story expected = before;
  auto rename = [&](std::string& ref) {
    if (auto it = renamed.find(ref); it != renamed.end()) ref = it->second;
  };
  for (story::Place& p : expected.Places) {
    rename(p.Image);
    for (story::Application& a : p.Applications) rename(a.Image);
  }
  rename(expected.Introduction->Audio);
  EXPECT_EQ(after, expected);

  // Every new file holds the old bytes; only referenced files were stored.
  for (const auto& [old_name, new_name] : renamed) {
    SCOPED_TRACE(old_name);
    std::optional<quillmoor::test::SdkClient::Object> object = sdk().Get(new_name);
    ASSERT_TRUE(object);
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of random bytes.
    EXPECT_TRUE(object->data == originals_.at(old_name)) << "content differs";
    EXPECT_EQ(object->content_type, store().MimeType(new_name));
  }
  std::vector<std::string> keys_after = Keys();
  // The old keys plus the six new ones and nothing more: an import that also stored the document
  // or changed an original's name would fail here.
  std::vector<std::string> want = keys_before;
  want.insert(want.end(), new_names.begin(), new_names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys_after, want);

  // The copy reads back with URLs like any scenario.
  Result<Scenario> full = service().GetFullScenarioByID(Guard(), *imported);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->Image, std::string(kDomain) + new_cover);
  EXPECT_EQ(full->Story->Introduction->Audio, std::string(kDomain) + renamed.at("intro_wind.mp3"));
}

// Asks for an export as different users, with and without administrator rights. A deleted scenario
// gets the same answer as one that never existed, for its owner and for an administrator alike.
TEST_F(ScenarioArchiveServiceTest, OnlyTheOwnerOrAnAdministratorExportsAndNeverADeletedScenario) {
  Put("a.png", Png(10, 1));
  std::int64_t id = NewScenario("Экспорт");
  ASSERT_THAT(service().UpdateScenarioByID(Guard(), id, "Экспорт", "", "a.png", owner_, false), IsOk());
  std::int64_t deleted = NewScenario("Удалённый");
  ASSERT_THAT(service().DeleteScenarioByID(Guard(), deleted, owner_, false), IsOk());
  std::int64_t broken = NewScenario("Без файла");
  // The service accepts a cover name without a stored file, so the gap comes to light only when
  // the export fetches the file.
  ASSERT_THAT(service().UpdateScenarioByID(Guard(), broken, "Без файла", "", "gone.png", owner_, false), IsOk());
  struct Case {
    const char* name;
    std::int64_t id;
    std::int64_t actor;
    bool admin;
    // The text that Outcome gives: "ok" for a success, otherwise the whole error message.
    std::string want;
  };
  const Case cases[] = {
      {"owner", id, owner_, false, "ok"},
      {"administrator", id, other_, true, "ok"},
      {"other author", id, other_, false, "Сценарий принадлежит другому пользователю"},
      {"deleted, owner", deleted, owner_, false, "Сценарий не найден"},
      {"deleted, administrator", deleted, owner_, true, "Сценарий не найден"},
      {"missing", deleted + 100, owner_, true, "Сценарий не найден"},
      {"missing file", broken, owner_, false, R"(не удалось получить изображение "gone.png": файл не найден)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ScenarioArchiveFile> r = service().DownloadArchive(Guard(), c.id, c.actor, c.admin);
    EXPECT_EQ(Outcome(r), c.want);
  }
  Result<ScenarioArchiveFile> r = service().DownloadArchive(Guard(), id, owner_, false);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Name, "Экспорт");
}

// Each archive has one defect and its exact message. The import must refuse it without leaving
// objects or rows, whether the defect shows while the archive is opened or only after files have
// been stored.
TEST_F(ScenarioArchiveServiceTest, HostileArchivesAreRefusedAndLeaveNothingBehind) {
  Put("existing.png", Png(10, 1));
  const nlohmann::json story = {{"places", nlohmann::json::array()}};
  const std::string doc = Doc(story);
  // Makes n images plus the document, so files(500) has 501 entries, one above the limit.
  auto files = [&](std::size_t n) {
    std::vector<CraftEntry> e = {{"scenario.json", doc}};
    for (std::size_t i = 0; i < n; ++i) e.push_back({"images/" + std::to_string(i) + ".png", "x"});
    return e;
  };
  // One GiB of zeros, which deflate shrinks to a small fraction, against a limit of 33554432 bytes
  // (32 MiB) for an entry.
  const std::uint64_t kBomb = 1ull << 30;
  // The second place carries an application whose image is not in the archive, while the other
  // files are. The import therefore stores something before it meets the gap and has to clean up.
  const nlohmann::json two_files = {{"places",
                                     {{{"code", "1"}, {"name", "Холл"}, {"text", ""}, {"image", "images/a.png"}},
                                      {{"code", "2"},
                                       {"name", "Сад"},
                                       {"text", ""},
                                       {"image", std::string(kDomain) + "images/b.png"},
                                       {"applications", {{{"name", "Улика"}, {"image", "images/missing.png"}}}}}}}};
  // Both images exist in the archive, so the files go through and the repeated code "1" is found
  // only afterwards, when the story is checked.
  const nlohmann::json duplicate_codes = {
      {"places",
       {{{"code", "1"}, {"name", "Холл"}, {"text", ""}, {"image", "images/a.png"}},
        {{"code", "1"}, {"name", "Сад"}, {"text", ""}, {"image", "images/b.png"}}}}};
  const std::vector<CraftEntry> stored_then_missing = {{"scenario.json", Doc(two_files, "Импорт", "images/c.png")},
                                                       {"images/a.png", Png(100, 2)},
                                                       {"images/b.png", Png(100, 3)},
                                                       {"images/c.png", Png(100, 4)}};
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
    // Compared in both directions: an early refusal must not touch the store at all, and a late
    // one must really have stored something, or its cleanup would not be tested.
    bool stores = false;  // files are stored before the failure
  };
  // In the case with the false header the content is 40 MiB, or 41943040 bytes, while the header
  // claims 1000, so the limit has to hold for the bytes that are really unpacked. The backslash
  // case has one backslash in the entry name and two in the expected text, because the message
  // quotes the name with escapes.
  const std::vector<Case> cases = {
      {"no bytes", "", "архив пуст"},
      {"not a ZIP", "just some text, not an archive", "не удалось открыть архив: Not a zip archive"},
      {"501 entries", CraftZip(files(500)), "в архиве больше 500 записей"},
      {"parent folder", CraftZip({{"scenario.json", doc}, {"../x.png", "x"}}),
       R"(недопустимое имя записи в архиве: "../x.png")"},
      {"absolute", CraftZip({{"/x.png", "x"}, {"scenario.json", doc}}),
       R"(недопустимое имя записи в архиве: "/x.png")"},
      {"doubled slash", CraftZip({{"a//x.png", "x"}}), R"(недопустимое имя записи в архиве: "a//x.png")"},
      {"dot part", CraftZip({{"./x.png", "x"}}), R"(недопустимое имя записи в архиве: "./x.png")"},
      {"backslash", CraftZip({{"a\\x.png", "x"}}), R"(недопустимое имя записи в архиве: "a\\x.png")"},
      {"header lies about the size",
       CraftZip({{"scenario.json", doc}, {"images/lie.png", std::string(40u << 20, '\0'), true, 1000}}),
       R"(запись "images/lie.png": размер больше максимального (33554432 байт))"},
      {"zip bomb",
       scenario_archive::testing::ZipOfStream("images/bomb.png", scenario_archive::testing::DeflateZeros(kBomb), kBomb),
       R"(запись "images/bomb.png": размер больше максимального (33554432 байт))"},
      {"two documents", CraftZip({{"scenario.json", doc}, {"scenario.json", doc}}),
       "в архиве несколько записей scenario.json"},
      {"duplicate names", CraftZip({{"scenario.json", doc}, {"images/a.png", "1"}, {"images/a.png", "2"}}),
       R"(в архиве несколько записей "images/a.png")"},
      {"version 2", CraftZip({{"scenario.json", R"({"version":2,"name":"N","story":{}})"}}),
       "неподдерживаемая версия архива: 2"},
      {"no story", CraftZip({{"scenario.json", R"({"version":1,"name":"N"})"}}), "в сценарии не указана история"},
      {"no name", CraftZip({{"scenario.json", R"({"version":1,"story":{}})"}}), "в сценарии не указано название"},
      {"missing entry after stored files", CraftZip(stored_then_missing),
       R"(изображение "images/missing.png" не найдено в архиве)", true},
      {"duplicate place codes after stored files",
       CraftZip({{"scenario.json", Doc(duplicate_codes)}, {"images/a.png", Png(10, 5)}, {"images/b.png", Png(10, 6)}}),
       "Такой код точки уже существует", true},
  };
  const std::vector<std::string> keys = Keys();
  const std::string visible = Visible();
  // Counts deleted rows as well, so that a row that was made and then hidden would still be
  // noticed.
  const std::string rows = Sql("SELECT count(*) FROM scenarios");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case starts the count of puts at zero. It is declared before the
    // service that uses it and so outlives it.
    FaultyStore counting(store());
    std::unique_ptr<ScenarioService> svc = ServiceOn(counting);
    EXPECT_EQ(Outcome(svc->UploadArchive(Guard(), c.archive, other_)), c.want);
    EXPECT_EQ(counting.puts() > 0, c.stores);
    EXPECT_EQ(Keys(), keys) << "objects left behind";
    // Nothing reaches the database before the story is normalised.
    EXPECT_EQ(Sql("SELECT count(*) FROM scenarios"), rows);
  }
  EXPECT_EQ(Visible(), visible);
  Result<std::vector<Scenario>> listed = service().GetScenariosByAuthorID(Guard(), other_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, IsEmpty());
}

// The other side of the limit: exactly 500 entries pass, and the folder, the document and the
// extra text file count towards them, 3 + 497 = 500.
TEST_F(ScenarioArchiveServiceTest, AFolderAndFiveHundredEntriesInAllImportStoringOnlyWhatIsReferenced) {
  std::vector<CraftEntry> e = {{"images/", ""},
                               {"scenario.json", Doc({{"places", {{{"code", "1"}, {"image", "images/7.png"}}}}})},
                               {"README.txt", "extra entries are ignored"}};
  // The index is also the seed, so the content tells the images apart: images/7.png holds Png(20,
  // 7), which is compared below.
  for (int i = 0; i < 497; ++i) e.push_back({"images/" + std::to_string(i) + ".png", Png(20, i)});
  ASSERT_EQ(e.size(), 500u);
  Result<std::int64_t> id = IdOf(service().UploadArchive(Guard(), CraftZip(e), other_));
  ASSERT_THAT(id, IsOk());
  std::vector<std::string> keys = Keys();
  // Only images/7.png is referenced, so one object is stored and the other 496 images are ignored.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Stored(*id).Places.at(0).Image, keys[0]);
  EXPECT_EQ(sdk().Get(keys[0])->data, Png(20, 7));
  EXPECT_EQ(Column(*id, "image"), "");
}

// Breaks the import at four points, from the third put to the last write in the database. Before
// the row exists, deleting the files is enough; once it has been made, it must also be marked as
// deleted.
TEST_F(ScenarioArchiveServiceTest, AFailureMidwayDeletesTheStoredFilesAndHidesAMadeRow) {
  // The name "boom" is what the trigger below looks for. The cover and the first place share
  // images/a.png, so the archive leads to three puts and not four.
  const nlohmann::json story = {
      {"places",
       {{{"code", "1"}, {"name", "boom"}, {"image", "images/a.png"}},
        {{"code", "2"}, {"image", "images/b.png"}, {"applications", {{{"name", "e"}, {"image", "images/c.pdf"}}}}}}}};
  const std::string zip = CraftZip({{"scenario.json", Doc(story, "Импорт", "images/a.png")},
                                    {"images/a.png", Png(100, 1)},
                                    {"images/b.png", Png(100, 2)},
                                    {"images/c.pdf", "%PDF-1.4 x"}});
  // Fails every story write that mentions "boom", as a broken database would.
  auto break_story_writes = [&] {
    // The trigger fires on updates of the story and not on inserts, so the scenario row is still
    // made and the failure comes after it.
    Sql("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.scenario LIKE '%boom%' THEN RAISE EXCEPTION 'story write refused'; END IF; RETURN NEW; END $$");
    Sql("CREATE TRIGGER refuse_boom BEFORE UPDATE OF scenario ON scenarios FOR EACH ROW EXECUTE FUNCTION "
        "refuse_boom()");
  };
  struct Case {
    const char* name;
    std::function<void(FaultyStore&, std::shared_ptr<CancelSource>)> arrange;
    // Any other value stands for an author that does not exist; the number itself is not used as
    // an id.
    std::int64_t author;  // 0: the importer
    std::string want;     // a prefix of the error
    // The expected growth of the table, deleted rows included: 1 only where the row was made
    // before the failure.
    std::string rows;     // rows made, all deleted
  };
  // The messages also fix the order of the puts: a.png, b.png, c.pdf. The third put is therefore
  // the PDF, and a cancel at the second one stops b.png. The case with the trigger stands last
  // because the trigger stays in place until the loop is over.
  const Case cases[] = {
      {"the third put fails", [](FaultyStore& s, auto) { s.FailAt(3); }, 0,
       R"(не удалось сохранить изображение "images/c.pdf": store is down)", "0"},
      {"the caller gives up after the first put", [](FaultyStore& s, auto source) { s.CancelAt(2, source); }, 0,
       R"(не удалось сохранить изображение "images/b.png": )", "0"},
      {"the scenario row cannot be made", [](FaultyStore&, auto) {}, -1, "", "0"},
      {"the story write fails", [&](FaultyStore&, auto) { break_story_writes(); }, 0, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStore faulty(store());
    std::shared_ptr<CancelSource> source;
    // Derived from Guard(), so the import keeps the guard's bound and can be cancelled as well.
    const Context ctx = Guard().WithCancel(&source);
    c.arrange(faulty, source);
    std::unique_ptr<ScenarioService> svc = ServiceOn(faulty);
    const std::string rows_before = Sql("SELECT count(*) FROM scenarios");
    const std::int64_t author = c.author == 0 ? other_ : other_ + 1000;  // no such user
    Result<std::int64_t> r = IdOf(svc->UploadArchive(ctx, zip, author));
    ASSERT_FALSE(r) << "imported as " << r.value_or(0);
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want));
    // Without a stored file the empty bucket checked next would prove nothing about the cleanup.
    EXPECT_GT(faulty.puts(), 0);
    // This test stores nothing of its own beforehand, so each case has to bring the bucket back to
    // empty. In the cancelled case the cleanup must work although the caller's context has already
    // ended.
    EXPECT_THAT(Keys(), IsEmpty()) << "objects left behind";
    EXPECT_EQ(Visible(), "0");
    EXPECT_EQ(std::stoi(Sql("SELECT count(*) FROM scenarios")) - std::stoi(rows_before), std::stoi(c.rows));
  }
  // The trigger has to go before the last import, whose story also contains "boom".
  Sql("DROP TRIGGER refuse_boom ON scenarios");
  // With the faults gone the same archive imports.
  Result<std::int64_t> ok = IdOf(service().UploadArchive(Guard(), zip, other_));
  ASSERT_THAT(ok, IsOk());
  // Three objects for four references, as the cover and the first place share one file.
  EXPECT_EQ(Keys().size(), 3u);
}

// Compares the findings that an import returns with a fixed list and with a later check of the
// stored scenario, and counts which names the import looks up in the store on the way.
TEST_F(ScenarioArchiveServiceTest, AnImportAnswersWhatTheScenarioCheckFindsInTheNewScenario) {
  // This file lies in the store but not in the archive, so the lookup finds it and no finding may
  // result.
  Put("elsewhere-here.png", Png(10, 9));
  // The archive's own files are known to be stored; only the references it does not carry
  // (here a name outside "images/") are looked up.
  const nlohmann::json broken = {
      {"places",
       {{{"code", "1"}, {"image", "images/a.png"}, {"doors", {{{"code", "2"}}}}},
        {{"code", "2"}, {"hidden", true}, {"image", "elsewhere-here.png"}},
        {{"code", "3"}, {"hidden", true}, {"applications", {{{"name", "e"}, {"image", "elsewhere.pdf"}}}}}}},
      {"questions", {{{"code", "q1"}, {"text", "Кто?"}}}}};
  const nlohmann::json clean = {{"places", {{{"code", "1"}, {"image", "images/a.png"}}}}};
  struct Case {
    const char* name;
    nlohmann::json story;
    std::vector<std::pair<std::string, std::string>> findings;  // kind, code
    // File name to the number of times the store was asked about it; images/a.png must not appear,
    // since the import has just stored it.
    std::map<std::string, int> lookups;
  };
  // In the broken story place 1 has a door to the hidden place 2, but none leads to the hidden
  // place 3, so only "3" is unreachable. The same place refers to elsewhere.pdf, which is not
  // stored, and q1 has no answer.
  const Case cases[] = {
      {"broken",
       broken,
       {{"unreachable_place", "3"}, {"missing_file", "3"}, {"unanswered_question", "q1"}},
       {{"elsewhere-here.png", 1}, {"elsewhere.pdf", 1}}},
      {"clean", clean, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStore counting(store());
    const std::string zip = CraftZip({{"scenario.json", Doc(c.story)}, {"images/a.png", Png(10, 1)}});
    Result<ImportedScenario> imported = ServiceOn(counting)->UploadArchive(Guard(), zip, other_);
    ASSERT_THAT(imported, IsOk());
    std::vector<std::pair<std::string, std::string>> got;
    // Only kind and code are kept, so the expected lists do not depend on the wording of a
    // finding. Their order does count, as vectors are compared element by element.
    for (const scenario_check::Finding& f : imported->Findings) {
      got.emplace_back(scenario_check::KindName(f.kind), f.code);
    }
    EXPECT_EQ(got, c.findings);
    EXPECT_EQ(counting.lookups(), c.lookups);
    // The same as a check of the stored scenario afterwards.
    EXPECT_THAT(service().CheckScenarioByID(Guard(), imported->ID), IsOkAndHolds(imported->Findings));
  }
}

// A store that cannot answer is not the same as a missing file: the import must fail instead of
// reporting a finding, and must remove what it has stored.
TEST_F(ScenarioArchiveServiceTest, AnImportWhoseCheckCannotAskTheStoreLeavesNothing) {
  const std::vector<std::string> keys = Keys();
  const std::string rows = Sql("SELECT count(*) FROM scenarios");
  FaultyStore faulty(store());
  // Lookups fail from the first one on while puts still work, so the import gets as far as the
  // check.
  faulty.FailLookupsFrom(1);
  const nlohmann::json story = {
      {"places", {{{"code", "1"}, {"image", "images/a.png"}}, {{"code", "2"}, {"image", "x.png"}}}}};
  const std::string zip = CraftZip({{"scenario.json", Doc(story)}, {"images/a.png", Png(10, 1)}});
  Result<ImportedScenario> imported = ServiceOn(faulty)->UploadArchive(Guard(), zip, other_);
  EXPECT_EQ(Outcome(imported), "не удалось проверить файл \"x.png\": store is down");
  // The archive's one image was stored before the check began, so the comparison of keys below
  // really tests its removal.
  EXPECT_EQ(faulty.puts(), 1);
  EXPECT_EQ(Keys(), keys) << "objects left behind";
  // Deleted rows are counted too, so this proves that no row was made, not merely that one was
  // hidden: the check comes before the insert.
  EXPECT_EQ(Sql("SELECT count(*) FROM scenarios"), rows);
}

// Importing the same bytes twice must not share objects between the copies, or a file removed for
// one scenario would be missing in the other.
TEST_F(ScenarioArchiveServiceTest, TwoImportsOfOneArchiveMakeIndependentCopies) {
  const std::string zip = CraftZip({{"scenario.json", Doc({{"places", {{{"code", "1"}, {"image", "images/a.png"}}}}})},
                                    {"images/a.png", Png(50, 1)}});
  Result<std::int64_t> first = IdOf(service().UploadArchive(Guard(), zip, other_));
  Result<std::int64_t> second = IdOf(service().UploadArchive(Guard(), zip, owner_));
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(Stored(*first).Places.at(0).Image, Stored(*second).Places.at(0).Image);
  // One image in the archive and two imports give two objects, although their contents are equal.
  EXPECT_EQ(Keys().size(), 2u);
}

}  // namespace
}  // namespace quillmoor::scenarios_service::test
