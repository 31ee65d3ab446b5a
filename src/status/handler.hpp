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

#include "api/api.hpp"
#include "core/check_table.hpp"
#include "core/silences.hpp"
#include "metrics/metrics.hpp"
#include "status/dashboard.hpp"

namespace korvo {

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  // When set, the body, shared with other replies (the encoded whole table,
  // which many connections may be sending at once); `body` then only carries
  // reusable storage.
  std::shared_ptr<const std::string> sharedBody;
  // The body is `sharedBody` followed by `body` (sent as two buffers, the
  // shared text never copied).
  bool ownBodyFollows = false;
  bool closeConnection = false;  // the request was malformed: answer, then close
};

// What a reader sees of each record. With a users file, only users who may
// act see a check's `Argument` and `Notify`, where plugin passwords and
// webhook tokens usually are; other readers get them empty ("" and []), the
// fields still there. Without a users file every reader sees them.
enum class Secrets { Shown, Withheld };

// What the status service derives from the table and keeps between requests:
// the encoded whole table (one text for each kind of reader), until the
// table's version moves on, so a busy service encodes the table once per
// change instead of once per request; and the records by name, until records
// are added or removed, so a lookup does not compare every name in the table.
class TableCache {
 public:
  std::shared_ptr<const std::string> wholeTable(const CheckTable& table, Secrets secrets = Secrets::Shown);

  // The indices of the records named `name`, in table order.
  std::vector<std::size_t> named(const CheckTable& table, std::string_view name);

 private:
  struct Encoded {
    std::uint64_t version = 0;  // a table never shows the same version twice
    std::shared_ptr<std::string> text;
  };
  Encoded encoded_[2];  // by Secrets

  std::uint64_t indexedLayout_ = 0;
  using NameIndexEntry = std::pair<std::string_view, std::size_t>;  // a view into the record's Name
  std::vector<NameIndexEntry> byName_;                               // sorted by name, then index
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The "/version" route: the version line for any method, query and body.
Reply displayVersion();

// The status route: the whole table, the records named by `check`, or (POST)
// setting the counters of the records named by `check`. `body` is storage for
// the reply body whose capacity may be reused; its contents are discarded.
// With a `cache`, the whole table comes from it as a shared body, and names
// are looked up through it. `secrets`: what the reader sees of each record.
Reply encodeConfig(CheckTable& table, std::string_view method, std::string_view rawQuery,
                   std::string body = {}, TableCache* cache = nullptr, Secrets secrets = Secrets::Shown);

// The metrics route as the service keeps it: its path, checked by
// exactRouteProblem, the encoded per-check part, and the daemon's counters it
// shows (held by the daemon's owner, which outlives the service).
struct MetricsRoute {
  std::string path;
  MetricsCache cache;
  ProcessReadings process;
  const DaemonStats& daemon;
  // With the control API, the quiet families follow the daemon's.
  const QuietStore* quiet = nullptr;
  // With notifyRetryFor, the outbox's families follow.
  const Outbox* outbox = nullptr;
  // The passive checks' clocks, for the age of their results.
  const PassiveStore* passive = nullptr;
};

// GET and HEAD get the exposition: the cached per-check part as a shared
// body, then the daemon's and the process's series, read afresh, in `body`;
// with `gzip`, each part as a gzip member of its own (the cached part
// deflated once per change, the fresh one stored). Any other method gets 405
// with an Allow header.
Reply metricsReply(const CheckTable& table, std::string_view method, MetricsRoute& route, std::string body = {},
                   bool gzip = false);

// The control API as the service keeps it: its settings, the subtree it is
// routed by ("{apiPath}/", checked by apiPathProblem), and the quiet store
// held by the daemon's owner, which outlives the service.
struct ApiRoute {
  ApiSettings settings;
  std::string subtree;
  QuietStore& quiet;
  PassiveStore* passive = nullptr;  // the daemon's, where results of passive checks are taken
  const CheckHistory* history = nullptr;  // the daemon's, when it keeps one
};

// What one request to the API brings besides its method and target.
struct ApiCall {
  ApiRequester who;
  std::string_view body;
  bool bodyTooLarge = false;
  std::int64_t now = 0;
};

// The reason `apiPath` cannot be served beside the status path and the exact
// routes (the same rules as an exact route's, for the path without its
// subtree's "/"), or nothing.
std::optional<std::string> apiPathProblem(std::string_view apiPath, std::string_view statusPath,
                                          const std::vector<std::string_view>& exactRoutes);

// Routes one request ("/version" and `statusPath`; a status path equal to
// "/version" leaves only the version route) and runs its handler. `host` is the
// Host header, possibly empty. `body` as for encodeConfig: a server hands in
// the buffer of an earlier reply so that large replies do not need fresh memory.
// With a `dashboard` (its path checked by dashboardPathProblem), its exact path
// serves the status page; with `metrics`, its exact path the metrics.
// `secrets`: what the reader sees of each record on the status path.
Reply handleRequest(CheckTable& table, std::string_view method, std::string_view target,
                    std::string_view host, std::string_view statusPath, std::string body = {},
                    TableCache* cache = nullptr, const DashboardRoute* dashboard = nullptr,
                    MetricsRoute* metrics = nullptr, bool gzipAccepted = false,
                    Secrets secrets = Secrets::Shown, ApiRoute* api = nullptr, const ApiCall* call = nullptr);

}  // namespace korvo
