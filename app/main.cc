// qel-storage-server [config]: loads the configuration, builds every
// component in a fixed order, serves until SIGINT or SIGTERM, drains for five
// seconds and stops in order. Exit code 0 after an orderly stop, 1 when the
// start-up fails.
//
// Every component is a local of run_node(), created in start-up order, so an
// exception during start-up destroys what was built in reverse order. An
// orderly stop joins every thread, then destroys the work still pending
// (handlers queued in the I/O contexts and the pools, relay calls waiting)
// while everything it can reach stands, and only then anything else: what
// is declared first goes last (the writer lock, the pools and contexts, the
// telemetry writer and loggers, the store).

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/banner.h"
#include "protocol/build_stamp.h"
#include "business/binary_frame_dispatch.h"
#include "app/config.h"
#include "app/connection_admission.h"
#include "app/descriptor_budget.h"
#include "app/entry_settings.h"
#include "app/io_context_pool.h"
#include "app/job_pool.h"
#include "app/pool_priority.h"
#include "app/merkle_cache_thread.h"
#include "app/node_budget_sizes.h"
#include "app/session_callbacks.h"
#include "app/session_registry.h"
#include "app/signal_drain.h"
#include "app/standby_places.h"
#include "app/url_files.h"
#include "business/append_handler.h"
#include "business/basic_handlers.h"
#include "business/message_router.h"
#include "business/node_identity.h"
#include "business/peer_address_resolver.h"
#include "business/peer_trust_rule.h"
#include "business/read_batch_handler.h"
#include "business/rw_handlers.h"
#include "business/session_state_handler.h"
#include "business/sync_handler.h"
#include "business/write_batch_handler.h"
#include "business/write_batch_staging.h"
#include "relay/relay_client.h"
#include "storage/block_store.h"
#include "storage/store_roots.h"
#include "system/background_jobs.h"
#include "system/network_config_consumer.h"
#include "system/runtime_control.h"
#include "system/storage_enforcement_state.h"
#include "telemetry/background_job_manager.h"
#include "telemetry/health_reporter.h"
#include "telemetry/json_writer.h"
#include "telemetry/log_line.h"
#include "telemetry/merkle_total_blocks.h"
#include "telemetry/capped_lines.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/node_info.h"
#include "telemetry/request_logger.h"
#include "telemetry/system_stats_collector.h"
#include "telemetry/ws_session_logger.h"
#include "transport/connection_limiter.h"
#include "transport/http_listener.h"
#include "transport/ws_listener.h"

namespace {

using namespace qel;

// How often peer host names are resolved again.
constexpr std::chrono::seconds kPeerResolveInterval{60};
// Why a standby's /readyz answers 503.
constexpr const char* kStandbyNotReady =
    "standby: serves reads and refuses changes until promoted (see /internal/standby-readyz)";
// Why a draining node's /readyz answers 503.
constexpr const char* kDrainingNotReady =
    "draining: answers its open connections, refuses changes and takes no new connections "
    "(see /internal/drain)";
constexpr const char* kStoreQueueFullNotReady = "store queue full: changes are refused for now";
constexpr const char* kNotAcceptingNotReady = "websocket listener takes no new connections";
// How far below the other threads the work pool's run (app/pool_priority.h).
constexpr int kWorkPoolNice = 10;

// Settings that are unsigned in the file but signed in the component.
std::int32_t to_int32(std::uint32_t value) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(value, INT32_MAX));
}

boost::asio::ip::tcp::endpoint endpoint_of(const std::string& address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

std::uint32_t file_pool_threads(const Config& config) { return app::pool_threads(config).file; }

std::unique_ptr<app::JobPool> make_priority_pool(const Config& config) {
  const std::uint32_t threads = app::pool_threads(config).priority;
  if (threads == 0) return nullptr;
  return std::make_unique<app::JobPool>(threads);
}

telemetry::NodeInfo node_info_of(const Config& config) {
  telemetry::NodeInfo info;
  info.version = "0.1.0";
  info.protocol_version = 3;
  info.domain = config.domain;
  info.ws_bind = config.ws_bind;
  info.ws_port = config.ws_port;
  info.health_bind = config.health_bind;
  info.health_port = config.health_port;
  info.relay_url = config.relay.url;
  info.io_threads = config.io_threads();
  info.file_pool_threads = file_pool_threads(config);
  info.file_pool_queue_max = config.threads.file_pool_queue_max;
  info.data_dir = config.storage.data_dir;
  info.blocks_dir = config.storage.blocks_dir;
  return info;
}

int run_node(int argc, char** argv) {
  // Loading: nothing exists yet.
  const std::string path = app::configuration_path(argc, argv);
  telemetry::write_log_line(stdout, "Загрузка конфигурации: " + path);
  Config config = load_config(path);
  app::complete_settings(config);
  // Before anything opens a descriptor; the caps of both ports fit the limit.
  const app::DescriptorReport descriptors = app::fit_descriptor_limit(config);
  const protocol::BuildStamp build = protocol::current_build_stamp();
  app::print_banner(std::cout, config, config.io_threads(), build);
  // From here on the configuration is only read, from any thread.

  // The store's roots are made durable before anything makes a directory
  // (the writer lock's, the telemetry writer's): one made first would be
  // taken for the operator's and never flushed, on a standby as on a writer.
  if (const storage::StoreRootsOutcome roots =
          storage::make_store_roots(storage::StoreSettings::from_config(config.storage),
                                   storage::FileOps::posix());
      !roots.ok) {
    throw std::runtime_error("store layout refused: " + roots.reason);
  } else if (!roots.unflushed_above.empty()) {
    // Said once: the store's later calls flush only what lies in the roots.
    telemetry::write_stderr_line("store layout: cannot flush " + roots.unflushed_above +
                                 ": the directories above the roots are the operator's to "
                                 "keep durable");
  }
  auto runtime_control = std::make_shared<system::RuntimeControl>(
      config.runtime.slot, config.runtime.slot_role, config.runtime.writer_lock_path,
      std::vector<system::StoreRoot>{{"storage.data_dir", config.storage.data_dir},
                                     {"storage.blocks_dir", config.storage.blocks_dir}});
  if (runtime_control->is_standby()) {
    if (const std::string refusal = app::standby_telemetry_refusal(config); !refusal.empty()) {
      throw std::runtime_error("standby refused: " + refusal);
    }
  }
  if (!runtime_control->start()) {
    throw std::runtime_error("runtime control start failed: " + runtime_control->last_error());
  }
  // Write-batch staging and interrupted commits left by a writer that died.
  // Only the lock holder clears them, and only it writes the store's files:
  // a standby may share the directories with a live active node, whose open
  // batches, commits and URL files are there.
  const bool writer_at_start = runtime_control->holds_writer_lock();
  const std::string staging_data_dir = config.storage.data_dir;
  if (writer_at_start) business::WriteBatchStaging::sweep(staging_data_dir);
  if (writer_at_start) app::write_url_files(config.relay, config.storage.data_dir);

  // Connections are spread over the pool's contexts; everything else runs
  // on the main one.
  app::IoContextPool io_pool(config.io_threads());
  boost::asio::io_context& io = io_pool.main();
  auto next_context = [&io_pool]() -> boost::asio::io_context& { return io_pool.next(); };
  // Parses, decodes and replies too long for a connection's thread, apart
  // from the file pool: a light request's disk job does not queue behind a
  // 16 MB parse or a 12 MB block's reply. Declared first: read jobs hand
  // their large results to it until the file pool is joined.
  const std::uint32_t work_threads = app::pool_threads(config).work;
  app::JobPool work_pool(work_threads);
  app::lower_pool_priority(work_pool, work_threads, kWorkPoolNice);
  app::JobPool file_pool(file_pool_threads(config));
  std::unique_ptr<app::JobPool> priority_pool = make_priority_pool(config);
  auto metrics = std::make_shared<telemetry::MetricsCollector>();

  telemetry::JsonWriter writer(
      config.telemetry.json_dir, to_int32(config.telemetry.writer_queue_size),
      config.telemetry.log_max_size_mb, to_int32(config.telemetry.log_rotate_count),
      [](std::uint64_t dropped) {
        telemetry::write_capped_stderr_line(
            "telemetry_overflow", "telemetry_overflow: " + std::to_string(dropped) +
                                      " events dropped");
      });
  writer.start();
  // Before everything that finishes requests or logs sessions: the store's
  // and relay client's pending work included.
  auto session_logger = std::make_shared<telemetry::WsSessionLogger>(
      &writer, to_int32(config.telemetry.ws_log_max_entries),
      to_int32(config.telemetry.ws_log_max_body_chars));
  auto request_logger =
      std::make_shared<telemetry::RequestLogger>(&writer, config.telemetry.anomaly_threshold_ms);

  storage::BlockStore block_store(io, file_pool, config.storage,
                                  config.threads.file_pool_queue_max, metrics.get(),
                                  config.threads.priority_worker_pools,
                                  config.threads.background_queue_max, priority_pool.get());
  // Both roots exist and are durable before anything walks or writes them (the
  // merkle cache walks the blocks directory from the start): a layout whose
  // roots cannot be made durable would lose writes answered ok to a power cut.
  if (const storage::StoreRootsOutcome roots = block_store.make_roots(); !roots.ok) {
    throw std::runtime_error("store layout refused: " + roots.reason);
  }
  // Reads of large blocks take at most half the work pool's threads: the
  // other half stays for large writes' parse, decode and store.
  block_store.run_large_jobs_on(work_pool.get_executor(),
                                std::max<std::uint32_t>(work_threads / 2, 1));
  // The writer settles interrupted commits before anything can reach the
  // store; the scans of the whole store wait until the node is ready.
  // Cached manifests are served only under the lock: another writer's
  // commits change the files behind them.
  block_store.use_manifest_cache(writer_at_start);
  if (writer_at_start) block_store.recover_journal();
  // A resume after a drain finds this process's open batches still staging;
  // they go on once it is active again, so the sweep spares them.
  auto open_staging = std::make_shared<business::StagingDirectorySet>();
  // The sweep would remove the next writer's temporary files: it stops, and
  // is waited for, before the lock goes. So do the recovery retries, and
  // what recovery left goes with the lock.
  // The merkle cache's files are the writer's too: its pass is cut short
  // and waited for (started further down, once the node serves).
  auto total_blocks = std::make_shared<telemetry::MerkleTotalBlocks>(config.storage.data_dir);
  app::MerkleCacheThread merkle_cache_thread(config.storage.blocks_dir, config.storage.data_dir,
                                             runtime_control, total_blocks);
  runtime_control->set_release_hook([&block_store, &merkle_cache_thread] {
    block_store.stop_start_up_scans();
    block_store.give_up_recovery();
    block_store.use_manifest_cache(false);
    merkle_cache_thread.stop_writing();
  });
  // Whoever drops the last reference to the control, its hook no longer
  // names the store (or the merkle cache thread) once they are gone.
  auto clear_release_hook = [](system::RuntimeControl* control) {
    control->set_release_hook({});
  };
  const std::unique_ptr<system::RuntimeControl, decltype(clear_release_hook)> release_hook_owner(
      runtime_control.get(), clear_release_hook);
  relay::RelayClient relay_client(io, config.relay, metrics.get(), &writer);
  auto enforcement = std::make_shared<system::StorageEnforcementState>();
  // Queues the bootstrap settings request; it completes once the I/O runs.
  auto network_config = std::make_shared<system::NetworkConfigConsumer>(
      relay_client, config.system.expected_settings_hash,
      config.storage.data_dir + "/.network_config_state.json");
  network_config->set_writer_gate(
      [control = std::weak_ptr<system::RuntimeControl>(runtime_control)](
          const std::function<void()>& write) {
        const auto locked = control.lock();
        return locked && locked->run_while_writer(write);
      });
  network_config->start();
  telemetry::SystemStatsCollector system_stats(io, &writer, config.storage.data_dir,
                                               to_int32(config.telemetry.system_stats_interval_sec));
  system_stats.start();
  // Declared before the manager: its jobs read the settings until it stops.
  const system::BackgroundJobSettings job_settings = app::background_job_settings(config);
  telemetry::BackgroundJobManager jobs(io, &writer);
  system::register_background_jobs(jobs, relay_client, job_settings, enforcement, network_config,
                                   writer);
  // Runs the unaligned jobs once, here; their relay calls complete later.
  jobs.start();

  auto registry = std::make_shared<app::SessionRegistry>();
  auto basic_handlers = std::make_shared<business::BasicHandlers>(
      io, config.relay, config.storage, config.system, config.wallet, relay_client, block_store,
      runtime_control.get(), enforcement);
  auto rw_handlers = std::make_shared<business::RwHandlers>(
      io, config.storage, config.storage_sync, config.system, config.heartbeat, config.wallet,
      relay_client, block_store, metrics.get(), enforcement, work_pool.get_executor());
  auto sync_handler = std::make_shared<business::SyncHandler>(
      config.storage_sync, config.storage,
      business::node_identity(config.heartbeat.node_id, config.wallet.wallet_id), block_store,
      runtime_control.get(), business::BlocklistGate{&config.system, enforcement});
  auto router = std::make_shared<business::MessageRouter>();
  business::SessionStateLookup lookup = [registry](const std::string& id) {
    return registry->find(id);
  };
  basic_handlers->register_all(*router, lookup);
  rw_handlers->register_all(*router, lookup);
  sync_handler->register_all(*router, lookup);
  auto read_batch_handler = std::make_shared<business::ReadBatchHandler>(
      io, config.limits, config.storage, config.system, relay_client, block_store, enforcement);
  router->register_handler(
      protocol::MessageType::ReadBatch,
      business::with_session_state(lookup, [h = read_batch_handler](auto s, const auto& r,
                                                                    const auto& st) {
        h->handle_read_batch(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::ReadBatchAck,
      business::with_session_state(lookup, [h = read_batch_handler](auto s, const auto& r,
                                                                    const auto& st) {
        h->handle_read_batch_ack(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::ReadBatchResume,
      business::with_session_state(lookup, [h = read_batch_handler](auto s, const auto& r,
                                                                    const auto&) {
        h->handle_read_batch_resume(std::move(s), r);
      }));
  auto append_handler = std::make_shared<business::AppendHandler>(
      io, config.storage, config.limits, config.heartbeat, config.wallet, config.system,
      config.storage_sync, relay_client, block_store, metrics.get(), enforcement);
  router->register_handler(
      protocol::MessageType::AppendEntries,
      business::with_session_state(lookup, [append_handler](auto s, const auto& r, const auto& st) {
        append_handler->handle_append_entries(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::AppendFinish,
      business::with_session_state(lookup, [append_handler](auto s, const auto& r, const auto& st) {
        append_handler->handle_append_finish(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::AppendBatch,
      business::with_session_state(lookup, [append_handler](auto s, const auto& r, const auto& st) {
        append_handler->handle_append_batch(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::AppendBatchFinish,
      business::with_session_state(lookup, [append_handler](auto s, const auto& r, const auto& st) {
        append_handler->handle_append_batch_finish(std::move(s), r, st);
      }));
  auto write_batch_handler = std::make_shared<business::WriteBatchHandler>(
      io, config.storage, config.limits, config.relay, config.system, config.storage_sync,
      business::node_identity(config.heartbeat.node_id, config.wallet.wallet_id), relay_client,
      block_store, enforcement, open_staging);
  router->register_handler(
      protocol::MessageType::WriteBatch,
      business::with_session_state(lookup, [h = write_batch_handler](auto s, const auto& r,
                                                                      const auto& st) {
        h->handle_write_batch(std::move(s), r, st);
      }));
  router->register_handler(
      protocol::MessageType::WriteBatchFinish,
      business::with_session_state(lookup, [h = write_batch_handler](auto s, const auto& r,
                                                                      const auto& st) {
        h->handle_write_batch_finish(std::move(s), r, st);
      }));
  router->metrics = metrics.get();
  router->request_logger = request_logger.get();
  router->runtime_control = runtime_control.get();

  auto binary_dispatch = std::make_shared<business::BinaryFrameDispatch>(
      business::BinaryFrameDispatch::Parts{
          lookup, runtime_control,
          // The handlers live until the I/O threads are joined.
          business::handler_frame_sinks(*write_batch_handler, *append_handler),
          config.limits.max_chunk_data_bytes});
  binary_dispatch->request_logger = request_logger.get();
  binary_dispatch->metrics = metrics.get();

  // Peer trust is decided once per connection, when it opens.
  auto peer_trust = std::make_shared<business::PeerTrustRule>(config.storage_sync);
  std::make_shared<business::PeerAddressResolver>(io, peer_trust, kPeerResolveInterval)->start();

  // Bounds what all connections together hold for clients in memory and
  // stage on disk, whatever their number.
  const app::HostCapacity host = app::read_host_capacity(config.storage.data_dir);
  const app::PoolThreads pools = app::pool_threads(config);
  const std::uint64_t own_memory =
      app::node_own_memory(config.io_threads() + pools.file + pools.work + pools.priority);
  const app::NodeBudgetSizes budget_sizes =
      app::size_node_budgets(config.limits, host, own_memory);
  auto limiter = std::make_shared<transport::ConnectionLimiter>(
      config.limits.max_connections, config.limits.max_connections_per_ip);
  auto admission = std::make_shared<app::ConnectionAdmission>(runtime_control, limiter, metrics,
                                                              &writer);
  const business::NodeBudgets node_budgets =
      app::make_node_budgets(budget_sizes, config.storage.data_dir);
  const std::shared_ptr<transport::SpillSpace> spill_space =
      app::make_spill_space(budget_sizes, config.storage.data_dir, writer_at_start);
  auto session_callbacks = std::make_shared<app::SessionCallbacks>(app::SessionCallbacks::Parts{
      [router](const transport::WsSession::Pointer& session, nlohmann::json message,
               std::string_view unread,
               const std::shared_ptr<business::OpenRequests>& requests) {
        router->dispatch_parsed(session, std::move(message), unread, requests);
      },
      [binary_dispatch](const transport::WsSession::Pointer& session,
                        const std::vector<std::uint8_t>& message,
                        const std::shared_ptr<business::OpenRequests>& requests) {
        binary_dispatch->dispatch(session, message, requests);
      },
      registry, limiter, session_logger, metrics,
      business::SessionBudgetLimits{config.limits.max_open_streams_per_connection,
                                    config.limits.max_buffered_bytes_per_connection,
                                    config.limits.max_staged_bytes_per_connection,
                                    config.limits.max_batch_items},
      node_budgets,
      [peer_trust](const boost::asio::ip::address& address, const std::string& authorization) {
        return peer_trust->decide(address, authorization);
      },
      spill_space, work_pool.get_executor(),
      /*memory_room=*/nullptr, request_logger.get(), &telemetry::capped_stderr()});
  // Set before anything can promote (the listeners start below).
  runtime_control->set_promote_preparation(
      [staging_data_dir, open_staging, &block_store, &config,
       network = std::weak_ptr<system::NetworkConfigConsumer>(network_config),
       spill = std::weak_ptr<transport::SpillSpace>(spill_space)] {
        business::WriteBatchStaging::sweep(staging_data_dir, open_staging.get());
        block_store.recover_journal();
        block_store.use_manifest_cache(true);
        block_store.start_start_up_scans();
        // What only the writer writes into the data directory.
        app::write_url_files(config.relay, config.storage.data_dir);
        if (const auto consumer = network.lock()) consumer->write_held_cursor();
        if (const auto space = spill.lock()) app::open_spill_space(*space);
      });
  transport::WsListenerOptions ws_options;
  ws_options.write_queue_max_bytes = config.limits.ws_write_queue_max_bytes;
  ws_options.session_timers.message_timeout =
      std::chrono::milliseconds(config.limits.ws_message_timeout_ms);
  ws_options.session_timers.pong_timeout =
      std::chrono::milliseconds(config.limits.ws_pong_timeout_ms);
  ws_options.session_timers.write_timeout =
      std::chrono::milliseconds(config.limits.ws_write_timeout_ms);
  // A short pong deadline pings as often: a dead peer is found within twice it.
  ws_options.session_timers.ping_interval =
      std::min(ws_options.session_timers.ping_interval, ws_options.session_timers.pong_timeout);
  ws_options.upgrade_slots = limiter;
  ws_options.connection_context = next_context;
  // Replies waiting to be sent count against the node's buffer budget too.
  // A reply already built is never refused there (the connection's own
  // bound closes a client that does not read); past the budget, a
  // connection with replies queued reads no more requests until they have
  // gone (the zero delta asks), and new openings see them.
  ws_options.outbound_hook = [buffered = node_budgets.buffered](std::int64_t delta) {
    if (!buffered) return true;
    if (delta > 0) buffered->add(static_cast<std::uint64_t>(delta));
    if (delta < 0) buffered->release(static_cast<std::uint64_t>(-delta));
    return delta != 0 || buffered->used() <= buffered->limit();
  };
  auto ws_listener = std::make_shared<transport::WsListener>(
      io, endpoint_of(config.ws_bind, config.ws_port),
      [session_callbacks](const transport::WsSession::Pointer& session) {
        session_callbacks->on_session_open(session);
      },
      [admission](const std::string& address) { return admission->admit(address); },
      config.limits.ws_write_queue_max, std::move(ws_options));
  ws_listener->run();
  std::cout << "WebSocket listener started on " << config.ws_bind << ":" << config.ws_port
            << std::endl;

  // Readiness needs a listener that still accepts and a store with room
  // that serves blocks.
  auto serving = [ws_listener, &block_store] {
    return ws_listener->is_accepting() && !block_store.is_saturated() &&
           !block_store.refuses_every_block();
  };
  auto load_stats = [ws_listener, &block_store] {
    return telemetry::LoadStats{
        static_cast<std::uint32_t>(std::max(ws_listener->active_connections(), 0)),
        block_store.queue_depth()};
  };
  transport::HttpListenerOptions http_options =
      app::http_listener_options(config.limits, metrics, &writer);
  // Every 503 says why: a standby or a draining node still serves reads, so
  // a balancer told only "not ready" would wonder.
  http_options.not_ready_reason = [&block_store, runtime_control, ws_listener] {
    std::string reason = block_store.refusal_reason();
    if (!reason.empty()) return reason;
    if (runtime_control->is_standby()) return std::string(kStandbyNotReady);
    if (runtime_control->is_draining()) return std::string(kDrainingNotReady);
    if (block_store.is_saturated()) return std::string(kStoreQueueFullNotReady);
    if (!ws_listener->is_accepting()) return std::string(kNotAcceptingNotReady);
    return reason;
  };
  http_options.connection_context = next_context;
  http_options.build = build;
  auto http_listener = std::make_shared<transport::HttpListener>(
      io, endpoint_of(config.health_bind, config.health_port),
      [runtime_control, serving] { return runtime_control->ready_active(serving()); },
      [runtime_control, serving] { return runtime_control->ready_standby(serving()); },
      runtime_control.get(),
      [runtime_control, load_stats, &block_store, &writer] {
        const telemetry::LoadStats stats = load_stats();
        nlohmann::json status =
            runtime_control->status_json(stats.active_connections, stats.file_pool_pending);
        status["storage_recovery"] = block_store.recovery_status();
        status["telemetry_dropped"] = writer.dropped_by_stream();
        return status;
      },
      config.admin.effective_password(), http_options);
  http_listener->run();

  app::DrainActions drain_actions;
  // A stop is final: no admin command takes the lock again.
  drain_actions.begin_drain = [runtime_control] { runtime_control->begin_stop(); };
  drain_actions.stop_accepting = [ws_listener] { ws_listener->stop_accepting(); };
  drain_actions.close_connections = [session_callbacks] {
    session_callbacks->close_all_when_answered(1001, "Shutting down");
  };
  drain_actions.connections_closed = [session_callbacks] {
    return session_callbacks->open_connections() == 0;
  };
  drain_actions.stop_http = [http_listener] { http_listener->stop(); };
  // The priority pool is read when the timer fires, so an absent one is
  // skipped. The drain stops the main context once the connections have
  // ended; the connections' contexts go with it.
  drain_actions.stop_pools = [&io_pool, &file_pool, &work_pool, &priority_pool, &block_store] {
    io_pool.stop();
    // A walk of the whole store (a summary) ends at its next entry: the
    // pools are joined below, and nothing reads its answer any more.
    block_store.stop_walks();
    block_store.stop_start_up_scans();
    file_pool.stop();
    work_pool.stop();
    if (priority_pool) priority_pool->stop();
  };
  app::SignalDrain signal_drain(io, std::move(drain_actions), std::cout);
  signal_drain.arm();
  // A signal held since the start is taken now, by the drain.
  app::release_stop_signals();

  // The merkle cache thread reads the count; health ticks only pick it up.
  telemetry::HealthReporter health_reporter(
      io, metrics.get(), &writer, config.telemetry.snapshot_interval_sec, load_stats,
      config.wallet.wallet_id, [registry] { return registry->remote_addresses(); },
      [total_blocks] { return total_blocks->value(); }, config.telemetry.json_dir,
      node_info_of(config));
  health_reporter.start();

  merkle_cache_thread.start();

  const std::uint32_t io_threads = config.io_threads();
  io_pool.start_threads(std::cerr);
  std::cout << "Сервер запущен (io=" << io_threads << ", file_pool=" << file_pool_threads(config)
            << ")" << std::endl;
  std::cout << peer_trust->description() << std::endl;
  telemetry::write_stderr_line(app::describe_descriptor_report(descriptors));
  telemetry::write_stderr_line(
      app::describe_memory_sizing(config.limits, host, own_memory, budget_sizes));
  // A drain since the start may have given the lock up already: the scans
  // then wait for the next promote or resume, which starts them.
  if (writer_at_start) {
    runtime_control->run_while_writer([&block_store] { block_store.start_start_up_scans(); });
  }
  io_pool.run_main(std::cerr);
  block_store.stop_start_up_scans();

  // The drain timer stopped the I/O contexts and the pools. A rebuild in
  // progress ends at its next entry.
  io_pool.stop();
  merkle_cache_thread.stop();
  io_pool.join();
  file_pool.join();
  work_pool.join();
  if (priority_pool) priority_pool->join();
  // Nothing runs any more. The work still pending (relay checks, store jobs
  // not started, writes waiting for their peers' acknowledgements) is
  // destroyed now, unrun, while the store, the loggers and the writer stand:
  // its requests are finished into the streams. A change's turn ended by it
  // starts no further change.
  session_callbacks->stop_changes();
  io_pool.shut_down();
  relay_client.drop_pending();
  file_pool.shut_down();
  if (priority_pool) priority_pool->shut_down();
  work_pool.shut_down();
  health_reporter.stop();
  system_stats.stop();
  jobs.stop();
  writer.stop();
  std::cout << "Сервер остановлен." << std::endl;
  return 0;
}

}  // namespace

// jemalloc's settings, read once at its start (the MALLOC_CONF environment
// variable still overrides them). A background thread hands pages freed
// more than half a second ago back to the system, so a burst of large messages
// does not stay resident and no request thread pays for the purge; pages
// freed within that time are used again, so block bodies and frames do
// not fault in fresh pages each time. Without oversize_threshold:0,
// allocations of 8 MiB and more (large messages) would go to an arena that
// purges at once and fault every page in anew. Unused where the node links
// another allocator (the sanitizer build).
extern "C" {
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:500,muzzy_decay_ms:0,oversize_threshold:0";
}

// Before any library's initialiser and any thread (each inherits the
// mask): SIGINT and SIGTERM wait for the drain's handler, so a stop at any
// moment of the start is a drain and exit 0, never a death half-started.
namespace {
void hold_stop_signals_at_exec(int, char**, char**) { app::hold_stop_signals(); }
}  // namespace
__attribute__((section(".preinit_array"), used)) static void (*const hold_stop_signals_entry)(
    int, char**, char**) = hold_stop_signals_at_exec;

int main(int argc, char** argv) {
  try {
    return run_node(argc, argv);
  } catch (const std::exception& e) {
    telemetry::write_stderr_line(std::string("Фатальная ошибка: ") + e.what());
    return 1;
  }
}
