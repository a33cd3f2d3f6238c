#include "kv3_bridge/outputs/race_log.hpp"

#include <sqlite3.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kv3_bridge/feed/tcp_listener.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/version.hpp"

namespace kv3 {

namespace {

using Clock = std::chrono::steady_clock;

// What the buffer holds: a sentence, or an event of one of these kinds.
constexpr std::string_view kKinds[] = {race_log::kStart,  race_log::kSettings, race_log::kConnected,
                                       race_log::kClosed, race_log::kRefused,  race_log::kTimeout,
                                       race_log::kName,   race_log::kInfo,     race_log::kError,
                                       race_log::kStop};
constexpr std::int16_t kSentence = -1;
// The day files whose verdict is kept: more than a few years of days.
constexpr std::size_t kMaxVerdicts = 4096;
// A reader (the export, a browser of the file) holds the file briefly.
constexpr int kBusyTimeoutMs = 2000;

std::int16_t kind_index(std::string_view kind) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == kind) return static_cast<std::int16_t>(i);
  return static_cast<std::int16_t>(std::find(std::begin(kKinds), std::end(kKinds), race_log::kInfo) -
                                   std::begin(kKinds));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// Whether a file can be made in `dir`: SQLite says only "unable to open
// database file" when it cannot, without naming the folder at fault.
bool folder_writable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ".kv3-write-test";
  std::error_code ec;
  const bool existed = std::filesystem::exists(probe, ec);
  const bool made = std::ofstream(probe, std::ios::app).is_open();
  if (made && !existed) std::filesystem::remove(probe, ec);
  return made;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "2027-01-02.sqlite" and its WAL and shared-memory files, by day: a date the
// calendar has (2025-13-45.sqlite is someone else's file).
bool day_file_name(const std::string& name, std::string& day) {
  if (name.size() < 17 || name.compare(10, 7, ".sqlite") != 0) return false;
  const std::string tail = name.substr(17);
  if (!tail.empty() && tail != "-wal" && tail != "-shm" && tail != "-journal") return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  const int year = std::stoi(name.substr(0, 4)), month = std::stoi(name.substr(5, 2)),
            date = std::stoi(name.substr(8, 2));
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || date < 1) return false;
  if (date > kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0)) return false;
  day = name.substr(0, 10);
  return true;
}

// Percent-encoded for an SQLite URI: "/" stays, and so does a drive's colon
// ("file:///C:/..." on Windows).
std::string uri_path(const std::filesystem::path& path) {
  const std::u8string generic = path.generic_u8string();
  std::string text(generic.begin(), generic.end());
  if (!text.starts_with('/')) text.insert(0, "/");
  std::string out = "file://";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Whether a day file is one the recorder made: SQLite with the recorder's
// meta. Read as immutable, which creates no -wal or -shm beside it and
// changes nothing: a file whose meta is still in its WAL (a recorder killed
// in its first seconds) counts as not ours, and is kept.
bool recorder_made(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const std::string uri = uri_path(file) + "?immutable=1";
  bool ours = false;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT count(DISTINCT key) FROM meta WHERE key IN ('" +
                            std::string(race_log::kMetaProgramVersion) + "', '" +
                            std::string(race_log::kMetaCatalogueHash) + "', '" +
                            std::string(race_log::kMetaSettings) + "')";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      ours = sqlite3_column_int(st, 0) == 3;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ours;
}

struct Item {
  double time = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::int16_t kind = kSentence;
};

struct Batch {
  std::vector<Item> items;
  std::string bytes;
  // Reserved at the bound once, so the buffer never grows past it by doubling.
  void reserve() {
    items.reserve(RaceLogRecorder::kMaxPendingBytes / sizeof(Item));
    bytes.reserve(RaceLogRecorder::kMaxPendingBytes);
  }
  void clear() {
    items.clear();
    bytes.clear();
  }
  std::size_t size_bytes() const { return bytes.size() + items.size() * sizeof(Item); }
};

}  // namespace

struct RaceLogRecorder::Impl {
  RaceLogOptions options;
  Report report;
  StateChanged on_state;

  mutable std::mutex lock;  // guards pending, stopping, state, file
  std::condition_variable wake;
  Batch pending;
  bool stopping = false;
  bool stopped = false;
  RaceLogState state = RaceLogState::off;
  std::string failure;  // the reason said for the failure in force
  std::filesystem::path file;
  std::atomic<bool> accepting{true};
  std::atomic<std::uint64_t> dropped{0};      // the disk fell behind: said after each batch
  std::atomic<std::uint64_t> unrecorded{0};   // while recording had stopped: said when it resumes
  std::thread writer;

  // The writer's own.
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_sentence = nullptr;
  sqlite3_stmt* insert_event = nullptr;
  sqlite3_stmt* insert_meta = nullptr;
  std::string open_day;           // "2027-01-02.sqlite" of db
  double checked_second = -1;     // the last whole second whose day was looked up
  std::string checked_day;
  Clock::time_point next_retry{};
  Clock::time_point next_size_check{};
  std::uint64_t dropped_reported = 0;
  std::optional<Clock::time_point> dropped_said;  // when the dropped were last said
  std::uint64_t unrecorded_reported = 0;
  std::uint64_t written_since_check = 0;  // of the file, as kRowBytes counts it
  bool waking = false;                    // the writer was woken for a full buffer
  std::string over_bound_day;             // the day whose file alone is over the bound, said
  std::map<std::string, bool> undeletable;  // day files said once not to go
  // The verdict of recorder_made per file, with the size and time it had then.
  struct Verdict {
    std::uintmax_t size;
    std::filesystem::file_time_type time;
    bool ours;
  };
  std::map<std::string, Verdict> verdicts;

  void set_state(RaceLogState next, const std::string& reason) {
    {
      std::lock_guard guard(lock);
      state = next;
    }
    accepting = next == RaceLogState::recording;
    if (on_state) on_state(next, reason);
  }

  void say(const std::string& line) {
    if (report) report(line);
  }

  void enqueue(double time, std::int16_t kind, std::string_view text) {
    if (text.size() > kMaxTextBytes) text = text.substr(0, kMaxTextBytes);
    bool wake_writer = false;
    {
      std::lock_guard guard(lock);
      if (stopping || pending.size_bytes() + text.size() + sizeof(Item) > kMaxPendingBytes) {
        if (kind == kSentence) ++dropped;
        return;
      }
      pending.items.push_back({time, static_cast<std::uint32_t>(pending.bytes.size()),
                               static_cast<std::uint32_t>(text.size()), kind});
      pending.bytes.append(text);
      // Half full: written now rather than at the next beat.
      if (!waking && pending.size_bytes() > kMaxPendingBytes / 2) wake_writer = waking = true;
    }
    if (wake_writer) wake.notify_one();
  }

  // ---- the writer's thread ----

  std::string sqlite_error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Everything of the WAL into the day file, and the WAL cut to nothing, when
  // no reader is in the way (never waited for: tried again later).
  int checkpoint() {
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return rc;
  }

  void close_db() {
    if (db && checkpoint() == SQLITE_BUSY) {
      // A reader holds the file (an export, a browser of it): its WAL stays until the next time.
      say("Race log: " + path_text(options.dir / open_day) + " is open in another program: its -wal file keeps the "
          "last rows until the day file is opened again");
    }
    sqlite3_finalize(insert_sentence);
    sqlite3_finalize(insert_event);
    sqlite3_finalize(insert_meta);
    insert_sentence = insert_event = insert_meta = nullptr;
    if (db) sqlite3_close_v2(db);  // the last connection checkpoints the WAL into the file
    db = nullptr;
    open_day.clear();
  }

  // Stops recording with one report per failure, until a retry succeeds.
  void fail(const std::filesystem::path& where, const std::string& why) {
    close_db();
    next_retry = Clock::now() + options.retry_interval;
    const std::string reason = "cannot record to " + path_text(where) + ": " + why;
    if (state_now() == RaceLogState::failed && reason == failure) return;
    {
      std::lock_guard guard(lock);
      failure = reason;
      file = where;
    }
    say("Race log: " + reason + "; recording stops, and is tried again every minute");
    set_state(RaceLogState::failed, reason);
  }

  RaceLogState state_now() const {
    std::lock_guard guard(lock);
    return state;
  }

  // One meta row, replaced when it is there.
  bool put_meta(std::string_view key, std::string_view value) {
    sqlite3_bind_text(insert_meta, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_meta, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_meta) == SQLITE_DONE;
    sqlite3_reset(insert_meta);
    return ok;
  }

  // meta, and the settings in force from here on, which a day file begun at
  // midnight needs as much as the first.
  bool write_meta() {
    std::string settings;
    {
      std::lock_guard guard(lock);
      settings = options.value_settings.dump();
    }
    return put_meta(race_log::kMetaProgramVersion, options.program_version) &&
           put_meta(race_log::kMetaCatalogueHash, options.catalogue_hash) &&
           insert(Item{options.clock(), 0, static_cast<std::uint32_t>(settings.size()), kind_index(race_log::kSettings)},
                  settings);
  }

  static std::string unwritable(const std::filesystem::path& dir) {
    return "the folder " + path_text(dir) + " cannot be written";
  }

  // The day's database, made with its tables when new; false after fail().
  bool open(const std::string& day) {
    const std::filesystem::path path = options.dir / day;
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) {
      fail(path, ec.message());
      return false;
    }
    const std::string name = path_text(path);
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      const std::string why = folder_writable(options.dir) ? sqlite_error() : unwritable(options.dir);
      fail(path, why);
      return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_stmt* mode = nullptr;
    bool wal = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) == SQLITE_OK &&
               sqlite3_step(mode) == SQLITE_ROW &&
               std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) == "wal";
    sqlite3_finalize(mode);
    const bool ready = wal && exec("PRAGMA synchronous=FULL") &&
                       exec(("PRAGMA journal_size_limit=" + std::to_string(kWalLimitBytes)).c_str()) &&
                       exec(std::string(race_log::kSchema).c_str()) &&
                       sqlite3_prepare_v2(db, "INSERT INTO sentences(received, text) VALUES(?, ?)", -1,
                                          &insert_sentence, nullptr) == SQLITE_OK &&
                       sqlite3_prepare_v2(db, "INSERT INTO events(time, kind, detail) VALUES(?, ?, ?)", -1,
                                          &insert_event, nullptr) == SQLITE_OK &&
                       sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", -1,
                                          &insert_meta, nullptr) == SQLITE_OK &&
                       exec("BEGIN") && write_meta() && exec("COMMIT");
    if (!ready) {
      const std::string why = !folder_writable(options.dir) ? unwritable(options.dir)
                              : wal                          ? sqlite_error()
                                                             : "it cannot be put in WAL mode: " + sqlite_error();
      fail(path, why);
      return false;
    }
    open_day = day;
    const bool was_failed = state_now() != RaceLogState::recording;
    // Another day's file: the last one's being over the bound is history.
    const bool was_over = !over_bound_day.empty() && over_bound_day != day;
    if (was_over) over_bound_day.clear();
    {
      std::lock_guard guard(lock);
      file = path;
      failure.clear();
    }
    if (was_failed) {
      const std::uint64_t missed = unrecorded - unrecorded_reported;
      unrecorded_reported += missed;
      say("Race log: recording to " + name +
          (missed == 0 ? std::string()
                       : " (" + std::to_string(missed) + (missed == 1 ? " sentence" : " sentences") +
                             " not recorded while it had stopped)"));
      set_state(RaceLogState::recording, {});
    } else if (was_over) {
      set_state(RaceLogState::recording, {});
    }
    next_size_check = Clock::now();
    return true;
  }

  const std::string& day_of(double time) {
    const double second = std::floor(time);
    if (second != checked_second) {
      checked_second = second;
      checked_day = race_log::file_name(static_cast<std::time_t>(second));
    }
    return checked_day;
  }

  bool insert(const Item& item, const std::string& bytes) {
    const char* text = bytes.data() + item.offset;
    // meta follows the latest settings
    if (item.kind == kind_index(race_log::kSettings) &&
        !put_meta(race_log::kMetaSettings, std::string_view(text, item.length)))
      return false;
    sqlite3_stmt* st = item.kind == kSentence ? insert_sentence : insert_event;
    sqlite3_bind_double(st, 1, item.time);
    if (item.kind == kSentence) {
      sqlite3_bind_text(st, 2, text, static_cast<int>(item.length), SQLITE_STATIC);
    } else {
      const std::string_view kind = kKinds[static_cast<std::size_t>(item.kind)];
      sqlite3_bind_text(st, 2, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, text, static_cast<int>(item.length), SQLITE_STATIC);
    }
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    written_since_check += item.length + kRowBytes;
    return ok;
  }

  std::size_t count_sentences(const Batch& batch, std::size_t from) const {
    return static_cast<std::size_t>(std::count_if(batch.items.begin() + static_cast<std::ptrdiff_t>(from),
                                                  batch.items.end(),
                                                  [](const Item& i) { return i.kind == kSentence; }));
  }

  // One transaction per day file touched; a failure drops the rest of the batch (counted).
  void write(const Batch& batch) {
    std::size_t i = 0;
    while (i < batch.items.size()) {
      const std::string day = day_of(batch.items[i].time);
      if (db && day != open_day) close_db();
      if (!db && (Clock::now() < next_retry || !open(day))) {
        unrecorded += count_sentences(batch, i);
        return;
      }
      if (!exec("BEGIN")) {
        fail(options.dir / open_day, sqlite_error());
        unrecorded += count_sentences(batch, i);
        return;
      }
      std::size_t j = i;
      for (; j < batch.items.size() && day_of(batch.items[j].time) == open_day; ++j) {
        if (!insert(batch.items[j], batch.bytes)) break;
      }
      const bool inserted = j == batch.items.size() || day_of(batch.items[j].time) != open_day;
      if (!inserted || !exec("COMMIT")) {
        const std::string why = sqlite_error();
        exec("ROLLBACK");
        fail(options.dir / open_day, why);
        unrecorded += count_sentences(batch, i);
        return;
      }
      i = j;
    }
  }

  // Whether a day file other than today's is the recorder's; looked at again
  // only when its size or time changed.
  bool ours(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return false;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return false;
    const std::string key = path_text(file.filename());
    if (const auto it = verdicts.find(key); it != verdicts.end() && it->second.size == size && it->second.time == time)
      return it->second.ours;
    const bool made = recorder_made(file);
    if (verdicts.size() >= kMaxVerdicts) verdicts.clear();
    verdicts[key] = {size, time, made};
    return made;
  }

  // Past the bound, the oldest days go first, but only when deleting them
  // brings the folder within it; the one written to stays. Other files, and
  // day files the recorder did not make, are neither counted nor touched.
  void keep_within_bound() {
    const std::uint64_t step = std::max<std::uint64_t>(options.max_bytes / kSizeCheckParts, 1);
    if (Clock::now() < next_size_check && written_since_check < step) return;
    next_size_check = Clock::now() + kSizeCheckInterval;
    written_since_check = 0;
    checkpoint();  // the WAL counts: emptied into the file first
    const std::string current = open_day.substr(0, 10);
    struct Day {
      std::uintmax_t bytes = 0;
      std::vector<std::filesystem::path> files;
      bool ours = false;
    };
    std::map<std::string, Day> days;  // in date order
    std::error_code ec;
    for (std::filesystem::directory_iterator it(options.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string day;
      if (!day_file_name(path_text(it->path().filename()), day)) continue;
      std::error_code size_error;
      const std::uintmax_t size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
      if (size_error) continue;
      Day& entry = days[day];
      entry.bytes += size;
      entry.files.push_back(it->path());
    }
    std::uintmax_t total = 0;
    for (auto& [day, entry] : days) {
      entry.ours = day == current || ours(options.dir / (day + ".sqlite"));
      if (entry.ours) total += entry.bytes;
    }
    if (total <= options.max_bytes) return;
    const std::string bound = "record_max_mb (" + std::to_string(options.max_bytes >> 20) + " MB)";
    const auto today = days.find(current);
    if (today != days.end() && today->second.bytes > options.max_bytes) {
      // Deleting every earlier race would not bring it within the bound.
      if (over_bound_day == current) return;
      over_bound_day = current;
      const std::string why = "Race log: today's log alone is over " + bound +
                              ": earlier days are kept; raise record_max_mb or free space";
      say(why);
      set_state(RaceLogState::recording, why);
      return;
    }
    for (auto& [day, entry] : days) {
      if (total <= options.max_bytes) return;
      if (day == current || !entry.ours) continue;
      bool gone = true;
      for (const auto& path : entry.files) {
        std::error_code remove_error;
        std::filesystem::remove(path, remove_error);
        gone = gone && !remove_error;
      }
      if (gone) {
        total -= entry.bytes;
        say("Race log: deleted the log of " + day + " to keep the logs folder within " + bound);
      } else if (!undeletable[day]) {
        undeletable[day] = true;
        say("Race log: the log of " + day + " could not be deleted (another program has it open?)");
      }
    }
  }

  // `last`: the recorder stops, and says what is left unsaid.
  void report_dropped(bool last) {
    const std::uint64_t now_dropped = dropped;
    if (now_dropped == dropped_reported) return;
    const Clock::time_point now = Clock::now();
    if (!last && dropped_said && now - *dropped_said < RaceLogRecorder::kDroppedReportInterval) return;
    dropped_said = now;
    say("Race log: " + std::to_string(now_dropped - dropped_reported) +
        (now_dropped - dropped_reported == 1 ? " sentence" : " sentences") +
        " not recorded: the disk fell behind the feed");
    dropped_reported = now_dropped;
  }

  void run() {
    Batch batch;
    batch.reserve();
    // Commits on a fixed beat, not an interval after the last one ended, so a
    // slow write does not stretch what a kill can lose; a writer behind its
    // beat writes again at once.
    Clock::time_point beat = Clock::now();
    for (;;) {
      bool last = false;
      beat = std::max(beat + kCommitInterval, Clock::now());
      {
        std::unique_lock guard(lock);
        wake.wait_until(guard, beat, [this] { return stopping || waking; });
        last = stopping;
        waking = false;
        std::swap(batch, pending);
      }
      if (!db && state_now() == RaceLogState::failed && Clock::now() >= next_retry && batch.items.empty()) {
        // Nothing came meanwhile (the buffer refuses while failed): try the day of now.
        open(race_log::file_name(static_cast<std::time_t>(options.clock())));
      }
      if (!batch.items.empty()) write(batch);
      batch.clear();
      if (db) keep_within_bound();
      report_dropped(last);
      if (last) break;
    }
    close_db();
  }
};

RaceLogRecorder::RaceLogRecorder(RaceLogOptions options, Report report, StateChanged on_state)
    : _impl(std::make_unique<Impl>()) {
  Impl& impl = *_impl;
  impl.pending.reserve();
  impl.options = std::move(options);
  impl.report = std::move(report);
  impl.on_state = std::move(on_state);
  if (!impl.options.clock) impl.options.clock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  {
    std::lock_guard guard(impl.lock);
    impl.state = RaceLogState::failed;  // until the first open says otherwise
  }
  impl.open(race_log::file_name(static_cast<std::time_t>(impl.options.clock())));
  impl.writer = std::thread([&impl] { impl.run(); });
}

RaceLogRecorder::~RaceLogRecorder() { stop(); }

void RaceLogRecorder::sentence(std::string_view text) {
  if (!_impl->accepting.load(std::memory_order_relaxed)) {
    ++_impl->unrecorded;
    return;
  }
  _impl->enqueue(_impl->options.clock(), kSentence, text);
}

void RaceLogRecorder::event(std::string_view kind, std::string_view detail) {
  _impl->enqueue(_impl->options.clock(), kind_index(kind), detail);
}

void RaceLogRecorder::settings_changed(Settings value_settings) {
  const std::string text = value_settings.dump();
  {
    std::lock_guard guard(_impl->lock);
    _impl->options.value_settings = std::move(value_settings);
  }
  event(race_log::kSettings, text);
}

void RaceLogRecorder::link_line(std::string_view source, std::string_view text) {
  std::string_view kind = source == "ERROR" ? race_log::kError : race_log::kInfo;
  if (text.starts_with(TCPListener::kConnectedPrefix)) {
    kind = race_log::kConnected;
  } else if (text == "Connection closed by server") {
    kind = race_log::kClosed;
  } else if (text.starts_with(TCPListener::kRefusedPrefix)) {
    kind = race_log::kRefused;
  } else if (text.starts_with(TCPListener::kTimeoutPrefix)) {
    kind = race_log::kTimeout;
  } else if (text.starts_with("User channel ") && text.find(" name: ") != std::string_view::npos) {
    kind = race_log::kName;
  }
  event(kind, text);
}

void RaceLogRecorder::stop() {
  Impl& impl = *_impl;
  {
    std::lock_guard guard(impl.lock);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
  }
  impl.wake.notify_all();
  if (impl.writer.joinable()) impl.writer.join();
  impl.set_state(RaceLogState::off, {});
}

RaceLogState RaceLogRecorder::state() const { return _impl->state_now(); }

std::filesystem::path RaceLogRecorder::current_file() const {
  std::lock_guard guard(_impl->lock);
  return _impl->file;
}

std::uint64_t RaceLogRecorder::dropped() const { return _impl->dropped + _impl->unrecorded; }

std::optional<RaceLogOptions> race_log_options(const AppSettings& settings) {
  if (!settings.record) return std::nullopt;
  RaceLogOptions options;
  options.dir = race_log::logs_dir();
  options.max_bytes = static_cast<std::uint64_t>(settings.record_max_mb) << 20;
  options.program_version = kProgramVersion;
  options.value_settings = race_log::value_settings(settings);
  return options;
}

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  char block[1 << 14];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, block, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = !in.bad() && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace kv3
