// Fuzzes the INI reader: any bytes, in both load modes, then every lookup and read on what the
// load found plus a few fixed names; also the duration and integer grammars on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.hpp"
#include "config/ini.hpp"

namespace {

using korvo::ini::Document;
using korvo::ini::Key;
using korvo::ini::Mode;
using korvo::ini::Section;

void check(bool ok) {
  if (!ok) std::abort();
}

// `asLoaded`: no read has changed the key yet. Only then are its values distinct for sure: a read
// with default replaces the first value and may make it equal to a further one.
void readAll(Document& doc, Section& s, Key& k, Mode mode, bool asLoaded) {
  const std::vector<std::string> all = k.allValues();
  check(!all.empty() && all.front() == k.value());
  if (mode == Mode::Single) check(all.size() == 1);
  if (asLoaded) check(std::set<std::string>(all.begin(), all.end()).size() == all.size());
  const std::string text = doc.text(s, k);
  check(text.size() <= std::max(k.value().size(), Document::kMaxExpandedBytes));
  doc.textOr(s, k, "fallback");
  check(!doc.text(s, k).empty());  // an empty read stored the fallback
  doc.intOr(s, k, 10);
}

void exercise(std::string_view bytes, Mode mode) {
  korvo::ini::LoadResult r = korvo::ini::parse(bytes, mode);
  check(r.ok() || !r.error().message().empty());  // a failed load always says why
  if (!r) return;
  Document& doc = *r;
  check(!doc.sectionNames().empty() && doc.sectionNames().front() == "DEFAULT");
  for (const std::string& sname : doc.sectionNames()) {
    Section& s = doc.section(sname);
    for (const std::string& kname : s.keyNames()) readAll(doc, s, s.key(kname), mode, true);
  }
  for (const char* sname : {"main", "config", "DEFAULT", ""}) {
    Section& s = doc.section(sname);
    for (const char* kname : {"name", "interval", "notify", "execTimeoutSec", "port", "#1"}) {
      Key& k = s.key(kname);
      readAll(doc, s, k, mode, false);
      check(&s.key(kname) == &k);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  exercise(bytes, Mode::Single);
  exercise(bytes, Mode::Multi);
  const std::string_view firstLine = bytes.substr(0, bytes.find('\n'));
  (void)korvo::parseDurationNs(firstLine);
  const std::int32_t interval = korvo::intervalFromText(firstLine);
  check(interval >= 5);
  (void)korvo::ini::parseInteger(firstLine);
  return 0;
}
