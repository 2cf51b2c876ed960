// The front's own work per request, without sockets or gRPC: route, metadata, decode and
// serialize a request; encode an answer. BM_EncodeStory compares the front's JSON writer with
// the stock protobuf printer on the same large message (the writer must not be the slower).
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <memory>

#include "cmd/quillmoor_server/front/binding.h"
#include "cmd/quillmoor_server/front/header_rules.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "main.pb.h"
#include "proto/service.h"

namespace {

namespace pb = google::protobuf;
namespace api = brindle::quillmoor_server;
using namespace quillmoor::front;

// The table is built on the first call and kept for the rest of the process, so later lookups pay
// only for the initialization check.
const RouteTable& Table() {
  static const RouteTable table = *RouteTable::FromService(quillmoor::contract::QuillmoorServerService());
  return table;
}

HttpRequest Request(std::string method, std::string path, std::string query, std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  r.peer = "127.0.0.1";
  r.headers = {
      {"Host", "127.0.0.1:8090"}, {"User-Agent", "wrk"}, {"Accept", "*/*"}, {"Content-Type", "application/json"}};
  return r;
}

// Takes one prepared request through the whole inbound path on each iteration. The match is
// dereferenced unchecked, so the request's method and path must name a route the table holds.
void RequestPath(benchmark::State& state, const HttpRequest& request) {
  static const Marshalers marshalers = Marshalers::Standard();
  for (auto _ : state) {
    auto match = Table().Find(request.method, request.path);
    auto md = IncomingMetadata(request);
    const IMarshaler& in = marshalers.Inbound(request);
    // The message type is known only from the matched route's descriptor, so the generated factory
    // supplies its prototype and New() makes an empty message, owned here and freed every
    // iteration.
    std::unique_ptr<pb::Message> msg(
        pb::MessageFactory::generated_factory()->GetPrototype(match->route->method->input_type())->New());
    (void)BindRequest(*match, request, in, msg.get());
    grpc::ByteBuffer buffer;
    bool own = false;
    (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, pb::Message>(*msg, &buffer, &own);
    // Nothing reads the metadata or the buffer afterwards; without these two calls the compiler
    // could drop the work that makes them.
    benchmark::DoNotOptimize(md);
    benchmark::DoNotOptimize(buffer);
  }
}

// The request is built once, before the timed loop, and the temporary lives until RequestPath
// returns.
void BM_RequestPing(benchmark::State& state) { RequestPath(state, Request("GET", "/api/test/ping", "", "")); }
void BM_RequestTeamAction(benchmark::State& state) {
  RequestPath(state,
              Request("POST", "/api/teams/12/actions", "", R"({"id":"12","password":"abcdefghijkl","code":"A1"})"));
}

// The answer grows linearly with places: at 10, the introduction and place texts alone come to 400
// + 10 * 300 = 3400 bytes.
api::GetTeamStoryRsp BigStory(int places) {
  api::GetTeamStoryRsp rsp;
  auto* story = rsp.mutable_story();
  story->mutable_introduction()->set_text(std::string(400, 'i'));
  for (int i = 0; i < places; ++i) {
    auto* p = story->add_places();
    // Appending, not "P" + to_string(): GCC 12 warns falsely (-Wrestrict) on the latter.
    std::string code = "P";
    p->set_code(code.append(std::to_string(i)));
    p->set_name("Место " + std::to_string(i));
    p->set_text(std::string(300, 't'));
    auto* a = p->add_applications();
    a->set_name("улика");
    a->set_image("https://files.example/" + std::to_string(i) + ".png");
    a->set_file_type("image");
    auto* d = p->add_doors();
    std::string next = "P";
    // Each door leads to the next place, so with 10 places (P0 to P9) the last door names P10,
    // which is not in the story.
    d->set_code(next.append(std::to_string(i + 1)));
    d->add_keys()->set_name("ключ");
  }
  rsp.mutable_game()->set_id(3);
  rsp.mutable_game()->mutable_start_at()->set_seconds(1704164645);
  return rsp;
}

void BM_EncodeStory(benchmark::State& state) {
  const api::GetTeamStoryRsp rsp = BigStory(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MessageToJson(rsp, JsonWriteOptions{.emit_unpopulated = true}));
}

void BM_EncodeStoryStockPrinter(benchmark::State& state) {
  const api::GetTeamStoryRsp rsp = BigStory(static_cast<int>(state.range(0)));
  pb::util::JsonPrintOptions o;
  // Matches emit_unpopulated in BM_EncodeStory, so that both encoders write unset primitive fields
  // and do comparable work.
  o.always_print_primitive_fields = true;
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(pb::util::MessageToJsonString(rsp, &out, o));
  }
}

// A long document text, as GetTerms answers it: Cyrillic prose with a line break every line.
void BM_EncodeLongText(benchmark::State& state) {
  api::GetTermsRsp rsp;
  // Whole lines are added until the size reaches 35,000 bytes; at 121 UTF-8 bytes a line that
  // takes 290 lines, 35,090 bytes.
  std::string text;
  while (text.size() < 35'000) text += "Пользователь соглашается с условиями «сервиса» и правилами игры.\n";
  rsp.set_text(text);
  for (auto _ : state) benchmark::DoNotOptimize(MessageToJson(rsp, JsonWriteOptions{.emit_unpopulated = true}));
  // Throughput counts the source text, not the JSON, which is longer because every line break is
  // escaped.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_RequestPing);
BENCHMARK(BM_RequestTeamAction);
// Keep these sizes equal to the stock printer's below, or the rows no longer pair up.
BENCHMARK(BM_EncodeStory)->Arg(10)->Arg(100);
BENCHMARK(BM_EncodeStoryStockPrinter)->Arg(10)->Arg(100);
BENCHMARK(BM_EncodeLongText);

}  // namespace

BENCHMARK_MAIN();
