#include "server/supervisor/supervisor.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/config/cli.h"
#include "server/config/config.h"
#include "core/redis/stream_id.h"
#include "core/redis/url.h"
#include "core/dictionary.h"
#include "core/util/os_error.h"
#include "core/util/quote.h"
#include "server/history/history_metrics.h"
#include "server/history/history_store.h"
#include "server/history/history_writer.h"
#include "server/ipc_client/ipc_client.h"
#include "server/logging/log.h"
#include "server/logging/unknown_keys.h"
#include "server/metrics/metrics.h"
#include "server/stream_source/stream_source.h"
#include "server/supervisor/runtime.h"
#include "server/ws_server/http/listener.h"
#include "server/history/replay.h"

namespace brinewick::supervisor {

namespace asio = boost::asio;

namespace {

void write_stderr(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// What the wait has seen so far; filled from the runtime's threads.
struct Happenings {
  std::mutex mu;
  std::condition_variable cv;
  std::array<bool, 5> done{};
  std::array<Stop, 3> task_end{};
};

constexpr int kSigintBranch = 3;
constexpr int kSigtermBranch = 4;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<Stop> supervise(asio::io_context& io, std::vector<Task> tasks) {
  auto seen = std::make_shared<Happenings>();

  // Start the tasks in order; each reports its end through `seen`.
  for (std::size_t i = 0; i < tasks.size() && i < 3; ++i) {
    const std::string name = tasks[i].name;
    const auto id = i + 1;  // task identifiers, in start order
    asio::co_spawn(io, tasks[i].body(), [seen, i, name, id](std::exception_ptr ep, TaskResult result) {
      Stop s;
      s.task = name;
      if (ep) {
        s.branch = Stop::Branch::TaskPanicked;
        s.exit_status = 1;
        std::string what;
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
          s.err = "task " + std::to_string(id) + " panicked with message " + util::debug_quoted(what);
        } catch (...) {
          s.err = "task " + std::to_string(id) + " panicked";
        }
        write_stderr("task '" + name + "' panicked" + (what.empty() ? "" : ": " + what) + "\n");
      } else if (!result.ok()) {
        s.branch = Stop::Branch::TaskError;
        s.err = result.message();
        s.details = result.details();
        s.exit_status = 1;
      } else {
        s.branch = Stop::Branch::TaskOk;
      }
      std::lock_guard lock(seen->mu);
      seen->task_end[i] = std::move(s);
      seen->done[i] = true;
      seen->cv.notify_all();
    });
  }

  auto on_signal = [seen](int branch) {
    return [seen, branch](const boost::system::error_code& ec, int) {
      if (ec == asio::error::operation_aborted) return;
      std::lock_guard lock(seen->mu);
      seen->done[static_cast<std::size_t>(branch)] = true;
      seen->cv.notify_all();
    };
  };

  asio::signal_set sigterm(io);
  boost::system::error_code ec;
  sigterm.add(SIGTERM, ec);
  if (ec) return Status::unavailable(util::os_error_text(ec.value()));
  sigterm.async_wait(on_signal(kSigtermBranch));

  // SIGINT keeps its default effect until the wait begins.
  asio::signal_set sigint(io);
  sigint.add(SIGINT, ec);
  if (ec) {
    std::lock_guard lock(seen->mu);
    seen->done[kSigintBranch] = true;
  } else {
    sigint.async_wait(on_signal(kSigintBranch));
  }

  std::minstd_rand rng(std::random_device{}());
  int winner = -1;
  {
    std::unique_lock lock(seen->mu);
    while (winner < 0) {
      seen->cv.wait(lock, [&] {
        return std::find(seen->done.begin(), seen->done.end(), true) != seen->done.end();
      });
      const int start = static_cast<int>(rng() % 5);
      for (int k = 0; k < 5 && winner < 0; ++k) {
        const int b = (start + k) % 5;
        if (seen->done[static_cast<std::size_t>(b)]) winner = b;
      }
    }
  }

  // The wait is over: a further SIGINT or SIGTERM must change nothing. The
  // signal sets restore the default actions when they are destroyed on
  // return, so block both on this thread first (worker threads of
  // run_process block them from their start); later ones stay pending.
  const sigset_t stop_set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  Stop stop;
  if (winner == kSigintBranch) {
    stop.branch = Stop::Branch::Sigint;
    BW_INFO(log::kServer, "SIGINT received, shutting down");
  } else if (winner == kSigtermBranch) {
    stop.branch = Stop::Branch::Sigterm;
    BW_INFO(log::kServer, "SIGTERM received, shutting down");
  } else {
    {
      std::lock_guard lock(seen->mu);
      stop = seen->task_end[static_cast<std::size_t>(winner)];
    }
    switch (stop.branch) {
      case Stop::Branch::TaskOk:
        BW_INFO(log::kServer, "task returned Ok", log::text("task", stop.task));
        break;
      case Stop::Branch::TaskError: {
        // The error's details (the address a listener tried) follow its text.
        std::vector<log::Field> fields{log::text("task", stop.task), log::display("err", stop.err)};
        for (const auto& d : stop.details) fields.push_back(log::display(d.name, d.value));
        static log::Callsite site(log::Level::Error, log::kServer);
        if (site.enabled()) log::emit(log::Level::Error, log::kServer, "task exited with error", fields);
        break;
      }
      default:
        BW_ERROR(log::kServer, "task panicked or was cancelled", log::text("task", stop.task),
                 log::display("err", stop.err));
        break;
    }
  }
  return stop;
}

int run_process(int argc, char** argv) {
  // Writing to a socket whose peer has gone must fail the write, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = Runtime::build(available_cpus());
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error().message() + "\n");
    return 101;
  }
  asio::io_context& io = (*runtime)->main();
  const std::vector<asio::any_io_executor> loops = (*runtime)->executors();

  auto cli = config::parse_command_line(argc, argv);
  if (cli.exit) return cli.exit_status;

  auto loaded = config::load_config(cli.args.config);
  if (!loaded) {
    write_stderr(format_error_report(loaded.error()));
    return 1;
  }
  const config::Config cfg = std::move(loaded).value();

  try {
    log::install(cfg.logging.level, cfg.logging.format);
  } catch (const std::exception& e) {
    write_stderr(std::string(e.what()) + "\n");
    return 101;
  }

  metrics::relay_series().set_limit(cfg.server.metrics.max_collection_series);
  metrics::create_relay_series();
  BW_INFO(log::kServer, "brinewick-server starting", log::display("ipc", cfg.server.ipc_socket_path),
          log::display("ws_bind", cfg.server.ws_bind), log::boolean("dict_available", dict::available()));
  // Unknown keys change nothing, but a typo should not pass unseen.
  log::warn_unknown_keys(log::kServer, cfg.unknown);

  // The whole ring is allocated here; refuse sizes that cannot be.
  std::optional<broadcast::Sender<PublishedEvent>> sender;
  try {
    if (cfg.server.per_subscriber_buffer > (std::uint64_t{1} << 32)) throw std::bad_alloc();
    sender.emplace(broadcast::Sender<PublishedEvent>::create(broadcast::capacity_for(cfg.server.per_subscriber_buffer),
                                                             cfg.server.ring_max_bytes));
  } catch (const std::bad_alloc&) {
    write_stderr(format_error_report(Status::exhausted(
        "create broadcast channel",
        {"per_subscriber_buffer " + std::to_string(cfg.server.per_subscriber_buffer) + " is too large"})));
    return 1;
  }

  // The history, when kept: one more consumer of the channel, and the
  // replays that read it. A store that cannot be opened costs the history,
  // not the live stream.
  std::unique_ptr<history::HistoryStore> store;
  std::unique_ptr<history::HistoryWriter> writer;
  std::shared_ptr<history::ReplayService> replay;
  // Reading the shared Redis stream: a history keyed by its entries' IDs,
  // read on from the newest one it holds.
  const bool from_stream = !cfg.extensions.redis_url.empty();
  std::optional<redis::StreamId> resume_after;
  if (cfg.extensions.history) {
    history::StoreOptions store_options;
    store_options.retention = cfg.extensions.history_retention;
    store_options.max_bytes = cfg.extensions.history_max_bytes;
    store_options.min_free_bytes = cfg.extensions.history_min_free_bytes;
    auto opened = history::HistoryStore::open(cfg.extensions.history_path, store_options);
    if (!opened) {
      const history::WriterMetrics& hm = history::writer_metrics();
      hm.errors.inc();
      hm.available.set(0);
      BW_ERROR(log::kHistory, "history unavailable; serving the live stream only",
               log::display("path", cfg.extensions.history_path), log::display("err", opened.error().message()));
      // Also where an operator starting the server by hand looks, whatever
      // the log filter lets through.
      std::string reason = opened.error().message();
      const std::string prefix = "cannot open history at " + cfg.extensions.history_path + ": ";
      if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
      write_stderr("history unavailable at " + cfg.extensions.history_path + ": " + reason +
                   "; serving the live stream only\n");
    } else {
      store = std::move(opened).value();
      writer = std::make_unique<history::HistoryWriter>(
          *store, *sender, [](const PublishedEvent& ev) -> Result<std::string_view> { return ev.json(); });
      history::ReplayOptions replay_options;
      replay_options.max_replays = static_cast<std::size_t>(cfg.extensions.max_replays);
      if (from_stream) {
        if (const auto newest = store->newest_key()) resume_after = redis::StreamId{newest->time_us, newest->seq};
        replay_options.stream_keys = true;
        replay_options.first_bound = resume_after.value_or(redis::StreamId{});
      }
      replay = std::make_shared<history::ReplayService>(*store, *writer, replay_options);
      BW_INFO(log::kHistory, "history open", log::display("path", cfg.extensions.history_path));
    }
  }

  // Whether the translator is attached (for /health), shared by the
  // translator client and the WebSocket server.
  auto link = std::make_shared<ipc_client::LinkState>();
  // What connections in their HTTP phase may hold. The metrics listener has
  // a small budget of its own, so that clients of the public listener cannot
  // crowd out the scrapes.
  auto http_budget = std::make_shared<ws::HttpBudget>(cfg.server.http);
  config::HttpLimits metrics_limits = cfg.server.http;
  metrics_limits.max_http_connections = std::min<std::uint64_t>(metrics_limits.max_http_connections, 64);
  metrics_limits.max_http_header_bytes = std::min<std::uint64_t>(metrics_limits.max_http_header_bytes, 4u << 20);
  auto metrics_budget = std::make_shared<ws::HttpBudget>(metrics_limits);

  // The metrics listener's subscriber list, when on, reads the WebSocket
  // listener's connections through this.
  std::shared_ptr<ws::SubscriberDirectory> subscribers;
  if (cfg.server.metrics.subscribers) subscribers = std::make_shared<ws::SubscriberDirectory>();

  // The stream source takes the translator client's place when the server
  // reads the Redis stream.
  std::unique_ptr<stream_source::StreamSource> source;
  if (from_stream) {
    stream_source::Options opts;
    opts.url = redis::parse_url(cfg.extensions.redis_url).value();  // checked when the file was read
    opts.stream = cfg.extensions.redis_stream;
    opts.gather = cfg.extensions.redis_read_gather;
    opts.start_after = resume_after;
    opts.link = link;
    if (writer) {
      // A history with nothing in it yet takes all the stream still holds,
      // so that servers on one stream keep the same history.
      opts.from_start = !resume_after;
      history::HistoryWriter* w = writer.get();
      opts.on_gap = [w](const stream_source::Gap& gap) {
        // How many entries were lost is not known: a hole of count 0.
        w->record_hole(history::Hole{gap.from.n, 0, gap.from.time_us, gap.to.time_us});
      };
      opts.wait_stored = [w](std::uint64_t position, std::chrono::milliseconds timeout) {
        return w->wait_written_through(position, timeout);
      };
    }
    source = std::make_unique<stream_source::StreamSource>(std::move(opts), *sender);
  }

  std::vector<Task> tasks;
  if (source) {
    tasks.push_back({"stream_source", [s = source.get()]() -> asio::awaitable<TaskResult> {
                       co_await stream_source::run(*s);
                       co_return Status();
                     }});
  } else {
    tasks.push_back({"ipc_client", [path = cfg.server.ipc_socket_path, tx = *sender, link]() -> asio::awaitable<TaskResult> {
                       ipc_client::Options opts;
                       opts.socket_path = path;
                       opts.link = link;
                       co_await ipc_client::run(std::move(opts), tx);
                       co_return Status();
                     }});
  }
  tasks.push_back({"ws_server", [options = ws::WsServerOptions{cfg.server.ws_bind, cfg.server.max_subscribers, loops,
                                                             cfg.server.metrics.on_ws_listener,
                                                             cfg.extensions.live_options, replay,
                                                             cfg.server.subscriber_write_timeout,
                                                             cfg.extensions.hello_timeout, subscribers},
                                 tx = *sender, http_budget, link]() {
                     return ws::run_ws_server(options, tx, http_budget, link);
                   }});
  tasks.push_back({"metrics", [bind = cfg.server.metrics.bind, metrics_budget, subscribers]() {
                     return ws::run_metrics_server(bind, metrics_budget, subscribers);
                   }});

  auto stopped = supervise(io, std::move(tasks));
  // The stream's reader goes first: it sends on the channel and waits for
  // the history writer.
  source.reset();
  sender.reset();
  // The writer stores what it has taken; replays waiting for it give up.
  if (writer) writer->stop();

  // No draining: the runtime stops and every remaining task is dropped where
  // it stands. The replays go with the last connection that held them,
  // before the history they read.
  runtime->reset();
  replay.reset();
  writer.reset();
  store.reset();

  if (!stopped) {
    write_stderr(format_error_report(stopped.error()));
    return 1;
  }
  return stopped->exit_status;
}

}  // namespace brinewick::supervisor
