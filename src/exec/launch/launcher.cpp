// The choice between the clone launcher and posix_spawn, made per loop, and
// the error texts of a start that failed either way.
#include "exec/launch/launcher.hpp"

#include <cerrno>
#include <utility>

#include "exec/environment.hpp"
#include "exec/launch/clone_start.hpp"
#include "exec/launch/posix_spawn_start.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

constexpr char kNulInEnvironment[] = "exec: environment variable contains NUL";

std::string forkExecText(int err) { return "fork/exec /bin/sh: " + sysErrorText(err); }

}  // namespace

std::optional<std::string> StartedShell::lateFailure() const {
  if (failure_ == nullptr || *failure_ == 0) return std::nullopt;
  return forkExecText(*failure_);
}

Launcher::Launcher(net::execution_context& ctx) : net::execution_context::service(ctx) {
  setMode(StartMode::automatic);
}

void Launcher::setMode(StartMode mode) { useClone_ = mode == StartMode::automatic && cloneLauncherAvailable(); }

std::optional<std::string> Launcher::start(const EnvironmentSnapshot& environment, std::string commandLine, std::vector<std::string> addedEnv, int out,
                                           int err, StartedShell& started) {
  if (useClone_) {
    CloneStart c = cloneShell(environment, commandLine, addedEnv, out, err);
    switch (c.outcome) {
      case CloneStart::Outcome::started:
        started.pid_ = c.pid;
        started.failure_ = std::move(c.failure);
        return std::nullopt;
      case CloneStart::Outcome::failed:
        started.refusedErrno_ = c.error;
        return forkExecText(c.error);
      case CloneStart::Outcome::nulInEnvironment:
        return kNulInEnvironment;
      case CloneStart::Outcome::notHere:
        // Refused here (a sandbox, an emulator): posix_spawn from now on.
        useClone_ = false;
        break;
    }
  }
  if (!composeEnvironment(environment, addedEnv, spawnEnvp_)) return kNulInEnvironment;
  pid_t pid = 0;
  if (int e = posixSpawnShell(commandLine, spawnEnvp_.data(), out, err, pid); e != 0) {
    started.refusedErrno_ = e;
    return forkExecText(e);
  }
  started.pid_ = pid;
  return std::nullopt;
}

Launcher& launcher(const net::io_context::executor_type& ex) { return net::use_service<Launcher>(ex.context()); }

void setStartMode(net::io_context& ioc, StartMode mode) { net::use_service<Launcher>(ioc).setMode(mode); }

std::size_t childrenStarting() { return cloneChildrenStarting(); }

}  // namespace korvo
