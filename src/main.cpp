// Korvo's entry point: the numbered start-up sequence, then the scheduler
// loop on the one event loop for the life of the process.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "access/access.hpp"
#include "cli/arguments.hpp"
#include "cli/client.hpp"
#include "config/duration.hpp"
#include "config/ini.hpp"
#include "config/list_text.hpp"
#include "core/check_policy.hpp"
#include "core/daemon.hpp"
#include "core/settings.hpp"
#include "exec/check_run.hpp"
#include "exec/notify_gate.hpp"
#include "exec/command_runner.hpp"
#include "exec/outbox_delivery.hpp"
#include "exec/environment.hpp"
#include "exec/passive_run.hpp"
#include "exec/launch/launcher.hpp"
#include "exec/spawn_gate.hpp"
#include "push/pusher.hpp"
#include "push/push_target.hpp"
#include "startup/check_loader.hpp"
#include "startup/check_policy_reader.hpp"
#include "startup/config_check.hpp"
#include "startup/outbox_keys.hpp"
#include "startup/reload.hpp"
#include "state/action_file.hpp"
#include "state/outbox_file.hpp"
#include "state/history_file.hpp"
#include "state/shutdown.hpp"
#include "state/passive_file.hpp"
#include "state/quiet_file.hpp"
#include "state/state_file.hpp"
#include "status/http_server.hpp"
#include "status/listener.hpp"
#include "status/version.hpp"
#include "util/log.hpp"
#include "util/loop_thread.hpp"
#include "util/systemd_notify.hpp"

extern char** environ;

namespace net = boost::asio;

namespace {

// The two fatal start-up failures: on standard output, no date, no line feed.
[[noreturn]] void fatal(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Once a second: count every check down and start the ones that fell due;
// a check whose previous run still waits for its start gets no second
// waiting run (startDueChecks), so an overloaded machine skips runs instead
// of queueing them without end.
// The sleep is a full second after each pass and never makes up for the time
// a pass takes, so runs drift against the wall clock on purpose. Under a
// systemd watchdog the loop also says it still turns, at half the watchdog's
// period: a loop that stops turning gets the daemon restarted.
// The silences file beside the state file, written whenever the quiet store
// moved on; nothing is read or written without the control API, and without a
// state file the store lives in memory only.
class QuietSaver {
 public:
  QuietSaver(korvo::Daemon& daemon, bool enabled, std::string path)
      : daemon_(daemon), enabled_(enabled), path_(std::move(path)) {}
  bool enabled() const { return enabled_; }
  const std::string& path() const { return path_; }
  void saveIfChanged() {
    if (path_.empty() || daemon_.quiet.version() == saved_) return;
    saved_ = daemon_.quiet.version();
    korvo::logErr("Unable to write silences file", korvo::writeQuietFile(daemon_.quiet, daemon_.configArray, path_));
  }

 private:
  korvo::Daemon& daemon_;
  bool enabled_;
  std::string path_;
  std::uint64_t saved_ = 0;
};

// The passive checks' clocks beside the state file, written at most once a pass when they moved
// on: a result every few seconds from each of hundreds of jobs must not cost a sync each. With
// no passive check they never move, and no file is written.
class PassiveSaver {
 public:
  PassiveSaver(korvo::Daemon& daemon, std::string path) : daemon_(daemon), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  void saveIfChanged() {
    if (path_.empty() || daemon_.passive.version() == saved_) return;
    saved_ = daemon_.passive.version();
    korvo::logErr("Unable to write passive check times",
                  korvo::writePassiveFile(daemon_.passive, daemon_.configArray, path_));
  }

 private:
  korvo::Daemon& daemon_;
  std::string path_;
  std::uint64_t saved_ = 0;
};

net::awaitable<void> schedulerLoop(korvo::Daemon& daemon, korvo::CommandContext commands,
                                   const korvo::SystemdNotifier& systemd, QuietSaver& quiet,
                                   PassiveSaver& passive, korvo::HistorySaver& history) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  const auto watchdog = systemd.watchdogInterval();
  std::optional<Clock::time_point> lastPing;
  for (;;) {
    korvo::CheckTable& table = daemon.configArray;
    const std::vector<std::size_t> due = korvo::schedulerPass(table.editAll(), table.policies());
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    korvo::startDueChecks(ex, daemon, commands, due, now.count());
    korvo::startExpiredResults(ex, daemon, commands, korvo::wallSeconds() * 1000);
    passive.saveIfChanged();
    // What a silence or a check depended on held back, once they let it go.
    korvo::startReleasedNotifiers(ex, daemon, commands, korvo::wallSeconds());
    korvo::startFlapEnds(ex, daemon, commands, now.count());
    if (quiet.enabled()) quiet.saveIfChanged();
    if (daemon.outbox.enabled()) korvo::startDueDeliveries(ex, daemon, commands, korvo::wallMs());
    if (quiet.enabled()) {
      korvo::recordQuietNotes(daemon, korvo::wallSeconds());
      history.saveIfDue(korvo::wallMs());
    }
    if (watchdog && (!lastPing || Clock::now() - *lastPing >= *watchdog)) {
      systemd.send("WATCHDOG=1");
      lastPing = Clock::now();
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(net::use_awaitable);
  }
}

// SIGHUP reads the configuration again; the state file is written after
// each reload, so what the new table holds survives a crash.
net::awaitable<void> reloadOnHangup(std::string configPath, std::optional<std::string> envHostname,
                                    korvo::Daemon& daemon, const korvo::SystemdNotifier& systemd,
                                    const korvo::ReplaceAccess& replaceAccess, korvo::HistorySaver& history) {
  auto ex = co_await net::this_coro::executor;
  net::signal_set hangups(ex, SIGHUP);
  for (;;) {
    auto [ec, signo] = co_await hangups.async_wait(net::as_tuple(net::use_awaitable));
    (void)signo;
    if (ec) co_return;
    systemd.send("RELOADING=1");
    if (korvo::reloadConfiguration(configPath, daemon, envHostname, replaceAccess)) {
      korvo::logErr("Unable to write data to state file",
                    korvo::writeStateFile(daemon.configArray, daemon.stats, daemon.settings->stateFilePath));
      history.saveIfDue(korvo::wallMs(), true);
    }
    systemd.send("READY=1");
  }
}

// The listen step of the status service, for a moment: the line it would log,
// and which clients the address lets in.
korvo::ListenProbeResult probeListen(const std::string& address, const std::string& port) {
  net::io_context ioc{1};
  korvo::ListenProbeResult out;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    const korvo::ListenTarget target = co_await korvo::resolveListenAddress(address, port);
    if (target.error) {
      out.error = target.error;
      co_return;
    }
    korvo::OpenedListener listener = korvo::openListener(co_await net::this_coro::executor, target);
    out.error = listener.error;
    boost::system::error_code ec;
    out.families = korvo::peerFamiliesFor(listener.acceptor ? listener.acceptor->local_endpoint(ec) : target.endpoint);
  }, net::detached);
  ioc.run();
  return out;
}

int checkConfigCommand(const std::string& configPath) {
  const korvo::ConfigCheckReport report = korvo::checkConfiguration(configPath, envValue("HOSTNAME"), probeListen);
  for (const korvo::Finding& f : report.findings) std::printf("%s\n", korvo::formatFinding(f).c_str());
  std::printf("%s: %zu check files, %zu errors, %zu warnings\n", configPath.c_str(), report.checkFiles,
              report.errors(), report.warnings());
  return report.errors() == 0 ? 0 : 1;
}

int clientCommand(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // `korvo status | head` ends with an error, not a signal
  const std::vector<std::string> args(argv + 1, argv + argc);
  const korvo::cli::ClientEnvironment env{envValue("KORVO_URL"),  envValue("CONFIG_PATH"),
                                          envValue("KORVO_CA_FILE"), envValue("KORVO_USER"),
                                          envValue("KORVO_PASSWORD"), envValue("KORVO_CREDENTIALS"),
                                          envValue("KORVO_TOKEN"),   envValue("KORVO_RETRY_SECONDS")};
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // https://no-color.org: a NO_COLOR that is set and not empty turns colour off.
  const std::optional<std::string> noColour = envValue("NO_COLOR");
  const int code = korvo::cli::runClient(args, env, {terminal, terminal && (!noColour || noColour->empty())});
  std::fflush(stdout);
  return code;
}

constexpr const char* kUsage =
    "Usage: korvo [--check-config | -t | --version | --help]\n"
    "       korvo VERB [ARGS...]   (status, run, silence, unsilence, ack, silences)\n"
    "\n"
    "Without arguments, runs the monitoring daemon on the configuration named by\n"
    "CONFIG_PATH (default /etc/korvo/config.ini). SIGHUP reloads it; SIGINT,\n"
    "SIGTERM and SIGQUIT save the state file and stop.\n"
    "\n"
    "  -t, --check-config  check the configuration and every check file, start\n"
    "                      nothing; exit 0 without errors, 1 otherwise\n"
    "      --version       print the version line and exit\n"
    "      --help          print this help and exit\n";

void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A parent may leave signals ignored or blocked, and both survive exec. The daemon relies on
// SIGCHLD (ignored, the kernel would reap every command itself and its exit code would be lost)
// on SIGINT, SIGTERM and SIGQUIT (the stop signals) and on SIGHUP (reload), so each gets its
// default back.
void restoreSignalDefaults() {
  sigset_t relied;
  ::sigemptyset(&relied);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    std::signal(sig, SIG_DFL);
    ::sigaddset(&relied, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &relied, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvo;

  // Without arguments the daemon runs; the few options only inspect.
  enum class Command { Run, CheckConfig } command = Command::Run;
  // A verb makes this run a client of the daemon, never the daemon itself.
  if (argc >= 2 && cli::isVerb(argv[1])) return clientCommand(argc, argv);
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--version") {
      std::fputs(versionLine().c_str(), stdout);
      return 0;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(cli::kClientUsage, stdout);
      return 0;
    }
    if (arg != "--check-config" && arg != "-t") {
      std::fputs(kUsage, stderr);
      return 2;
    }
    command = Command::CheckConfig;
  }

  // Whoever started the daemon may have left 0, 1 or 2 closed; a pipe or the
  // state file would then take that number, and log lines would be written
  // into it. /dev/null takes the empty places first.
  openMissingStandardStreams();

  restoreSignalDefaults();
  // A peer that closes a socket or pipe must not end the daemon; children get
  // the default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);

  if (command == Command::CheckConfig) {
    return checkConfigCommand(envValue("CONFIG_PATH").value_or("/etc/korvo/config.ini"));
  }

  // The thread that runs the event loop: the only one that touches the daemon's state.
  rememberLoopThread();

  // 1. The names of the inherited environment variables, and the environment
  // every command starts from, taken before anything could change it.
  logLine(environmentLine(environ));
  EnvironmentSnapshot environment = takeEnvironmentSnapshot(environ);

  // 2. The daemon configuration path: an empty CONFIG_PATH is used as given.
  const std::string configPath = envValue("CONFIG_PATH").value_or("/etc/korvo/config.ini");

  // 3. The daemon configuration file, single-value mode.
  ini::LoadResult daemonConfig = ini::load(configPath, ini::Mode::Single);
  if (!daemonConfig) fatal("Failed to load config file: " + daemonConfig.error().message());

  // 4. The start-up settings, and the daemon's owner of its state for the
  // life of the process. The status service's connections and the commands
  // share the open-file limit out between them, so that neither can starve
  // the other: the budget is worked out here, before either takes a
  // descriptor.
  const Settings settings = readSettings(*daemonConfig);
  Daemon daemon(settings, currentDescriptorBudget(static_cast<std::size_t>(settings.maxConnections)),
                std::move(environment));

  // 5. List the check definition directory.
  const Result<std::vector<std::string>> listing = listCheckDirectory(settings.configsDir + "/");
  if (!listing) fatal("Failed to read directory contents: " + listing.error().message());

  // 6. One record per check definition file, in listing order.
  {
    std::vector<config> records;
    std::vector<CheckPolicy> policies;
    loadCheckFiles(*listing, records, envValue("HOSTNAME"), &policies);
    daemon.configArray.replace(std::move(records), std::move(policies));
    resolveTableDependencies(daemon.configArray);
  }
  *daemonConfig = ini::Document();  // the loaded text is not needed any more

  // 7. Merge the saved state.
  runStateLoadingStep(daemon.configArray, settings.stateFilePath);
  loadActionFile(daemon.configArray, settings.stateFilePath);
  // With notifyRetryFor, the notifications still to deliver.
  daemon.outbox.configure(outboxLimitsOf(settings));
  loadOutboxFile(daemon.outbox, settings.stateFilePath);
  // With the control API, the silences and acknowledgements saved beside it.
  static QuietSaver quietSaver(daemon, !settings.apiPath.empty(),
                               settings.apiPath.empty() || settings.stateFilePath.empty()
                                   ? std::string()
                                   : silencesPathFor(settings.stateFilePath));
  if (!quietSaver.path().empty()) {
    runQuietLoadingStep(daemon.quiet, daemon.configArray, quietSaver.path(), wallSeconds());
  }
  // The passive checks' clocks, so that a restart keeps their deadlines.
  static PassiveSaver passiveSaver(daemon, settings.stateFilePath.empty() ? std::string()
                                                                          : passivePathFor(settings.stateFilePath));
  if (!passiveSaver.path().empty()) runPassiveLoadingStep(daemon.passive, daemon.configArray, passiveSaver.path());
  // With the control API, each check's history, kept beside the state file too.
  static HistorySaver historySaver(daemon.history, daemon.configArray,
                                   settings.apiPath.empty() ? std::string() : historyPathFor(settings.stateFilePath));
  if (!settings.apiPath.empty()) {
    daemon.history.enable();
    daemon.quiet.keepNotes();
    if (!historySaver.path().empty()) runHistoryLoadingStep(daemon.history, daemon.configArray, historySaver.path());
  }

  // Loading thousands of files leaves freed parse buffers behind; hand them
  // back to the system so a small board keeps its memory.
  ::malloc_trim(0);

  net::io_context ioc{1};
  // Commands start through the loop's gate, which keeps them within the
  // commands' share of the budget.
  const CommandContext commands{daemon.environment, installStartGate(ioc, daemon.budget.commands, daemon.stats)};
  // KORVO_LIBRARY_PATHS=1 puts the libraries' ways in place of Korvo's own
  // mechanisms for the life of the process: commands start through posix_spawn,
  // and large HTTPS replies go through Beast's write over the TLS stream.
  const bool libraryPaths = envValue("KORVO_LIBRARY_PATHS") == "1";
  if (libraryPaths) setStartMode(ioc, StartMode::posixSpawn);
  // With commandNice, plugins and notifiers run at a lower priority than the
  // loop, which serves the status service: on a machine that cannot run all
  // the checks, the replies then keep their share of the CPU.
  setCommandNice(ioc, settings.commandNice);

  // Under systemd (Type=notify), the daemon tells when it is ready, reloading
  // and stopping; elsewhere this sends nothing.
  static const SystemdNotifier systemd = SystemdNotifier::fromEnvironment();

  // 8. From here on SIGINT, SIGTERM and SIGQUIT save the state and exit 0, and
  // SIGHUP reloads the configuration.
  installShutdownWatcher(ioc, daemon.configArray, daemon.stats, settings.stateFilePath,
                         [] {
                           systemd.send("STOPPING=1");
                           historySaver.saveIfDue(korvo::wallMs(), true);
                         });
  ReplaceAccess replaceAccess;  // set once the status service starts (step 9)
  net::co_spawn(ioc, reloadOnHangup(configPath, envValue("HOSTNAME"), daemon, systemd, replaceAccess, historySaver),
                [](std::exception_ptr e) { logException("Reload watcher ended: ", e); });

  // 9. The HTTP status service; it runs beside the checks and may fail alone,
  // so the daemon is ready once it listens or has failed to. It holds at most
  // the connections' share of the budget. Asked-for limits that cannot be set
  // up keep the service closed rather than open.
  AccessLoad access = loadAccess(accessSettings(settings));
  for (const std::string& note : access.notes) logLine(note);
  if (access.error) {
    logLine("Status service not started: " + *access.error);
    systemd.send("READY=1");
  } else {
    replaceAccess = startStatusService(ioc, daemon.configArray, daemon.stats,
                                       {.statusPath = settings.jsonStatusPath,
                                        .address = settings.address,
                                        .port = settings.port,
                                        .maxConnections = daemon.budget.connections,
                                        .headerTimeout = headerTimeoutOf(settings),
                                        .hostNames = listEntries(settings.hostNames),
                                        .dashboardPath = settings.dashboardPath,
                                        .metricsPath = settings.metricsPath,
                                        .apiPath = settings.apiPath,
                                        .api = apiSettingsOf(settings),
                                        .quiet = &daemon.quiet,
                                        .quietChanged =
                                            [&daemon] {
                                              quietSaver.saveIfChanged();
                                              recordQuietNotes(daemon, wallSeconds());
                                            },
                                        .outbox = &daemon.outbox,
                                        .passive = &daemon.passive,
                                        .passiveChanged = [&ioc, &daemon, commands] {
                                          startSubmittedResults(ioc.get_executor(), daemon, commands);
                                        },
                                        .history = daemon.history.enabled() ? &daemon.history : nullptr,
                                        .access = std::move(access.access),
                                        .directTlsWrite = !libraryPaths,
                                        .settled = [] { systemd.send("READY=1"); }});
  }

  // With pushUrl, the summary goes out to it. KORVO_PUSH_FLOOR (a duration)
  // lowers the shortest interval for tests only; the configuration cannot.
  if (!settings.pushUrl.empty()) {
    std::chrono::milliseconds floor = kPushFloor;
    if (const auto text = envValue("KORVO_PUSH_FLOOR")) {
      if (const auto ns = parseDurationNs(*text); ns && *ns > 0)
        floor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
    }
    PushPlanRead push = readPushPlan(settings, floor);
    for (const PushProblem& p : push.problems) logLine(p.error ? "Push not started: " + p.text : p.text);
    if (push.plan) startPush(ioc, daemon, std::move(*push.plan));
  }

  // 10. The scheduler loop, for ever; its first pass runs at once.
  net::co_spawn(ioc, schedulerLoop(daemon, commands, systemd, quietSaver, passiveSaver, historySaver),
                [](std::exception_ptr e) { logException("Scheduler loop ended: ", e); });
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& ex) {
      // A handler that throws must not end the daemon; log it and go on.
      logLine(std::string("Unexpected error in event loop: ") + ex.what());
    }
  }
  return 0;
}
