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
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/email_sender/email_sender.h"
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
#include "internal/platform/call_scope.h"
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
#include "internal/services/game_service/event_numbering.h"
#include "internal/services/game_service/event_retention.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/mcp_service/mcp_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/hash_pool.h"
#include "internal/services/users_service/password_hasher.h"
#include "internal/services/users_service/users_service.h"
#include "proto/service.h"

namespace {

using namespace quillmoor;

constexpr int kMaxMessageBytes = 68'157'440;  // 65 MiB: a 64 MiB file plus its envelope
constexpr int kPasswordLength = 12;
// How often gRPC's health service hears the readiness; the readiness caches for as long, so
// "/readyz" mostly answers from what this asked.
constexpr auto kReadinessEvery = std::chrono::milliseconds(500);
// MCP tool calls wait on the database, so they run on workers of their own rather than on the
// front's I/O threads: one per pool connection (a request holds one for its whole run), and a
// queue that absorbs bursts of agents without growing without bound.
constexpr std::size_t kMcpWorkersPerConnection = 1;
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

// A value, or the start-up failure: what (and end) around the error's text, then exit 1.
template <typename T>
T OrFatal(Result<T> result, std::string_view what, std::string_view end = "") {
  if (!result) log::Fatal(std::string(what) + result.error().Text() + std::string(end));
  return std::move(*result);
}

// ---- the stages of Serve, in the order they run; each is taken down in reverse as it returns

// The settings with both listen addresses, and the database: reached, answering, migrated.
struct Start {
  Settings settings;
  std::string grpc_address;
  std::string http_address;
  std::unique_ptr<pg::Pool> pool;
};

Start StartUp() {
  rpc::RouteProtobufLog();
  rpc::RouteGrpcLog();
  if (auto raised = RaiseDescriptorLimit(); !raised)
    log::Print("Unable to raise the open-file limit: " + raised.error().Text());
  dotenv::Load(".env");
  Start start;
  start.settings = SettingsFromEnvironment();
  start.grpc_address = OrFatal(ListenAddressOr(start.settings.grpc_listen_address, kDefaultGrpcAddress),
                               "Invalid GRPC_LISTEN_ADDRESS: ");
  start.http_address = OrFatal(ListenAddressOr(start.settings.http_listen_address, kDefaultHttpAddress),
                               "Invalid HTTP_LISTEN_ADDRESS: ");
  start.pool = OrFatal(pg::Pool::Create(start.settings.database_url), "Unable to create connection pool: ", "\n");

  Context background;
  if (auto probe = ProbeDatabase(background, *start.pool); !probe)
    log::Fatal("QueryRow failed: " + probe.error().Text() + "\n");
  if (auto migrated = pg::Migrate(background, *start.pool, migrations::All()); !migrated) {
    log::Fatal("Unable to apply migrations: " + migrated.error().Text() + "\n");
  }
  return start;
}

std::unique_ptr<ProcessorJWT> TokenProcessor(const Settings& settings) {
  auto processor = std::make_unique<ProcessorJWT>(settings.jwt_secret);
  if (!processor->Enabled()) log::Print("JWT_SECRET is empty: tokens are off, none is issued or accepted");
  return processor;
}

rpc::MethodTable HandlerTable(app::Server& handlers) {
  rpc::MethodTable::Builder methods(contract::QuillmoorServerService());
  handlers.Register(methods);
  return OrFatal(std::move(methods).Build(), "Failed to register handlers: ");
}

// The object graph, built once in this order; services join it as they arrive.
struct Graph {
  Graph(const Settings& settings, pg::Pool& pool)
      : db(pool),
        users_repo(db),
        password_gen(kPasswordLength),
        // Held for the account service; nothing is dialled until a letter is sent.
        mail_sender(email_sender::NewSender(settings.smtp_host, settings.smtp_port, settings.smtp_user,
                                            settings.smtp_password, settings.smtp_from_name, settings.smtp_reply_to,
                                            settings.smtp_timeout)),
        processor(TokenProcessor(settings)),
        refresh_tokens_repo(db),
        password_hasher(hash_pool),
        users(users_repo, password_gen, *mail_sender, *processor, refresh_tokens_repo, settings.app_base_url,
              password_hasher),
        object_storage(OrFatal(file_storage::NewRustFSStorage(settings.s3_host, settings.s3_user, settings.s3_password,
                                                              settings.s3_bucket),
                               "Unable to create connection rustfs: ", "\n")),
        database_probe(db),
        bucket_probe(*object_storage),
        readiness({{"database", &database_probe}, {"object store", &bucket_probe}}),
        files(*object_storage, strings, file_service::kMaxFileSize),
        scenarios_repo(db),
        checker(cleaner_rules),
        scenarios(scenarios_repo, cleaner_rules, *object_storage, archive, checker, settings.file_prefix_domain),
        event_numbering(db),
        games_repo(db),
        teams_repo(db, &event_numbering),
        storyteller(cleaner_rules),
        actions_repo(db),
        applications_repo(db),
        team_answers_repo(db),
        game_changes(db, &event_numbering),
        games(games_repo, teams_repo, scenarios_repo, scenarios, settings.file_prefix_domain, password_gen, storyteller,
              actions_repo, applications_repo, team_answers_repo, cleaner_rules, game_changes),
        game_events_repo(db),
        event_retention(game_events_repo,
                        settings.events_retention.value_or(game_service::EventRetention::kDefaultRetention)),
        // Sessions are signed under a key derived from JWT_SECRET, so every process of the
        // service accepts the sessions of every other; without a secret the key is random and a
        // session belongs to this process alone.
        mcp_sessions(OrFatal(mcp::SessionCodec::FromSecret(settings.jwt_secret), "Unable to create MCP sessions: ")),
        mcp_revocations(db),
        // The game service as its GamePlayer.
        mcp_tools(games, mcp_sessions, &mcp_revocations),
        handlers(app::Services{.users = users,
                               .ui = ui,
                               .files = files,
                               .scenarios = scenarios,
                               .games = games,
                               .formatter = formatter,
                               .strings = strings}),
        table(HandlerTable(handlers)),
        interceptor(NewAuthorizationInterceptor(OrFatal(app::PublicMethods(), "Failed to list the public methods: "),
                                                processor.get())) {
    // Old game events go on a timer of this process; with several processes one prunes at a time.
    event_retention.Start();
  }

  pg::Pool& db;
  repos::UsersRepo users_repo;
  password_generator::PasswordGenerator password_gen;
  std::unique_ptr<email_sender::Sender> mail_sender;
  std::unique_ptr<ProcessorJWT> processor;
  repos::RefreshTokensRepo refresh_tokens_repo;
  // bcrypt runs on threads of its own, one per core, so log-ins cannot take the handler workers.
  users_service::HashPool hash_pool;
  users_service::BcryptHasher password_hasher;
  // Held for the account handlers.
  users_service::UsersService users;
  std::unique_ptr<file_storage::storage> object_storage;
  DatabaseProbe database_probe;
  BucketProbe bucket_probe;
  readiness::Readiness readiness;
  string_tools::StringTools strings;
  // Held for the file handlers; the scenario service shares the same store.
  file_service::FileService files;
  repos::ScenariosRepo scenarios_repo;
  cleaner::Service cleaner_rules;
  scenario_archive::ScenarioArchive archive;
  // Judges stories by the storyteller's own code rules, so it shares the cleaner.
  scenario_check::ScenarioChecker checker;
  // Held for the scenario handlers; the game service reads full scenarios through it.
  scenarios_service::ScenarioService scenarios;
  // Numbers the events the changes commit; stopped (what it was told of numbered) after the
  // services that tell it.
  game_service::EventNumbering event_numbering;
  repos::GamesRepo games_repo;
  repos::TeamsRepo teams_repo;
  storytelling::Story storyteller;
  repos::ActionsRepo actions_repo;
  repos::ApplicationsRepo applications_repo;
  repos::TeamAnswersRepo team_answers_repo;
  repos::GameChanges game_changes;
  // Held for the game handlers and, as its GamePlayer, for the MCP tool server.
  game_service::GameService games;
  repos::GameEventsRepo game_events_repo;
  game_service::EventRetention event_retention;
  mcp::SessionCodec mcp_sessions;
  // A session ended with DELETE is ended for every process: the revocation is in PostgreSQL.
  repos::McpSessionsRepo mcp_revocations;
  mcp_service::MCPService mcp_tools;
  // No state; held for the permission handler.
  ui_service::UiService ui;
  formatter_utils::Formatter formatter;
  app::Server handlers;
  rpc::MethodTable table;
  std::unique_ptr<AuthorizationInterceptor> interceptor;
};

// Both ports keep a share of their connections for each client address; behind a trusted
// proxy the address is the one the proxy forwards (on 8090) or the proxy's limits apply (8080).
struct Admission {
  explicit Admission(const Settings& settings)
      : trusted_proxies(OrFatal(admission::AddressSet::Parse(settings.trusted_proxies), "Invalid TRUSTED_PROXIES: ")),
        grpc_cap(settings.grpc_max_connections.value_or(front::kDefaultMaxConnections)),
        http_cap(settings.http_max_connections.value_or(front::kDefaultMaxConnections)),
        grpc_shares(ShareOf(settings, grpc_cap)),
        http_shares(ShareOf(settings, http_cap)),
        head_timeout(settings.http_head_timeout.value_or(front::kDefaultHeadTimeout)),
        idle_timeout(settings.http_idle_timeout.value_or(front::kDefaultIdleTimeout)) {}

  admission::AddressSet trusted_proxies;
  const std::size_t grpc_cap;
  const std::size_t http_cap;
  admission::AddressShares grpc_shares;
  admission::AddressShares http_shares;
  const std::chrono::nanoseconds head_timeout;
  const std::chrono::nanoseconds idle_timeout;
};

// A call's statements share one connection, leased by its first and given back when it ends.
rpc::Step OneConnectionPerCall() {
  return [](const Context& ctx, std::string_view, rpc::Next next) {
    CallScope scope;
    return next(scope.Bind(ctx));
  };
}

// The gRPC port on the method table, bound, announced and serving.
struct GrpcPort {
  GrpcPort(const Start& start, Graph& graph, Admission& admission, metrics::Registry& metrics,
           const std::atomic<bool>& stopping)
      // The outcomes first: a failed dependency is logged and a service error counted whatever
      // a later step answers.
      : server(std::move(graph.table),
               {rpc::WatchOutcomes(&metrics, ProcessFailures()), OneConnectionPerCall(), graph.interceptor->AsStep()},
               rpc::ServerOptions{.connections = {.max_connections = admission.grpc_cap,
                                                  .shares = &admission.grpc_shares,
                                                  .trusted_proxies = &admission.trusted_proxies,
                                                  .handshake_timeout = admission.head_timeout},
                                  .idle_timeout = admission.idle_timeout,
                                  .max_connection_age = kGrpcConnectionAge,
                                  .max_connection_age_grace = kGrpcConnectionAgeGrace,
                                  .memory_quota_bytes = kGrpcMemoryQuota,
                                  // each may hold a connection: none waits for one
                                  .workers = static_cast<std::size_t>(graph.db.MaxConns()),
                                  .max_receive_message_bytes = kMaxMessageBytes,
                                  // all that the front lets through, and as much from direct clients
                                  .max_metadata_bytes = front::kMaxMetadataBytes,
                                  .metrics = &metrics,
                                  .health = true,
                                  .reflection = true}) {
    const int port = OrFatal(server.Start(start.grpc_address), "Failed to listen: ");
    server.SetServing(graph.readiness.Current().ready);
    log::Print("Serving gRPC on " + Shown(start.grpc_address, port));
    serving = std::thread([this, &stopping] {
      Error ended = server.Wait();
      if (!stopping.load()) log::Fatal(ended.Text());
    });
  }

  rpc::Server server;
  std::thread serving;
};

// The HTTP front: REST through the gateway, MCP, the event streams and the pages, bound,
// announced and serving.
struct HttpFront {
  HttpFront(const Start& start, Graph& graph, Admission& admission, metrics::Registry& metrics, GrpcPort& grpc,
            StopRequest& stop, const std::atomic<bool>& stopping)
      // REST calls go into the gRPC server's table in process, through the same interceptor,
      // workers and message limit as a call on port 8080; the router counts them.
      : gateway(OrFatal(
            front::RegisterQuillmoorServerHandlerServer(grpc.server.Local(), kMaxMessageBytes, drain.CallContext()),
            "Failed to register gateway: ")),
        mcp_workers("mcp", kMcpWorkersPerConnection * static_cast<std::size_t>(graph.db.MaxConns()), kMcpQueue),
        mcp_endpoint(front::NewMcpHandler(graph.mcp_tools.Server(), mcp_workers, &drain, &metrics)),
        // The game event streams: one LISTEN connection of its own for the process, fanned out
        // by the hub; the streams are checked through the gateway as GetGame and GetTeamStory.
        events_hub(
            graph.db,
            game_events::HubOptions{.batch = start.settings.events_batch.value_or(game_events::kDefaultEventsBatch)}),
        listener(OrFatal(pg::Listener::Start(start.settings.database_url, events_hub.ListenerCallbacks()),
                         "Unable to start the event listener: ")),
        event_streams(front::NewEventStreams(
            gateway.get(), events_hub,
            front::EventStreamOptions{
                .heartbeat_every = start.settings.events_heartbeat.value_or(front::kDefaultEventsHeartbeat),
                .max_queued_bytes = start.settings.events_stream_buffer.value_or(front::kDefaultEventsBuffer)})),
        pages(front::NewPagesHandler(start.settings.file_prefix_domain)),
        router(gateway.get(), mcp_endpoint.get(),
               front::RouterHooks{
                   .drain = &drain, .routes = &gateway->Routes(), .metrics = &metrics, .readiness = &graph.readiness},
               event_streams.get(), pages.get()),
        with_cors(&router),
        server(&with_cors,
               front::HttpServerOptions{
                   .body_budget = start.settings.http_body_budget.value_or(front::kDefaultBodyBudget),
                   .max_connections = admission.http_cap,
                   .shares = &admission.http_shares,
                   .trusted_proxies = &admission.trusted_proxies,
                   .head_timeout = admission.head_timeout,
                   .idle_timeout = admission.idle_timeout,
                   .min_upload_rate = start.settings.http_min_upload_rate.value_or(front::kDefaultMinUploadRate),
                   .own_answer_headers = front::CorsHeaders(),
                   .body_limit = front::limitUploadBody}) {
    events_hub.Attach(listener.get());
    // Announced once the port is bound, so that the lines never claim a port held by another.
    Result<int> port = server.Listen(start.http_address);
    if (!port) log::Fatal(port.error().Text());
    // Before the lines: a client that reads them may signal at once, and that is a graceful stop.
    stop.Serving();
    const std::string shown = Shown(start.http_address, *port);
    log::Print("Serving gRPC-Gateway on http://" + shown);
    log::Print("Serving docs on http://" + shown + "/docs");
    serving = std::thread([this, &stopping] {
      Error ended = server.Serve();
      if (!stopping.load()) log::Fatal(ended.Text());
    });
  }

  // Every HTTP request holds a pass from its start to its answer, so that shutdown knows when
  // the front's calls are over; MCP tool calls and REST calls also end when it is cancelled.
  Drain drain;
  std::unique_ptr<front::Gateway> gateway;
  WorkerPool mcp_workers;
  std::unique_ptr<front::IHttpHandler> mcp_endpoint;
  game_events::Hub events_hub;
  std::unique_ptr<pg::Listener> listener;
  std::unique_ptr<front::IHttpHandler> event_streams;
  std::unique_ptr<front::IHttpHandler> pages;
  front::Router router;
  front::cors with_cors;
  front::HttpServer server;
  std::thread serving;
};

void AddGauges(metrics::Registry& metrics, pg::Pool& db, GrpcPort& grpc, HttpFront& http) {
  metrics.AddGauge("quillmoor_pg_connections", "Database connections of the pool, by state.",
                   metrics::Label("state", "in_use"), [&db] { return db.Stats().in_use; });
  metrics.AddGauge("quillmoor_pg_connections", "", metrics::Label("state", "idle"), [&db] {
    auto stats = db.Stats();
    return stats.open - stats.in_use;
  });
  metrics.AddGauge("quillmoor_pg_connections_max", "The most connections the pool opens.", "",
                   [&db] { return db.MaxConns(); });
  metrics.AddGauge("quillmoor_pg_waiting", "Calls waiting for a database connection.", "",
                   [&db] { return db.Stats().waiting; });
  metrics.AddGauge("quillmoor_worker_queue_length", "Calls waiting for a worker thread, by pool.",
                   metrics::Label("pool", "grpc"), [&grpc] { return grpc.server.Waiting(); });
  metrics.AddGauge("quillmoor_worker_queue_length", "", metrics::Label("pool", "mcp"),
                   [&http] { return http.mcp_workers.Queued(); });
  metrics.AddGauge("quillmoor_grpc_connections", "Connections open on the gRPC port.", "",
                   [&grpc] { return grpc.server.Connections(); });
  metrics.AddGauge("quillmoor_http_requests_in_flight", "HTTP requests taken and not yet answered.", "",
                   [&http] { return http.drain.Inside(); });
  metrics.AddGauge("quillmoor_event_streams", "Game event streams open.", "",
                   [&http] { return http.events_hub.GetStats().subscribers; });
  metrics.AddCounter("quillmoor_event_streams_dropped_total", "Game event streams dropped for falling behind.", "",
                     [&http] { return http.events_hub.GetStats().dropped; });
  metrics.AddGauge("quillmoor_build_info", "The server's version, as the value 1.",
                   metrics::Label("version", kBuildVersion), [] { return 1; });
  metrics::AddProcessSeries(metrics);
}

// The metrics page on a port of its own: off unless named, so that the service's own ports
// stay as they are.
struct MetricsPort {
  MetricsPort(const Settings& settings, const metrics::Registry& metrics, const std::atomic<bool>& stopping) {
    if (settings.metrics_address.empty()) return;
    page = front::NewMetricsHandler(metrics);
    server.emplace(page.get(), front::HttpServerOptions{.threads = 1, .body_limit = {}});
    if (auto bound = server->Listen(settings.metrics_address); !bound) log::Fatal(bound.error().Text());
    log::Print("Serving metrics on http://" + settings.metrics_address + "/metrics");
    serving = std::thread([this, &stopping] {
      Error ended = server->Serve();
      if (!stopping.load()) log::Fatal(ended.Text());
    });
  }
  void Stop() {
    if (!server) return;
    server->Stop();
    serving.join();
  }

  std::unique_ptr<front::IHttpHandler> page;
  std::optional<front::HttpServer> server;
  std::thread serving;
};

// gRPC's health service hears every change; the log gets one line per change, so that an
// outage shows without a line per probe.
auto ReadinessToHealth(rpc::Server& grpc_server) {
  return [&grpc_server, first = true](const readiness::State& state) mutable {
    grpc_server.SetServing(state.ready);
    if (!state.ready)
      log::Print("Not ready: " + state.reason);
    else if (!first)
      log::Print("Ready again");
    first = false;
  };
}

// From the first stop signal (its name) to every call ended or cancelled and every port closed.
void ShutDown(const std::string& signal, const Settings& settings, Graph& graph, GrpcPort& grpc, HttpFront& http,
              MetricsPort& metrics_port, std::optional<readiness::Follower>& readiness_follower,
              std::atomic<bool>& stopping) {
  stopping = true;
  const auto deadline = Context::Clock::now() + settings.shutdown_timeout;
  log::Print("Received " + signal + ": shutting down, calls in flight have " +
             FormatSeconds(settings.shutdown_timeout) + " to finish");
  // Not ready from here, for the probes of both ports (gRPC's health service stays NOT_SERVING).
  graph.readiness.Drain();
  readiness_follower.reset();
  grpc.server.SetServing(false);
  // No new call from here: new requests on open HTTP connections are refused, neither port
  // takes connections, and gRPC refuses new calls on the connections it has.
  http.drain.Close();
  // Streams end now rather than at the deadline: their clients reconnect to a process that stays.
  http.events_hub.Close();
  http.server.StopAccepting();
  std::promise<void> grpc_done;
  std::thread grpc_stopping([&] {
    grpc.server.Shutdown(deadline);  // cancels its calls at the deadline itself
    grpc_done.set_value();
  });
  auto grpc_ended = grpc_done.get_future();
  auto all_ended = [&](Context::Clock::time_point until) {
    return http.drain.WaitIdle(until) && grpc_ended.wait_until(until) == std::future_status::ready;
  };
  if (!all_ended(deadline)) {
    log::Print("Cancelling the calls still running after " + FormatSeconds(settings.shutdown_timeout));
    http.drain.Cancel();
    if (!all_ended(deadline + kCancelGrace)) {
      log::Fatal("Calls still running " + FormatSeconds(kCancelGrace) +
                 " after they were cancelled: exiting without them");
    }
  }
  grpc_stopping.join();
  grpc.serving.join();
  graph.event_retention.Stop();
  http.server.Stop();
  http.serving.join();
  metrics_port.Stop();
}

int Serve() {
  // Before any thread exists, so that every thread leaves these signals to the watcher.
  StopSignals stop_signals;
  auto stop = std::make_shared<StopRequest>();  // shared with the watcher, which outlives this
  stop_signals.Watch([stop](std::string_view name) { stop->Signalled(name); });
  Start start = StartUp();
  Graph graph(start.settings, *start.pool);
  // Every call counted once, where it enters: direct gRPC calls in the gRPC server, REST calls
  // at the router, MCP tool calls in the MCP endpoint.
  metrics::Registry metrics;
  Admission admission(start.settings);
  std::atomic<bool> stopping{false};
  GrpcPort grpc(start, graph, admission, metrics, stopping);
  HttpFront http(start, graph, admission, metrics, grpc, *stop, stopping);
  AddGauges(metrics, graph.db, grpc, http);
  MetricsPort metrics_port(start.settings, metrics, stopping);
  std::optional<readiness::Follower> readiness_follower(std::in_place, graph.readiness, kReadinessEvery,
                                                        ReadinessToHealth(grpc.server));
  ShutDown(stop->Wait(), start.settings, graph, grpc, http, metrics_port, readiness_follower, stopping);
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
