// The call boundary of the gRPC server: Errors become statuses once at the wire and come back
// unchanged, interceptor steps run in order and may refuse, unknown and unregistered methods,
// errors answered in the answer, the outcomes step, response headers, the bound port, and a
// cancelled call waking its handler's context.
#include <gmock/gmock.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/server.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/rpc/health_service.h"
#include "internal/platform/rpc/outcomes.h"
#include "internal/platform/rpc/relay_mark.h"
#include "internal/platform/rpc/rpc_server.h"
#include "main.pb.h"
#include "proto/service.h"
#include "tests/support/rpc_fixture/rpc_fixture.h"

namespace quillmoor::rpc {
namespace {

namespace api = ::brindle::quillmoor_server;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const auto* Service() { return contract::QuillmoorServerService(); }

// The handler of Echo answers with the error the request names (by index into kErrors).
const Error kNamed = Error::New("Игра не найдена", Code::kNotFound);
// Must stay below kNamed, which it uses while both are initialized in the order of the file. A
// test sends the position in this list over the wire, so entries may be added anywhere. The
// wrapped entry must keep the code of the error inside it and carry the text with the prefix in
// front.
const std::vector<Error> kErrors = {
    Error::New("permission denied", Code::kPermissionDenied),
    Error::New("startAt must not be nil", Code::kInvalidArgument),
    kNamed,
    Wrap("load: %w", kNamed),  // the cause's code, the whole text
    Error::New("boom"),        // no code: Unknown
    Error::New("файл слишком большой", Code::kResourceExhausted),
    Error::New("gone", Code::kCancelled),
    Error::New("", Code::kInternal),
    Error::New("unauthenticated", Code::kUnauthenticated),
};

TEST(RpcStatus, ErrorsRoundTripThroughToStatusAndFromStatus) {
  for (const Error& err : kErrors) {
    SCOPED_TRACE(err.Text());
    grpc::Status st = ToStatus(err);
    // The two enums are compared as numbers, so Code must keep the numbering of grpc::StatusCode.
    EXPECT_EQ(static_cast<int>(st.error_code()), static_cast<int>(err.GetCode()));
    EXPECT_EQ(st.error_message(), err.Text());
    Result<void> back = FromStatus(st);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().GetCode(), err.GetCode());
    EXPECT_EQ(back.error().Text(), err.Text());
  }
  EXPECT_TRUE(FromStatus(grpc::Status::OK).has_value());
}

TEST(RpcStatus, HandlerErrorsReachTheClientWithTheirCodeAndText) {
  MethodTable::Builder b(Service());
  b.Add<api::EchoReq, api::EchoRsp>("Echo", [](const Context&, const api::EchoReq& q, api::EchoRsp& r) -> Result<void> {
    if (q.text() == "ok") {
      r.set_text("fine");
      return {};
    }
    // The request text is the index in decimal: "2" picks kNamed. Any text other than ok that is
    // not a valid index throws out of the handler, so the loop below sends indexes alone.
    return Fail(kErrors.at(std::stoul(q.text())));
  });
  // Building consumes the builder, and it is here that mistakes in the registrations come out, as
  // an error in table instead of a failure of Add.
  auto table = std::move(b).Build();
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  auto served = test::RpcFixture::Start(std::move(*table));
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    SCOPED_TRACE(kErrors[i].Text());
    api::EchoReq q;
    q.set_text(std::to_string(i));
    api::EchoRsp r;
    Result<void> got = (*served)->Call("Echo", q, &r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().GetCode(), kErrors[i].GetCode());
    EXPECT_EQ(got.error().Text(), kErrors[i].Text());
  }
  api::EchoReq q;
  q.set_text("ok");
  api::EchoRsp r;
  ASSERT_TRUE((*served)->Call("Echo", q, &r).has_value());
  EXPECT_EQ(r.text(), "fine");
}

// Steps that log their order, pass a value down the context, and refuse one method.
struct Recorder {
  // Steps and handlers note from server threads while the test thread takes, so both go through
  // the lock.
  std::mutex mu;
  std::vector<std::string> seen;
  void Note(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the list as it hands it over, so the next call is checked against its own entries
    // alone.
    return std::exchange(seen, {});
  }
};

Step Named(Recorder* rec, std::string name) {
  // Keeps the bare pointer, so the Recorder must outlive the server. In the tests it is declared
  // before the server and is thus destroyed after it.
  return [rec, name](const Context& ctx, std::string_view method, Next next) -> Result<void> {
    rec->Note(name + ":" + std::string(method.substr(method.rfind('/') + 1)));
    // Returning without calling next ends the chain: later steps and the handler do not run. The
    // note is made first, so the refusing step itself still appears in the record.
    if (name == "auth" && method.ends_with("/GetMe")) return Fail("invalid token", Code::kUnauthenticated);
    const std::string* outer = ctx.Value<std::string>("path");
    // The context is not changed in place; a new one with the longer path goes to the next step.
    // Through log, auth and limit the value grows from log to log>auth to log>auth>limit.
    return next(ctx.WithValue("path", (outer ? *outer + ">" : std::string()) + name));
  };
}

TEST(RpcSteps, RunInOrderAndARefusalStopsTheRest) {
  Recorder rec;
  MethodTable::Builder b(Service());
  b.Add<api::EchoReq, api::EchoRsp>("Echo",
                                    [&rec](const Context& ctx, const api::EchoReq&, api::EchoRsp& r) -> Result<void> {
                                      rec.Note("handler");
                                      // Read without a null check, because each of the three steps
                                      // sets path before the handler can run.
                                      r.set_text(*ctx.Value<std::string>("path"));
                                      return {};
                                    });
  b.Add<api::GetMeReq, api::GetMeRsp>("GetMe",
                                      [&rec](const Context&, const api::GetMeReq&, api::GetMeRsp&) -> Result<void> {
                                        rec.Note("handler");
                                        return {};
                                      });
  auto table = std::move(b).Build();
  ASSERT_TRUE(table.has_value());
  auto served =
      test::RpcFixture::Start(std::move(*table), {Named(&rec, "log"), Named(&rec, "auth"), Named(&rec, "limit")});
  ASSERT_TRUE(served.has_value()) << served.error().Text();

  api::EchoRsp echo;
  ASSERT_TRUE((*served)->Call("Echo", api::EchoReq(), &echo).has_value());
  EXPECT_EQ(echo.text(), "log>auth>limit");
  EXPECT_THAT(rec.Take(), ElementsAre("log:Echo", "auth:Echo", "limit:Echo", "handler"));

  api::GetMeRsp me;
  Result<void> refused = (*served)->Call("GetMe", api::GetMeReq(), &me);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().GetCode(), Code::kUnauthenticated);
  EXPECT_EQ(refused.error().Text(), "invalid token");
  // No limit and no handler entry: the refusal came back before either was called.
  EXPECT_THAT(rec.Take(), ElementsAre("log:GetMe", "auth:GetMe"));
}

TEST(RpcMethods, UnknownAndUnregisteredMethodsAreUnimplemented) {
  Recorder rec;
  auto table = MethodTable::Builder(Service()).Build();
  ASSERT_TRUE(table.has_value());
  auto served = test::RpcFixture::Start(std::move(*table), {Named(&rec, "log")});
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  const std::string prefix = (*served)->Prefix();

  api::PingRsp rsp;
  // Not a method of the service: refused before any step.
  Result<void> unknown = (*served)->Call("/brindle.quillmoor_server.QuillmoorServer/Nope", api::PingReq(), &rsp);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().GetCode(), Code::kUnimplemented);
  EXPECT_EQ(unknown.error().Text(), "unknown method /brindle.quillmoor_server.QuillmoorServer/Nope");
  // A name the service does not have is answered before the log step and so leaves no note. Ping
  // below belongs to the service, so its call passes the steps before its handler is missed.
  EXPECT_TRUE(rec.Take().empty());

  // A method of the service without a handler: after the steps.
  Result<void> missing = (*served)->Call("Ping", api::PingReq(), &rsp);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().GetCode(), Code::kUnimplemented);
  EXPECT_EQ(missing.error().Text(), "method Ping not implemented");
  EXPECT_THAT(rec.Take(), ElementsAre("log:Ping"));
}

TEST(RpcMethods, TheTableIsPureAndNamesTheSameErrors) {
  MethodTable::Builder b(Service());
  b.Add<api::PingReq, api::PingRsp>(
      "Ping", [](const Context&, const api::PingReq&, api::PingRsp&) -> Result<void> { return {}; },
      MethodTable::Blocking::kNever);
  auto table = std::move(b).Build();
  ASSERT_TRUE(table.has_value());
  const std::string ping = table->Prefix() + "Ping";
  EXPECT_TRUE(table->Known(ping));
  EXPECT_TRUE(table->NeverBlocks(ping));
  // Known asks whether the service has the method, not whether a handler was added: GetMe has none
  // here and is still known. NeverBlocks is true for Ping, which was added as kNever, and false
  // for GetMe.
  EXPECT_TRUE(table->Known(table->Prefix() + "GetMe"));
  EXPECT_FALSE(table->NeverBlocks(table->Prefix() + "GetMe"));
  EXPECT_FALSE(table->Known("/other.Service/Ping"));

  grpc::Slice empty("");  // PingReq has no fields: its encoding is empty
  grpc::ByteBuffer in(&empty, 1), out;
  // Dispatch is called without any server or steps, so the two errors can be compared as values
  // with Is, before they become statuses.
  Result<void> unknown = table->Dispatch(Context(), {}, "/other.Service/Ping", in, &out);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownMethod));
  Result<void> missing = table->Dispatch(Context(), {}, table->Prefix() + "GetMe", in, &out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotImplemented));
  EXPECT_TRUE(table->Dispatch(Context(), {}, ping, in, &out).has_value());
}

TEST(RpcMethods, TheBuilderRefusesWhatTheServiceDoesNotHave) {
  // Generic, so that one lambda fits the handler signature of each case, whatever message types it
  // names.
  auto ok = [](const Context&, const auto&, auto&) -> Result<void> { return {}; };
  struct Case {
    std::string name;
    std::function<void(MethodTable::Builder&)> add;
    std::string want;
  };
  // b is auto& inside these lambdas, so the word template is needed for the compiler to read
  // Add<...> as a call with type arguments.
  const Case cases[] = {
      {"no such method", [&](auto& b) { b.template Add<api::PingReq, api::PingRsp>("Pong", ok); },
       "has no method Pong"},
      {"wrong request type", [&](auto& b) { b.template Add<api::EchoReq, api::PingRsp>("Ping", ok); }, "does not take"},
      {"twice",
       [&](auto& b) {
         b.template Add<api::PingReq, api::PingRsp>("Ping", ok).template Add<api::PingReq, api::PingRsp>("Ping", ok);
       },
       "a second handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MethodTable::Builder b(Service());
    // The mistake made in Add is not reported here; it comes out of Build below, which is why even
    // the chained calls can be checked in one place.
    c.add(b);
    auto table = std::move(b).Build();
    ASSERT_FALSE(table.has_value());
    EXPECT_THAT(table.error().Text(), HasSubstr(c.want));
  }
}

TEST(RpcMethods, PublicMethodTablesAreCheckedAgainstTheService) {
  constexpr std::string_view kGood[] = {"Ping", "Login"};
  auto good = FullMethodNames(Service(), kGood);
  ASSERT_TRUE(good.has_value());
  // Login comes before Ping although kGood lists them the other way, so the names come back
  // sorted.
  EXPECT_THAT(*good, ElementsAre("/brindle.quillmoor_server.QuillmoorServer/Login",
                                 "/brindle.quillmoor_server.QuillmoorServer/Ping"));
  constexpr std::string_view kBad[] = {"Ping", "Logn"};
  auto bad = FullMethodNames(Service(), kBad);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("has no method Logn"));
  // The server's own table names only methods of the service.
  auto app_public = app::PublicMethods();
  ASSERT_TRUE(app_public.has_value()) << app_public.error().Text();
  EXPECT_TRUE(app_public->contains("/brindle.quillmoor_server.QuillmoorServer/Ping"));
}

TEST(RpcCall, MetadataInAndResponseHeadersOut) {
  // The handler is added with Head::kWithAnswer. The head of a blocking call otherwise goes out
  // while its handler still runs, as a later test shows, and headers set by the handler could then
  // come too late to be part of it.
  MethodTable::Builder b(Service());
  b.Add<api::EchoReq, api::EchoRsp>(
      "Echo",
      [](const Context& ctx, const api::EchoReq&, api::EchoRsp& r) -> Result<void> {
        const std::string* v = FirstMetadata(ctx, "x-trace");
        r.set_text(v ? *v : "-");
        // Set with capitals and found below under x-content-type-options: header keys reach the
        // client in lower case.
        SetResponseHeader(ctx, "X-Content-Type-Options", "nosniff");
        SetResponseHeader(ctx, "content-disposition", "attachment");
        return {};
      },
      MethodTable::Blocking::kMayBlock, MethodTable::Head::kWithAnswer);
  auto served = test::RpcFixture::Start(std::move(b).Build().value());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  grpc::ClientContext cc;
  cc.AddMetadata("x-trace", "t-1");
  api::EchoRsp r;
  ASSERT_TRUE((*served)->Call("Echo", api::EchoReq(), &r, &cc).has_value());
  EXPECT_EQ(r.text(), "t-1");
  std::vector<std::string> headers;
  for (const auto& [k, v] : cc.GetServerInitialMetadata()) {
    // Key and value are string_refs with a length and no promised terminator, so the strings are
    // built from data and size. Other keys are skipped because the transport may add headers of
    // its own.
    std::string key(k.data(), k.size());
    if (key == "x-content-type-options" || key == "content-disposition")
      headers.push_back(key + "=" + std::string(v.data(), v.size()));
  }
  EXPECT_THAT(headers,
              ::testing::UnorderedElementsAre("x-content-type-options=nosniff", "content-disposition=attachment"));
}

// One Echo call over channel, the answer's text or the status.
Result<std::string> EchoOver(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                             grpc::ClientContext* context) {
  // A generic stub takes the method as text, so the same helper can call NoSuchMethod, for which
  // no generated stub exists.
  grpc::GenericStub stub(channel);
  grpc::ByteBuffer in, out;
  bool own = false;
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, api::EchoReq>(api::EchoReq(), &in, &own);
  grpc::CompletionQueue cq;
  auto reader = stub.PrepareUnaryCall(context, method, in, &cq);
  reader->StartCall();
  grpc::Status status;
  // The second &status serves merely as the tag; with this one operation on the queue, the first
  // Next returns when the call has ended.
  reader->Finish(&out, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  (void)cq.Next(&tag, &ok);
  // A completion queue must be shut down and then read until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  // Two kinds of failure are told apart from an answer: the call's own status first, then bytes
  // that do not decode as an EchoRsp. out is read only after an OK status.
  if (auto answered = FromStatus(status); !answered) return Fail(answered.error());
  api::EchoRsp rsp;
  if (auto read = FromStatus(grpc::GenericDeserialize<grpc::ProtoBufferReader, api::EchoRsp>(&out, &rsp)); !read) {
    return Fail(read.error());
  }
  return rsp.text();
}

TEST(RpcCall, TheFrontsCallsCarryTheRelayMarkAndOnlyDirectCallsAreCounted) {
  auto mark = RelayMark::New();
  ASSERT_TRUE(mark.has_value()) << mark.error().Text();
  MethodTable::Builder b(Service());
  // Answers who made the call, and whether any relay mark reached the handler.
  b.Add<api::EchoReq, api::EchoRsp>(
      "Echo", [](const Context& ctx, const api::EchoReq&, api::EchoRsp& r) -> Result<void> {
        // None of the expected answers contains " marked": neither the true mark nor a wrong one
        // gets through to the handler as metadata.
        r.set_text(std::string(CallOf(ctx)->transport == Transport::kRest ? "rest" : "grpc") +
                   (FirstMetadata(ctx, kRelayMarkKey) ? " marked" : ""));
        return {};
      });
  metrics::Registry registry;
  auto served = test::RpcFixture::Start(std::move(b).Build().value(), {},
                                        ServerOptions{.workers = 2, .metrics = &registry, .relay_mark = &*mark});
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  const std::string echo = (*served)->Prefix() + "Echo";
  auto front = mark->Dial("127.0.0.1:" + std::to_string((*served)->Port()), grpc::ChannelArguments());

  grpc::ClientContext direct, relayed, guessed, unknown;
  EXPECT_EQ(EchoOver((*served)->Channel(), echo, &direct).value_or("failed"), "grpc");
  EXPECT_EQ(EchoOver(front, echo, &relayed).value_or("failed"), "rest");
  // As long as the true mark but with another content, so length alone must not make a call pass
  // for a relayed one: the answer stays grpc.
  guessed.AddMetadata(std::string(kRelayMarkKey), std::string(mark->Value().size(), '0'));
  EXPECT_EQ(EchoOver((*served)->Channel(), echo, &guessed).value_or("failed"), "grpc");
  EXPECT_FALSE(EchoOver((*served)->Channel(), (*served)->Prefix() + "NoSuchMethod", &unknown).has_value());

  std::string text = registry.WriteText();
  // Two of the three Echo calls are counted, direct and guessed; the relayed one is left out. The
  // call to NoSuchMethod is counted under the fixed name unknown, so a name made up by a client
  // does not become a label.
  EXPECT_THAT(text, HasSubstr("quillmoor_requests_total{transport=\"grpc\",method=\"Echo\",code=\"OK\"} 2\n"));
  EXPECT_THAT(text,
              HasSubstr("quillmoor_requests_total{transport=\"grpc\",method=\"unknown\",code=\"UNIMPLEMENTED\"} 1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("rest")));
}

// Waits until ctx is cancelled, on the signal alone as a statement does (no polling of ctx), for
// at most 20 s; waiting() runs once the wait is registered. Returns how long it waited.
Context::Clock::duration WaitForCancel(const Context& ctx, const std::function<void()>& waiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Declared after mu, cv and cancelled, so it is destroyed before them; its callback uses all
  // three.
  CancelRegistration reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  waiting();
  std::unique_lock lock(mu);
  auto from = Context::Clock::now();
  // The predicate matters: a cancellation that comes between waiting() and this line has already
  // set the flag under mu, and waiting for the signal alone would miss it. A return near 20 s
  // means that none came.
  cv.wait_for(lock, 20s, [&] { return cancelled; });
  return Context::Clock::now() - from;
}

TEST(RpcCall, ACancelledCallWakesItsHandlersContextAtOnce) {
  // Both promises stand above the server, so they outlive the handler that sets them. Each can be
  // set once, so the test makes a single Ping call.
  std::promise<void> started;
  std::promise<Context::Clock::duration> woke;
  MethodTable::Builder b(Service());
  b.Add<api::PingReq, api::PingRsp>("Ping",
                                    [&](const Context& ctx, const api::PingReq&, api::PingRsp&) -> Result<void> {
                                      woke.set_value(WaitForCancel(ctx, [&] { started.set_value(); }));
                                      return ctx.Err();
                                    });
  auto served = test::RpcFixture::Start(std::move(b).Build().value());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  grpc::ClientContext cc;
  // Call blocks until the status is here, so it runs on its own thread while this one waits for
  // the handler and cancels.
  auto call = std::async(std::launch::async, [&] {
    api::PingRsp r;
    return (*served)->Call("Ping", api::PingReq(), &r, &cc);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);
  auto cancelled_at = Context::Clock::now();
  cc.TryCancel();
  Result<void> got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().GetCode(), Code::kCancelled);
  auto future = woke.get_future();
  // The client may get its status from the cancellation before the handler has returned, so the
  // handler's result is waited for separately.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto waited = future.get();
  EXPECT_GE(waited, 50ms);
  // Well under the handler's own 20 s bound: the cancellation was signalled, not found late.
  EXPECT_LT(Context::Clock::now() - cancelled_at, 5s);
}

// A blocking call's response head reaches the client as a worker takes the call, while its
// handler still runs: a proxy between them has passed the stream's head on before the call can
// commit anything, so it cannot report the stream as never processed.
TEST(RpcCall, ABlockingCallSendsItsHeadBeforeItsHandlerEnds) {
  // The handler refers to this variable, which is filled after the server has started and before
  // the first call; a handler running earlier would wait on an empty future.
  std::shared_future<void> released;
  MethodTable::Builder b(Service());
  b.Add<api::PingReq, api::PingRsp>("Ping", [&](const Context&, const api::PingReq&, api::PingRsp&) -> Result<void> {
    released.wait();
    return {};
  });
  auto served = test::RpcFixture::Start(std::move(b).Build().value());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  // Destroyed before the server, so that a failed check still lets the handler end.
  std::promise<void> release;
  released = release.get_future().share();
  grpc::GenericStub stub((*served)->Channel());
  grpc::ByteBuffer in, out;
  bool own = false;
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((grpc::GenericSerialize<grpc::ProtoBufferWriter, api::PingReq>(api::PingReq(), &in, &own).ok()));
  grpc::ClientContext cc;
  grpc::CompletionQueue cq;
  auto reader = stub.PrepareUnaryCall(&cc, (*served)->Prefix() + "Ping", in, &cq);
  reader->StartCall();
  int head_tag = 1, end_tag = 2;
  reader->ReadInitialMetadata(&head_tag);
  void* tag = nullptr;
  bool ok = false;
  // The handler waits until the head is here; a head that came only with the answer never is.
  ASSERT_EQ(cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 10s), grpc::CompletionQueue::GOT_EVENT);
  EXPECT_EQ(tag, &head_tag);
  EXPECT_TRUE(ok);
  // The handler is let go only after the head has been checked; released sooner, a head sent
  // together with the answer would pass as well.
  release.set_value();
  grpc::Status status;
  reader->Finish(&out, &status, &end_tag);
  ASSERT_EQ(cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 10s), grpc::CompletionQueue::GOT_EVENT);
  EXPECT_EQ(tag, &end_tag);
  EXPECT_TRUE(status.ok()) << status.error_message();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// At the shutdown deadline the calls still running are cancelled and each answers, as its
// handler returns, with a status of the server's own, a trailer the client reads: the server is
// stopping and the call may have completed. A handler that succeeds anyway may have committed
// after the deadline as well as before it, so it answers the same.
TEST(RpcServer, TheCallsStillRunningAtTheShutdownDeadlineEndWithAClearStatus) {
  std::atomic<int> waiting{0};
  // Counts a call only after its cancel callback is registered, so when the count is 2 both calls
  // are sure to hear the cancellation.
  auto held = [&](const Context& ctx) { WaitForCancel(ctx, [&] { ++waiting; }); };
  MethodTable::Builder b(Service());
  b.Add<api::PingReq, api::PingRsp>("Ping",
                                    [&](const Context& ctx, const api::PingReq&, api::PingRsp&) -> Result<void> {
                                      held(ctx);
                                      return ctx.Err();
                                    });
  b.Add<api::EchoReq, api::EchoRsp>("Echo",
                                    [&](const Context& ctx, const api::EchoReq&, api::EchoRsp& r) -> Result<void> {
                                      held(ctx);
                                      r.set_text("done anyway");
                                      return {};
                                    });
  auto served = test::RpcFixture::Start(std::move(b).Build().value());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  // Both calls block and must be inside their handlers together for the count to reach 2, hence
  // the two client threads; the server needs two workers free as well.
  auto failing = std::async(std::launch::async, [&] {
    api::PingRsp r;
    return (*served)->Call("Ping", api::PingReq(), &r);
  });
  auto succeeding = std::async(std::launch::async, [&] {
    api::EchoRsp r;
    return (*served)->Call("Echo", api::EchoReq(), &r);
  });
  while (waiting.load() < 2) std::this_thread::sleep_for(5ms);
  (*served)->Server().Shutdown(Context::Clock::now() + 200ms);

  // Neither the handler's own cancellation error nor the answer "done anyway" comes through: the
  // same status replaces both.
  for (Result<void> ended : {failing.get(), succeeding.get()}) {
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().GetCode(), Code::kUnavailable);
    EXPECT_EQ(ended.error().Text(), "the server is stopping: the call may have completed");
  }
}

// A call from inside the process takes the road of a call from the network: the steps, the
// call facts, the refusals of unknown and unregistered methods, a fault failing its call alone,
// and the end of the caller's context; a handler that never blocks runs on the calling thread,
// any other on a worker. Response headers come back in key order with lower-case keys.
TEST(RpcLocal, ACallInProcessTakesTheRoadOfACallFromTheNetwork) {
  Recorder rec;
  MethodTable::Builder b(Service());
  std::mutex mu;
  std::thread::id ran_on;
  auto note_thread = [&] {
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
  };
  b.Add<api::PingReq, api::PingRsp>(
      "Ping",
      [&](const Context&, const api::PingReq&, api::PingRsp&) -> Result<void> {
        note_thread();
        return {};
      },
      MethodTable::Blocking::kNever);
  b.Add<api::EchoReq, api::EchoRsp>(
      "Echo", [&](const Context& ctx, const api::EchoReq& q, api::EchoRsp& r) -> Result<void> {
        note_thread();
        const std::string* k = FirstMetadata(ctx, "k");
        r.set_text(q.text() + "|" + (k ? *k : "-") + "|" + CallOf(ctx)->peer + "|" + *ctx.Value<std::string>("path") +
                   "|" + (CallOf(ctx)->transport == Transport::kRest ? "rest" : "grpc"));
        SetResponseHeader(ctx, "X-B", "2");
        SetResponseHeader(ctx, "a", "1");
        return {};
      });
  b.Add<api::GetMeReq, api::GetMeRsp>(
      "GetMe", [](const Context&, const api::GetMeReq&, api::GetMeRsp&) -> Result<void> { return {}; });
  b.Add<api::GetTermsReq, api::GetTermsRsp>(
      "GetTerms", [](const Context&, const api::GetTermsReq&, api::GetTermsRsp&) -> Result<void> {
        // The caller is told "internal error" and not this text, and the cases that come after it
        // still get their answers.
        throw std::runtime_error("a fault in the handler");
      });
  // Never started, so it has no port: Local() alone brings calls in. One step named auth is enough
  // to see that steps run, and it is the one that refuses GetMe.
  Server server(std::move(b).Build().value(), {Named(&rec, "auth")}, ServerOptions{.workers = 2, .pollers = 1});
  const LocalCalls local = server.Local();

  std::shared_ptr<CancelSource> cancel;
  const Context cancelled = Context().WithCancel(&cancel);
  cancel->Cancel();
  const Context expired = Context().WithDeadline(Context::Clock::now() - 1ms);
  const std::string prefix = "/brindle.quillmoor_server.QuillmoorServer/";
  struct Case {
    std::string method;
    // A factory and not a message, because each call takes ownership of its request, and echo and
    // ping are used by several cases.
    std::function<std::unique_ptr<google::protobuf::Message>()> request;
    Context ctx;
    Code code;
    std::string text;  // the error's, or the answer's text for Echo
    bool on_caller;    // where the handler ran (when it ran)
  };
  auto echo = [] {
    auto q = std::make_unique<api::EchoReq>();
    q->set_text("hi");
    return q;
  };
  auto ping = [] { return std::make_unique<api::PingReq>(); };
  const Case cases[] = {
      {"Ping", ping, Context(), Code::kOk, "", true},
      {"Echo", echo, Context(), Code::kOk, "hi|v|ipv4:10.0.0.2|auth|rest", false},
      {"GetMe", [] { return std::make_unique<api::GetMeReq>(); }, Context(), Code::kUnauthenticated, "invalid token",
       false},
      {"GetPrivacy", [] { return std::make_unique<api::GetPrivacyReq>(); }, Context(), Code::kUnimplemented,
       "method GetPrivacy not implemented", false},
      {"GetTerms", [] { return std::make_unique<api::GetTermsReq>(); }, Context(), Code::kInternal, "internal error",
       false},
      {"Echo", echo, cancelled, Code::kCancelled, "Cancelled", false},
      {"Echo", echo, expired, Code::kDeadlineExceeded, "Deadline Exceeded", false},
      {"Ping", ping, expired, Code::kDeadlineExceeded, "Deadline Exceeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.text);
    {
      std::lock_guard lock(mu);
      // Cleared for each case, so that an id left by the case before is not taken for this one. If
      // the handler does not run it stays the default id, and the thread checks below are skipped.
      ran_on = {};
    }
    std::promise<LocalAnswer> answered;
    std::thread::id done_on;
    Metadata md{{"k", "v"}};
    local.Call(c.ctx, LocalRequest{prefix + c.method, md, "ipv4:10.0.0.2", c.request()}, [&](LocalAnswer a) {
      // Written before set_value, so the test thread may read done_on without a lock once the
      // future is ready.
      done_on = std::this_thread::get_id();
      answered.set_value(std::move(a));
    });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    LocalAnswer a = future.get();
    if (c.code == Code::kOk) {
      ASSERT_TRUE(a.message.has_value()) << a.message.error().Text();
      if (c.method == "Echo") {
        EXPECT_EQ(google::protobuf::DynamicCastToGenerated<api::EchoRsp>(a.message->get())->text(), c.text);
        // The handler set X-B first and a second: the keys come back in lower case and in order.
        EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"x-b", "2"}}));
      }
    } else {
      ASSERT_FALSE(a.message.has_value());
      EXPECT_EQ(a.message.error().GetCode(), c.code);
      EXPECT_EQ(a.message.error().Text(), c.text);
    }
    std::lock_guard lock(mu);
    if (ran_on != std::thread::id()) {
      EXPECT_EQ(ran_on == std::this_thread::get_id(), c.on_caller);
      EXPECT_EQ(done_on, ran_on);  // the answer is handed over where it was made
    }
  }
  // An unknown method is refused before any step.
  rec.Take();
  std::promise<LocalAnswer> answered;
  local.Call(Context(), LocalRequest{"/pkg.X/Nope", {}, "", ping()},
             [&](LocalAnswer a) { answered.set_value(std::move(a)); });
  LocalAnswer a = answered.get_future().get();
  ASSERT_FALSE(a.message.has_value());
  EXPECT_EQ(a.message.error().GetCode(), Code::kUnimplemented);
  EXPECT_EQ(a.message.error().Text(), "unknown method /pkg.X/Nope");
  EXPECT_TRUE(rec.Take().empty());
}

// Echo answers its text with a database failure inside the answer, Ping a plain service error
// inside it, GetMe fails on the object store as a status.
MethodTable OutcomeTable() {
  MethodTable::Builder b(Service());
  b.Add<api::EchoReq, api::EchoRsp>("Echo", [](const Context&, const api::EchoReq& q, api::EchoRsp& r) -> Result<void> {
    r.set_text(q.text());
    // Answered keeps the message and still hands an error back through the steps: r is filled
    // before the failure is returned, and the client gets the text with an OK status.
    return Fail(Answered(Error::New("lost").FailedOn(Dependency::kDatabase)));
  });
  b.Add<api::PingReq, api::PingRsp>("Ping", [](const Context&, const api::PingReq&, api::PingRsp&) -> Result<void> {
    return Fail(Answered(Error::New("Игра не найдена")));
  });
  b.Add<api::GetMeReq, api::GetMeRsp>(
      "GetMe", [](const Context&, const api::GetMeReq&, api::GetMeRsp&) -> Result<void> {
        return Fail(Error::New("refused", Code::kUnavailable).FailedOn(Dependency::kObjectStore));
      });
  return std::move(b).Build().value();
}

TEST(RpcOutcomes, AnAnswerWithAnErrorIsOkOnTheWireAndAFailureToTheSteps) {
  metrics::Registry registry;
  const std::vector<std::string> names = {"Echo", "Ping", "GetMe"};
  // Not used by name again. It is built over registry for the REST transport with these names, and
  // the checks at the end look up Echo there.
  metrics::MethodIndex rest(registry, metrics::Transport::kRest, names);
  FailureLog failures(std::chrono::nanoseconds(0));  // every line, for the test
  std::mutex mu;
  std::vector<std::string> seen;  // what the step after the outcomes saw
  // Runs inside WatchOutcomes, as the second step, and looks at the result after next has
  // returned, so it records what the handler gave and not what went out on the wire.
  Step after = [&](const Context& ctx, std::string_view, Next next) -> Result<void> {
    Result<void> done = next(ctx);
    std::lock_guard lock(mu);
    seen.push_back(done ? "ok"
                        : std::string(Is(done.error(), ErrAnswered) ? "answered " : "failed ") + done.error().Text());
    return done;
  };
  // Capturing starts before the first server and ends with GetCapturedStderr after the last call,
  // so the failure lines of both servers are in one text.
  testing::internal::CaptureStderr();
  auto served = test::RpcFixture::Start(OutcomeTable(), {WatchOutcomes(&registry, failures), after},
                                        ServerOptions{.workers = 2, .metrics = &registry});
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  api::EchoReq hello;
  hello.set_text("hello");
  api::EchoRsp echoed;
  ASSERT_TRUE((*served)->Call("Echo", hello, &echoed).has_value());
  EXPECT_EQ(echoed.text(), "hello");
  api::PingRsp pinged;
  EXPECT_TRUE((*served)->Call("Ping", api::PingReq(), &pinged).has_value());
  api::GetMeRsp me;
  Result<void> refused = (*served)->Call("GetMe", api::GetMeReq(), &me);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().GetCode(), Code::kUnavailable);

  // The same road inside the process: a REST call.
  Server server(OutcomeTable(), {WatchOutcomes(&registry, failures)}, ServerOptions{.workers = 1, .pollers = 1});
  std::promise<LocalAnswer> answered;
  auto request = std::make_unique<api::EchoReq>(hello);
  server.Local().Call(Context(), LocalRequest{(*served)->Prefix() + "Echo", {}, "", std::move(request)},
                      [&](LocalAnswer a) { answered.set_value(std::move(a)); });
  LocalAnswer a = answered.get_future().get();
  ASSERT_TRUE(a.message.has_value()) << a.message.error().Text();
  EXPECT_EQ(google::protobuf::DynamicCastToGenerated<api::EchoRsp>(a.message->get())->text(), "hello");

  // Three entries for four calls: the second server was built without the after step, so its Echo
  // leaves none.
  EXPECT_EQ(seen, (std::vector<std::string>{"answered lost", "answered Игра не найдена", "failed refused"}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" database failure: grpc Echo: lost\n"));
  EXPECT_THAT(log, HasSubstr(" object store failure: grpc GetMe: refused\n"));
  EXPECT_THAT(log, HasSubstr(" database failure: rest Echo: lost\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Игра не найдена")));  // no dependency: not logged
  auto service_errors = [&](metrics::Transport t, std::string_view name) {
    return registry.Find(t, name)->service_errors();
  };
  // Echo has one service error here and one under REST below, though both calls gave the same
  // error, so the two transports are counted apart.
  EXPECT_EQ(service_errors(metrics::Transport::kGrpc, "Echo"), 1u);
  EXPECT_EQ(service_errors(metrics::Transport::kGrpc, "Ping"), 1u);
  EXPECT_EQ(service_errors(metrics::Transport::kGrpc, "GetMe"), 0u);  // a failed call has its code
  EXPECT_EQ(service_errors(metrics::Transport::kRest, "Echo"), 1u);
  // The answer with an error inside still counts as OK by code, and the in-process Echo does not
  // add to the gRPC line.
  EXPECT_THAT(registry.WriteText(),
              HasSubstr("quillmoor_requests_total{transport=\"grpc\",method=\"Echo\",code=\"OK\"} 1\n"));
}

// Health messages as a prober encodes them: HealthCheckRequest{service}, and the status byte of
// HealthCheckResponse{status} (SERVING 1, NOT_SERVING 2, SERVICE_UNKNOWN 3).
grpc::ByteBuffer HealthRequest(std::string_view service) {
  // 0x0a is the tag of field 1 with a length before its bytes: abc gives 0a 03 61 62 63. The
  // length is written as a single byte, which is a complete varint up to 127; the full service
  // name used here has 40 characters.
  std::string bytes = "\x0a" + std::string(1, static_cast<char>(service.size())) + std::string(service);
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}
std::string Bytes(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}
const std::string kServingAnswer("\x08\x01", 2);
const std::string kNotServingAnswer("\x08\x02", 2);
constexpr const char* kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kHealthWatch = "/grpc.health.v1.Health/Watch";

TEST(RpcHealth, RequestsAreReadAsAnyEncoderWritesThemAndHostileOnesRefused) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  // Some literals are split after an escape because C++ takes every following hex digit into it:
  // \x03abc would be read as one number. Texts with a zero byte give their length, or they would
  // end there. 0x10 0x05 is field 2 with the number 5, to be skipped. 0x0a 0x05 with two bytes
  // after it promises five. The last length is 4294967295, which would wrap around if added to a
  // position in 32 bits.
  const Case cases[] = {
      {"", ""},
      {std::string("\x0a\x00", 2), ""},
      {"\x0a\x03"
       "abc",
       "abc"},
      {"\x10\x05\x0a\x01x", "x"},  // an unknown varint field first
      {"\x0a\x01"
       "a\x0a\x01"
       "b",
       "b"},  // the last of a repeated field wins
      {"\x0a\x05"
       "ab",
       std::nullopt},                              // shorter than it says
      {"\x0a", std::nullopt},                      // no length
      {std::string("\x00\x01", 2), std::nullopt},  // tag 0
      {"\x0c", std::nullopt},                      // an end-group tag without a group
      {"\x0a\xff\xff\xff\xff\x0f", std::nullopt},  // a length beyond the message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(ParseHealthCheckRequest(c.bytes), c.want);
  }
}

TEST(RpcHealth, CheckAndWatchFollowTheServingStatusAndShutdownEndsEveryWatch) {
  auto served = test::RpcFixture::Start(MethodTable::Builder(Service()).Build().value(), {},
                                        ServerOptions{.workers = 2, .health = true});
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  test::RpcFixture& f = **served;
  // Goes through CallRaw with a request encoded by hand, so the answer can be compared byte for
  // byte: 08 01 for SERVING.
  auto check = [&](std::string_view service) -> Result<std::string> {
    grpc::ByteBuffer out;
    if (Result<void> r = f.CallRaw(kHealthCheck, HealthRequest(service), &out); !r) return Fail(r.error());
    return Bytes(out);
  };
  EXPECT_EQ(check("").value(), kNotServingAnswer) << "not serving until told";
  grpc::ClientContext watch_ctx;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> watch(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          f.Channel().get(), grpc::internal::RpcMethod(kHealthWatch, grpc::internal::RpcMethod::SERVER_STREAMING),
          &watch_ctx, HealthRequest("brindle.quillmoor_server.QuillmoorServer")));
  grpc::ByteBuffer seen;
  // The first message holds the status at the time the watch opens; each later Read blocks until
  // the status changes.
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(Bytes(seen), kNotServingAnswer);

  f.Server().SetServing(true);
  for (const char* service : {"", "brindle.quillmoor_server.QuillmoorServer"}) {
    EXPECT_EQ(check(service).value(), kServingAnswer) << service;
  }
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(Bytes(seen), kServingAnswer);
  Result<std::string> unknown = check("brindle.Other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().GetCode(), Code::kNotFound);
  // The tag, the length and the five letters of short make the 7 bytes; the length says 9, so the
  // message ends too early.
  grpc::Slice garbage(
      std::string("\x0a\x09"
                  "short",
                  7));
  grpc::ByteBuffer out;
  Result<void> refused = f.CallRaw(kHealthCheck, grpc::ByteBuffer(&garbage, 1), &out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().GetCode(), Code::kInvalidArgument);

  // Each change is read before the next is made, so the test does not depend on how two quick
  // changes would be sent.
  f.Server().SetServing(false);
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(Bytes(seen), kNotServingAnswer);
  f.Server().SetServing(true);
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(Bytes(seen), kServingAnswer);

  // The stream ends with the shutdown rather than holding it until the deadline.
  std::thread stopping([&] { f.Server().Shutdown(Context::Clock::now() + 1h); });
  // The shutdown first sends NOT_SERVING and then closes the stream with OK, so a watcher hears of
  // the stop before the end. The deadline is an hour away; the join below returns soon only
  // because the open Watch does not hold the shutdown up.
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(Bytes(seen), kNotServingAnswer);
  EXPECT_FALSE(watch->Read(&seen));
  grpc::Status ended = watch->Finish();
  EXPECT_TRUE(ended.ok()) << ended.error_message();
  stopping.join();
}

TEST(RpcServer, StartReturnsTheBoundPortAndATakenPortFailsWithTheReason) {
  auto served = test::RpcFixture::Start(MethodTable::Builder(Service()).Build().value());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  EXPECT_GT((*served)->Port(), 0);
  // served keeps its port for the whole test, so binding the same address must fail; the text
  // names the address and the system's reason.
  Server second(MethodTable::Builder(Service()).Build().value(), {}, ServerOptions{.workers = 1, .pollers = 1});
  const std::string address = "127.0.0.1:" + std::to_string((*served)->Port());
  Result<int> taken = second.Start(address);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(taken.error().GetCode(), Code::kUnavailable);
  Server third(MethodTable::Builder(Service()).Build().value(), {}, ServerOptions{.workers = 1, .pollers = 1});
  // The port must be a number: a service name is refused as an invalid argument, a different code
  // from that of a taken port.
  Result<int> bad = third.Start("127.0.0.1:http");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().GetCode(), Code::kInvalidArgument);
}

}  // namespace
}  // namespace quillmoor::rpc
