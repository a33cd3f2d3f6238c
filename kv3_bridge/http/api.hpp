// The watch API: six routes answering JSON from the channel store, the watch
// view (a page for a browser, served from the installed resources with its
// chart library) and the program's icon, and an after-request hook that keeps
// the table of polling clients and passes each request line and JSON body to
// the API console.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/http/http_compress.hpp"
#include "kv3_bridge/http/http_server.hpp"
#include "kv3_bridge/http/watch_clients.hpp"

namespace kv3 {

// The request statistics the application keeps, guarded by `lock`.
struct RequestStats {
  std::mutex lock;
  WatchClients clients;
};

// What the API needs of the application: its statistics and the refresh it
// posts to its window (or nothing, for the headless bridge).
struct ApiGui {
  std::shared_ptr<RequestStats> stats;
  std::function<void()> _update_stats;
};

using OnRequest = std::function<void(std::string_view text)>;

nlohmann::ordered_json status_json(const StoreStatus& status);
// Compact JSON text; non-finite numbers are null, invalid UTF-8 replaced.
std::string json_text(const nlohmann::ordered_json& value);

// The first value of `key` in the query of a request target, form-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The record-heavy part of answers, rendered once per change and shared by
// every poll; its compressed form (with the suffix that follows it in every
// answer) is made once, when a poll first asks for it.
struct Rendering {
  std::string text;
  std::string suffix;
  const DeflatedPart& deflated() const;

 private:
  // A lock, not std::call_once: glibc's once wakes its waiters with a system
  // call each time, and there is a new rendering for most polls.
  mutable std::mutex _deflate_lock;
  mutable bool _deflate_done = false;
  mutable DeflatedPart _deflated;  // not changed once done
};

// A JSON answer in up to three pieces, so that a rendering shared by every
// poll goes out without a copy: body, then shared->text, then tail.
struct ApiAnswer {
  int status = 200;
  std::string_view content_type = "application/json";
  std::string extra_headers;  // "Name: value\r\n" each
  std::string body;
  std::shared_ptr<const Rendering> shared;
  std::string tail;
  std::optional<std::size_t> channels_sent;  // members of "channels", when the body has it
  // The compressed answer's own pieces around the shared compressed part.
  std::string wire_prefix;
  std::string wire_suffix;

  std::array<std::string_view, 3> pieces() const {
    return {body, shared ? std::string_view(shared->text) : std::string_view(), tail};
  }
  std::size_t size() const { return body.size() + (shared ? shared->text.size() : 0) + tail.size(); }
  std::string text() const;  // the whole JSON text
};

class HttpService;

// What the page loads besides the JSON routes: its own three files, the chart
// library and the program's icon, each looked for in its own place.
enum class ViewSource {
  page,           // <resources>/view/
  chart_library,  // <resources>/view/ (the Windows installation), else the chart library's folder
  icon,           // <resources>/assets/
};

// One such file, read once.
struct ViewFile {
  std::string_view content_type;
  ViewSource source = ViewSource::page;
  // Shared by every answer, and compressed once (the chart library is 131 KB).
  std::shared_ptr<const Rendering> content;
  bool found = false;
};

// The watch view's files, read once when first asked for. A file larger than
// its bound counts as missing: a bound keeps a wrong file from being held in memory.
class ViewFiles {
 public:
  // The page's own files are a few KiB each.
  static constexpr std::size_t kMaxViewFileBytes = 64 * 1024;
  // dygraphs 2.2's dygraph.min.js is 131 KB; twice that leaves room for a later release.
  static constexpr std::size_t kMaxChartLibraryBytes = 256 * 1024;
  // assets/icon-192.ico, 16 to 192 pixels, is 21 KB.
  static constexpr std::size_t kMaxIconBytes = 64 * 1024;
  struct Entry {
    std::string_view path;  // served at
    std::string_view file;  // its name where it is looked for
    std::string_view content_type;
    std::size_t max_bytes;
    ViewSource source;
  };
  static constexpr std::array<Entry, 5> kFiles{{
      {"/view", "index.html", "text/html; charset=utf-8", kMaxViewFileBytes, ViewSource::page},
      {"/view/view.css", "view.css", "text/css; charset=utf-8", kMaxViewFileBytes, ViewSource::page},
      {"/view/view.js", "view.js", "text/javascript; charset=utf-8", kMaxViewFileBytes, ViewSource::page},
      {"/view/dygraph.min.js", "dygraph.min.js", "text/javascript; charset=utf-8", kMaxChartLibraryBytes,
       ViewSource::chart_library},
      {"/favicon.ico", "icon-192.ico", "image/x-icon", kMaxIconBytes, ViewSource::icon},
  }};
  // Where the system keeps the chart library: Debian's libjs-dygraphs
  // (KV3_DYGRAPHS_DIR when built), for every installation but Windows', which
  // ships its own copy in the resources' view/.
  static std::filesystem::path installed_chart_library_dir();

  explicit ViewFiles(std::filesystem::path chart_library_dir = installed_chart_library_dir());
  // The file served at this path, or nullptr when none is.
  const ViewFile* find(std::string_view path) const;

 private:
  std::filesystem::path _chart_library_dir;
  mutable std::once_flag _once;
  mutable std::array<ViewFile, kFiles.size()> _files;
};

// The application object: routes and hook, served by any number of services.
class ApiApp {
 public:
  // chart_library_dir: where the chart library is found when the resources hold no copy of it.
  ApiApp(std::shared_ptr<ExpeditionDataStore> data_store, std::optional<ApiGui> gui, OnRequest on_request,
         std::filesystem::path chart_library_dir = ViewFiles::installed_chart_library_dir());

  // /history's bounds: a trend view asks for one channel, a dashboard a few.
  static constexpr std::size_t kMaxHistoryNames = 32;
  static constexpr std::size_t kDefaultHistorySeconds = 600;
  // Distinct /history queries whose rendering is kept for the second: one per
  // phone on its own trend, with room to spare; past it the least recently
  // asked is rendered again when next asked.
  static constexpr std::size_t kMaxHistoryRenderings = 16;
  // The longest text of a sample and its comma: a float32's shortest form,
  // "-1.17549435e-38,". A rendering is charged this much a sample before it is
  // made, so what it may take is known before any of it is written.
  static constexpr std::size_t kMaxHistorySampleTextBytes = 16;
  // /history's renderings alive at once (kept for the second, being sent to
  // slow clients, being rendered), their text and its compressed form, take at
  // most this. A rendering can be MBs (32 channels x 4 h is 7.4 MB of text at
  // worst) and a client that reads slowly keeps its own alive: without a bound
  // 512 connections could hold GBs. With the full history's samples
  // (ChannelHistory::kMaxSampleBytes, 28 MB) and the rest of the bridge (about
  // 12 MB) the process stays within 64 MB. Past it the renderings nobody is
  // being sent go first, then a query is answered 503 until some are sent.
  static constexpr std::size_t kMaxHistoryRenderingBytes = 16u << 20;
  static_assert(2 * kMaxHistoryNames * ChannelHistory::kMaxSeconds * kMaxHistorySampleTextBytes +
                        (1u << 20) <= kMaxHistoryRenderingBytes,
                "the largest query allowed must fit the renderings' bound on its own");

  // The renderings of the records (/watch, /channels) alive at once, their
  // text and its compressed form. A boat's 300 records are 20 KB; a feed that
  // names its 10,000 records (the store's bound) with 256 bytes of control
  // characters makes a /watch of 30 MB, and a rendering is kept alive by each
  // client still reading it: without a bound a handful of slow pollers held
  // hundreds of MB. Past it a poll that needs a new rendering is answered 503
  // until older ones are sent.
  static constexpr std::size_t kMaxRecordsRenderingBytes = 16u << 20;

  // One GET request: path and query values already percent-decoded.
  ApiAnswer route(std::string_view path, const std::optional<std::string>& channels_param,
                  const std::optional<std::string>& seconds_param = std::nullopt) const;
  // Who may read the JSON routes from another origin, as parse_allow_origin
  // gives it: "" nobody (no CORS header), "*" anyone, or one origin. Takes
  // effect from the next request.
  void set_allow_origin(std::string origin);
  std::string allow_origin() const;
  // One request as the server hands it over: decodes, routes, runs the hook.
  void answer(const http::Request& request, std::string_view client_ip, http::Response& response) const;
  // The after-request hook. The body arrives in pieces, as the answer is
  // sent; wire_bytes is its size after compression. A HEAD logs no body: none was sent.
  void after_request(std::string_view client_ip, std::string_view method, std::string_view path, int status,
                     std::string_view content_type, const std::array<std::string_view, 3>& body,
                     std::optional<std::size_t> channels_sent, std::size_t wire_bytes, bool compressed) const;
  // Notes the watches fallen silent (one console line each) and forgets the
  // long gone. Returns in how many seconds the next sweep has something to
  // do if no request comes meanwhile; none while no client is known.
  std::optional<double> sweep_clients() const;
  // A request the server refused, or a connection limit reached: one console line.
  void report_refused(std::string_view client_ip, std::string_view method, std::string_view target, int status,
                      std::string_view reason) const;

  // Starts serving on host:port on background I/O threads. Port 0 picks a
  // free one. Absent, with the reason in error, when it cannot listen there.
  std::shared_ptr<HttpService> serve(const std::string& host, int port, http::ListenError& error,
                                     const http::Limits& limits = {}) const;
  std::shared_ptr<HttpService> serve(const std::string& host, int port, std::string& error,
                                     const http::Limits& limits = {}) const;

  const std::shared_ptr<ExpeditionDataStore>& data_store() const { return _data_store; }
  // The bytes charged to /history's renderings alive now (kMaxHistoryRenderingBytes).
  std::size_t history_rendering_bytes() const { return _history_bytes->load(); }
  // The same of the records' renderings (kMaxRecordsRenderingBytes).
  std::size_t records_rendering_bytes() const { return _records_bytes->load(); }

 private:
  // The record-heavy part of an answer, rendered once per change of the
  // records and shared by every poll until the next change.
  // /watch shows only the live records, so its rendering also turns over when
  // one of them goes stale; /channels lists every record.
  enum class Records { live, all };
  struct Rendered {
    std::optional<std::uint64_t> generation;  // all
    std::optional<LiveStamp> stamp;           // live
    std::shared_ptr<const Rendering> rendering;
    std::size_t records = 0;
    std::vector<ChannelData> copy;  // kept: the next copy reuses its records' buffers
  };
  using Render = void (*)(std::string& out, const std::vector<ChannelData>& records);
  // Null when a new rendering is due but would pass kMaxRecordsRenderingBytes.
  std::shared_ptr<const Rendering> _rendered(Rendered& cache, Records which, Render render,
                                             std::string_view suffix, std::size_t& records) const;

  // /history's answer, rendered once per second for each query and shared by
  // every poll of it in that second.
  struct HistoryRendered {
    // The query: the names asked for, in order, and the seconds.
    std::vector<std::string> names;
    std::size_t seconds = 0;
    std::uint64_t last_use = 0;
    // Held while one poll renders for the others asking the same; other
    // queries render meanwhile, and no other route waits for either.
    std::mutex lock;
    std::int64_t end = 0;
    std::shared_ptr<const Rendering> rendering;
  };
  ApiAnswer _history(const std::optional<std::string>& channels_param,
                     const std::optional<std::string>& seconds_param) const;
  // Charges `bytes` to the renderings' bound, first dropping the kept
  // renderings of other queries, least recently asked first; false when
  // they still do not fit. Called with `keep`'s lock held.
  bool _charge_history(std::size_t bytes, const HistoryRendered& keep) const;

  // The CORS header fields for an answer of a JSON route to a request from this origin.
  void _cross_origin(std::string_view request_origin, bool preflight, ApiAnswer& answer) const;
  // The answer to an OPTIONS request: 204 for a route there is, with the CORS fields of a JSON route.
  ApiAnswer _preflight(const std::string& path, std::string_view request_origin, bool json_route) const;

  std::shared_ptr<ExpeditionDataStore> _data_store;
  std::optional<ApiGui> _gui;
  OnRequest _on_request;
  ViewFiles _view;
  mutable std::mutex _origin_lock;  // guards _allow_origin
  std::string _allow_origin;
  mutable std::mutex _render_lock;  // guards the two below; held while one poll renders for all
  mutable Rendered _watch_members;
  mutable Rendered _channels_body;
  mutable std::mutex _history_lock;  // guards the two below, and each entry's key and last use
  mutable std::vector<std::shared_ptr<HistoryRendered>> _history_renderings;
  mutable std::uint64_t _history_uses = 0;
  // What the renderings alive are charged; each gives its charge back when the
  // last answer holding it is sent, which may be after the app is gone.
  std::shared_ptr<std::atomic<std::size_t>> _history_bytes = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> _records_bytes = std::make_shared<std::atomic<std::size_t>>(0);
};

std::shared_ptr<ApiApp> create_api_app(
    std::shared_ptr<ExpeditionDataStore> data_store, std::optional<ApiGui> gui, OnRequest on_request,
    std::filesystem::path chart_library_dir = ViewFiles::installed_chart_library_dir());

// The HTTP server serving an ApiApp until stopped or the program ends.
class HttpService {
 public:
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;
  const std::string& host() const;
  int port() const;  // the bound port
  void stop();       // closes the listening socket and every connection, and waits for the I/O threads
  // Frees the port at once and ends each connection after its answer in
  // flight; retired() once the last has closed.
  void retire();
  bool retired() const;
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t closing_connections() const;

  struct Impl;
  explicit HttpService(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace kv3
