// The race log's recorder: every sentence the link receives and the link's
// events, stored with their times into the day's SQLite database (the format
// is race_log_format.hpp's). The link's thread only appends to a bounded
// buffer; a thread of the recorder's own writes it out and commits at least
// twice a second, so a kill or a power cut loses at most the last second and
// leaves a database that passes integrity_check (WAL, synchronous=FULL).
//
// A folder that cannot be written, or a full disk, stops recording with one
// report; it is tried again once a minute, while the bridge serves on. Past
// the logs folder's bound the oldest days are deleted first, each with a
// report, but only when that brings the folder within it: a day file alone
// over the bound keeps every earlier day and goes on recording, said once.
// Only the recorder's own day files (a calendar date's name, the recorder's
// meta) are counted or ever deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv3_bridge/config.hpp"

namespace kv3 {

enum class RaceLogState {
  off,
  recording,  // with a reason: recording, but the day's log alone passes the folder's bound
  failed,     // not recording, trying again in a minute
};

struct RaceLogOptions {
  std::filesystem::path dir;          // the logs folder, made when missing
  std::uint64_t max_bytes = 0;        // the folder's bound, its day files with their WAL
  std::string program_version;
  std::string catalogue_hash;         // meta's catalogue_sha256
  Settings value_settings;            // race_log::value_settings of this Start
  std::function<double()> clock;      // Unix time: the store's clock
  // How long a failed folder or disk waits before it is tried again.
  std::chrono::milliseconds retry_interval = std::chrono::seconds(60);
};

class RaceLogRecorder {
 public:
  using Report = std::function<void(std::string_view line)>;
  // The state and, when failed, the sentence why; recording with a sentence:
  // the day's file alone is over the bound. From the recorder's thread.
  using StateChanged = std::function<void(RaceLogState state, const std::string& reason)>;

  // What waits for the disk at most: the disk may lag a few seconds (a sync
  // on a slow card, a virus scanner, a checkpoint) and a fast real feed (every
  // channel at 10 Hz, about 1,300 sentences a second of 60 bytes) fills 4 MiB
  // in 50 s. The writer is woken at half of it, so a flat-out feed (50 MB a
  // second here) drops nothing while the disk keeps up; past it sentences are
  // dropped and counted. Both buffers are reserved once at this size: at most
  // 8 MiB resident.
  static constexpr std::size_t kMaxPendingBytes = 4u << 20;
  // A commit at least this often: what a kill or a power cut can lose.
  static constexpr std::chrono::milliseconds kCommitInterval{500};
  // A disk that falls behind for a while is said once in this long, with the
  // sentences dropped meanwhile: the console is not a line per commit.
  static constexpr std::chrono::seconds kDroppedReportInterval{10};
  // The folder's size is looked at this often (a stat per day file), and the
  // WAL checkpointed into the day file, so it stays small and the file alone
  // holds nearly everything...
  static constexpr std::chrono::seconds kSizeCheckInterval{10};
  // ...and sooner after this part of the bound is written: a flat-out feed
  // writes 70 MB a second, 700 MB in the 10 s, and overshoots by 1/16 at most.
  static constexpr std::uint64_t kSizeCheckParts = 16;
  // What a row costs in the file beyond its text (its record, the time's
  // index entry, the pages' slack): 60 bytes measured, rounded up.
  static constexpr std::uint64_t kRowBytes = 64;
  // The WAL is cut back to this after a checkpoint (SQLite keeps it at its
  // largest otherwise: 2.4 MB beside a 192 KB log was seen).
  // About SQLite's own checkpoint size (1000 pages), so a file is not cut
  // and grown again at every checkpoint.
  static constexpr std::int64_t kWalLimitBytes = 4 << 20;
  // A sentence longer than the link's line bound never comes; a detail of an
  // event is a line of the console.
  static constexpr std::size_t kMaxTextBytes = 64u << 10;

  // Opens (or makes) the day's database at once, writes meta and the
  // "settings" event; on_state hears "recording" or "failed".
  RaceLogRecorder(RaceLogOptions options, Report report, StateChanged on_state = {});
  ~RaceLogRecorder();  // stop()
  RaceLogRecorder(const RaceLogRecorder&) = delete;
  RaceLogRecorder& operator=(const RaceLogRecorder&) = delete;

  // A received sentence, without its line end; any thread, cheap.
  void sentence(std::string_view text);
  // An event of the kinds race_log_format.hpp lists.
  void event(std::string_view kind, std::string_view detail);
  // The settings that change values, changed while recording: a "settings"
  // event from here on, and meta's settings.
  void settings_changed(Settings value_settings);
  // A line of the link ("INFO" or "ERROR" and its text), as an event of its kind.
  void link_line(std::string_view source, std::string_view text);

  // Writes what waits, commits and closes; later calls do nothing.
  void stop();
  RaceLogState state() const;
  // The day file written to now, or the one that failed.
  std::filesystem::path current_file() const;
  // Sentences dropped since the start: the disk fell behind or recording had stopped.
  std::uint64_t dropped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

// What the settings ask of the race log: absent when record is off. The
// clock and the catalogue's hash are the bridge's to fill in at each Start.
std::optional<RaceLogOptions> race_log_options(const AppSettings& settings);

// The SHA-256 of a file's bytes in lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace kv3
