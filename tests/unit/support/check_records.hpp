// Check records for the unit tests' small tables: a check at a status, a policy for a file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/check_policy.hpp"
#include "core/check_table.hpp"

namespace korvo::testing {

// A check named `name` whose confirmed and current status are both `status`.
inline config checkAt(std::string name, std::int32_t status) {
  config c;
  c.Name = std::move(name);
  c.Status = status;
  c.CurrentStatus = status;
  return c;
}

// The policy of a check read from `file`.
inline CheckPolicy inFile(std::string file) {
  CheckPolicy p;
  p.file = std::move(file);
  return p;
}

}  // namespace korvo::testing
