// Reads a check file's optional keys timeout, confirm, retryInterval and
// renotify into the check's policy. Logs a value it cannot use, naming the
// check; never touches the record or its JSON form.
#pragma once

#include <string>

#include "config/ini.hpp"
#include "core/check_policy.hpp"

namespace korvo {

// The policy of one check definition document. Absent or empty keys keep the
// defaults silently; a value that cannot be used is logged and the default
// kept. Adds no key or section to the document.
CheckPolicy policyFromDocument(ini::Document& doc, const std::string& checkName);

}  // namespace korvo
