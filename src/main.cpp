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

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "access/access.hpp"
#include "config/ini.hpp"
#include "core/check_policy.hpp"
#include "core/check_table.hpp"
#include "core/settings.hpp"
#include "exec/check_run.hpp"
#include "exec/command_runner.hpp"
#include "exec/spawn_gate.hpp"
#include "startup/check_loader.hpp"
#include "state/shutdown.hpp"
#include "state/state_file.hpp"
#include "status/http_server.hpp"
#include "util/log.hpp"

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

// Once a second: count every check down and start the ones that fell due.
// The sleep is a full second after each pass and never makes up for the time
// a pass takes, so runs drift against the wall clock on purpose.
net::awaitable<void> schedulerLoop(std::shared_ptr<const korvo::Settings> settings) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  for (;;) {
    for (std::size_t i : korvo::schedulerPass(korvo::configArray, korvo::checkPolicies)) {
      korvo::startCheck(ex, i, settings);
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(net::use_awaitable);
  }
}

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
// and on SIGINT, SIGTERM and SIGQUIT (the stop signals), so each gets its default back.
void restoreSignalDefaults() {
  sigset_t relied;
  ::sigemptyset(&relied);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT}) {
    std::signal(sig, SIG_DFL);
    ::sigaddset(&relied, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &relied, nullptr);
}

}  // namespace

int main() {
  using namespace korvo;

  // Whoever started the daemon may have left 0, 1 or 2 closed; a pipe or the
  // state file would then take that number, and log lines would be written
  // into it. /dev/null takes the empty places first.
  openMissingStandardStreams();

  restoreSignalDefaults();
  // A peer that closes a socket or pipe must not end the daemon; children get
  // the default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The names of the inherited environment variables.
  logLine(environmentLine(environ));
  initEnvironmentSnapshot();

  // 2. The daemon configuration path: an empty CONFIG_PATH is used as given.
  const std::string configPath = envValue("CONFIG_PATH").value_or("/etc/korvo/config.ini");

  // 3. The daemon configuration file, single-value mode.
  ini::LoadResult daemonConfig = ini::load(configPath, ini::Mode::Single);
  if (!daemonConfig.doc) fatal("Failed to load config file: " + daemonConfig.error);

  // 4. The start-up settings.
  const Settings settings = readSettings(*daemonConfig.doc);

  // 5. List the check definition directory.
  DirectoryListing listing = listCheckDirectory(settings.configsDir + "/");
  if (listing.error) fatal("Failed to read directory contents: " + *listing.error);

  // 6. One record per check definition file, in listing order.
  loadCheckFiles(listing.paths, configArray, envValue("HOSTNAME"), &checkPolicies);
  daemonConfig.doc.reset();

  // 7. Merge the saved state.
  runStateLoadingStep(settings.stateFilePath);

  // Loading thousands of files leaves freed parse buffers behind; hand them
  // back to the system so a small board keeps its memory.
  ::malloc_trim(0);

  net::io_context ioc{1};

  // 8. From here on SIGINT, SIGTERM and SIGQUIT save the state and exit 0.
  installShutdownWatcher(ioc, settings.stateFilePath);

  // 9. The HTTP status service; it runs beside the checks and may fail alone.
  // Its connections and the commands share the open-file limit out between
  // them, so that neither can starve the other.
  // Asked-for limits that cannot be set up keep the service closed rather than open.
  setConnectionLimit(static_cast<std::size_t>(settings.maxConnections));
  AccessLoad access = loadAccess({settings.allow, settings.usersFile, settings.controlUsers, settings.tlsCertFile,
                                  settings.tlsKeyFile, settings.tlsClientCAFile});
  for (const std::string& note : access.notes) logLine(note);
  if (access.error) {
    logLine("Status service not started: " + *access.error);
  } else {
    startStatusService(ioc, settings.jsonStatusPath, settings.address, settings.port,
                       currentDescriptorBudget().connections, settings.dashboardPath,
                       std::move(access.access));
  }

  // 10. The scheduler loop, for ever; its first pass runs at once.
  net::co_spawn(ioc, schedulerLoop(std::make_shared<const Settings>(settings)),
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
