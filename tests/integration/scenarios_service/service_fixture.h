// The scenario service on the real stores: a fresh database with the real migrations and a
// fresh bucket on the S3 test server for every test (one server per test binary).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

using repos::test::Guard;
using repos::test::Outcome;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using ::quillmoor::test::IsOkAndHolds;

inline constexpr const char* kAccessKey = "quillmoor-test";
inline constexpr const char* kSecretKey = "scenario-secret";
inline constexpr const char* kDomain = "https://files.example.org/";

class ServiceTest : public repos::test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(Server(), nullptr) << StartError();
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
    service_.reset();
    repo_.reset();
    RepoTest::TearDown();
  }

  std::unique_ptr<ScenarioService> MakeService(std::string domain) {
    return std::make_unique<ScenarioService>(*repo_, cleaner_, *store_, archive_, checker_, std::move(domain));
  }

  static const quillmoor::test::S3TestServer* Server() {
    static const std::unique_ptr<quillmoor::test::S3TestServer> server =
        quillmoor::test::S3TestServer::Start(kAccessKey, kSecretKey, &StartError());
    return server.get();
  }
  static std::string& StartError() {
    static std::string why;
    return why;
  }
  quillmoor::test::SdkClient sdk() const { return quillmoor::test::SdkClient(*Server(), bucket_); }

  ScenarioService& service() { return *service_; }
  repos::ScenariosRepo& repo() { return *repo_; }
  file_storage::storage& store() { return *store_; }

  // A new draft of the owner.
  std::int64_t NewScenario(const std::string& name = "Тайна особняка") {
    Result<std::int64_t> id = service().AddScenario(Guard(), name, owner_);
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
  void SetStored(std::int64_t id, const story::Story& s) {
    Result<std::string> text = story::Serialize(s);
    ASSERT_THAT(text, IsOk());
    Result<void> r = repo().UpdateStoryByScenarioID(Guard(), id, *text);
    ASSERT_THAT(r, IsOk());
  }
  std::string Column(std::int64_t id, const std::string& column) {
    return Sql("SELECT " + column + "::text FROM scenarios WHERE id = " + std::to_string(id));
  }

  std::string bucket_;
  std::int64_t owner_ = 0;
  std::int64_t other_ = 0;

 private:
  cleaner::Service cleaner_;
  scenario_archive::ScenarioArchive archive_;
  scenario_check::ScenarioChecker checker_{cleaner_};
  std::unique_ptr<file_storage::storage> store_;
  std::unique_ptr<repos::ScenariosRepo> repo_;
  std::unique_ptr<ScenarioService> service_;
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
