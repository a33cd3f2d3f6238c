// expedition_sim: an Expedition stand-in for development, demos and tests.
//
// A TCP server that streams instrument sentences to every client the way
// Expedition does (sparse "#0,ch,val,...*CS" sentences of one to five pairs,
// now and then a long one, the odd "E," external sentence) and answers
// "#S,GETCHANNELNAME,n" requests. The boat is one model of the elapsed time,
// so every client sees the same evolving boat. Or it replays a recorded file:
// a text file, or a race log of the bridge (read once at the start, never written).
//
// One io_context thread serves everything. Each client has at most one write
// in flight; what becomes due meanwhile is batched into the next write, a
// client that falls more than a second behind a paced stream skips ahead, and
// one that sends requests without reading the replies is no longer read from,
// so a slow reader never makes the simulator buffer without bound.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sqlite3.h>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/feed/line_framer.hpp"
#include "kv3_bridge/feed/net_error.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/version.hpp"

namespace kv3 {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultPort = 5010;
constexpr double kDefaultRate = 10.0;
// A full snapshot opens every stream (the watch shows everything at once) and recurs this often.
constexpr std::uint64_t kLongEvery = 40;
// One "E," sentence in this many, offset from the snapshots.
constexpr std::uint64_t kExternalEvery = 50;
constexpr std::size_t kMaxShortPairs = 5;
// Share of short sentences drawn from the fast-changing instruments.
constexpr double kFastShare = 0.6;
// One write carries at most about this much; flat-out streams fill it.
constexpr std::size_t kBatchBytes = 16 * 1024;
// Replies owed to a client that does not read them: past this, stop reading its requests.
constexpr std::size_t kMaxPendingReplyBytes = 64 * 1024;
// A paced client this far behind skips ahead instead of getting a burst.
constexpr std::chrono::seconds kMaxLag{1};
// After a failed accept (out of descriptors, say), breathe before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

constexpr double kPi = 3.14159265358979323846;
constexpr double kSecondsPerDay = 86400.0;
// A nautical mile is 1852 m by definition, so a knot is 1852 / 3600 = 0.5144 m/s and 7 knots are
// about 3.6 m/s. The start-line sums in boat_at work in metres and seconds and go through
// kKnotsToMs.
constexpr double kMetresPerNm = 1852.0;
constexpr double kKnotsToMs = kMetresPerNm / 3600.0;
constexpr double kBoatLengthM = 12.0;
constexpr double kMagVar = -2.5;
// Start sequence: five minutes to the gun, a minute of racing, again.
constexpr double kStartCountdownS = 300.0;
// With the 300 s countdown, the time to the gun runs from 300 down to just above -60 and then
// jumps back to 300: at t = 330 it is -30, half a minute into the race.
constexpr double kStartCycleS = 360.0;
// One full cycle of two tacks: starboard for the first 120 s, port for the next 120 s.
constexpr double kTackPeriodS = 240.0;

// ---------------------------------------------------------------------------
// The boat

double wave(double t, double period_s, double phase = 0.0) { return std::sin(2.0 * kPi * t / period_s + phase); }
double rad(double degrees) { return degrees * kPi / 180.0; }
double deg(double radians) { return radians * 180.0 / kPi; }
// std::fmod keeps the sign of its argument, hence the second step: 725 gives 5, while -30 stays
// -30 and becomes 330.
double bearing(double degrees) {
  const double d = std::fmod(degrees, 360.0);
  return d < 0.0 ? d + 360.0 : d;
}
// Times go out as decimal days, which is why the time channels carry 8 decimals: 300 s is
// 0.00347222 days, and the last digit is worth a little under a millisecond.
double days(double seconds) { return seconds / kSecondsPerDay; }
double nm(double metres) { return metres / kMetresPerNm; }

// Everything the channels are made of, at one moment. Angles in degrees
// (bearings magnetic, TWA/AWA negative on port), speeds in knots, times in seconds.
struct Boat {
  double t = 0.0;
  double tack = 1.0;  // +1 starboard, -1 port
  double tws = 0.0, twd = 0.0, twa = 0.0, aws = 0.0, awa = 0.0;
  double bsp = 0.0, targ_twa = 0.0, targ_bsp = 0.0, targ_vmg = 0.0, polar_bsp = 0.0, vmg = 0.0;
  double hdg = 0.0, leeway = 0.0, course = 0.0, set = 0.0, drift = 0.0, cog = 0.0, sog = 0.0;
  double heel = 0.0, trim = 0.0, rudder = 0.0, depth = 0.0;
  // ttg, ttl and burn are seconds and dist_below_m is metres; the channel table turns them into
  // days and nautical miles. ttg goes negative after the gun, ttl stops at 0.
  double ttg = 0.0, ttl = 0.0, burn = 0.0, dist_below_m = 0.0;
  double mark_rng_nm = 0.0;
};

// Computes the whole boat from t alone, with no memory between calls, so clients asking about the
// same moment get the same numbers. The order of the assignments matters: the wind comes first,
// the targets follow from it, then speed and angles, then course and current, then the start line.
// A field read before its line would still hold 0.
Boat boat_at(double t) {
  Boat b;
  b.t = t;
  b.tack = std::fmod(t, kTackPeriodS) < kTackPeriodS / 2.0 ? 1.0 : -1.0;
  // The waves add up to at most 2.6, so the wind stays between 11.4 and 16.6 knots, and every term
  // below that uses tws - 14 is bounded by that.
  b.tws = 14.0 + 2.0 * wave(t, 97.0) + 0.6 * wave(t, 13.0, 1.0);
  b.twd = bearing(250.0 + 8.0 * wave(t, 180.0) + 2.0 * wave(t, 23.0, 2.0));
  b.targ_twa = 41.5 - 0.3 * (b.tws - 14.0);
  // The sign comes from tack, so the angle jumps from about +41.5 to about -41.5 in a single step
  // when the boat tacks; there is no turn in between.
  b.twa = b.tack * (b.targ_twa + 1.5 * wave(t, 37.0));
  b.targ_bsp = 7.05 + 0.2 * (b.tws - 14.0);
  // The target lies between 6.53 and 7.57 knots, so the speed stays between about 5.95 and 7.85.
  // It never reaches zero, which the division for ttl below and the channels that divide by bsp
  // rely on.
  b.bsp = b.targ_bsp - 0.15 + 0.35 * wave(t, 31.0, 0.5) + 0.08 * wave(t, 5.0);
  b.polar_bsp = b.targ_bsp + 0.02 * (std::abs(b.twa) - b.targ_twa);
  b.targ_vmg = b.targ_bsp * std::cos(rad(b.targ_twa));
  b.vmg = b.bsp * std::cos(rad(b.twa));
  // Apparent wind: the true wind plus the wind of the boat's own motion.
  const double ax = b.tws * std::cos(rad(b.twa)) + b.bsp;
  // The x axis points ahead and y to the side the wind comes from on starboard. With 14 knots at
  // 41.5 degrees and 7 knots of boat speed, ax is 17.5 and ay 9.3, which gives 19.8 knots at about
  // 28 degrees. On port ay is negative, and atan2 passes that sign on to awa.
  const double ay = b.tws * std::sin(rad(b.twa));
  b.aws = std::hypot(ax, ay);
  b.awa = deg(std::atan2(ay, ax));
  // With the wind from 250 the boat heads 208.5 on starboard (twa +41.5) and 291.5 on port (twa
  // -41.5); bearing() brings the result back into the circle.
  b.hdg = bearing(b.twd - b.twa);
  b.leeway = b.tack * (3.2 + 0.4 * wave(t, 29.0));
  // Leeway has the sign of the tack, so subtracting it moves the course away from the wind on
  // either tack: 208.5 - 3.2 = 205.3 on starboard.
  b.course = bearing(b.hdg - b.leeway);
  b.set = bearing(120.0 + 5.0 * wave(t, 400.0));
  b.drift = 0.6 + 0.1 * wave(t, 300.0);
  // Bearings run clockwise from north, so the cosine gives the north part and the sine the east
  // part. For the same reason atan2 below takes east first, the reverse of the usual y, x of a
  // mathematical angle.
  const double north = b.bsp * std::cos(rad(b.course)) + b.drift * std::cos(rad(b.set));
  const double east = b.bsp * std::sin(rad(b.course)) + b.drift * std::sin(rad(b.set));
  b.sog = std::hypot(north, east);
  b.cog = bearing(deg(std::atan2(east, north)));
  // The minus sign makes the boat lean away from the wind: about -15 degrees on starboard and +15
  // on port in 14 knots.
  b.heel = -b.tack * (15.0 + 0.9 * (b.tws - 14.0) + 1.5 * wave(t, 7.0));
  b.trim = -0.8 + 0.4 * wave(t, 6.0);
  b.rudder = b.tack * 1.5 + 2.0 * wave(t, 9.0);
  b.depth = 14.0 + 5.0 * wave(t, 420.0) + 0.3 * wave(t, 11.0);
  // The boat heads for the line planning to arrive burn_plan seconds early
  // (late when negative); once across, the distance below the line goes negative.
  b.ttg = kStartCountdownS - std::fmod(t, kStartCycleS);
  // The plan moves between 6 seconds late and 18 seconds early, so the burn shown to the watch
  // changes sign now and then during the countdown.
  const double burn_plan = 6.0 + 12.0 * wave(t, 70.0);
  const double speed_ms = b.bsp * kKnotsToMs;
  // With 100 s to the gun, a plan of 6 and 7 knots, the boat is 94 s * 3.6 m/s = 338.5 m below the
  // line, so ttl is 94 and burn is 6 again. At ttg = -30 the same sum gives about -130 m: the boat
  // is across, ttl is 0 and burn equals ttg, -30.
  b.dist_below_m = (b.ttg - burn_plan) * speed_ms;
  b.ttl = b.dist_below_m > 0.0 ? b.dist_below_m / speed_ms : 0.0;
  b.burn = b.ttg - b.ttl;
  b.mark_rng_nm = 1.2 + 0.8 * wave(t, 900.0);
  return b;
}

// ---------------------------------------------------------------------------
// The channels, most important first: --channels N takes the first N.

struct SimChannel {
  // Kept as text because it is written into the sentence as it stands and compared with the text
  // form of a requested number. The sail letters therefore never match a name request.
  std::string_view id;          // channel number, or the sail letter A/M/N
  std::string_view long_name;   // what Expedition calls it
  std::string_view short_name;  // under 10 characters, as a watch shows it
  int decimals;
  bool fast;  // an instrument that changes all the time
  // Null in the rows that set text instead. A row needs exactly one of the two: append_pair looks
  // at text first and otherwise calls value without a check.
  double (*value)(const Boat&);
  std::string_view (*text)(const Boat&) = nullptr;  // sails only
};

// The order of the rows is behaviour: --channels keeps a prefix of the table, and Generator stores
// indexes into it and cycles in this order. The first twelve rows are the fast ones, so a run with
// 12 channels or fewer has no slow group. A new row needs a value or a text function and becomes
// part of the default set, the snapshots and the limit of --channels without further changes.
const SimChannel kChannels[] = {
    {"1", "Bsp", "BSP", 2, true, [](const Boat& b) { return b.bsp; }},
    {"2", "Awa", "AWA", 1, true, [](const Boat& b) { return b.awa; }},
    {"3", "Aws", "AWS", 2, true, [](const Boat& b) { return b.aws; }},
    {"4", "Twa", "TWA", 1, true, [](const Boat& b) { return b.twa; }},
    {"5", "Tws", "TWS", 2, true, [](const Boat& b) { return b.tws; }},
    {"6", "Twd", "TWD", 1, true, [](const Boat& b) { return b.twd; }},
    {"13", "Hdg", "HDG", 1, true, [](const Boat& b) { return b.hdg; }},
    {"50", "Cog", "COG", 1, true, [](const Boat& b) { return b.cog; }},
    {"51", "Sog", "SOG", 2, true, [](const Boat& b) { return b.sog; }},
    {"17", "Depth", "Depth", 1, true, [](const Boat& b) { return b.depth; }},
    {"18", "Heel", "Heel", 1, true, [](const Boat& b) { return b.heel; }},
    {"19", "Trim", "Trim", 1, true, [](const Boat& b) { return b.trim; }},
    {"93", "MagVar", "MagVar", 1, false, [](const Boat&) { return kMagVar; }},
    {"204", "StartTimeToGun", "TimeGun", 8, false, [](const Boat& b) { return days(b.ttg); }},
    {"205", "StartTimeToLine", "TimeLine", 8, false, [](const Boat& b) { return days(b.ttl); }},
    {"206", "StartTimeToBurn", "Burn", 8, false, [](const Boat& b) { return days(b.burn); }},
    {"84", "StartDistToLine", "DistLine", 5, false,
     [](const Boat& b) { return nm(std::abs(b.dist_below_m) * 1.05); }},
    {"116", "StartDistBelowLineStern", "DistStern", 5, false,
     [](const Boat& b) { return nm(b.dist_below_m + kBoatLengthM); }},
    {"207", "StartDistBelowLine", "DistBelow", 5, false, [](const Boat& b) { return nm(b.dist_below_m); }},
    {"208", "StartDistBelowLineGun", "DistGun", 5, false,
     [](const Boat& b) { return nm(b.dist_below_m - b.ttg * b.bsp * kKnotsToMs); }},
    // Alt channels carry the number of the channel they show.
    {"117", "Alt0", "Alt0", 0, false, [](const Boat&) { return 17.0; }},
    {"118", "Alt1", "Alt1", 0, false, [](const Boat&) { return 51.0; }},
    {"119", "Alt2", "Alt2", 0, false, [](const Boat&) { return 206.0; }},
    {"A", "SailNow", "Sail", 0, false, nullptr, [](const Boat&) { return std::string_view("J2"); }},
    {"M", "SailMark", "SailMark", 0, false, nullptr, [](const Boat&) { return std::string_view("A2"); }},
    {"N", "SailNext", "SailNext", 0, false, nullptr, [](const Boat&) { return std::string_view("J1"); }},
    {"172", "Forestay tension", "FstayT", 2, false,
     [](const Boat& b) { return 14.5 + 0.6 * (b.tws - 14.0) + 0.4 * wave(b.t, 8.0); }},
    {"173", "Backstay", "Bstay", 1, false, [](const Boat& b) { return 22.0 + 2.0 * wave(b.t, 60.0); }},
    {"174", "Foil rake", "Foil", 2, false, [](const Boat& b) { return 1.8 + 0.2 * wave(b.t, 120.0); }},
    {"175", "Mast rotation", "MastRot", 1, false,
     [](const Boat& b) { return b.tack * (32.0 + 2.0 * wave(b.t, 19.0)); }},
    {"176", "Vang load", "Vang", 2, false, [](const Boat& b) { return 8.5 + 0.5 * wave(b.t, 15.0); }},
    {"177", "Traveller", "Trav", 2, false, [](const Boat& b) { return 0.12 + 0.05 * wave(b.t, 45.0); }},
    {"178", "Jib car", "JibCar", 1, false, [](const Boat&) { return 3.4; }},
    {"179", "Rudder load", "RudLoad", 2, false, [](const Boat& b) { return 1.1 + 0.3 * wave(b.t, 9.0); }},
    {"351", "DepthAft", "DepthAft", 1, false, [](const Boat& b) { return b.depth + 0.4; }},
    {"31", "Vmg", "VMG", 2, false, [](const Boat& b) { return b.vmg; }},
    {"8", "DeltaTargBsp", "dTargBSP", 2, false, [](const Boat& b) { return b.bsp - b.targ_bsp; }},
    {"53", "TargTwa", "TargTWA", 1, false, [](const Boat& b) { return b.targ_twa; }},
    {"54", "TargBsp", "TargBSP", 2, false, [](const Boat& b) { return b.targ_bsp; }},
    {"55", "TargVmg", "TargVMG", 2, false, [](const Boat& b) { return b.targ_vmg; }},
    {"56", "TargRoll", "TargHeel", 1, false, [](const Boat& b) { return 16.0 + 0.8 * (b.tws - 14.0); }},
    {"57", "PolarBsp", "PolarBSP", 2, false, [](const Boat& b) { return b.polar_bsp; }},
    {"58", "PolarBspPercent", "Polar%", 1, false, [](const Boat& b) { return 100.0 * b.bsp / b.polar_bsp; }},
    {"59", "PolarRoll", "PolarHeel", 1, false, [](const Boat& b) { return 15.5 + 0.8 * (b.tws - 14.0); }},
    {"66", "VmgPercent", "VMG%", 1, false, [](const Boat& b) { return 100.0 * std::abs(b.vmg) / b.targ_vmg; }},
    {"94", "Gwd", "GWD", 1, false, [](const Boat& b) { return bearing(b.twd + 2.0); }},
    {"95", "Gws", "GWS", 2, false, [](const Boat& b) { return b.tws - 0.4; }},
    {"9", "Course", "Course", 1, false, [](const Boat& b) { return b.course; }},
    {"10", "Leeway", "Leeway", 1, false, [](const Boat& b) { return b.leeway; }},
    {"11", "Set", "Set", 0, false, [](const Boat& b) { return b.set; }},
    {"12", "Drift", "Drift", 2, false, [](const Boat& b) { return b.drift; }},
    {"20", "Rudder", "Rudder", 1, false, [](const Boat& b) { return b.rudder; }},
    {"7", "RudderFwd", "RudderFwd", 1, false, [](const Boat& b) { return 0.6 * b.rudder; }},
    {"32", "ROT", "ROT", 1, false, [](const Boat& b) { return 2.0 * wave(b.t, 17.0); }},
    {"81", "StartTimeToPort", "TimePort", 8, false, [](const Boat& b) { return days(b.ttl + 9.0); }},
    {"82", "StartTimeToStrb", "TimeStbd", 8, false, [](const Boat& b) { return days(std::max(b.ttl - 7.0, 0.0)); }},
    {"83", "LineSquareWind", "LineSq", 1, false, [](const Boat& b) { return 4.0 + 2.0 * wave(b.t, 150.0); }},
    {"85", "StartRchTimeToLine", "RchTime", 8, false, [](const Boat& b) { return days(0.9 * b.ttl); }},
    {"86", "StartRchDistToLine", "RchDist", 5, false,
     [](const Boat& b) { return nm(0.9 * std::abs(b.dist_below_m)); }},
    {"87", "StartRchBspToLine", "RchBSP", 2, false, [](const Boat& b) { return 1.12 * b.bsp; }},
    {"128", "StartLineBiasDeg", "BiasDeg", 1, false, [](const Boat& b) { return 4.0 + 2.0 * wave(b.t, 150.0); }},
    {"129", "StartLineBiasLen", "BiasLen", 1, false, [](const Boat& b) { return 1.2 + 0.6 * wave(b.t, 150.0); }},
    {"130", "StartLayPortBear", "StartBrgP", 1, false, [](const Boat& b) { return bearing(b.twd + 43.0); }},
    {"131", "StartLayStrbBear", "StartBrgS", 1, false, [](const Boat& b) { return bearing(b.twd - 43.0); }},
    {"134", "StartRSTime", "TimeRS", 8, false, [](const Boat& b) { return days(b.ttl + 4.0); }},
    {"135", "StartRPTime", "TimeRP", 8, false, [](const Boat& b) { return days(b.ttl + 11.0); }},
    {"136", "StartLSTime", "TimeLS", 8, false, [](const Boat& b) { return days(b.ttl + 6.0); }},
    {"137", "StartLPTime", "TimeLP", 8, false, [](const Boat& b) { return days(b.ttl + 14.0); }},
    {"142", "StartGpsTimeToLine", "GpsLine", 8, false, [](const Boat& b) { return days(b.ttl + 0.4); }},
    {"143", "StartGpsTimeToBurn", "GpsBurn", 8, false, [](const Boat& b) { return days(b.burn - 0.4); }},
    {"33", "LayDistOnStrb", "LayDistS", 3, false, [](const Boat& b) { return b.mark_rng_nm * 0.8; }},
    {"34", "LayTimeOnStrb", "LayTimeS", 8, false,
     [](const Boat& b) { return days(3600.0 * b.mark_rng_nm * 0.8 / b.bsp); }},
    {"35", "LayPortBear", "LayBrgP", 1, false, [](const Boat& b) { return bearing(b.twd + 44.0); }},
    {"36", "LayDistOnPort", "LayDistP", 3, false, [](const Boat& b) { return b.mark_rng_nm * 0.7; }},
    {"37", "LayTimeOnPort", "LayTimeP", 8, false,
     [](const Boat& b) { return days(3600.0 * b.mark_rng_nm * 0.7 / b.bsp); }},
    {"38", "LayStrbBear", "LayBrgS", 1, false, [](const Boat& b) { return bearing(b.twd - 44.0); }},
    {"40", "HDOP", "HDOP", 1, false, [](const Boat& b) { return 0.9 + 0.1 * wave(b.t, 600.0); }},
    {"43", "GpsNumber", "GpsSats", 0, false, [](const Boat&) { return 11.0; }},
    {"91", "Xte", "XTE", 3, false, [](const Boat& b) { return 0.05 * wave(b.t, 240.0); }},
    {"92", "Vmc", "VMC", 2, false, [](const Boat& b) { return 0.97 * std::abs(b.vmg); }},
    {"96", "LayDist", "LayDist", 3, false, [](const Boat& b) { return b.mark_rng_nm * 0.75; }},
    {"97", "LayTime", "LayTime", 8, false, [](const Boat& b) { return days(3600.0 * b.mark_rng_nm * 0.75 / b.bsp); }},
    {"98", "LayBear", "LayBrg", 1, false, [](const Boat& b) { return bearing(b.twd + b.tack * 44.0); }},
    {"99", "VmcPercent", "VMC%", 1, false, [](const Boat& b) { return 97.0 * std::abs(b.vmg) / b.targ_vmg; }},
    {"100", "PolVmc", "PolVMC", 2, false, [](const Boat& b) { return b.targ_vmg; }},
    {"101", "OptVmc", "OptVMC", 2, false, [](const Boat& b) { return 1.02 * b.targ_vmg; }},
    {"102", "OptVmcHdg", "OptHDG", 1, false, [](const Boat& b) { return bearing(b.twd - b.tack * b.targ_twa); }},
    {"103", "OptVmcTwa", "OptTWA", 1, false, [](const Boat& b) { return b.tack * b.targ_twa; }},
    {"104", "DeltaTargTwa", "dTargTWA", 1, false, [](const Boat& b) { return std::abs(b.twa) - b.targ_twa; }},
    {"105", "MarkRng", "MarkRng", 3, false, [](const Boat& b) { return b.mark_rng_nm; }},
    {"106", "MarkBrg", "MarkBrg", 1, false, [](const Boat& b) { return bearing(b.twd + 3.0); }},
    {"107", "MarkGpsTime", "MarkTime", 8, false,
     [](const Boat& b) { return days(3600.0 * b.mark_rng_nm / std::max(std::abs(b.vmg), 1.0)); }},
    {"108", "MarkTwa", "MarkTWA", 1, false, [](const Boat&) { return 3.0; }},
    {"109", "PredSet", "PredSet", 0, false, [](const Boat& b) { return bearing(b.set + 4.0); }},
    {"110", "PredDrift", "PredDrift", 2, false, [](const Boat& b) { return b.drift + 0.05; }},
    {"111", "NextMarkRng", "NextRng", 3, false, [](const Boat& b) { return b.mark_rng_nm + 0.9; }},
    {"112", "NextMarkBrg", "NextBrg", 1, false, [](const Boat& b) { return bearing(b.twd + 180.0); }},
    {"113", "NextMarkTwa", "NextTWA", 1, false, [](const Boat&) { return 162.0; }},
    {"147", "TwdPlus90", "TWD+90", 0, false, [](const Boat& b) { return bearing(b.twd + 90.0); }},
    {"148", "TwdLess90", "TWD-90", 0, false, [](const Boat& b) { return bearing(b.twd - 90.0); }},
    {"152", "TackAngle", "TackAng", 0, false, [](const Boat& b) { return 2.0 * (b.targ_twa + std::abs(b.leeway)); }},
    {"154", "TargAwa", "TargAWA", 1, false, [](const Boat& b) { return 24.0 - 0.2 * (b.tws - 14.0); }},
    {"21", "Tab", "Tab", 1, false, [](const Boat& b) { return 0.5 * b.tack; }},
    {"22", "ForestayLoad", "Forestay", 2, false, [](const Boat& b) { return 14.4 + 0.6 * (b.tws - 14.0); }},
    {"23", "DownhaulLoad", "Downhaul", 2, false, [](const Boat& b) { return 2.2 + 0.1 * wave(b.t, 40.0); }},
    {"24", "MastAngle", "MastAng", 1, false, [](const Boat& b) { return b.tack * 1.5; }},
    {"25", "ForestayLen", "FstayLen", 3, false, [](const Boat&) { return 12.35; }},
    {"26", "MastButt", "MastButt", 1, false, [](const Boat& b) { return 45.0 + 1.5 * wave(b.t, 12.0); }},
    {"27", "StbdLoadCell", "LoadStbd", 2, false, [](const Boat& b) { return 9.0 + b.tack * 3.0; }},
    {"28", "PortLoadCell", "LoadPort", 2, false, [](const Boat& b) { return 9.0 - b.tack * 3.0; }},
    {"29", "Rake", "Rake", 2, false, [](const Boat&) { return 2.9; }},
    {"30", "Volts", "Volts", 2, false, [](const Boat& b) { return 12.6 + 0.1 * wave(b.t, 300.0); }},
    {"257", "Heave", "Heave", 2, false, [](const Boat& b) { return 0.2 * wave(b.t, 4.0); }},
    {"258", "Mwa", "MWA", 1, false, [](const Boat& b) { return 1.05 * b.awa; }},
    {"259", "Mws", "MWS", 2, false, [](const Boat& b) { return 1.08 * b.aws; }},
    {"260", "Boom", "Boom", 1, false, [](const Boat& b) { return -b.tack * 4.0; }},
    {"261", "TargBspPercent", "TargBSP%", 1, false, [](const Boat& b) { return 100.0 * b.bsp / b.targ_bsp; }},
    {"262", "HeadingToSteer", "HDGSteer", 1, false, [](const Boat& b) { return bearing(b.twd - b.tack * b.targ_twa); }},
    {"263", "HeadingToSteerPol", "HDGPol", 1, false,
     [](const Boat& b) { return bearing(b.twd - b.tack * (b.targ_twa + 1.0)); }},
    {"272", "TwdTwisted", "TWDTwist", 1, false, [](const Boat& b) { return bearing(b.twd + 3.0 + wave(b.t, 50.0)); }},
    {"279", "DeltaPolBsp", "dPolBSP", 2, false, [](const Boat& b) { return b.bsp - b.polar_bsp; }},
    {"411", "TwdMin", "TWDMin", 1, false, [](const Boat& b) { return bearing(b.twd - 6.0); }},
    {"412", "TwdMax", "TWDMax", 1, false, [](const Boat& b) { return bearing(b.twd + 6.0); }},
};
constexpr std::size_t kChannelCount = std::size(kChannels);

// Names of the User channels that are not in the table above.
std::pair<std::string, std::string> user_channel_names(std::int64_t channel_num) {
  // Counted from the first User channel, so that one is "User channel 0" and "User0". The caller
  // has checked that the number lies in the User range.
  const std::string index = std::to_string(channel_num - USER_CHANNEL_START);
  return {"User channel " + index, "User" + index};
}

// The "#S,CHANNELNAME,..." body for a requested channel; empty for a channel Expedition would not know.
std::string channel_name_reply(std::int64_t channel_num) {
  const std::string num = std::to_string(channel_num);
  std::string long_name, short_name;
  // The table is asked first, so a listed channel keeps its own names even if its number falls in
  // the User range; the generic names are only for what the table does not hold.
  const auto known = std::find_if(std::begin(kChannels), std::end(kChannels),
                                  [&](const SimChannel& c) { return c.id == num; });
  if (known != std::end(kChannels)) {
    long_name = known->long_name;
    short_name = known->short_name;
  } else if (is_user_channel(channel_num)) {
    std::tie(long_name, short_name) = user_channel_names(channel_num);
  } else {
    // _handle_line sends nothing for an empty body, so a client asking for an unknown channel gets
    // silence, not an error reply.
    return {};
  }
  return "#S,CHANNELNAME," + num + "," + long_name + "," + short_name;
}

// Appends body, "*", its checksum and CR LF, where body is what out holds from `start` on.
void finish_sentence(std::string& out, std::size_t start) {
  // Taken before the '*' is added and only from start on, since out usually holds earlier
  // sentences of the same batch. The result is kept in a string of its own because the appends
  // below may move the buffer that the view points into.
  const std::string checksum = calculate_command_checksum(std::string_view(out).substr(start));
  out += '*';
  out += checksum;
  out += "\r\n";
}

// The comma comes before the number, so pairs can follow "#0" or each other without a separator:
// "#0" becomes "#0,1,7.12" and then "#0,1,7.12,2,-31.4".
void append_pair(std::string& out, const SimChannel& channel, const Boat& boat) {
  out += ',';
  out += channel.id;
  out += ',';
  if (channel.text) out += channel.text(boat);
  else append_fixed(out, channel.value(boat), channel.decimals);
}

// One client's sentence sequence over the first `channel_count` channels.
class Generator {
 public:
  // Sorts the indexes of the first channel_count rows into the fast and slow groups and keeps all
  // of them in _all for the snapshots. channel_count must be at least 1, which the option's range
  // ensures: the cycling in _append_data takes a remainder by the group's size.
  Generator(std::size_t channel_count, bool external, std::uint32_t seed) : _external(external), _rng(seed) {
    for (std::size_t i = 0; i < channel_count; ++i) (kChannels[i].fast ? _fast : _slow).push_back(i);
    _all.reserve(channel_count);
    for (std::size_t i = 0; i < channel_count; ++i) _all.push_back(i);
  }

  // Appends exactly one sentence, chosen by its number n. Snapshots fall on 0, 40, 80 and so on,
  // external sentences on 25, 75, 125. The two never meet, because a multiple of 40 leaves 0, 10,
  // 20, 30 or 40 when divided by 50, never 25. With --no-external those turns become ordinary
  // short sentences.
  void append_next(std::string& out, const Boat& boat) {
    const std::uint64_t n = _n++;
    if (n % kLongEvery == 0) {
      // A snapshot takes as many pairs as the group holds, so _all_pos comes round to where it
      // began and each snapshot starts with the first row of the table.
      _append_data(out, boat, _all, _all_pos, _all.size());
    } else if (_external && n % kExternalEvery == kExternalEvery / 2) {
      _append_external(out, boat);
    } else {
      // An empty group is never picked: without slow channels the choice is fast with no random
      // draw, and without fast ones it is slow.
      const bool fast = _slow.empty() || (!_fast.empty() && std::bernoulli_distribution(kFastShare)(_rng));
      auto& group = fast ? _fast : _slow;
      auto& pos = fast ? _fast_pos : _slow_pos;
      const std::size_t pairs = std::uniform_int_distribution<std::size_t>(1, kMaxShortPairs)(_rng);
      // The cap keeps a channel from appearing twice in one sentence: with --channels 2 and four
      // pairs drawn, the sentence gets two.
      _append_data(out, boat, group, pos, std::min(pairs, group.size()));
    }
  }

 private:
  // The next `pairs` channels of group, cycling; consecutive, so never one twice.
  static void _append_data(std::string& out, const Boat& boat, std::span<const std::size_t> group, std::size_t& pos,
                           std::size_t pairs) {
    const std::size_t start = out.size();
    out += "#0";
    // pos belongs to the group and survives between sentences, so every channel gets its turn. In
    // a group of 12 with pos at 10, four pairs take entries 10, 11, 0 and 1 and leave pos at 2.
    for (std::size_t i = 0; i < pairs; ++i) {
      append_pair(out, kChannels[group[pos]], boat);
      pos = (pos + 1) % group.size();
    }
    finish_sentence(out, start);
  }

  // A weather station feeding Expedition from outside: air, sea and pressure.
  static void _append_external(std::string& out, const Boat& boat) {
    const std::size_t start = out.size();
    out += "E,14,";
    append_fixed(out, 18.4 + 0.3 * wave(boat.t, 900.0), 1);
    out += ",15,";
    append_fixed(out, 16.2 + 0.1 * wave(boat.t, 1200.0), 1);
    out += ",16,";
    append_fixed(out, 1013.2 + 0.4 * wave(boat.t, 1800.0), 1);
    finish_sentence(out, start);
  }

  bool _external;
  // Server seeds this with 1, 2, 3 and so on in the order of connection. Clients thus get
  // different mixes of channels, while the values come from the shared boat model.
  std::mt19937 _rng;
  std::vector<std::size_t> _all, _fast, _slow;
  std::size_t _all_pos = 0, _fast_pos = 0, _slow_pos = 0;
  std::uint64_t _n = 0;
};

// ---------------------------------------------------------------------------
// Replay files

struct ReplayLine {
  // Never decreases from one line to the next: ReplayParser keeps a running maximum and the race
  // log is read in order of time. Session relies on it, as it stops at the first line that is not
  // yet due.
  double offset_s;   // since the first time stamp
  std::string text;  // the sentence as recorded, CR LF added
};

struct Replay {
  std::vector<ReplayLine> lines;
  // True once one stamp was found, and for race logs. run() chooses the recorded pace by it,
  // unless --rate or --fast says otherwise.
  bool stamped = false;
};

// Stricter than a number parser: an empty text, a sign, a space or an exponent is refused here
// before parse_int or parse_double sees it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "H:MM:SS" or "HH:MM:SS.fff" as seconds since midnight.
std::optional<double> parse_time_of_day(std::string_view s) {
  // Without a first colon c2 takes over npos, so a single test covers none and one. A third colon
  // ends up in the seconds part and fails the digit check.
  const auto c1 = s.find(':');
  const auto c2 = c1 == std::string_view::npos ? c1 : s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = s.substr(0, c1), m = s.substr(c1 + 1, c2 - c1 - 1), sec = s.substr(c2 + 1);
  const auto dot = sec.find('.');
  const auto whole = sec.substr(0, dot);
  if (h.size() > 2 || !all_digits(h) || m.size() != 2 || !all_digits(m) || whole.size() != 2 || !all_digits(whole))
    return std::nullopt;
  // A point must have digits after it, so "12:00:01." is no time of day.
  if (dot != std::string_view::npos && !all_digits(sec.substr(dot + 1))) return std::nullopt;
  // The checks above leave only digits and at most one point, so the parse results are used
  // without a test. "1:02:03.25" gives 3600 + 120 + 3.25 = 3723.25.
  const double minutes = static_cast<double>(*parse_int(m)), seconds = *parse_double(sec);
  if (minutes >= 60.0 || seconds >= 60.0) return std::nullopt;
  return static_cast<double>(*parse_int(h)) * 3600.0 + minutes * 60.0 + seconds;
}

struct Stamp {
  // Seconds since midnight when time_of_day is set, else seconds on whatever clock the file uses.
  // Only the first kind can wrap at midnight.
  double seconds;
  bool time_of_day;
};

// Takes a leading "[seconds]", "[HH:MM:SS.fff]" or "HH:MM:SS.fff" and the white space after it off line.
std::optional<Stamp> take_stamp(std::string_view& line) {
  // Changes line only when a stamp was recognised; on every other path the text stays whole and
  // counts as data. "[12.5] #0,1,7.12" gives 12.5 seconds and leaves "#0,1,7.12", while "[12.5"
  // without its bracket is kept as a sentence.
  std::string_view token, rest;
  if (line.starts_with('[')) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    token = line.substr(1, close - 1);
    rest = line.substr(close + 1);
  } else {
    // Outside brackets, a time needs white space after it to be a stamp; a line that is nothing
    // but "12:00:01" is sent as data.
    const auto end = line.find_first_of(" \t");
    if (end == std::string_view::npos) return std::nullopt;
    token = line.substr(0, end);
    rest = line.substr(end);
    if (!parse_time_of_day(token)) return std::nullopt;  // a bare number could be data
  }
  std::optional<Stamp> stamp;
  if (const auto tod = parse_time_of_day(token)) {
    stamp = Stamp{*tod, true};
  } else if (const auto s = parse_double(token); s && std::isfinite(*s) && *s >= 0.0) {
    stamp = Stamp{*s, false};
  } else {
    return std::nullopt;
  }
  // When nothing but white space follows the stamp, find_first_not_of returns npos. The min turns
  // that into the length of rest, so line becomes empty instead of substr throwing.
  line = rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return stamp;
}

// A text replay's lines, one at a time: the stamps' running clock and the lines kept.
class ReplayParser {
 public:
  // The bytes the line takes in the replay (0 when skipped).
  std::size_t add(std::string_view line) {
    // The reader splits at line feeds only, so a CR LF file still has its CR here. Without this
    // step the line would go out with two.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto stamp = take_stamp(line)) {
      _replay.stamped = true;
      double at = stamp->seconds;
      if (stamp->time_of_day) {
        // The comparison uses the times as written, before any shift, and _previous_tod is stored
        // that way too. After 23:59:50 (86390) a stamp of 00:00:10 is lower, so a day is added: 10
        // becomes 86410, and the line goes out 20 seconds after the one before.
        if (_previous_tod && at < *_previous_tod) _day_shift += kSecondsPerDay;  // past midnight
        _previous_tod = at;
        at += _day_shift;
      }
      // The first stamp is time zero. Lines before it keep offset 0 and are sent at once.
      if (!_base) _base = at;
      _offset = std::max(_offset, at - *_base);  // a stamp that goes back is sent at once
    }
    // Tested after the stamp was handled, so a line holding only a stamp is not sent but still
    // moves the clock: the unstamped lines after "[30]" wait for that moment.
    if (trim(line).empty()) return 0;
    _replay.lines.push_back({_offset, std::string(line) + "\r\n"});
    // What the line costs in memory, bookkeeping and CR LF included, so that read_replay can hold
    // the total against kMaxReplayBytes. The race log reader counts the same way.
    return sizeof(ReplayLine) + line.size() + 2;
  }
  Replay take() { return std::move(_replay); }

 private:
  Replay _replay;
  std::optional<double> _base, _previous_tod;
  // _day_shift grows by 86400 at every midnight passed. _offset outlives the line that set it,
  // which is how a line without a stamp takes the time of the one before.
  double _day_shift = 0.0, _offset = 0.0;
};

// ---------------------------------------------------------------------------
// Options

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Settled once in run() and the same for every client. Session turns it into a due time in
// _next_due.
enum class Pacing { flat_out, rate, recorded };

struct Options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = kDefaultPort;
  double rate = kDefaultRate;  // 0: flat out
  // Tells an explicit "--rate 10" from the default 10: only a rate that was given overrides the
  // recorded pace of a replay.
  bool rate_given = false;
  std::size_t channels = kChannelCount;
  bool external = true;
  std::optional<std::string> replay_file;
  bool fast = false;
  bool loop = false;
  std::optional<int> from_minute, to_minute;  // of the race log's day, local time
  std::optional<double> duration_s;
  std::optional<std::uint64_t> count;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// The channel count and the two intervals are put in from their constants. The default port and
// rate, the one to five pairs, the six minutes between guns and the 1024 KB and 512 MB limits are
// typed into the text and have to be changed by hand along with the code.
std::string usage() {
  return R"(Usage: expedition_sim [options]

Stands in for Expedition: a TCP server that streams instrument sentences
("#0,1,7.12,2,-31.4*3F") to every client and answers "#S,GETCHANNELNAME,n"
with "#S,CHANNELNAME,n,<long name>,<short name>*CS".

Options (--name value or --name=value):
  --port N       TCP port, 0 for any free one (default 5010). The first line
                 of output is always "listening on ADDR:PORT".
  --bind ADDR    address to listen on (default 127.0.0.1; 0.0.0.0 for all)
  --rate R       sentences per second to each client (default 10);
                 0 or "max": as fast as the client reads
  --channels N   cycle through the first N of the )" +
         std::to_string(kChannelCount) + R"( simulated
                 channels (default all)
  --no-external  no "E," external sentences (by default one sentence in )" +
         std::to_string(kExternalEvery) + R"(
                 is "E,14,<air temp>,15,<sea temp>,16,<pressure>")
  --replay FILE  send the lines of FILE instead of generated data (see below)
  --fast         with --replay: ignore the recorded times, send flat out
  --loop         with --replay: start over at the end instead of closing
  --from HH:MM   with a race log: start at this local time of its day
  --to HH:MM     with a race log: stop before this local time
  --duration S   stop after S seconds
  --count N      close each connection after N sentences
  --quiet        no connection messages on stderr
  --version      print the version and exit
  --help         this text

Generated data: boat id 0; mostly short sentences of one to five pairs, and a
snapshot of every channel first and then every )" +
         std::to_string(kLongEvery) + R"(th sentence. Times are in
decimal days (Expedition's "Legacy times"), start-line distances in nautical
miles, bearings magnetic (MagVar -2.5); a start gun every 6 minutes.

Replay file: one sentence per line, sent exactly as written with CR LF line
ends; blank lines are skipped. A line may start with a time stamp followed by
white space: "[12.5]" (seconds), "[00:01:02.250]" or "00:01:02.250" (time of
day; a jump back means midnight passed). A stamped file is sent at its
recorded pace, counted from its first stamp; a line without a stamp follows
the one before at once. --rate (given explicitly) or --fast override the
recorded pace; a file without stamps is sent at --rate. At the end of the
file the connection is closed, unless --loop. Without --loop a run replays
once: when a client has had the whole file, no further connection is taken
and the simulator exits (0) once the last one has closed. A line may hold up
to 1024 KB and the file up to 512 MB; a longer one is refused.

Race log (the bridge's logs/YYYY-MM-DD.sqlite, told by its SQLite header,
whatever its name): its sentences are sent in the order received, at their
recorded pace counted from the first one sent, with CR LF line ends; --fast,
--loop and --rate as for a text file. --from and --to pick a part of the day
(a race) by the local time on the date of its first sentence; --to is
exclusive. The file is only read.

Stops on Ctrl-C / SIGTERM. Exit codes: 0 done, 1 cannot listen, 2 bad options.
)";
}

// Both limits are allowed values. They also protect the casts of the callers: port 70000 is
// refused here instead of wrapping round to 4464 in 16 bits.
std::int64_t int_option(std::string_view name, std::string_view text, std::int64_t min, std::int64_t max) {
  const auto v = parse_int(text);
  if (!v || *v < min || *v > max)
    throw UsageError(std::string(name) + " needs a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + std::string(text) + "\"");
  return *v;
}

// "HH:MM" (or "H:MM") as minutes since midnight.
int minute_option(std::string_view name, std::string_view text) {
  // Without a colon h is the whole text and m is empty, so the length test on m fails and the
  // message below is thrown. "9:05" gives 9 * 60 + 5 = 545.
  const auto colon = text.find(':');
  const auto h = text.substr(0, colon), m = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (h.size() <= 2 && all_digits(h) && m.size() == 2 && all_digits(m)) {
    const auto hours = *parse_int(h), minutes = *parse_int(m);
    if (hours < 24 && minutes < 60) return static_cast<int>(hours * 60 + minutes);
  }
  throw UsageError(std::string(name) + " needs a local time HH:MM from 00:00 to 23:59, not \"" + std::string(text) +
                   "\"");
}

std::string hh_mm(int minute_of_day) {
  char text[32];  // room for any int: the compiler checks it
  std::snprintf(text, sizeof text, "%02d:%02d", minute_of_day / 60, minute_of_day % 60);
  return text;
}

double seconds_option(std::string_view name, std::string_view text) {
  const auto v = parse_double(text);
  if (!v || !std::isfinite(*v) || *v <= 0.0)
    throw UsageError(std::string(name) + " needs a number of seconds above 0, not \"" + std::string(text) + "\"");
  return *v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    // Only arguments that start with "--" are split at the first '=', so a later '=' stays part of
    // the value, as in a file name.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Moves i on when the value is the next argument, so a branch must call it no more than once.
    // That next argument is taken whatever it looks like, even when it starts with "--".
    const auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };
    const auto flag = [&] {
      if (inline_value) throw UsageError(std::string(name) + " takes no value");
    };
    if (name == "--help" || name == "-h") {
      flag();
      o.help = true;
    } else if (name == "--version") {
      flag();
      o.version = true;
    } else if (name == "--port") {
      o.port = static_cast<std::uint16_t>(int_option(name, value(), 0, 65535));
    } else if (name == "--bind") {
      o.bind = value();
    } else if (name == "--rate") {
      // Kept in a variable because the text is needed three times and a second value() would
      // swallow another argument.
      const auto text = value();
      const auto r = parse_double(text);
      if (iequals(trim(text), "max")) o.rate = 0.0;
      else if (r && std::isfinite(*r) && *r >= 0.0) o.rate = *r;
      else throw UsageError("--rate needs sentences per second (0 or \"max\": flat out), not \"" +
                            std::string(text) + "\"");
      o.rate_given = true;
    } else if (name == "--channels") {
      o.channels = static_cast<std::size_t>(int_option(name, value(), 1, static_cast<std::int64_t>(kChannelCount)));
    } else if (name == "--no-external") {
      flag();
      o.external = false;
    } else if (name == "--replay") {
      o.replay_file = std::string(value());
    } else if (name == "--fast") {
      flag();
      o.fast = true;
    } else if (name == "--loop") {
      flag();
      o.loop = true;
    } else if (name == "--from") {
      o.from_minute = minute_option(name, value());
    } else if (name == "--to") {
      o.to_minute = minute_option(name, value());
    } else if (name == "--duration") {
      o.duration_s = seconds_option(name, value());
    } else if (name == "--count") {
      o.count = static_cast<std::uint64_t>(int_option(name, value(), 1, std::numeric_limits<std::int64_t>::max()));
    } else if (name == "--quiet") {
      flag();
      o.quiet = true;
    } else {
      throw UsageError("unknown option \"" + std::string(args[i]) + "\"");
    }
  }
  // These checks wait until all arguments are read, so the order of the options does not matter:
  // "--loop --replay FILE" is as good as the reverse.
  if ((o.fast || o.loop) && !o.replay_file) throw UsageError("--fast and --loop go with --replay");
  if ((o.from_minute || o.to_minute) && !o.replay_file)
    throw UsageError("--from and --to go with --replay of a race log");
  // Both times lie on the same date and --to is exclusive, so equal times would select nothing,
  // and a window across midnight cannot be expressed.
  if (o.from_minute && o.to_minute && *o.from_minute >= *o.to_minute)
    throw UsageError("--from " + hh_mm(*o.from_minute) + " is not before --to " + hh_mm(*o.to_minute));
  return o;
}

// ---------------------------------------------------------------------------
// Reading the replay: a text file or a race log

// A race log is told from a text file by SQLite's file header, not by its name.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// What a replay may hold in memory, text and bookkeeping: a day of a fast
// feed fits; past it --from and --to pick a part.
constexpr std::size_t kMaxReplayBytes = std::size_t{512} << 20;
// A text replay's line is one sentence: the bridge drops a longer one anyway,
// and without a bound a file with no line feed (/dev/zero) is read into memory whole.
constexpr std::size_t kMaxReplayLineBytes = LineFramer::kMaxLineBytes;
// A text replay is read this much at a time.
constexpr std::size_t kReplayChunkBytes = 64 * 1024;
// How long to wait out the recorder's hold on its log (a recovery, say) before giving up.
constexpr int kBusyTimeoutMs = 2000;
// No recording's time is this far from 1970 (30 million years); past it the cast to time_t could overflow.
constexpr double kMaxCalendarSeconds = 1e15;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// sqlite3_close refuses to close a database that still has unfinalized statements. read_race_log
// therefore declares its statement after the database, so that it is destroyed first.
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The local date of a Unix time, and the Unix time of a minute of that date.
std::optional<std::tm> local_date(double t) {
  std::tm tm{};
  // Written as a negated "less than" so that NaN, for which every comparison is false, is refused
  // as well. The floor puts a time such as -0.5 into the second before 1970, where a plain cast
  // would give 0.
  if (!(std::abs(t) < kMaxCalendarSeconds) ||
      !platform::local_time(static_cast<std::time_t>(std::floor(t)), tm))
    return std::nullopt;
  return tm;
}

std::optional<double> at_minute(std::tm date, int minute_of_day) {
  // date is a copy, so the caller can use the same one for --from and --to. Year, month and day
  // stay as they are; only the time within the day is replaced.
  date.tm_hour = minute_of_day / 60;
  date.tm_min = minute_of_day % 60;
  date.tm_sec = 0;
  date.tm_isdst = -1;  // summer time or not as the day has it at that hour
  const auto t = platform::time_from_local(date);
  if (!t) return std::nullopt;
  return static_cast<double>(*t);
}

// The race log's sentences in the order received (those of one instant as
// they were stored), within --from and --to.
Replay read_race_log(const std::string& file, const Options& o) {
  const auto unreadable = [&](std::string_view why) {
    return UsageError(file + " is not a readable race log: " + std::string(why));
  };
  // SQLite expects the file name in UTF-8 on every platform, while a narrow path on Windows is in
  // the system's code page; going through std::filesystem::path converts it.
  const std::u8string utf8 = std::filesystem::path(file).u8string();
  sqlite3* raw_db = nullptr;
  const int opened =
      sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &raw_db, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands out a handle even
  // when opening fails, and that one must be closed too. The handle is null only if it could not
  // be allocated, and then the message has to come from the code alone.
  const std::unique_ptr<sqlite3, CloseDatabase> db(raw_db);
  if (opened != SQLITE_OK) throw unreadable(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_stmt* raw_rows = nullptr;
  const int prepared = sqlite3_prepare_v2(db.get(), "SELECT received, text FROM sentences ORDER BY received, rowid",
                                          -1, &raw_rows, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> rows(raw_rows);
  if (prepared != SQLITE_OK) throw unreadable(sqlite3_errmsg(db.get()));

  Replay replay;
  replay.stamped = true;
  std::optional<double> from, to, first_sent;
  std::string window;  // "from 10:00 to 12:00 on 2027-01-02", for the messages
  bool any = false;  // a first sentence was read
  std::size_t held = 0;  // bytes of replay.lines
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
    // The type has to be read before sqlite3_column_double, as a conversion may change what SQLite
    // reports afterwards. Without the check a NULL or a word would quietly count as time 0.
    const int type = sqlite3_column_type(rows.get(), 0);
    const double received = sqlite3_column_double(rows.get(), 0);
    if ((type != SQLITE_INTEGER && type != SQLITE_FLOAT) || !std::isfinite(received))
      throw unreadable("a sentence's received time is not a number");
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_TEXT) throw unreadable("a sentence's text is not text");
    // Runs for the first sentence of the log, ahead of the window test below, because that
    // sentence's date is what --from and --to refer to, even when it lies outside the window
    // itself.
    if (!any) {
      any = true;
      if (o.from_minute || o.to_minute) {
        const auto date = local_date(received);
        if (!date) throw unreadable("its first sentence's time is on no date");
        if (o.from_minute) from = at_minute(*date, *o.from_minute);
        if (o.to_minute) to = at_minute(*date, *o.to_minute);
        if ((o.from_minute && !from) || (o.to_minute && !to)) throw unreadable("its day has no such local time");
        char day[32];
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", date->tm_year + 1900, date->tm_mon + 1, date->tm_mday);
        if (o.from_minute) window = "from " + hh_mm(*o.from_minute);
        if (o.to_minute) window += (window.empty() ? "before " : " to ") + hh_mm(*o.to_minute);
        window += std::string(" on ") + day;
      }
    }
    // A sentence exactly at --from is kept and one exactly at --to is not. The first test skips
    // and the second ends the loop: the rows come in order of time, so nothing after it can belong
    // to the window.
    if (from && received < *from) continue;
    if (to && received >= *to) break;
    // Offsets count from the first sentence kept, not from --from. If the window opens at 10:00
    // and the first sentence in it came at 10:00:07, it is sent at once and not after seven
    // seconds.
    if (!first_sent) first_sent = received;
    // The text is fetched before its length, the order SQLite asks for, so that the byte count
    // belongs to the UTF-8 form. The pointer holds only until the next step, hence the copy into a
    // std::string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 1));
    // Counted and checked before the line is stored, so the limit is reported without first taking
    // the memory.
    held += sizeof(ReplayLine) + bytes + 2;
    if (held > kMaxReplayBytes)
      throw UsageError("the race log " + file + " holds more than " + std::to_string(kMaxReplayBytes >> 20) +
                       " MB of sentences" + (window.empty() ? "" : " " + window) +
                       ", more than a replay keeps: pick a part of it with --from and --to");
    replay.lines.push_back({received - *first_sent, std::string(text, bytes) + "\r\n"});
  }
  // SQLITE_ROW here means that the loop was left at --to, and SQLITE_DONE that the rows ran out.
  // Any other result is an error in the middle of the log, and the sentences read so far are not
  // used.
  if (step != SQLITE_ROW && step != SQLITE_DONE) throw unreadable(sqlite3_errmsg(db.get()));
  if (!any) throw UsageError("the race log " + file + " holds no sentences");
  // At least one sentence was read, so only the window can have excluded them all, and its
  // description is filled in for the message.
  if (replay.lines.empty()) throw UsageError("the race log " + file + " holds no sentence " + window);
  return replay;
}

Replay read_replay(const Options& o) {
  const std::string& file = *o.replay_file;
  std::ifstream in(file, std::ios::binary);
  std::string text(kSqliteHeader.size(), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the header sets both the end-of-file and the fail flag, which is no error
  // here. A file that could not be opened fails without end-of-file.
  if (in.bad() || (!in && !in.eof())) throw UsageError("cannot read the replay file " + file);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text == kSqliteHeader) {
    // Closed before SQLite opens the file itself: on POSIX systems a process that closes any
    // descriptor of a file loses its locks on it, and SQLite depends on those.
    in.close();
    return read_race_log(file, o);
  }
  if (o.from_minute || o.to_minute)
    throw UsageError("--from and --to go with a race log (the bridge's .sqlite files), and " + file +
                     " is a text file");
  // Bounded like a race log, on what is read as well as on what is kept: blank
  // lines or stamps alone keep nothing, yet a pipe could send them for ever.
  const auto too_long = [&] {
    return UsageError("the replay file " + file + " is longer than " + std::to_string(kMaxReplayBytes >> 20) +
                      " MB, more than a replay reads: cut it into parts");
  };
  // An early refusal for ordinary files; pipes and devices have no meaningful size and are caught
  // by the count in the loop. On an error file_size returns the largest possible number, so ec is
  // tested last to keep that from passing for a huge file.
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > kMaxReplayBytes && !ec)
    throw too_long();
  ReplayParser parser;
  // read counts the bytes taken from the file and held those kept as sentences, each with its own
  // check. line_number is the line being collected, blank ones included, for the message about a
  // long line.
  std::size_t read = text.size(), held = 0, line_number = 1;
  const auto add = [&](std::string_view line) {
    held += parser.add(line);
    if (held > kMaxReplayBytes)
      throw UsageError("the replay file " + file + " holds more than " + std::to_string(kMaxReplayBytes >> 20) +
                       " MB of sentences, more than a replay keeps: cut it into parts");
    ++line_number;
  };
  // The bytes read to look for the header are the start of the text. Carrying them over avoids
  // seeking back, which a pipe could not do.
  std::string pending = std::move(text);  // read, not yet a whole line
  std::string chunk(kReplayChunkBytes, '\0');
  std::size_t unsearched = 0;  // no line feed before it
  // Each pass hands over the complete lines in pending, checks what is left and then reads another
  // chunk. The end is tested between the two, so the bytes of the last read still get their pass,
  // and the first pass works on the header bytes alone.
  for (bool more = true;;) {
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', std::max(start, unsearched))) != std::string::npos; start = lf + 1)
      add(std::string_view(pending).substr(start, lf - start));
    // Done once for all lines of the pass, not line by line, which would shift the rest of the
    // buffer each time. What remains is the beginning of a single line.
    pending.erase(0, start);
    if (pending.size() > kMaxReplayLineBytes)
      throw UsageError("the replay file " + file + " has a line longer than " +
                       std::to_string(kMaxReplayLineBytes >> 10) + " KB (line " + std::to_string(line_number) +
                       "), longer than the bridge takes: a replay file holds one sentence a line");
    if (!more) break;
    // The rest holds no line feed, so the next search starts behind it. A long line arriving in
    // many chunks is then scanned once instead of from its start for every chunk.
    unsearched = pending.size();
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) throw UsageError("cannot read the replay file " + file);
    const auto got = static_cast<std::size_t>(in.gcount());
    read += got;
    if (read > kMaxReplayBytes) throw too_long();
    pending.append(chunk, 0, got);
    // A short read at the end of the file delivers its bytes and clears the stream's good state,
    // so more turns false while got is still above 0.
    more = got > 0 && in;
  }
  // The last line may lack its line feed; it counts like the others.
  if (!pending.empty()) add(pending);
  Replay replay = parser.take();
  if (replay.lines.empty()) throw UsageError("the replay file " + file + " holds no sentences");
  return replay;
}

// ---------------------------------------------------------------------------
// Serving

// What every session shares; fixed once the server runs.
struct Settings {
  // Sessions and Server keep references to this object, so it has to outlive them: run() declares
  // it first, and it is therefore destroyed last.
  Options options;
  Pacing pacing = Pacing::rate;
  std::shared_ptr<const Replay> replay;  // null: generated data
  // Taken in run() after a replay is loaded and shared by all clients: one that connects two
  // minutes into the run sees 180 seconds to the gun, not 300.
  Clock::time_point epoch;               // time zero of the boat model
};

// Without the upper bound a very low rate would overflow the cast: at --rate 1e-12 the second
// sentence is due after 1e12 seconds, which becomes 1e9, about 31 years. Negative values become 0.
Clock::duration to_duration(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e9);  // a steady_clock time point holds about 292 years
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Serves one client. _pump is the hub: start, every read, every finished write and the timer lead
// to it, and it either starts the next write or arms the timer. All handlers run on the one io
// thread, so there are no locks. Each pending operation holds a shared_ptr to the session, which
// keeps it alive until the last handler has run; Server holds only weak ones.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Told once the connection has closed; whether it had the whole replay.
  using Closed = std::function<void(bool replayed)>;

  Session(net::ip::tcp::socket socket, const Settings& settings, std::uint32_t seed, Closed on_closed)
      : _socket(std::move(socket)),
        _timer(_socket.get_executor()),
        _settings(settings),
        _on_closed(std::move(on_closed)),
        _generator(settings.options.channels, settings.options.external, seed) {
    // The peer may already be gone again, in which case asking for its address fails and the
    // messages show "?". The first read or write then ends the session.
    error_code ec;
    const auto peer = _socket.remote_endpoint(ec);
    if (!ec) {
      std::ostringstream text;
      text << peer;
      _peer = text.str();
    }
  }

  // Separate from the constructor because _read and _pump call shared_from_this, which needs a
  // shared_ptr that already owns the object. _stream_start has to be set before _pump, since due
  // times count from it.
  void start() {
    _log("connected");
    _stream_start = Clock::now();
    _read();
    _pump();
  }

  void close(std::string_view why) {
    // Closing makes the pending read and write fail, and their handlers call close again. This
    // test turns those calls into nothing, so the message and _on_closed come once per connection.
    if (!_socket.is_open()) return;
    error_code ignored;
    _socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    _socket.close(ignored);
    _timer.cancel();
    _log(std::string("closed (") + std::string(why) + ", " + std::to_string(_sent) + " sentences)");
    // Comes after the socket is closed, because Server then asks its sessions whether they are
    // open, and this one must no longer count.
    if (_on_closed) _on_closed(_replayed);
  }

  bool open() const { return _socket.is_open(); }

 private:
  void _log(std::string_view what) const {
    if (!_settings.options.quiet) std::cerr << "client " << _peer << ": " << what << std::endl;
  }

  void _read() {
    auto self = shared_from_this();
    _socket.async_read_some(net::buffer(_read_buffer), [self](error_code ec, std::size_t n) {
      if (ec) {
        self->close(ec == net::error::eof ? "client closed" : net_error_text(ec));
        return;
      }
      self->_framer.append(std::string_view(self->_read_buffer.data(), n));
      std::string line;
      while (self->_framer.next_line(line)) self->_handle_line(line);
      // Called before the size test because it takes the waiting replies over into a write when
      // none is in flight. Only replies stuck behind a slow write can pass the limit. At most one
      // read is ever pending: the next one starts here or, after a pause, in _pump.
      self->_pump();
      if (self->_replies.size() < kMaxPendingReplyBytes) self->_read();
      else self->_read_paused = true;  // _pump resumes once the replies are on their way
    });
  }

  void _handle_line(std::string_view line) {
    constexpr std::string_view kRequest = "#S,GETCHANNELNAME,";
    // A request is answered with or without a checksum: "#S,GETCHANNELNAME,50*3F" is cut to the
    // part before the star, and without a star find returns npos and the whole line is used. Other
    // lines are ignored.
    const std::string_view body = line.substr(0, line.find('*'));
    if (!istarts_with(body, kRequest)) return;
    const auto channel_num = parse_int(body.substr(kRequest.size()));
    if (!channel_num) return;
    const std::string reply = channel_name_reply(*channel_num);
    if (!reply.empty()) _replies += build_command_line(reply);
  }

  // Starts the next write when none is in flight: waiting replies first, then whatever data is due.
  void _pump() {
    // While a write is in flight, _out is the buffer being sent and must not be touched. Returning
    // loses nothing, since the write's handler calls _pump again.
    if (_writing || !_socket.is_open()) return;
    _out.clear();
    // Takes over the waiting replies and leaves _replies empty, so a paused read can resume just
    // below. They go before the data, and they still go out once the stream has finished.
    _out.swap(_replies);
    if (_read_paused) {
      _read_paused = false;
      _read();
    }
    if (!_finished) _append_due_data();
    // Reached with _finished set only after the last write has completed, so closing here does not
    // cut off sentences on their way. Otherwise nothing is due yet, and the timer calls back.
    if (_out.empty()) {
      if (_finished) close("all sent");
      else _arm_timer();
      return;
    }
    _writing = true;
    net::async_write(_socket, net::buffer(_out), [self = shared_from_this()](error_code ec, std::size_t) {
      self->_writing = false;
      if (ec) {
        self->close(net_error_text(ec));
        return;
      }
      self->_pump();
    });
  }

  Clock::time_point _next_due() const {
    switch (_settings.pacing) {
      case Pacing::flat_out: break;
      // Computed from the count instead of adding an interval each time, so rounding does not pile
      // up: after 25 sentences at 10 per second the next is due 2.5 s after _stream_start.
      case Pacing::rate: return _stream_start + to_duration(static_cast<double>(_paced) / _settings.options.rate);
      case Pacing::recorded: return _stream_start + to_duration(_settings.replay->lines[_replay_pos].offset_s);
    }
    // Flat out, everything is overdue, so only the batch size and the client's reading limit the
    // stream.
    return Clock::time_point::min();
  }

  void _append_due_data() {
    const auto now = Clock::now();
    // Moves the start so that the next sentence is due exactly now. At 10 per second with 300
    // sent, the next belongs at 30 s; if the client reads again at 45 s, the start moves 15 s
    // later and 150 sentences are left out. A recorded replay is not shifted: its late lines are
    // all sent.
    if (_settings.pacing == Pacing::rate && now - _next_due() > kMaxLag) {
      _stream_start = now - to_duration(static_cast<double>(_paced) / _settings.options.rate);
    }
    std::optional<Boat> boat;  // one moment per batch
    // now is read once per batch, so the loop cannot chase the clock. The size is tested before
    // each sentence and includes the replies, so the last one may go past kBatchBytes by its own
    // length.
    while (!_finished && _out.size() < kBatchBytes && _next_due() <= now) {
      if (_settings.replay) {
        const auto& lines = _settings.replay->lines;
        _out += lines[_replay_pos].text;
        // The position wraps before anything else is decided, so it is a valid index for _next_due
        // on the next pass.
        if (++_replay_pos == lines.size()) {
          _replay_pos = 0;
          if (_settings.pacing == Pacing::recorded) _stream_start = now;  // the next pass keeps the recorded pace
          if (!_settings.options.loop) _finished = _replayed = true;
        }
      } else {
        if (!boat) boat = boat_at(std::chrono::duration<double>(now - _settings.epoch).count());
        _generator.append_next(_out, *boat);
      }
      ++_paced;
      // Without --count the optional is empty and never equals a number. A replay cut short by the
      // count sets _finished but not _replayed, so Server keeps taking connections.
      if (++_sent == _settings.options.count) _finished = true;
    }
  }

  void _arm_timer() {
    // Reads can call _pump many times while a wait is pending. The pending wait is enough: it was
    // set for the next due sentence, and its handler calls _pump, which arms the next one.
    if (_timer_armed) return;
    _timer_armed = true;
    _timer.expires_at(_next_due());
    _timer.async_wait([self = shared_from_this()](error_code ec) {
      self->_timer_armed = false;
      if (!ec) self->_pump();
    });
  }

  net::ip::tcp::socket _socket;
  net::steady_timer _timer;
  const Settings& _settings;
  Closed _on_closed;
  Generator _generator;
  std::string _peer = "?";
  std::array<char, 4096> _read_buffer{};
  LineFramer _framer;
  std::string _replies;  // channel-name replies waiting for the next write
  std::string _out;      // the write in flight
  bool _writing = false;
  bool _timer_armed = false;
  // While this is set no read is pending, so a client that only sends is held back by its own full
  // TCP buffers.
  bool _read_paused = false;
  bool _finished = false;  // --count reached or the replay ended
  bool _replayed = false;  // the replay's last line is on its way
  Clock::time_point _stream_start;
  std::uint64_t _paced = 0;  // sentences sent since _stream_start (--rate pacing)
  std::uint64_t _sent = 0;
  std::size_t _replay_pos = 0;
};

// Accepts connections, gives each socket to a Session and decides when a replay run is over. It
// keeps weak pointers only, enough to close the sessions in stop and to see whether one is still
// open. Its handlers capture this, so it must live as long as the io_context runs.
class Server {
 public:
  // `on_done`: a replay without --loop has been sent in full and no connection is left.
  Server(net::io_context& io, const Settings& settings, std::function<void()> on_done)
      : _acceptor(io), _retry(io), _settings(settings), _on_done(std::move(on_done)) {}

  // Empty on success, else why not.
  std::string listen(const net::ip::tcp::endpoint& endpoint) {
    // Each step runs only if the one before succeeded, so ec ends up holding the first failure. On
    // POSIX systems reuse_address lets a restarted simulator take its port again while old
    // connections are still winding down.
    error_code ec;
    _acceptor.open(endpoint.protocol(), ec);
    if (!ec) _acceptor.set_option(net::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) _acceptor.bind(endpoint, ec);
    if (!ec) _acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return net_error_text(ec);
    _accept();
    return {};
  }

  // With --port 0 this is where the port picked by the system shows up.
  net::ip::tcp::endpoint local_endpoint() const { return _acceptor.local_endpoint(); }

  void stop() {
    // Set first because every close below calls back into _closed, which would otherwise find no
    // session open and report the run as done in the middle of this loop.
    _stopping = true;
    error_code ignored;
    _acceptor.close(ignored);
    _retry.cancel();
    for (const auto& weak : _sessions)
      if (const auto session = weak.lock()) session->close("simulator stopping");
    _sessions.clear();
  }

 private:
  void _accept() {
    _acceptor.async_accept([this](error_code ec, net::ip::tcp::socket socket) {
      // After stop, or after a finished replay, the pending accept ends as aborted. The second
      // test catches one that had already succeeded when the acceptor was closed; its socket is
      // closed as it goes out of scope.
      if (ec == net::error::operation_aborted || !_acceptor.is_open()) return;
      if (ec) {
        std::cerr << "accept failed: " << net_error_text(ec) << std::endl;
        _retry.expires_after(kAcceptRetry);
        _retry.async_wait([this](error_code wait_ec) {
          if (!wait_ec) _accept();
        });
        return;
      }
      error_code ignored;
      // Sentences are small and sent one by one; without this Nagle's algorithm could hold them
      // back and bunch them.
      socket.set_option(net::ip::tcp::no_delay(true), ignored);
      // Sessions that have gone are dropped at each new connection, so the list does not grow with
      // every reconnect.
      std::erase_if(_sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      auto session = std::make_shared<Session>(std::move(socket), _settings, _next_seed++,
                                               [this](bool replayed) { _closed(replayed); });
      _sessions.push_back(session);
      session->start();
      _accept();
    });
  }

  // One replay a run: a bridge that reconnects after it is refused, rather
  // than shown the same race again as if it were live.
  void _closed(bool replayed) {
    if (_stopping) return;
    // The first client to have had the whole replay closes the door; others still receiving go on
    // to their own end. The run is over when the last of them has closed, whether or not it got
    // everything.
    if (replayed && _acceptor.is_open()) {
      error_code ignored;
      _acceptor.close(ignored);
      _retry.cancel();
      std::cout << "replay finished: no further connections (--loop replays it again)" << std::endl;
    }
    // As long as connections are taken there is always more to wait for. A client that leaves
    // early therefore never ends the run by itself.
    if (_acceptor.is_open()) return;
    for (const auto& weak : _sessions)
      if (const auto session = weak.lock(); session && session->open()) return;
    if (_on_done) _on_done();
  }

  net::ip::tcp::acceptor _acceptor;
  net::steady_timer _retry;
  const Settings& _settings;
  std::function<void()> _on_done;
  bool _stopping = false;
  std::vector<std::weak_ptr<Session>> _sessions;
  std::uint32_t _next_seed = 1;
};

// Settles everything that can fail on bad input before the port is opened, so such errors return 2
// and the "listening on" line means that clients will be served. Then it runs the io_context until
// stop is called.
int run(int argc, char** argv) {
  Settings settings;
  try {
    settings.options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "expedition_sim: " << e.what() << "\n(--help lists the options)" << std::endl;
    return 2;
  }
  const Options& o = settings.options;
  if (o.help) {
    std::cout << usage();
    return 0;
  }
  if (o.version) {
    std::cout << "expedition_sim " << kv3::kProgramVersion << "\n";
    return 0;
  }
  const auto fail_usage = [](const std::string& why) {
    std::cerr << "expedition_sim: " << why << std::endl;
    return 2;
  };
  error_code ec;
  // Takes numeric addresses only; a host name is refused, not looked up.
  const auto address = net::ip::make_address(o.bind, ec);
  if (ec) return fail_usage("--bind needs an IP address, not \"" + o.bind + "\"");
  if (o.replay_file) {
    try {
      settings.replay = std::make_shared<const Replay>(read_replay(o));
    } catch (const UsageError& e) {
      return fail_usage(e.what());
    }
  }
  // --fast wins over any --rate, and a rate of 0 means the same. Pacing::rate is thus chosen only
  // with a rate above 0, which _next_due divides by.
  if (o.fast || o.rate == 0.0) settings.pacing = Pacing::flat_out;
  else if (settings.replay && settings.replay->stamped && !o.rate_given) settings.pacing = Pacing::recorded;
  else settings.pacing = Pacing::rate;
  settings.epoch = Clock::now();

  net::io_context io(1);
  // Declared empty because Server needs a way to call it, while its body needs the server, the
  // signals and the timer declared below. No handler runs before io.run(), and by then it has been
  // assigned.
  std::function<void()> stop;
  Server server(io, settings, [&stop] { stop(); });
  const net::ip::tcp::endpoint wanted(address, o.port);
  if (const auto why = server.listen(wanted); !why.empty()) {
    std::cerr << "expedition_sim: cannot listen on " << wanted << ": " << why << std::endl;
    return 1;
  }
  // std::endl flushes, so a program that starts the simulator through a pipe can read the port at
  // once.
  std::cout << "listening on " << server.local_endpoint() << std::endl;

  net::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
  signals.add(SIGBREAK);  // Ctrl-Break in a Windows console
#endif
  net::steady_timer duration(io);
  // The single way out for signals, --duration and a finished replay. io.stop() is needed for
  // io.run() to return promptly instead of working through the handlers that the cancellations
  // leave behind.
  stop = [&] {
    server.stop();
    signals.cancel();
    duration.cancel();
    io.stop();
  };
  signals.async_wait([&](error_code wait_ec, int) {
    // wait_ec is set when stop itself cancelled the wait, which must not start another stop. The
    // --duration handler tests it for the same reason.
    if (!wait_ec) stop();
  });
  if (o.duration_s) {
    duration.expires_after(to_duration(*o.duration_s));
    duration.async_wait([&](error_code wait_ec) {
      if (!wait_ec) stop();
    });
  }
  io.run();
  return 0;
}

}  // namespace
}  // namespace kv3

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // Asio's sockets never raise it, but a closed stderr pipe would.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // run() turns bad options and a failed listen into exit codes itself. What arrives here is the
  // unexpected, such as running out of memory, and ends with a message and 1.
  try {
    return kv3::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "expedition_sim: " << e.what() << std::endl;
    return 1;
  }
}
