// The status service's request handling as a pure function: check table and
// request in, reply out. The HTTP server only parses and serialises around it;
// it runs on the loop thread, so its table access is serialised with all others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  // Set in place of `body` for a body shared with other replies: the encoded
  // whole table, which many connections may be sending at once.
  std::shared_ptr<const std::string> sharedBody;
  bool closeConnection = false;  // the request was malformed: answer, then close
};

// The encoded whole table, kept for as long as tableGeneration stays the same,
// so that a busy status service encodes the table once per change instead of
// once per request. Only for configArray: its writers note every change.
class WholeTableCache {
 public:
  std::shared_ptr<const std::string> get(const std::vector<config>& table);

 private:
  const std::vector<config>* table_ = nullptr;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::string> text_;
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// "Korvo, version: V, build date: D, commit ID: C\n" with the build's strings.
std::string versionLine();

// The "/version" route: the version line for any method, query and body.
Reply displayVersion();

// The status route: the whole table, the records named by `check`, or (POST)
// setting the counters of the records named by `check`. `body` is storage for
// the reply body whose capacity may be reused; its contents are discarded.
// With a `cache`, the whole table comes from it as a shared body.
Reply encodeConfig(std::vector<config>& table, std::string_view method, std::string_view rawQuery,
                   std::string body = {}, WholeTableCache* cache = nullptr);

// Routes one request ("/version" and `statusPath`; a status path equal to
// "/version" leaves only the version route) and runs its handler. `host` is the
// Host header, possibly empty. `body` as for encodeConfig: a server hands in
// the buffer of an earlier reply so that large replies do not need fresh memory.
Reply handleRequest(std::vector<config>& table, std::string_view method, std::string_view target,
                    std::string_view host, std::string_view statusPath, std::string body = {},
                    WholeTableCache* cache = nullptr);

}  // namespace korvo
