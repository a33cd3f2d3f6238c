// The simulator as a real process on loopback: the stream it sends, its
// replies to channel-name requests, replays of text files and race logs,
// hostile clients and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sqlite3.h>

#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/feed/line_framer.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "kv3_bridge/text.hpp"
#include "child_process.hpp"
#include "test_support.hpp"


namespace kv3 {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the waits for the simulator. It also serves as the upper limit of replays whose exact
// length does not matter, so it must stay longer than the longest recording played at its own
// pace, 1.5 s.
constexpr auto kTimeout = 3s;

// The simulator as a child process with its stdout and stderr piped back.
class SimProcess : public test::ChildProcess {
 public:
  explicit SimProcess(std::vector<std::string> args, const Environment& environment = {})
      : ChildProcess(KV3_SIM_PATH, std::move(args), environment) {}
};

// A TCP client whose reads all end at a deadline.
class SimClient {
 public:
  // The connect blocks and throws boost::system::system_error when it is refused; the one-replay
  // test relies on that throw to see that the port is closed.
  explicit SimClient(std::uint16_t port) : _socket(_io) {
    _socket.connect({net::ip::address_v4::loopback(), port});
  }

  // The next line with its line end; nothing at the end of the stream (eof()) or the deadline.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      // Lines already received are handed out before the end of the stream or the deadline is
      // looked at, so nothing that arrived ahead of a close is lost. A part of a line stays in the
      // buffer for the next call.
      if (const auto lf = _buffer.find('\n'); lf != std::string::npos) {
        std::string line = _buffer.substr(0, lf + 1);
        _buffer.erase(0, lf + 1);
        return line;
      }
      if (_eof) return std::nullopt;
      std::optional<boost::system::error_code> result;
      std::size_t got = 0;
      _socket.async_read_some(net::buffer(_chunk), [&](boost::system::error_code ec, std::size_t n) {
        result = ec;
        got = n;
      });
      // An io_context that ran out of work is stopped; without the restart, run_until would return
      // at once and look like a timeout.
      _io.restart();
      _io.run_until(deadline);
      const bool timed_out = !result;
      if (timed_out) {
        // The handler refers to result and got on this stack frame. Cancelling and then running it
        // to its end makes sure it cannot fire during a later call, when those variables are gone.
        _socket.cancel();
        _io.restart();
        _io.run();
      }
      // The abort comes from the cancel above and leaves the stream open. Other errors, a reset as
      // well as a plain close, count as the end.
      if (*result && *result != net::error::operation_aborted) _eof = true;
      // Done even after a timeout, because the read may have completed just as it was cancelled;
      // those bytes would otherwise vanish from the stream.
      _buffer.append(_chunk.data(), got);
      if (timed_out) return std::nullopt;
    }
  }

  // Every line up to the end of the stream; fails the test when the stream does not end in time.
  std::vector<std::string> read_to_end() {
    // One deadline covers the whole stream, not each line, so a sender that trickles on without an
    // end still fails in time.
    const auto deadline = Clock::now() + kTimeout;
    std::vector<std::string> lines;
    while (auto line = read_line(deadline)) lines.push_back(std::move(*line));
    EXPECT_TRUE(_eof) << "the stream did not end";
    EXPECT_EQ(_buffer, "") << "bytes after the last line end";
    return lines;
  }

  void send(std::string_view bytes) { net::write(_socket, net::buffer(bytes.data(), bytes.size())); }

  // Closes with a reset instead of a goodbye.
  void reset() {
    // Linger on with a time of zero makes close drop unsent data and send a reset, so the
    // simulator meets an error and not an orderly end.
    _socket.set_option(net::socket_base::linger(true, 0));
    _socket.close();
  }

  bool eof() const { return _eof; }

 private:
  net::io_context _io;
  net::ip::tcp::socket _socket;
  std::array<char, 65536> _chunk{};
  std::string _buffer;
  bool _eof = false;
};

// One line as Expedition frames it: body, "*", XOR of the body in two upper-case hex digits, CR LF.
::testing::AssertionResult IsFramed(std::string_view line) {
  if (!line.ends_with("\r\n")) return ::testing::AssertionFailure() << "no CR LF: " << line;
  const std::string_view text = line.substr(0, line.size() - 2);
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return ::testing::AssertionFailure() << "stray line end: " << line;
  const auto star = text.find('*');
  // The first star has to be followed by exactly two characters, so a second star earlier in the
  // body fails too. In "#0*13" the star is at 2 and the size is 5.
  if (star == std::string_view::npos || star + 3 != text.size())
    return ::testing::AssertionFailure() << "no *CS at the end: " << line;
  unsigned x = 0;
  // Through unsigned char, since a negative char would set the high bits of x and print more than
  // two digits.
  for (char c : text.substr(0, star)) x ^= static_cast<unsigned char>(c);
  char expected[3];
  std::snprintf(expected, sizeof expected, "%02X", x);
  if (text.substr(star + 1) != expected)
    return ::testing::AssertionFailure() << "checksum should be " << expected << ": " << line;
  return ::testing::AssertionSuccess();
}

std::vector<std::string> fields(std::string_view line) {
  // A line without a star is kept whole, as substr takes npos to mean the rest. "#0,1,6.5*0F"
  // becomes #0, 1 and 6.5; empty fields are kept, and an empty line gives one empty field.
  line = line.substr(0, line.find('*'));
  std::vector<std::string> out;
  for (;;) {
    const auto comma = line.find(',');
    out.emplace_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// What a generated stream held.
struct StreamShape {
  std::size_t data = 0, short_data = 0, long_data = 0, external = 0;
  std::set<std::string> channels;  // of the data sentences
};

StreamShape shape_of(const std::vector<std::string>& lines) {
  StreamShape s;
  for (const auto& line : lines) {
    EXPECT_TRUE(IsFramed(line));
    const auto f = fields(line);
    if (line.starts_with("#0,")) {
      EXPECT_EQ(f.size() % 2, 1u) << "unpaired field: " << line;
      ++s.data;
      // The conditional picks the counter itself, and the increment applies to it: 11 fields are
      // five pairs and count as short, 13 are six and long.
      ++((f.size() - 1) / 2 <= 5 ? s.short_data : s.long_data);
      for (std::size_t i = 1; i + 1 < f.size(); i += 2) {
        s.channels.insert(f[i]);
        // Sail channels have letters for numbers and text for values, so the two number checks
        // would fail on a good sentence.
        if (!sail_channel_name(f[i]).empty()) continue;
        EXPECT_TRUE(parse_int(f[i])) << f[i] << " in " << line;
        const auto value = parse_double(f[i + 1]);
        EXPECT_TRUE(value && std::isfinite(*value)) << f[i + 1] << " in " << line;
      }
    } else if (line.starts_with("E,")) {
      ++s.external;
    } else {
      ADD_FAILURE() << "neither a data nor an external sentence: " << line;
    }
  }
  return s;
}

TEST(SimStream, SentencesAreFramedSparseAndFillTheDefaultCatalogue) {
  // Port 0 leaves the choice to the system, so tests can run side by side; sim.port() gives the
  // port that was taken.
  SimProcess sim({"--port", "0", "--rate", "max", "--count", "400", "--quiet"});
  SimClient client(sim.port());
  const auto lines = client.read_to_end();
  ASSERT_EQ(lines.size(), 400u);  // --count ends the stream

  const StreamShape s = shape_of(lines);
  EXPECT_GT(s.short_data, s.data * 8 / 10) << "mostly one to five pairs";
  EXPECT_GE(s.long_data, 1u);
  EXPECT_GE(s.external, 1u);

  test::IsolatedFiles files;
  // The catalogue shipped with the program is put in the place of the user's own, so the names
  // below come from it and not from the machine running the test.
  files.write_user_catalogue(test::read_file_text(test::shipped_catalogue()));
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  catalogue->reload_channels();
  ExpeditionDataStore store(catalogue);
  ExpeditionSession session(catalogue);
  // Runs the stream through the real parser, so the simulator and the bridge have to agree on the
  // format. The store ends with the last value of each channel, and the ranges are tested on
  // those.
  for (const auto& line : lines) parse_expedition_packet(line, store, session);
  EXPECT_EQ(store.get_status().boat_id, "0");

  // Ranges that catch wrong units: knots, metres, decimal days, nautical miles.
  struct Range {
    const char* name;
    double lo, hi;
  };
  // Time Gun is in days, so one minute is 60 / 86400, about 0.0007, and a countdown given in
  // seconds would soon leave its range. MagVar is expected as a constant, hence its equal bounds.
  const Range ranges[] = {
      {"BSP", 5.0, 9.0},          {"TWS", 8.0, 20.0},        {"AWA", -60.0, 60.0},
      {"HDG", 0.0, 360.0},        {"Depth (m)", 2.0, 40.0},  {"Depth Aft (m)", 2.0, 40.0},
      {"MagVar", -2.5, -2.5},     {"Heel", -30.0, 30.0},     {"Time Gun", -60.0 / 86400, 300.0 / 86400},
      {"Burn", -0.01, 0.01},      {"Dist Line m", 0.0, 1.0}, {"Dist Below m", -1.0, 1.0},
      {"User0", 5.0, 30.0},       {"Air Temp", 0.0, 40.0},
  };
  for (const auto& r : ranges) {
    const auto rec = store.get_channel(r.name);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_GE(rec->value, r.lo) << r.name;
    EXPECT_LE(rec->value, r.hi) << r.name;
  }
  const auto alt = store.get_channel("Alt0");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->display_name, "Depth (m)");
  EXPECT_EQ(alt->value, store.get_channel("Depth (m)")->value);
  struct Text {
    const char* name;
    const char* shown;
  };
  for (const auto& t : {Text{"Sail", "J2"}, Text{"SailMark", "A2"}, Text{"SailNext", "J1"}}) {
    const auto rec = store.get_channel(t.name);
    ASSERT_TRUE(rec) << t.name;
    EXPECT_EQ(rec->display_value, t.shown);
  }
}

TEST(SimStream, OptionsShapeTheStream) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t count;
    std::size_t min_channels, max_channels;
    bool external;
    Clock::duration min_elapsed;
  };
  // Thirty sentences at 100 a second take about 0.3 s; 250 ms allows for any sent before the clock
  // starts. With --rate max no time is asked for. SIZE_MAX stands for no upper limit.
  const Case cases[] = {
      {"five channels, paced, no external",
       {"--channels", "5", "--no-external", "--rate", "100"}, 30, 5, 5, false, 250ms},
      {"sixty channels", {"--channels", "60", "--rate", "max"}, 60, 60, 60, true, 0ms},
      {"every channel by default", {"--rate", "max"}, 60, 60, SIZE_MAX, true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--quiet", "--count", std::to_string(c.count)});
    SimProcess sim(args);
    SimClient client(sim.port());
    const auto start = Clock::now();
    const auto lines = client.read_to_end();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(lines.size(), c.count);
    const StreamShape s = shape_of(lines);
    EXPECT_GE(s.channels.size(), c.min_channels);
    EXPECT_LE(s.channels.size(), c.max_channels);
    EXPECT_EQ(s.external > 0, c.external);
    EXPECT_GE(elapsed, c.min_elapsed);
  }
}

TEST(SimChannelNames, RequestsAreAnsweredInOrderOnTheSameConnection) {
  SimProcess sim({"--port", "0", "--quiet"});
  SimClient client(sim.port());
  // An unknown channel gets no reply; the User channels come in every framing a client may use.
  std::string requests = build_command_line("#S,GETCHANNELNAME,99999");
  // All requests go out in one write, so the simulator has to split them itself. The four framings
  // are checksum or none, each with CR LF or a bare LF; consecutive channel numbers take them in
  // turn.
  for (std::int64_t n = USER_CHANNEL_START; n <= USER_CHANNEL_END; ++n) {
    const std::string command = "#S,GETCHANNELNAME," + std::to_string(n);
    switch (n % 4) {
      case 0: requests += build_command_line(command); break;
      case 1: requests += command + "\r\n"; break;
      case 2: requests += command + "\n"; break;
      default: requests += command + "*" + calculate_command_checksum(command) + "\n"; break;
    }
  }
  client.send(requests);

  std::vector<std::vector<std::string>> replies;
  const auto deadline = Clock::now() + kTimeout;
  while (replies.size() < 32) {
    const auto line = client.read_line(deadline);
    ASSERT_TRUE(line) << "only " << replies.size() << " replies";
    // The generated stream runs on between the replies; its lines are passed over.
    if (!line->starts_with("#S,")) continue;
    EXPECT_TRUE(IsFramed(*line));
    replies.push_back(fields(*line));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& f = replies[i];
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1], "CHANNELNAME");
    // The order is what is checked here: a reply to the unknown 99999 would come first and shift
    // the later ones by one place.
    EXPECT_EQ(f[2], std::to_string(USER_CHANNEL_START + static_cast<std::int64_t>(i)));
    EXPECT_GT(f[3].size(), 0u);
    EXPECT_LT(f[3].size(), 28u) << f[3];
    EXPECT_GT(f[4].size(), 0u);
    EXPECT_LT(f[4].size(), 10u) << f[4];
  }
  struct Named {
    std::size_t index;
    const char* long_name;
    const char* short_name;
  };
  for (const auto& n : {Named{0, "Forestay tension", "FstayT"}, Named{1, "Backstay", "Bstay"},
                        Named{2, "Foil rake", "Foil"}, Named{18, "User channel 18", "User18"}}) {
    EXPECT_EQ(replies[n.index][3], n.long_name);
    EXPECT_EQ(replies[n.index][4], n.short_name);
  }
}

TEST(SimReplay, SendsExactlyTheRecordedLines) {
  // The stamps set the pace and are left out of what is sent, as are blank lines and the spaces
  // after a stamp. A checksum is passed on as it stands, and a line without one gets none.
  const std::string seconds_stamped =
      "[0.000] #0,1,6.50*38\n"
      "[0.100]   #0,17,8.2\n"
      "\n"
      "[0.400] E,14,18.5\n"
      "#S,STATUS,1\n";  // no stamp: right after the one before
  const std::vector<std::string> seconds_lines = {"#0,1,6.50*38\r\n", "#0,17,8.2\r\n", "E,14,18.5\r\n",
                                                  "#S,STATUS,1\r\n"};
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> args;
    std::vector<std::string> expected;
    Clock::duration min_elapsed, max_elapsed;
  };
  // The time limits follow from the stamps. The first file spans 0.4 s, so 350 ms is its lower
  // limit, and --fast must finish within 200 ms, half the recorded time. Across midnight, 59.900
  // to 00.150 is 250 ms; taken as a plain difference it would be nearly a day back.
  const Case cases[] = {
      {"seconds stamps, recorded pace", seconds_stamped, {}, seconds_lines, 350ms, kTimeout},
      {"--fast ignores the stamps", seconds_stamped, {"--fast"}, seconds_lines, 0ms, 200ms},
      {"times of day across midnight",
       "23:59:59.900 #0,5,14.2\r\n[00:00:00.150] #0,6,251.0\r\n",
       {},
       {"#0,5,14.2\r\n", "#0,6,251.0\r\n"},
       200ms,
       kTimeout},
      {"no stamps: at --rate, odd prefixes kept",
       "#0,1,7.1\r\n[not a stamp] x\r\n12.5 #0,2,3\r\n  \r\nE,15,16.0*7F\r\n",
       {"--rate", "max"},
       {"#0,1,7.1\r\n", "[not a stamp] x\r\n", "12.5 #0,2,3\r\n", "E,15,16.0*7F\r\n"},
       0ms,
       kTimeout},
      {"a line longer than one read",
       "#0,1,7.1\n#S," + std::string(200000, 'x') + "\nE,15,16.0",
       {"--rate", "max"},
       {"#0,1,7.1\r\n", "#S," + std::string(200000, 'x') + "\r\n", "E,15,16.0\r\n"},
       0ms,
       kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.path() / "sim_replay.txt";
    test::write_file(path, c.file);
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--quiet", "--replay", path.string()});
    SimProcess sim(args);
    SimClient client(sim.port());
    const auto start = Clock::now();
    EXPECT_EQ(client.read_to_end(), c.expected);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed);
  }
}

// A run replays once: a bridge that reconnects after the end is refused, not
// shown the race again as if it were live; --loop keeps serving.
TEST(SimReplay, OneReplayARunUnlessLoop) {
  test::TempDir dir;
  const auto path = dir.path() / "race.txt";
  test::write_file(path, "#0,1,6.5\n#0,5,14.2\n");
  const std::vector<std::string> lines = {"#0,1,6.5\r\n", "#0,5,14.2\r\n"};
  {
    SimProcess once({"--port", "0", "--quiet", "--fast", "--replay", path.string()});
    const std::uint16_t port = once.port();
    SimClient first(port);
    EXPECT_EQ(first.read_to_end(), lines);
    // Waits for the message before connecting again; a second connection made too early could
    // still be accepted and the throw below would not come.
    EXPECT_TRUE(once.read_stdout_until("replay finished: no further connections (--loop replays it again)", kTimeout))
        << once.all_stdout();
    EXPECT_THROW(SimClient again(port), boost::system::system_error);
    EXPECT_EQ(once.wait(), 0);
  }

  SimProcess looping({"--port", "0", "--quiet", "--fast", "--loop", "--replay", path.string()});
  const std::uint16_t port = looping.port();
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    SimClient client(port);
    const auto deadline = Clock::now() + kTimeout;
    // Four lines are two passes of the two-line file, which shows it starting over within one
    // connection; the second connection shows that the port stays open.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(client.read_line(deadline), lines[i % 2]);
    client.reset();
  }
  EXPECT_EQ(looping.all_stdout().find("replay finished"), std::string::npos);
}

TEST(SimReplay, ATextPastItsBoundsIsRefusedWithoutReadingOn) {
  test::TempDir dir;
  const auto file = [&](const char* name, const std::string& text) {
    const auto path = dir.path() / name;
    test::write_file(path, text);
    return path.string();
  };
  const std::size_t line_bound = LineFramer::kMaxLineBytes;
  const std::string long_line = file("long_line.txt", "#0,1,6.5\n#0,2,7\n" + std::string(line_bound + 1, 'x'));
  const std::string endless = file("no_line_feed.txt", std::string(3 * line_bound, 'x'));
  // Larger than a replay reads, with no disk taken: a file of holes.
  const std::string large = file("large.txt", "#0,1,6.5\n");
  std::filesystem::resize_file(large, (std::uintmax_t{512} << 20) + 1);
  struct Case {
    std::string replay;
    std::string says;
  };
  std::vector<Case> cases = {
      {long_line, "has a line longer than 1024 KB (line 3)"},
      {endless, "has a line longer than 1024 KB (line 1)"},
      {large, "is longer than 512 MB, more than a replay reads"},
  };
  // A device that never ends: refused at the line's bound, not at its end.
  if (std::filesystem::exists("/dev/zero")) cases.push_back({"/dev/zero", "has a line longer than 1024 KB (line 1)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replay);
    SimProcess sim({"--port", "0", "--quiet", "--replay", c.replay});
    // No client connects: the file is judged at the start, and the program ends with 2 by itself.
    EXPECT_EQ(sim.wait(), 2);
    const std::string said = sim.all_stderr();
    EXPECT_NE(said.find("expedition_sim: the replay file " + c.replay + " " + c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

// A database file written with SQLite itself, as the recorder writes its race logs.
class Database {
 public:
  explicit Database(const std::filesystem::path& path) {
    // SQLite takes file names in UTF-8, while path::string() would use the local code page on
    // Windows.
    const std::u8string name = path.u8string();
    if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot create " << path << ": " << sqlite3_errmsg(_db);
  }
  // Needed after a failed open as well, since SQLite usually hands back a handle then too; closing
  // null does nothing.
  ~Database() { sqlite3_close(_db); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
    sqlite3_free(error);
  }

  void add_sentence(double received, const std::string& text) {
    sqlite3_stmt* insert = nullptr;
    // Bound values instead of pasted SQL, so quotes in a sentence need no escaping and the time
    // keeps its full precision as a double.
    sqlite3_prepare_v2(_db, "INSERT INTO sentences(received, text) VALUES(?1, ?2)", -1, &insert, nullptr);
    sqlite3_bind_double(insert, 1, received);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(_db);
    sqlite3_finalize(insert);
  }

 private:
  sqlite3* _db = nullptr;
};

struct LogRow {
  double received;  // Unix time
  std::string text;
};

// A race log in the recorder's format holding `rows`, stored in the order given.
void write_race_log(Database& db, const std::vector<LogRow>& rows) {
  // SQLite does not switch to or from WAL inside a transaction, so this comes before BEGIN. The
  // single transaction then spares a commit for each row, which counts in the test that stores
  // 5000.
  db.exec("PRAGMA journal_mode=WAL;");
  db.exec(std::string(race_log::kSchema));
  db.exec("BEGIN;");
  db.exec("INSERT INTO meta VALUES('program_version', '" KV3_VERSION "');");
  db.exec("INSERT INTO events VALUES(1798880000, 'start', '127.0.0.1:5010');");
  for (const auto& row : rows) db.add_sentence(row.received, row.text);
  db.exec("COMMIT;");
}

void write_race_log(const std::filesystem::path& path, const std::vector<LogRow>& rows) {
  // Closing the only connection at the end of the function moves the WAL into the main file, so
  // the file is complete by itself when it is read or cut short afterwards.
  Database db(path);
  write_race_log(db, rows);
}

// 2027-01-02 11:00:00 UTC, 2027-01-03 00:00:00 in Auckland.
constexpr double kEleven = 1798887600.0;

TEST(SimRaceLog, PlaysItsSentencesInTheOrderReceivedAtTheRecordedPace) {
  // Seconds after the first; two of one instant, kept in the order stored.
  const std::vector<LogRow> recorded = {
      {0.00, "#0,1,6.50*38"}, {0.05, "#0,2,-31.4"}, {0.05, "#0,3,14.20 "}, {0.20, "E,14,18.5,15,16.2"},
      {0.35, "#0,5,14.2"},    {0.50, "#0,6,251.0"}, {0.62, "#S,STATUS,1"},  {0.80, "#0,13,212.4,50,208.0"},
      {1.00, "#0,17,8.2"},    {1.10, "#0,18,-15.3"}, {1.30, "#0,204,0.00347222"}, {1.50, "#0,1,6.61"},
  };
  std::vector<LogRow> stored;  // the last first, the instant's pair in its order
  for (std::size_t i = recorded.size(); i-- > 0;)
    stored.push_back({kEleven + recorded[i].received, recorded[i].text});
  // The reversal also turned round the two rows of 0.05 s. Of 12 rows, recorded 1 and 2 landed at
  // 10 and 9; swapping them puts them back in their order, since their times cannot tell them
  // apart.
  std::swap(stored[recorded.size() - 2], stored[recorded.size() - 3]);
  test::TempDir dir;
  const auto log = dir.path() / "2027-01-02.sqlite";
  // Kept open, as the bridge keeps today's log: the rows are still in its WAL.
  Database recorder(log);
  write_race_log(recorder, stored);
  // Stops here if the WAL is empty: the case of a log still held open by its writer would then not
  // be covered.
  ASSERT_GT(std::filesystem::file_size(log.string() + "-wal"), 0u);
  const std::string bytes = test::read_file_text(log);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t passes;  // 0: ends after one
  };
  const Case cases[] = {
      {"recorded pace", {}, 0},
      {"--fast", {"--fast"}, 0},
      {"--fast --loop starts over", {"--fast", "--loop"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--quiet", "--replay", log.string()});
    SimProcess sim(args);
    SimClient client(sim.port());
    const auto deadline = Clock::now() + kTimeout;
    std::vector<std::string> expected, got;
    for (std::size_t pass = 0; pass < std::max<std::size_t>(c.passes, 1); ++pass)
      for (const auto& row : recorded) expected.push_back(row.text + "\r\n");
    std::vector<Clock::time_point> arrived;
    while (got.size() < expected.size()) {
      auto line = client.read_line(deadline);
      if (!line) break;
      got.push_back(std::move(*line));
      arrived.push_back(Clock::now());
    }
    // An ASSERT, because the code below indexes arrived by the rows of recorded and would run past
    // its end if lines were missing.
    ASSERT_EQ(got, expected);
    if (c.passes == 0) {
      EXPECT_FALSE(client.read_line(deadline));
      EXPECT_TRUE(client.eof());
    }
    const auto since_first = [&](std::size_t i) {
      return std::chrono::duration<double>(arrived[i] - arrived[0]).count();
    };
    if (c.args.empty()) {
      // Measured from the first arrival, so the time to start and connect drops out; 50 ms either
      // way is allowed for each line, not added up along the recording.
      for (std::size_t i = 0; i < recorded.size(); ++i)
        EXPECT_NEAR(since_first(i), recorded[i].received, 0.05) << got[i];
    } else {
      // The recording lasts 1.5 s, so under 1 s proves that the stamps were not waited for.
      EXPECT_LT(since_first(recorded.size() - 1), 1.0) << "the pass took longer than the recording's pace would";
    }
  }
  EXPECT_EQ(test::read_file_text(log), bytes) << "the replay wrote to the log";
}

// Around 11:00 UTC of 2027-01-02: in Auckland (UTC+13 in summer) the recording
// crosses midnight, its day still the 2nd, the date of its first sentence.
const std::vector<LogRow> kWindowRows = {
    {kEleven - 90.0, "#0,1,0"}, {kEleven - 60.0, "#0,1,1"}, {kEleven - 0.1, "#0,1,2"}, {kEleven, "#0,1,3"},
    {kEleven + 0.2, "#0,1,4"},  {kEleven + 60.0, "#0,1,5"}, {kEleven + 120.0, "#0,1,6"},
};
// Auckland's rules in POSIX form, so no zone database is needed.
constexpr const char* kAuckland = "NZST-12NZDT,M9.5.0,M4.1.0/3";

TEST(SimRaceLog, FromAndToPickAPartOfTheRecordingsDayInLocalTime) {
  if (test::running_under_wine()) GTEST_SKIP() << "Wine takes its time zone from the host, not from TZ";
  test::TempDir dir;
  const auto log = dir.path() / "day.sqlite";
  write_race_log(log, kWindowRows);
  struct Case {
    const char* what;
    const char* tz;
    std::vector<std::string> args;
    std::vector<std::size_t> sent;  // of kWindowRows
  };
  // Worked through: 11:00 to 11:01 takes rows 3 and 4, as row 5 falls on 11:01 exactly. Were the
  // pace counted from row 0, the first line would wait 90 s and miss the deadline. In Auckland
  // 11:00 UTC is midnight, so 23:59 is 10:59 UTC: --from takes row 1 onward, and --to leaves row 0
  // at 23:58:30.
  const Case cases[] = {
      {"at the recorded pace, counted from the first one sent", "UTC", {"--from", "11:00", "--to", "11:01"}, {3, 4}},
      {"--to is exclusive at the minute", "UTC", {"--fast", "--to", "11:00"}, {0, 1, 2}},
      {"--from alone", "UTC", {"--fast", "--from", "10:59"}, {1, 2, 3, 4, 5, 6}},
      {"on the first sentence's day, past midnight too", kAuckland, {"--fast", "--from", "23:59"}, {1, 2, 3, 4, 5, 6}},
      {"--to alone", kAuckland, {"--fast", "--to", "23:59"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", TZ=" + c.tz);
#ifdef _WIN32
    if (std::string_view(c.tz) != "UTC") continue;  // the CRT's TZ takes no rules of summer time
#endif
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--quiet", "--replay", log.string()});
    // TZ is set for the child process, so the zone of the machine running the test has no
    // influence.
    SimProcess sim(args, {{"TZ", c.tz}});
    SimClient client(sim.port());
    std::vector<std::string> expected;
    for (const std::size_t i : c.sent) expected.push_back(kWindowRows[i].text + "\r\n");
    EXPECT_EQ(client.read_to_end(), expected);
  }
}

TEST(SimRaceLog, BadTimesWindowsAndFilesAreRefused) {
  test::TempDir dir;
  const auto file = [&](const char* name) { return (dir.path() / name).string(); };
  write_race_log(file("day.sqlite"), kWindowRows);
  write_race_log(file("empty.sqlite"), {});
  // Plain text under a database's name: the refusal shows that the content decides, not the
  // ending.
  test::write_file(file("text.sqlite"), "[0.0] #0,1,6.50*38\n");
  Database(file("meta_only.sqlite")).exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);");
  Database(file("worded_time.sqlite"))
      .exec("CREATE TABLE sentences(received, text); INSERT INTO sentences VALUES(1798887600, '#0,1,6.5'), "
            "('noon', '#0,1,6.6');");
  // The length is given because the 16-byte header ends in a NUL, where a plain C string would
  // stop. What follows is no valid database content, so the header alone must not be enough.
  test::write_file(file("garbage.sqlite"), std::string("SQLite format 3\0", 16) + std::string(4096, '\x5a'));
  {
    std::vector<LogRow> rows;
    for (int i = 0; i < 5000; ++i) rows.push_back({kEleven + i * 0.1, "#0,1," + std::to_string(i)});
    write_race_log(file("cut.sqlite"), rows);
    // 5000 rows fill many pages; with half of the file gone, pages that the database refers to are
    // missing.
    std::filesystem::resize_file(file("cut.sqlite"), std::filesystem::file_size(file("cut.sqlite")) / 2);
  }
  struct Case {
    const char* replay;  // nullptr: none
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"day.sqlite", {"--from", "25:00"}, "--from needs a local time HH:MM from 00:00 to 23:59, not \"25:00\""},
      {"day.sqlite", {"--to", "7"}, "--to needs a local time HH:MM from 00:00 to 23:59, not \"7\""},
      {"day.sqlite", {"--from", "aa:bb"}, "not \"aa:bb\""},
      {"day.sqlite", {"--from", "11:00", "--to", "10:59"}, "--from 11:00 is not before --to 10:59"},
      {"day.sqlite", {"--from", "11:00", "--to", "11:00"}, "--from 11:00 is not before --to 11:00"},
      // Before the first sentence's minute in any zone.
      {"day.sqlite", {"--to", "00:01"}, "day.sqlite holds no sentence before 00:01 on"},
      {nullptr, {"--to", "11:00"}, "--from and --to go with --replay of a race log"},
      {"text.sqlite", {"--from", "11:00"}, "--from and --to go with a race log"},
      {"empty.sqlite", {}, "empty.sqlite holds no sentences"},
      {"meta_only.sqlite", {}, "meta_only.sqlite is not a readable race log: no such table: sentences"},
      {"worded_time.sqlite",
       {},
       "worded_time.sqlite is not a readable race log: a sentence's received time is not a number"},
      {"garbage.sqlite", {}, "garbage.sqlite is not a readable race log: file is not a database"},
      {"cut.sqlite", {}, "cut.sqlite is not a readable race log: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--quiet"});
    if (c.replay) args.insert(args.end(), {"--replay", file(c.replay)});
    SimProcess sim(args, {{"TZ", "UTC"}});
    EXPECT_EQ(sim.wait(), 2);
    const std::string said = sim.all_stderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST(SimClients, StalledAndResettingClientsDoNotDisturbOthers) {
  SimProcess sim({"--port", "0", "--rate", "max", "--quiet"});
  const auto port = sim.port();
  SimClient stalled(port);  // never reads: its writes stay pending
  {
    SimClient resetting(port);
    // One line read first proves that the connection was being served when it is reset.
    ASSERT_TRUE(resetting.read_line(Clock::now() + kTimeout));
    resetting.reset();
  }
  SimClient healthy(port);
  std::size_t lines = 0;
  const auto until = Clock::now() + 300ms;
  while (healthy.read_line(until)) ++lines;
  // Tells a deadline from an end: the loop stops at both, and the stream must still be open.
  EXPECT_FALSE(healthy.eof());
  EXPECT_GT(lines, 1000u);
  // Flat out to a client that reads nothing must not pile up in memory.
  if (const long kb = sim.resident_kb(); kb >= 0) {
    EXPECT_LT(kb, 64 * 1024);
  }
  // The stalled client is still connected here, so stopping must not wait for its pending writes.
  // The exit code is checked just where terminate is a request and not a kill.
  const std::optional<int> status = sim.terminate();
  if (test::ChildProcess::kTerminateAsksToStop) {
    EXPECT_EQ(status, 0);
  }
}

TEST(SimCommandLine, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // on stdout for 0, on stderr otherwise
  };
  const Case cases[] = {
      {{"--help"}, 0, "--replay FILE"},
      {{"--version"}, 0, "expedition_sim " KV3_VERSION},
      {{"--version=1"}, 2, "--version takes no value"},
      {{"--port", "0", "--duration", "0.2", "--quiet"}, 0, "listening on 127.0.0.1:"},
      {{"--bogus"}, 2, "--bogus"},
      {{"stray"}, 2, "stray"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--port", "65536"}, 2, "--port"},
      {{"--port=x"}, 2, "--port"},
      {{"--rate", "fast"}, 2, "--rate"},
      {{"--rate", "-1"}, 2, "--rate"},
      {{"--channels", "0"}, 2, "--channels"},
      {{"--count", "0"}, 2, "--count"},
      {{"--duration", "0"}, 2, "--duration"},
      {{"--bind", "nowhere"}, 2, "--bind"},
      {{"--replay", "/nonexistent/sim_missing.txt"}, 2, "sim_missing.txt"},
      {{"--fast"}, 2, "--replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    SimProcess sim(c.args);
    EXPECT_EQ(sim.wait(), c.exit_code);
    // Success speaks on stdout and failure on stderr, so a message on the wrong stream fails the
    // row.
    const std::string said = c.exit_code == 0 ? sim.all_stdout() : sim.all_stderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace kv3
