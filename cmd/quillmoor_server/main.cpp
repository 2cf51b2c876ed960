// The process entry point: reads the settings, builds every store and service once, serves gRPC
// on :8080 and the HTTP front on :8090 (GRPC_LISTEN_ADDRESS and HTTP_LISTEN_ADDRESS move them;
// metrics where METRICS_ADDRESS says). Any start-up failure logs one line and exits with 1. Given
// arguments, it runs the command they name instead (commands.h: the operator's role commands).
//
// Readiness (the database and the bucket answer, the process is not stopping) is asked by
// "/readyz" on 8090 and followed every half second for gRPC's health service on 8080.
//
// SIGTERM or SIGINT stops the server: both ports stop taking calls, the calls in flight get
// SHUTDOWN_TIMEOUT to finish, the rest are cancelled (which stops their statements), the pool is
// closed and the process exits with 0. A second signal exits at once with 1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_version.h"
#include "cmd/quillmoor_server/commands.h"
#include "cmd/quillmoor_server/database_probe.h"
#include "cmd/quillmoor_server/front/event_streams.h"
#include "cmd/quillmoor_server/front/gateway.h"
#include "cmd/quillmoor_server/front/header_rules.h"
#include "cmd/quillmoor_server/front/http_server.h"
#include "cmd/quillmoor_server/front/pages.h"
#include "cmd/quillmoor_server/front/router.h"
#include "embedded/quillmoor_migrations.h"
#include "internal/app/server.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/formatter_utils/formatter.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/admission/address.h"
#include "internal/platform/admission/shares.h"
#include "internal/platform/dotenv.h"
#include "internal/platform/drain.h"
#include "internal/platform/failure_log.h"
#include "internal/platform/listen_error.h"
#include "internal/platform/log.h"
#include "internal/platform/mcp/session.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/metrics/process.h"
#include "internal/platform/pg/listener.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/process_limits.h"
#include "internal/platform/readiness/readiness.h"
#include "internal/platform/rpc/grpc_log.h"
#include "internal/platform/rpc/outcomes.h"
#include "internal/platform/rpc/protobuf_log.h"
#include "internal/platform/rpc/rpc_server.h"
#include "internal/platform/settings.h"
#include "internal/platform/stop_signals.h"
#include "internal/platform/text.h"
#include "internal/platform/worker_pool.h"
#include "proto/service.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/game_changes/game_changes.h"
#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/mcp_sessions_repo/mcp_sessions_repo.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "internal/services/file_service/file_service.h"
#include "internal/services/mcp_service/mcp_service.h"
#include "internal/services/game_service/event_retention.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/hash_pool.h"
#include "internal/services/users_service/password_hasher.h"
#include "internal/services/users_service/users_service.h"

namespace {

using namespace quillmoor;

constexpr int kMaxMessageBytes = 68'157'440;  // 65 MiB: a 64 MiB file plus its envelope
constexpr int kPasswordLength = 12;
// How often gRPC's health service hears the readiness; the readiness caches for as long, so
// "/readyz" mostly answers from what this asked.
constexpr auto kReadinessEvery = std::chrono::milliseconds(500);
// MCP tool calls wait on the database, so they run on workers of their own rather than on the
// front's I/O threads: as many as can use the pool's connections twice over, and a queue that
// absorbs bursts of agents without growing without bound.
constexpr std::size_t kMcpWorkersPerConnection = 2;
constexpr std::size_t kMcpQueue = 4096;
// Cancelled calls end at once (their statements are cancelled); this is for the odd one that
// does not, after which the process leaves without it.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// A gRPC connection is renewed after this long; the grace lets the largest upload finish at
// the front's slowest rate (65 MiB at 16 KiB/s is about 69 minutes).
constexpr auto kGrpcConnectionAge = std::chrono::hours(12);
constexpr auto kGrpcConnectionAgeGrace = std::chrono::minutes(90);
// gRPC's buffers of every connection together: a dozen of the largest messages at once.
constexpr std::size_t kGrpcMemoryQuota = std::size_t{1} << 30;

// Each address's share of a port's cap: MAX_CONNECTIONS_PER_ADDRESS, else a tenth of the cap.
std::size_t ShareOf(const Settings& settings, std::size_t cap) {
  return settings.max_connections_per_address.value_or(std::max<std::size_t>(1, cap / 10));
}

// The address as the start-up lines show it: every interface as 0.0.0.0, the bound port.
std::string Shown(const std::string& address, int port) {
  Result<ListenAddress> at = ParseListenAddress(address);
  std::string host = at && !at->host.empty() ? at->host : "0.0.0.0";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// The database answers a round trip.
class DatabaseProbe final : public readiness::IProbe {
 public:
  explicit DatabaseProbe(pg::Pool& db) : db_(db) {}
  Result<void> Check(const Context& ctx) override {
    if (auto row = db_.QueryRow(ctx, pg::Sql("select 1")); !row) return Fail(row.error());
    return {};
  }

 private:
  pg::Pool& db_;
};

// The object store answers for the bucket.
class BucketProbe final : public readiness::IProbe {
 public:
  explicit BucketProbe(file_storage::storage& store) : store_(store) {}
  Result<void> Check(const Context& ctx) override { return store_.CheckBucket(ctx); }

 private:
  file_storage::storage& store_;
};

// The first stop signal, handed from the signal thread to main once the server is serving.
// A signal during start-up ends the process at once, as does a second one.
class StopRequest {
 public:
  void Signalled(std::string_view name) {
    std::lock_guard lock(mu_);
    if (!serving_) log::Fatal("Received " + std::string(name) + " during start-up: exiting");
    if (!signal_.empty()) log::Fatal("Received " + std::string(name) + " again: exiting at once");
    signal_ = name;
    cv_.notify_all();
  }
  // From here on a signal asks for a graceful stop: both ports are bound and announced, so a
  // client may already be calling.
  void Serving() {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  // Marks the server as serving and waits for the first signal; its name.
  std::string Wait() {
    std::unique_lock lock(mu_);
    serving_ = true;
    cv_.wait(lock, [this] { return !signal_.empty(); });
    return signal_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::string signal_;
};

int Serve() {
  // Before any thread exists, so that every thread leaves these signals to the watcher.
  StopSignals stop_signals;
  auto stop = std::make_shared<StopRequest>();  // shared with the watcher, which outlives this
  stop_signals.Watch([stop](std::string_view name) { stop->Signalled(name); });
  rpc::RouteProtobufLog();
  rpc::RouteGrpcLog();
  if (auto raised = RaiseDescriptorLimit(); !raised) log::Print("Unable to raise the open-file limit: " + raised.error().Text());
  dotenv::Load(".env");
  Settings settings = SettingsFromEnvironment();
  Result<std::string> grpc_address = ListenAddressOr(settings.grpc_listen_address, kDefaultGrpcAddress);
  if (!grpc_address) log::Fatal("Invalid GRPC_LISTEN_ADDRESS: " + grpc_address.error().Text());
  Result<std::string> http_address = ListenAddressOr(settings.http_listen_address, kDefaultHttpAddress);
  if (!http_address) log::Fatal("Invalid HTTP_LISTEN_ADDRESS: " + http_address.error().Text());

  auto pool = pg::Pool::Create(settings.database_url);
  if (!pool) log::Fatal("Unable to create connection pool: " + pool.error().Text() + "\n");

  Context background;
  if (auto probe = ProbeDatabase(background, **pool); !probe) log::Fatal("QueryRow failed: " + probe.error().Text() + "\n");
  if (auto migrated = pg::Migrate(background, **pool, migrations::All()); !migrated) {
    log::Fatal("Unable to apply migrations: " + migrated.error().Text() + "\n");
  }

  // The object graph, built once in this order; services join it as they arrive.
  pg::Pool& db = **pool;
  repos::UsersRepo users_repo(db);
  password_generator::PasswordGenerator password_generator(kPasswordLength);
  // Held for the account service; nothing is dialled until a letter is sent.
  auto mail_sender = email_sender::NewSender(settings.smtp_host, settings.smtp_port, settings.smtp_user,
                                             settings.smtp_password, settings.smtp_from_name,
                                             settings.smtp_reply_to, settings.smtp_timeout);
  ProcessorJWT processor(settings.jwt_secret);
  if (!processor.Enabled()) log::Print("JWT_SECRET is empty: tokens are off, none is issued or accepted");
  repos::RefreshTokensRepo refresh_tokens_repo(db);
  // bcrypt runs on threads of its own, one per core, so log-ins cannot take the handler workers.
  users_service::HashPool hash_pool;
  users_service::BcryptHasher password_hasher(hash_pool);
  // Held for the account handlers.
  users_service::UsersService users(users_repo, password_generator, *mail_sender, processor, refresh_tokens_repo,
                                    settings.app_base_url, password_hasher);
  auto object_storage = file_storage::NewRustFSStorage(settings.s3_host, settings.s3_user, settings.s3_password,
                                                       settings.s3_bucket);
  if (!object_storage) log::Fatal("Unable to create connection rustfs: " + object_storage.error().Text() + "\n");
  DatabaseProbe database_probe(db);
  BucketProbe bucket_probe(**object_storage);
  readiness::Readiness readiness({{"database", &database_probe}, {"object store", &bucket_probe}});
  string_tools::StringTools string_tools;
  // Held for the file handlers; the scenario service shares the same store.
  file_service::FileService files(**object_storage, string_tools, file_service::kMaxFileSize);
  repos::ScenariosRepo scenarios_repo(db);
  cleaner::Service cleaner;
  scenario_archive::ScenarioArchive scenario_archive;
  // Judges stories by the storyteller's own code rules, so it shares the cleaner.
  scenario_check::ScenarioChecker scenario_checker(cleaner);
  // Held for the scenario handlers; the game service reads full scenarios through it.
  scenarios_service::ScenarioService scenarios(scenarios_repo, cleaner, **object_storage, scenario_archive,
                                               scenario_checker, settings.file_prefix_domain);
  repos::GamesRepo games_repo(db);
  repos::TeamsRepo teams_repo(db);
  storytelling::Story storyteller(cleaner);
  repos::ActionsRepo actions_repo(db);
  repos::ApplicationsRepo applications_repo(db);
  repos::TeamAnswersRepo team_answers_repo(db);
  repos::GameChanges game_changes(db);
  // Held for the game handlers and, as its GamePlayer, for the MCP tool server.
  game_service::GameService game_service(games_repo, teams_repo, scenarios_repo, scenarios,
                                         settings.file_prefix_domain, password_generator, storyteller, actions_repo,
                                         applications_repo, team_answers_repo, cleaner, game_changes);
  game_service::GamePlayer& game_player = game_service;
  // Old game events go on a timer of this process; with several processes one prunes at a time.
  repos::GameEventsRepo game_events_repo(db);
  game_service::EventRetention event_retention(
      game_events_repo, settings.events_retention.value_or(game_service::EventRetention::kDefaultRetention));
  event_retention.Start();
  // Sessions are signed under a key derived from JWT_SECRET, so every process of the service
  // accepts the sessions of every other; without a secret the key is random and a session
  // belongs to this process alone.
  auto mcp_sessions = mcp::SessionCodec::FromSecret(settings.jwt_secret);
  if (!mcp_sessions) log::Fatal("Unable to create MCP sessions: " + mcp_sessions.error().Text());
  // A session ended with DELETE is ended for every process: the revocation is in PostgreSQL.
  repos::McpSessionsRepo mcp_revocations(db);
  mcp_service::MCPService mcp_service(game_player, *mcp_sessions, &mcp_revocations);
  // No state; held for the permission handler.
  ui_service::UiService ui;

  formatter_utils::Formatter formatter;
  app::Server handlers(app::Services{.users = users,
                                     .ui = ui,
                                     .files = files,
                                     .scenarios = scenarios,
                                     .games = game_service,
                                     .formatter = formatter,
                                     .strings = string_tools});
  rpc::MethodTable::Builder methods(contract::QuillmoorServerService());
  handlers.Register(methods);
  Result<rpc::MethodTable> table = std::move(methods).Build();
  if (!table) log::Fatal("Failed to register handlers: " + table.error().Text());
  Result<std::set<std::string, std::less<>>> public_methods = app::PublicMethods();
  if (!public_methods) log::Fatal("Failed to list the public methods: " + public_methods.error().Text());
  auto interceptor = NewAuthorizationInterceptor(std::move(*public_methods), &processor);

  // Every call counted once, where it enters: direct gRPC calls in the gRPC server, REST calls
  // at the router, MCP tool calls in the MCP endpoint.
  metrics::Registry metrics;
  // Both ports keep a share of their connections for each client address; behind a trusted
  // proxy the address is the one the proxy forwards (on 8090) or the proxy's limits apply (8080).
  auto trusted_proxies = admission::AddressSet::Parse(settings.trusted_proxies);
  if (!trusted_proxies) log::Fatal("Invalid TRUSTED_PROXIES: " + trusted_proxies.error().Text());
  const std::size_t grpc_cap = settings.grpc_max_connections.value_or(front::kDefaultMaxConnections);
  const std::size_t http_cap = settings.http_max_connections.value_or(front::kDefaultMaxConnections);
  admission::AddressShares grpc_shares(ShareOf(settings, grpc_cap));
  admission::AddressShares http_shares(ShareOf(settings, http_cap));
  const auto head_timeout = settings.http_head_timeout.value_or(front::kDefaultHeadTimeout);
  const auto idle_timeout = settings.http_idle_timeout.value_or(front::kDefaultIdleTimeout);
  // The outcomes first: a failed dependency is logged and a service error counted whatever
  // a later step answers.
  rpc::Server grpc_server(std::move(*table), {rpc::WatchOutcomes(&metrics, ProcessFailures()), interceptor->AsStep()},
                          rpc::ServerOptions{.connections = {.max_connections = grpc_cap,
                                                             .shares = &grpc_shares,
                                                             .trusted_proxies = &*trusted_proxies,
                                                             .handshake_timeout = head_timeout},
                                             .idle_timeout = idle_timeout,
                                             .max_connection_age = kGrpcConnectionAge,
                                             .max_connection_age_grace = kGrpcConnectionAgeGrace,
                                             .memory_quota_bytes = kGrpcMemoryQuota,
                                             .workers = 0,
                                             .max_receive_message_bytes = kMaxMessageBytes,
                                             // all that the front lets through, and as much from direct clients
                                             .max_metadata_bytes = front::kMaxMetadataBytes,
                                             .metrics = &metrics,
                                             .health = true,
                                             .reflection = true});
  Result<int> grpc_port = grpc_server.Start(*grpc_address);
  if (!grpc_port) log::Fatal("Failed to listen: " + grpc_port.error().Text());
  grpc_server.SetServing(readiness.Current().ready);
  log::Print("Serving gRPC on " + Shown(*grpc_address, *grpc_port));
  std::atomic<bool> stopping{false};
  std::thread grpc_serving([&] {
    Error ended = grpc_server.Wait();
    if (!stopping.load()) log::Fatal(ended.Text());
  });

  // Every HTTP request holds a pass from its start to its answer, so that shutdown knows when
  // the front's calls are over; MCP tool calls and REST calls also end when it is cancelled.
  Drain drain;
  // REST calls go into the gRPC server's table in process, through the same interceptor, workers
  // and message limit as a call on port 8080; the router counts them.
  auto gateway = front::RegisterQuillmoorServerHandlerServer(grpc_server.Local(), kMaxMessageBytes, drain.CallContext());
  if (!gateway) log::Fatal("Failed to register gateway: " + gateway.error().Text());
  WorkerPool mcp_workers("mcp", kMcpWorkersPerConnection * static_cast<std::size_t>(db.MaxConns()), kMcpQueue);
  auto mcp_endpoint = front::NewMcpHandler(mcp_service.Server(), mcp_workers, &drain, &metrics);
  // The game event streams: one LISTEN connection of its own for the process, fanned out by
  // the hub; the streams are checked through the gateway as GetGame and GetTeamStory.
  game_events::Hub events_hub(
      db, game_events::HubOptions{.batch = settings.events_batch.value_or(game_events::kDefaultEventsBatch)});
  auto listener = pg::Listener::Start(settings.database_url, events_hub.ListenerCallbacks());
  if (!listener) log::Fatal("Unable to start the event listener: " + listener.error().Text());
  events_hub.Attach(listener->get());
  auto event_streams = front::NewEventStreams(
      gateway->get(), events_hub,
      front::EventStreamOptions{
          .heartbeat_every = settings.events_heartbeat.value_or(front::kDefaultEventsHeartbeat),
          .max_queued_bytes = settings.events_stream_buffer.value_or(front::kDefaultEventsBuffer)});
  auto pages = front::NewPagesHandler(settings.file_prefix_domain);
  front::Router router(gateway->get(), mcp_endpoint.get(),
                       front::RouterHooks{.drain = &drain,
                                          .routes = &(*gateway)->Routes(),
                                          .metrics = &metrics,
                                          .readiness = &readiness},
                       event_streams.get(), pages.get());
  front::cors with_cors(&router);

  front::HttpServer http_server(
      &with_cors,
      front::HttpServerOptions{
          .body_budget = settings.http_body_budget.value_or(front::kDefaultBodyBudget),
          .max_connections = http_cap,
          .shares = &http_shares,
          .trusted_proxies = &*trusted_proxies,
          .head_timeout = head_timeout,
          .idle_timeout = idle_timeout,
          .min_upload_rate = settings.http_min_upload_rate.value_or(front::kDefaultMinUploadRate),
          .own_answer_headers = front::CorsHeaders(),
          .body_limit = front::limitUploadBody});
  // Announced once the port is bound, so that the lines never claim a port held by another.
  Result<int> http_port = http_server.Listen(*http_address);
  if (!http_port) log::Fatal(http_port.error().Text());
  // Before the lines: a client that reads them may signal at once, and that is a graceful stop.
  stop->Serving();
  const std::string http_shown = Shown(*http_address, *http_port);
  log::Print("Serving gRPC-Gateway on http://" + http_shown);
  log::Print("Serving docs on http://" + http_shown + "/docs");
  std::thread http_serving([&] {
    Error ended = http_server.Serve();
    if (!stopping.load()) log::Fatal(ended.Text());
  });

  metrics.AddGauge("quillmoor_pg_connections", "Database connections of the pool, by state.", metrics::Label("state", "in_use"),
                   [&db] { return db.Stats().in_use; });
  metrics.AddGauge("quillmoor_pg_connections", "", metrics::Label("state", "idle"), [&db] {
    auto stats = db.Stats();
    return stats.open - stats.in_use;
  });
  metrics.AddGauge("quillmoor_pg_connections_max", "The most connections the pool opens.", "",
                   [&db] { return db.MaxConns(); });
  metrics.AddGauge("quillmoor_pg_waiting", "Calls waiting for a database connection.", "",
                   [&db] { return db.Stats().waiting; });
  metrics.AddGauge("quillmoor_worker_queue_length", "Calls waiting for a worker thread, by pool.",
                   metrics::Label("pool", "grpc"), [&grpc_server] { return grpc_server.Waiting(); });
  metrics.AddGauge("quillmoor_worker_queue_length", "", metrics::Label("pool", "mcp"),
                   [&mcp_workers] { return mcp_workers.Queued(); });
  metrics.AddGauge("quillmoor_grpc_connections", "Connections open on the gRPC port.", "",
                   [&grpc_server] { return grpc_server.Connections(); });
  metrics.AddGauge("quillmoor_http_requests_in_flight", "HTTP requests taken and not yet answered.", "",
                   [&drain] { return drain.Inside(); });
  metrics.AddGauge("quillmoor_event_streams", "Game event streams open.", "",
                   [&events_hub] { return events_hub.GetStats().subscribers; });
  metrics.AddCounter("quillmoor_event_streams_dropped_total", "Game event streams dropped for falling behind.", "",
                     [&events_hub] { return events_hub.GetStats().dropped; });
  metrics.AddGauge("quillmoor_build_info", "The server's version, as the value 1.", metrics::Label("version", kBuildVersion),
                   [] { return 1; });
  metrics::AddProcessSeries(metrics);
  // Off unless named, so that the service's own ports stay as they are.
  std::unique_ptr<front::IHttpHandler> metrics_page;
  std::optional<front::HttpServer> metrics_server;
  std::thread metrics_serving;
  if (!settings.metrics_address.empty()) {
    metrics_page = front::NewMetricsHandler(metrics);
    metrics_server.emplace(metrics_page.get(), front::HttpServerOptions{.threads = 1, .body_limit = {}});
    if (auto bound = metrics_server->Listen(settings.metrics_address); !bound) log::Fatal(bound.error().Text());
    log::Print("Serving metrics on http://" + settings.metrics_address + "/metrics");
    metrics_serving = std::thread([&] {
      Error ended = metrics_server->Serve();
      if (!stopping.load()) log::Fatal(ended.Text());
    });
  }

  // gRPC's health service hears every change; the log gets one line per change, so that an
  // outage shows without a line per probe.
  auto readiness_changed = [&grpc_server, first = true](const readiness::State& state) mutable {
    grpc_server.SetServing(state.ready);
    if (!state.ready) log::Print("Not ready: " + state.reason);
    else if (!first) log::Print("Ready again");
    first = false;
  };
  std::optional<readiness::Follower> readiness_follower(std::in_place, readiness, kReadinessEvery, readiness_changed);

  const std::string signal = stop->Wait();
  stopping = true;
  const auto deadline = Context::Clock::now() + settings.shutdown_timeout;
  log::Print("Received " + signal + ": shutting down, calls in flight have " + FormatSeconds(settings.shutdown_timeout) +
             " to finish");
  // Not ready from here, for the probes of both ports (gRPC's health service stays NOT_SERVING).
  readiness.Drain();
  readiness_follower.reset();
  grpc_server.SetServing(false);
  // No new call from here: new requests on open HTTP connections are refused, neither port
  // takes connections, and gRPC refuses new calls on the connections it has.
  drain.Close();
  // Streams end now rather than at the deadline: their clients reconnect to a process that stays.
  events_hub.Close();
  http_server.StopAccepting();
  std::promise<void> grpc_done;
  std::thread grpc_stopping([&] {
    grpc_server.Shutdown(deadline);  // cancels its calls at the deadline itself
    grpc_done.set_value();
  });
  auto grpc_ended = grpc_done.get_future();
  auto all_ended = [&](Context::Clock::time_point until) {
    return drain.WaitIdle(until) && grpc_ended.wait_until(until) == std::future_status::ready;
  };
  if (!all_ended(deadline)) {
    log::Print("Cancelling the calls still running after " + FormatSeconds(settings.shutdown_timeout));
    drain.Cancel();
    if (!all_ended(deadline + kCancelGrace)) {
      log::Fatal("Calls still running " + FormatSeconds(kCancelGrace) + " after they were cancelled: exiting without them");
    }
  }
  grpc_stopping.join();
  grpc_serving.join();
  event_retention.Stop();
  http_server.Stop();
  http_serving.join();
  if (metrics_server) {
    metrics_server->Stop();
    metrics_serving.join();
  }
  // Everything built above is taken down in reverse order as this returns, the pool last.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    return RunCommand(words);
  }
  int status = Serve();
  log::Print("Server stopped");
  return status;
}
