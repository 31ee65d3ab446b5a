// The daemon's owner: made once by main, before the event loop starts.
#include "core/daemon.hpp"

#include <utility>

namespace korvo {

Daemon::Daemon(Settings settings, DescriptorBudget budget, EnvironmentSnapshot environment)
    : settings(std::make_shared<const Settings>(std::move(settings))),
      budget(budget),
      environment(std::move(environment)) {}

}  // namespace korvo
