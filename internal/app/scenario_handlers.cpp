// Scenarios, files and archives. Scenario reading and editing answer a service error inside the
// answer (`error`); the file and archive methods answer theirs as call statuses, since their
// answers are raw bodies or file uploads that a client checks by status.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/access_levels.h"
#include "internal/app/answers.h"
#include "internal/app/mapping.h"
#include "internal/app/refusals.h"
#include "internal/app/server.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/platform/rpc/call.h"

namespace quillmoor::app {
namespace {

using scenarios_service::Scenario;

constexpr std::string_view kZipType = "application/zip";

// Who acts on a scenario: the caller's id, and whether the administrator may act on other
// authors' scenarios. Only for levels that CheckAccess has passed with claims.
struct Actor {
  // Handed to the service beside each edit. Where a method creates or lists scenarios it is passed
  // alone, without the flag.
  std::int64_t id = 0;
  bool admin = false;
};

// Reads the claims without a null check, so a kPublic method must not call it: a caller without a
// token has none. GetScenario and GetScenariosCatalog therefore pass no actor to the service.
Actor ActorOf(const Context& ctx) {
  const JWTClaims* claims = ClaimsFromContext(ctx);
  return {.id = claims->UserID, .admin = claims->HasRole("admin")};
}

// A template because the catalog and the author's own list have different answer types, both with
// add_scenarios(). The service's order is kept, and an empty list adds no entries.
template <typename Rsp>
Result<void> AnswerScenarios(Result<std::vector<Scenario>>&& scenarios, Rsp& rsp) {
  return Answer(std::move(scenarios), rsp, [&](const std::vector<Scenario>& all) {
    for (const Scenario& scenario : all) *rsp.add_scenarios() = mapScenario(scenario);
  });
}

// Serves both the public and the full view with the same mapping. What a caller gets to see is
// thus decided by the service call that produced the record; nothing is stripped here.
Result<void> AnswerScenario(Result<Scenario>&& scenario, api::GetScenarioRsp& rsp) {
  return Answer(std::move(scenario), rsp, [&](const Scenario& one) { *rsp.mutable_scenario() = mapScenario(one); });
}

// Shared by CheckScenario and UploadScenarioArchive, so both report findings in the same form. It
// appends and does not clear what the field already holds.
void AddFindings(const std::vector<scenario_check::Finding>& findings,
                 google::protobuf::RepeatedPtrField<api::ScenarioFinding>* to) {
  for (const scenario_check::Finding& finding : findings) *to->Add() = mapFinding(finding);
}

// Every double quote, carriage return and line feed becomes "_", so the name cannot end the
// header's quoted string or the header itself.
std::string sanitizeFilename(std::string name) {
  // Going byte by byte does not damage UTF-8, since every byte of a multi-byte character is 0x80
  // or higher and cannot equal one of these three. The length stays the same: a"b becomes a_b.
  for (char& c : name) {
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  }
  return name;
}

// The name a browser offers for a scenario's archive: its transliterated name, or "scenario".
std::string ArchiveFileName(const string_tools::IStringTools& strings, std::string_view scenarioName) {
  // Transliteration comes first, so a quote or line break in its output is replaced too. In the
  // opposite order such a character would reach the header.
  std::string name = sanitizeFilename(strings.Transliterate(scenarioName));
  // Sanitizing keeps the length, so this is true only when the transliteration itself came out
  // empty. Without the fallback the browser would be offered a bare ".zip".
  if (name.empty()) name = "scenario";
  return name + ".zip";
}

// An upload's error as a status: the size error, the four input errors, anything else.
Error UploadStatus(const Error& err) {
  using namespace file_service;
  // Size has a code of its own, so a client can tell it from a bad name or type by status alone.
  // The archive upload differs: its size refusal is kInvalidArgument.
  if (Is(err, ErrFileTooLarge)) return err.WithCode(Code::kResourceExhausted);
  if (Is(err, ErrEmptyName) || Is(err, ErrNameTooLong) || Is(err, ErrEmptyData) || Is(err, ErrInvalidExtension) ||
      Is(err, ErrInvalidContentType)) {
    return err.WithCode(Code::kInvalidArgument);
  }
  // An error not listed above ends here, so a new input error of the file service is reported as a
  // server failure until it gets its own test.
  return err.WithCode(Code::kInternal);
}

// Needed only by the archive download, whose raw body has no error field. The scenario edits pass
// service errors to Answer instead and need no such table.
Error ArchiveDownloadStatus(const Error& err) {
  if (Is(err, scenarios_service::ErrScenarioNotFound)) return err.WithCode(Code::kNotFound);
  if (Is(err, scenarios_service::ErrScenarioNotOwner)) return err.WithCode(Code::kPermissionDenied);
  return err.WithCode(Code::kInternal);
}

const Error ErrEmptyBody = Error::New("пустое тело запроса", Code::kInvalidArgument);
// The text is built from the limit itself, so changing maxArchiveSize changes the check and the
// message together.
const Error ErrArchiveTooLarge =
    Error::New("архив больше максимального размера (" + std::to_string(scenario_archive::maxArchiveSize) + " байт)",
               Code::kInvalidArgument);

}  // namespace

// ---- files ----

Result<void> Server::UploadFile(const Context& ctx, const api::UploadFileReq& req, api::UploadFileRsp& rsp) {
  // The request is const: its bytes are copied once, and the service takes the copy over.
  auto uploaded = services_.files.UploadFile(ctx, req.filename(), req.data());
  if (!uploaded) return Fail(UploadStatus(uploaded.error()));
  // The client is told the name and type that the service returned, not what it sent. The result
  // is a local that is not used again, so its strings can be moved out.
  rsp.set_filename(std::move(uploaded->Name));
  rsp.set_file_type(std::move(uploaded->FileType));
  return {};
}

Result<void> Server::DownloadFile(const Context& ctx, const api::DownloadFileReq& req, google::api::HttpBody& rsp) {
  // A public method: the file name alone selects the file, and no caller id goes to the service.
  auto file = services_.files.DownloadFile(ctx, req.filename());
  if (!file) {
    const Error& err = file.error();
    return Fail(err.WithCode(Is(err, file_service::ErrFileNotFound) ? Code::kNotFound : Code::kInternal));
  }
  // Tells a browser to keep to the declared content type and not guess another from the bytes. It
  // is set only on success and can still be set this late because the method's head is
  // kWithAnswer; with kEarly the head would already have gone.
  rpc::SetResponseHeader(ctx, "X-Content-Type-Options", "nosniff");
  rsp.set_content_type(std::move(file->Mime));
  rsp.set_data(std::move(file->Data));
  return {};
}

// ---- scenarios ----

Result<void> Server::AddScenario(const Context& ctx, const api::AddScenarioReq& req, api::AddScenarioRsp& rsp) {
  // The author's id comes from the caller's claims, not from the request, so nobody can create a
  // scenario in another's name.
  return Answer(services_.scenarios.AddScenario(ctx, req.name(), ActorOf(ctx).id), rsp,
                [&](std::int64_t id) { rsp.set_id(Id32(id)); });
}

Result<void> Server::GetMyScenarios(const Context& ctx, const api::GetMyScenariosReq&, api::GetMyScenariosRsp& rsp) {
  // Only the id is passed, so an administrator is treated here like any other author.
  return AnswerScenarios(services_.scenarios.GetScenariosByAuthorID(ctx, ActorOf(ctx).id), rsp);
}

Result<void> Server::GetScenariosCatalog(const Context& ctx, const api::GetScenariosCatalogReq&,
                                         api::GetScenariosCatalogRsp& rsp) {
  return AnswerScenarios(services_.scenarios.GetScenariosCatalog(ctx), rsp);
}

Result<void> Server::GetScenario(const Context& ctx, const api::GetScenarioReq& req, api::GetScenarioRsp& rsp) {
  return AnswerScenario(services_.scenarios.GetScenarioByID(ctx, req.id()), rsp);
}

Result<void> Server::GetFullScenario(const Context& ctx, const api::GetScenarioReq& req, api::GetScenarioRsp& rsp) {
  // Every author may read every scenario whole: there is no ownership check here.
  return AnswerScenario(services_.scenarios.GetFullScenarioByID(ctx, req.id()), rsp);
}

Result<void> Server::CheckScenario(const Context& ctx, const api::CheckScenarioReq& req, api::CheckScenarioRsp& rsp) {
  // Whoever may read a scenario whole may check it: no ownership check, as for the full view.
  return Answer(
      services_.scenarios.CheckScenarioByID(ctx, req.id()), rsp,
      [&](const std::vector<scenario_check::Finding>& findings) { AddFindings(findings, rsp.mutable_findings()); });
}

Result<void> Server::UpdateScenario(const Context& ctx, const api::UpdateScenarioReq& req,
                                    api::UpdateScenarioRsp& rsp) {
  // Nothing here compares the actor with the scenario's author. The service receives both values
  // and its refusal comes back through Answer; the other edits below work the same way.
  const Actor actor = ActorOf(ctx);
  // There is no presence test on these fields: one that the client leaves unset reaches the
  // service as its default value, not as "keep the old one".
  return Answer(services_.scenarios.UpdateScenarioByID(ctx, req.id(), req.name(), req.description(), req.image(),
                                                       actor.id, actor.admin),
                rsp);
}

Result<void> Server::PublicScenario(const Context& ctx, const api::PublicScenarioReq& req,
                                    api::PublicScenarioRsp& rsp) {
  const Actor actor = ActorOf(ctx);
  // The same service call as in DraftScenario with another status. The levels differ: an author
  // may publish, but only an administrator may return a scenario to draft.
  return Answer(services_.scenarios.UpdateScenarioStatusByID(
                    ctx, req.id(), std::string(scenarios_service::kStatusPublic), actor.id, actor.admin),
                rsp);
}

Result<void> Server::DraftScenario(const Context& ctx, const api::DraftScenarioReq& req, api::DraftScenarioRsp& rsp) {
  // Only administrators pass the level, so the flag is always set.
  return Answer(services_.scenarios.UpdateScenarioStatusByID(
                    ctx, req.id(), std::string(scenarios_service::kStatusDraft), ActorOf(ctx).id, true),
                rsp);
}

Result<void> Server::DeleteScenario(const Context& ctx, const api::DeleteScenarioReq& req,
                                    api::DeleteScenarioRsp& rsp) {
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.DeleteScenarioByID(ctx, req.id(), actor.id, actor.admin), rsp);
}

// ---- story edits ----

Result<void> Server::AddScenarioPlace(const Context& ctx, const api::AddScenarioPlaceReq& req,
                                      api::AddScenarioPlaceRsp& rsp) {
  // Must come before the conversion: protobuf returns a default message for an unset field, so
  // without this test an empty place would be passed on to be stored.
  if (!req.has_place()) return Fail(ErrPlaceMissing);
  const story::Place place = convertPlace(req.place(), services_.formatter);
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.AddScenarioPlace(ctx, req.id(), place, actor.id, actor.admin), rsp);
}

Result<void> Server::UpdateScenarioPlace(const Context& ctx, const api::UpdateScenarioPlaceReq& req,
                                         api::UpdateScenarioPlaceRsp& rsp) {
  if (!req.has_place()) return Fail(ErrPlaceMissing);
  // Built from the request alone, with no merging with the stored place. The request's code tells
  // the service which place is meant.
  const story::Place place = convertPlace(req.place(), services_.formatter);
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.UpdateScenarioPlace(ctx, req.id(), req.code(), place, actor.id, actor.admin), rsp);
}

Result<void> Server::DeleteScenarioPlace(const Context& ctx, const api::DeleteScenarioPlaceReq& req,
                                         api::DeleteScenarioPlaceRsp& rsp) {
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.DeleteScenarioPlace(ctx, req.id(), req.code(), actor.id, actor.admin), rsp);
}

Result<void> Server::AddScenarioQuestion(const Context& ctx, const api::AddScenarioQuestionReq& req,
                                         api::AddScenarioQuestionRsp& rsp) {
  // The null pointer carries the absence of a question into the conversion, since req.question()
  // would return a default message instead. An empty result is then refused before the service is
  // called.
  auto question = convertQuestion(req.has_question() ? &req.question() : nullptr, services_.formatter);
  if (!question) return Fail(ErrQuestionMissing);
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.AddScenarioQuestion(ctx, req.id(), *question, actor.id, actor.admin), rsp);
}

Result<void> Server::UpdateScenarioQuestion(const Context& ctx, const api::UpdateScenarioQuestionReq& req,
                                            api::UpdateScenarioQuestionRsp& rsp) {
  auto question = convertQuestion(req.has_question() ? &req.question() : nullptr, services_.formatter);
  if (!question) return Fail(ErrQuestionMissing);
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.UpdateScenarioQuestion(ctx, req.id(), req.code(), *question, actor.id, actor.admin),
                rsp);
}

Result<void> Server::DeleteScenarioQuestion(const Context& ctx, const api::DeleteScenarioQuestionReq& req,
                                            api::DeleteScenarioQuestionRsp& rsp) {
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.DeleteScenarioQuestion(ctx, req.id(), req.code(), actor.id, actor.admin), rsp);
}

Result<void> Server::UpdateScenarioIntro(const Context& ctx, const api::UpdateScenarioIntroReq& req,
                                         api::UpdateScenarioIntroRsp& rsp) {
  // No introduction (absent, or empty text and audio) removes the story's one.
  const auto introduction =
      convertIntroduction(req.has_introduction() ? &req.introduction() : nullptr, services_.formatter);
  const Actor actor = ActorOf(ctx);
  return Answer(services_.scenarios.UpdateScenarioIntro(ctx, req.id(), introduction, actor.id, actor.admin), rsp);
}

// ---- archives ----

Result<void> Server::DownloadScenarioArchive(const Context& ctx, const api::DownloadScenarioArchiveReq& req,
                                             google::api::HttpBody& rsp) {
  const Actor actor = ActorOf(ctx);
  auto archive = services_.scenarios.DownloadArchive(ctx, req.id(), actor.id, actor.admin);
  // Returns before any header is set, so a failed download is not labelled as an attachment.
  if (!archive) return Fail(ArchiveDownloadStatus(archive.error()));
  // With the fallback name the value reads attachment; filename="scenario.zip". The quotes written
  // here are the ones that sanitizeFilename keeps the name from closing early.
  rpc::SetResponseHeader(ctx, "Content-Disposition",
                         "attachment; filename=\"" + ArchiveFileName(services_.strings, archive->Name) + "\"");
  rsp.set_content_type(std::string(kZipType));
  rsp.set_data(std::move(archive->Data));
  return {};
}

Result<void> Server::UploadScenarioArchive(const Context& ctx, const google::api::HttpBody& req,
                                           api::UploadScenarioArchiveRsp& rsp) {
  // The content type is not looked at: the archive proves itself when it is read.
  if (req.data().empty()) return Fail(ErrEmptyBody);
  // An archive of exactly maxArchiveSize bytes passes. This refusal and the one for an empty body
  // are call statuses, while an error of UploadArchive itself goes through Answer, as with the
  // scenario edits.
  if (req.data().size() > scenario_archive::maxArchiveSize) return Fail(ErrArchiveTooLarge);
  return Answer(services_.scenarios.UploadArchive(ctx, req.data(), ActorOf(ctx).id), rsp,
                [&](const scenarios_service::ImportedScenario& imported) {
                  // Set before the early return below, so the id is reported with or without
                  // findings. Findings do not undo the import.
                  rsp.set_id(Id32(imported.ID));
                  // Left out when there is nothing to report.
                  if (imported.Findings.empty()) return;
                  // mutable_check() creates the message as soon as it is called, so calling it
                  // without findings would send an empty check instead of none.
                  AddFindings(imported.Findings, rsp.mutable_check()->mutable_findings());
                });
}

}  // namespace quillmoor::app
