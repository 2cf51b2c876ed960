// The scenario service on the real stores: a fresh database with the real migrations and a
// fresh bucket on the S3 test server for every test (one server per test binary).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/story/story.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/integration/file_service/s3_fixture.h"
#include "tests/integration/repos/repos_fixture.h"
#include "tests/support/result_matchers/result_matchers.h"
#include "tests/support/s3_test_server/s3_test_server.h"

namespace quillmoor::scenarios_service::test {

using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using ::quillmoor::test::IsOkAndHolds;
using repos::test::Guard;
using repos::test::Outcome;

inline constexpr const char* kAccessKey = "quillmoor-test";
inline constexpr const char* kSecretKey = "scenario-secret";
inline constexpr const char* kDomain = "https://files.example.org/";

class ServiceTest : public repos::test::RepoTest {
 protected:
  // The base SetUp may have skipped or failed fatally, and neither ends this function, so the
  // check after it must return before pool() or the S3 server is used.
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(Server(), nullptr) << StartError();
    // The server is shared by the tests of the binary, so the counter is what keeps their objects
    // apart: the first test to get here uses "scenarios-0", the next "scenarios-1".
    static std::atomic<int> next{0};
    bucket_ = "scenarios-" + std::to_string(next++);
    auto store = file_storage::NewRustFSStorage(Server()->Endpoint(), kAccessKey, kSecretKey, bucket_);
    ASSERT_THAT(store, IsOk());
    store_ = std::move(*store);
    repo_ = std::make_unique<repos::ScenariosRepo>(pool());
    service_ = MakeService(kDomain);
    owner_ = MakeUser("owner");
    other_ = MakeUser("other");
  }
  void TearDown() override {
    // Teardown runs opposite to construction: the service goes before the repository it was given,
    // and both go before the base class tears down what pool() belongs to.
    service_.reset();
    repo_.reset();
    RepoTest::TearDown();
  }

  std::unique_ptr<ScenarioService> MakeService(std::string domain) { return ServiceOn(*store_, std::move(domain)); }

  // The server starts on the first call and the result is kept, null included, so after a failed
  // start later tests stop at the assertion in SetUp instead of trying again. StartError() runs
  // inside the initialiser, so its string is built first and destroyed after the server.
  static const quillmoor::test::S3TestServer* Server() {
    static const std::unique_ptr<quillmoor::test::S3TestServer> server =
        quillmoor::test::S3TestServer::Start(kAccessKey, kSecretKey, &StartError());
    return server.get();
  }
  static std::string& StartError() {
    static std::string why;
    return why;
  }
  // Dereferences Server(), so call it only in a test whose SetUp got past the null check.
  quillmoor::test::SdkClient sdk() const { return quillmoor::test::SdkClient(*Server(), bucket_); }

  ScenarioService& service() { return *service_; }
  // A service like service() on another file store.
  std::unique_ptr<ScenarioService> ServiceOn(file_storage::IFileStorage& files, std::string domain = kDomain) {
    // The repository, cleaner, archive and checker are the fixture's own. Two services made here
    // therefore work on the same rows and differ only in file store and domain.
    return std::make_unique<ScenarioService>(*repo_, cleaner_, files, archive_, checker_, std::move(domain));
  }
  repos::ScenariosRepo& repo() { return *repo_; }
  file_storage::storage& store() { return *store_; }

  // A new draft of the owner.
  std::int64_t NewScenario(const std::string& name = "Тайна особняка") {
    Result<std::int64_t> id = service().AddScenario(Guard(), name, owner_);
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
    // result. On failure the test is marked failed and goes on with id 0.
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  // The story as stored, parsed.
  story::Story Stored(std::int64_t id) {
    Result<std::string> text = repo().GetStoryByScenarioID(Guard(), id);
    EXPECT_THAT(text, IsOk());
    Result<story::Story> s = story::Parse(text.value_or("{}"));
    EXPECT_THAT(s, IsOk());
    return s.value_or(story::Story{});
  }
  // Writes through the repository, past the service, so a test can plant a story directly. A
  // failed ASSERT leaves this helper but not the test that called it.
  void SetStored(std::int64_t id, const story::Story& s) {
    Result<std::string> text = story::Serialize(s);
    ASSERT_THAT(text, IsOk());
    Result<void> r = repo().UpdateStoryByScenarioID(Guard(), id, *text);
    ASSERT_THAT(r, IsOk());
  }
  // The cast lets a column of another type be compared as text: Column(7, "name") runs SELECT
  // name::text FROM scenarios WHERE id = 7. The column name is pasted in unquoted.
  std::string Column(std::int64_t id, const std::string& column) {
    return Sql("SELECT " + column + "::text FROM scenarios WHERE id = " + std::to_string(id));
  }

  std::string bucket_;
  std::int64_t owner_ = 0;
  std::int64_t other_ = 0;

 private:
  cleaner::Service cleaner_;
  scenario_archive::ScenarioArchive archive_;
  // Must stay below cleaner_: members are initialised in declaration order, and the checker is
  // built from it.
  scenario_check::ScenarioChecker checker_{cleaner_};
  std::unique_ptr<file_storage::storage> store_;
  std::unique_ptr<repos::ScenariosRepo> repo_;
  std::unique_ptr<ScenarioService> service_;
};

// The real file store with faults on demand: the nth Put fails, or cancels the import's
// context before it runs; the existence lookups are counted by name and fail from the nth on.
// The object store itself never fails on request.
class FaultyStore final : public file_storage::IFileStorage {
 public:
  // Keeps a reference, so the wrapped store must outlive this object.
  explicit FaultyStore(file_storage::IFileStorage& real) : real_(real) {}

  Result<void> Put(const Context& ctx, const file_storage::File& file) override {
    // Counting comes first, so n starts at 1 and puts() includes the refused call. With FailAt(2)
    // the first Put passes, the second fails without reaching the real store, and the third passes
    // again.
    ++puts_;
    if (puts_ == fail_at_) return Fail("store is down");
    // The call that cancels is still forwarded, now with its source cancelled; what becomes of the
    // file is left to the real store.
    if (puts_ == cancel_at_ && cancel_) cancel_->Cancel();
    return real_.Put(ctx, file);
  }
  Result<file_storage::File> Get(const Context& ctx, std::string_view name) override { return real_.Get(ctx, name); }
  Result<void> Delete(const Context& ctx, std::string_view name) override { return real_.Delete(ctx, name); }
  Result<bool> Exists(const Context& ctx, std::string_view name) override {
    ++lookups_[std::string(name)];
    // The running count moves only once FailLookupsFrom has been given a positive n, so earlier
    // lookups do not use it up. After FailLookupsFrom(2) the next lookup passes and the following
    // ones fail, while the count by name above includes them all.
    if (fail_lookups_from_ > 0 && ++lookup_count_ >= fail_lookups_from_) return Fail("store is down");
    return real_.Exists(ctx, name);
  }
  std::string MimeType(std::string_view name) const override { return real_.MimeType(name); }

  void FailAt(int n) { fail_at_ = n; }
  void CancelAt(int n, std::shared_ptr<CancelSource> source) {
    cancel_at_ = n;
    cancel_ = std::move(source);
  }
  void FailLookupsFrom(int n) { fail_lookups_from_ = n; }
  int puts() const { return puts_; }
  // How often each name was looked up.
  const std::map<std::string, int>& lookups() const { return lookups_; }

 private:
  file_storage::IFileStorage& real_;
  // Zero means the fault is off: puts_ is at least 1 when it is compared, so it cannot match.
  int puts_ = 0, fail_at_ = 0, cancel_at_ = 0;
  int lookup_count_ = 0, fail_lookups_from_ = 0;
  std::map<std::string, int> lookups_;
  std::shared_ptr<CancelSource> cancel_;
};

inline story::Place MakePlace(std::string code, std::string name = "Место", std::string image = "") {
  story::Place p;
  p.Code = std::move(code);
  p.Name = std::move(name);
  p.Text = "Текст";
  p.Image = std::move(image);
  return p;
}

inline story::Question MakeQuestion(std::string code, std::string answer = "Ответ") {
  return story::Question{.Code = std::move(code), .Text = "Кто?", .Answer = std::move(answer)};
}

// Keeps story order and duplicates, so comparing the result with a list checks both.
inline std::vector<std::string> Codes(const story::Story& s) {
  std::vector<std::string> out;
  for (const story::Place& p : s.Places) out.push_back(p.Code);
  return out;
}

inline std::vector<std::string> QuestionCodes(const story::Story& s) {
  std::vector<std::string> out;
  for (const story::Question& q : s.Questions) out.push_back(q.Code);
  return out;
}

}  // namespace quillmoor::scenarios_service::test
