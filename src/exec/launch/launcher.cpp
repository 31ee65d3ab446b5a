// The choice between the clone launcher and posix_spawn, made per loop, and
// the error texts of a start that failed either way.
#include "exec/launch/launcher.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <sys/resource.h>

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

void Launcher::setNiceIncrement(int increment) {
  if (increment <= 0) {
    childNice_.reset();
    return;
  }
  // The daemon's priority never changes while it runs: the value is worked
  // out once, as nice(1) does, from the daemon's own.
  childNice_ = std::clamp(::getpriority(PRIO_PROCESS, 0) + std::min(increment, 40), -20, 19);
}

std::optional<std::string> Launcher::start(const EnvironmentSnapshot& environment, std::string commandLine, std::vector<std::string> addedEnv, int out,
                                           int err, StartedShell& started) {
  if (useClone_) {
    CloneStart c = cloneShell(environment, commandLine, addedEnv, out, err, childNice_);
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
  // posix_spawn has no attribute for the nice value, so the command's group
  // gets it the moment the start returns: the shell has only just replaced
  // the child and is still loading, and whatever it starts later inherits it.
  if (childNice_) (void)::setpriority(PRIO_PGRP, static_cast<id_t>(pid), *childNice_);
  return std::nullopt;
}

Launcher& launcher(const net::io_context::executor_type& ex) { return net::use_service<Launcher>(ex.context()); }

void setStartMode(net::io_context& ioc, StartMode mode) { net::use_service<Launcher>(ioc).setMode(mode); }

void setCommandNice(net::io_context& ioc, int increment) { net::use_service<Launcher>(ioc).setNiceIncrement(increment); }

std::size_t childrenStarting() { return cloneChildrenStarting(); }

}  // namespace korvo
