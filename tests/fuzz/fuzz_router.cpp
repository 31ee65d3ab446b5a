// Fuzzes the status service's pure request path: target parsing, path cleaning,
// routing, query lookup and the counter parser, with invariants each must keep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_table.hpp"
#include "status/handler.hpp"
#include "status/query.hpp"
#include "status/host_port.hpp"
#include "status/router.hpp"

namespace {

// Aborts rather than asserts, so the invariants also hold in a build with NDEBUG; the fuzzer
// reports the abort as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Takes the next line-feed-terminated field of the input.
std::string_view field(std::string_view& in) {
  // Without a line feed nl is npos: substr then takes all that is left, and later fields come out
  // empty.
  const std::size_t nl = in.find('\n');
  std::string_view f = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return f;
}

// What the counter parser must accept, computed a different way.
std::optional<std::int32_t> referenceCounter(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // With leading zeros gone, more than ten digits cannot fit 32 bits. Ten or fewer fit a long
  // long, so stoll cannot throw.
  if (s.size() > 10) return std::nullopt;
  const long long v = std::stoll(std::string(s)) * (neg ? -1 : 1);
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Escapes every byte, letters too, so that '&', '=', '+' or '%' in a value cannot act as query
// syntax: "/" gives "%2f".
std::string escapeAll(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // A plain char may be negative, and its shifted value would index before the start of hex.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

void checkCleanPath(std::string_view p) {
  const std::string c = korvo::cleanPath(p);
  check(!c.empty() && c[0] == '/');
  check(c.find("//") == std::string::npos);
  check(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos);
  check(korvo::cleanPath(c) == c);
  check(korvo::percentDecode(korvo::escapePath(c), false) == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view statusPath = field(in);
  const std::string_view method = field(in);
  const std::string_view host = field(in);
  const std::string_view target = field(in);

  checkCleanPath(target);
  check(korvo::parseCounter(in) == referenceCounter(in));
  // The first "check" must win over the later "check=2" and return exactly the bytes that were
  // escaped.
  check(korvo::queryValue("x=1&check=" + escapeAll(in) + "&check=2", "check") == in);
  (void)korvo::queryValue(target, "check");
  (void)korvo::splitHostPort(host);
  (void)korvo::stripHostPort(host);

  // Records 0 and 2 share a name and record 1 takes its name from the input, so duplicate, empty
  // and odd names all reach the handler.
  std::vector<korvo::config> records(3);
  records[0].Name = "a";
  records[1].Name = std::string(host);
  records[2].Name = "a";
  korvo::CheckTable table{std::move(records)};
  const korvo::Reply r = korvo::handleRequest(table, method, target, host, statusPath);
  check(r.status == 200 || r.status == 301 || r.status == 400 || r.status == 404);
  if (r.status == 301) {
    bool hasLocation = false;
    for (const auto& [name, value] : r.headers) {
      if (name == "Location") hasLocation = !value.empty() && value[0] == '/';
    }
    check(hasLocation);
  }
  const bool countersMoved =
      table.read(0).Counter != 0 || table.read(1).Counter != 0 || table.read(2).Counter != 0;
  // This holds one way only: a moved counter implies a POST answered 200 with "OK", but such an
  // answer may leave every counter at zero.
  if (countersMoved) check(method == "POST" && r.status == 200 && r.body.find("OK\n") == 0);
  return 0;
}
