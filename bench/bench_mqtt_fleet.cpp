// A fleet on one broker: N boats, each a store of 126 channels updated once a
// second and the bridge's own MqttPublisher (interval 1 s), against one
// mosquitto on a free loopback port, read by one subscriber to
// kv3/+/channels/#. Each value carries the wall time it was stored at, so the
// subscriber measures store-to-subscriber latency. Prints, per fleet size:
// values received, the broker's CPU (% of one core), this process's CPU per
// published value (publishers and subscriber together, so an upper bound for
// the bridge side), p50/p99 latency, and the mean payload size.
//
//   usage: bench_mqtt_fleet [SECONDS] [BOATS...]     (default 20 s; 10 100 300)
#include <mosquitto.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "kv3_bridge/outputs/mqtt_publisher.hpp"
#include "kv3_bridge/store/data_store.hpp"

extern char** environ;

namespace {

constexpr int kChannels = 126;

// Sender and subscriber both read this clock in the same process, so their difference is a
// latency. Near 1.8e9 seconds a double still resolves less than a microsecond.
double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// User plus system CPU seconds of another process, from /proc/PID/stat. The difference of two
// calls gives the CPU used between them.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ')'. Skipping ") " makes fields[0] the state, the third field of the
  // line, so utime (14th) is fields[11] and stime (15th) is fields[12].
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  // Running to i == size() pushes the last field, which has no space after it.
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
}

// RUSAGE_SELF sums all threads of this process but not the broker, which is a child process.
double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Port 0 lets the system choose, and the acceptor gives the port up on return so that the broker
// can listen on it.
std::uint16_t free_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Shared by mosquitto's network thread, which adds to it in the message callback, and run(), which
// resets and copies it. The lock guards the latencies and both counters.
struct Subscriber {
  std::mutex lock;
  std::vector<double> latencies;
  std::size_t bytes = 0;
  std::size_t messages = 0;
  mosquitto* mosq = nullptr;
};

void run(int boats, int seconds) {
  const std::uint16_t port = free_port();
  const auto dir = std::filesystem::temp_directory_path() / ("kv3-fleet-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // broker reads it.
  std::ofstream(dir / "m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n";
  const std::string conf = (dir / "m.conf").string();
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  pid_t broker = -1;
  if (posix_spawnp(&broker, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "bench_mqtt_fleet: cannot start mosquitto\n");
    std::exit(2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Subscriber sub;
  // With no id given, the library makes one up, which requires the clean session asked for here.
  // &sub comes back as the callbacks' user pointer, so sub has to outlive the network thread.
  sub.mosq = mosquitto_new(nullptr, true, &sub);
  mosquitto_message_callback_set(sub.mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    // The payload has no terminating zero of its own, and strtod needs one, hence the copy.
    const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    const auto at = payload.find("\"value\":");
    if (at == std::string::npos) return;
    // The searched key is 8 characters long, so at + 8 is where the number begins; strtod stops at
    // the first character after it.
    const double sent = std::strtod(payload.c_str() + at + 8, nullptr);
    std::lock_guard guard(s->lock);
    s->latencies.push_back(wall() - sent);
    s->bytes += payload.size() + std::strlen(m->topic);
    ++s->messages;
  });
  // Subscribing on each connect, rather than once after it, restores the subscription when the
  // library reconnects, since a clean session leaves none at the broker.
  mosquitto_connect_callback_set(sub.mosq, [](mosquitto* mosq, void*, int) {
    mosquitto_subscribe(mosq, nullptr, "kv3/+/channels/#", 0);
  });
  mosquitto_connect(sub.mosq, "127.0.0.1", port, 30);
  mosquitto_loop_start(sub.mosq);

  const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  std::vector<std::shared_ptr<kv3::ExpeditionDataStore>> stores;
  std::vector<std::unique_ptr<kv3::MqttPublisher>> publishers;
  for (int b = 0; b < boats; ++b) {
    stores.push_back(std::make_shared<kv3::ExpeditionDataStore>(catalogue));
    stores.back()->set_history_minutes(0);
    kv3::MqttPublisherOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.topic_prefix = "kv3/boat-" + std::to_string(b);
    o.interval_seconds = 1.0;
    publishers.push_back(std::make_unique<kv3::MqttPublisher>(stores.back(), o, [](std::string_view) {}));
  }
  // Time for the publishers to connect. Whatever arrived by then is dropped below, so that only
  // the measured updates count.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::lock_guard guard(sub.lock);
    sub.latencies.clear();
    sub.bytes = sub.messages = 0;
  }
  const double broker_before = cpu_seconds_of(broker);
  const double own_before = own_cpu_seconds();
  // Each boat's second spread over the second, as boats are not in step.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  for (int c = 0; c < kChannels; ++c) names.push_back("CH" + std::to_string(c));
  for (int s = 0; s < seconds; ++s) {
    for (int b = 0; b < boats; ++b) {
      // Deadlines are counted from start, so a slow round does not shift later ones. With 10
      // boats, boat 3 in second 2 updates at 2.3 s.
      std::this_thread::sleep_until(start + std::chrono::duration<double>(s + static_cast<double>(b) / boats));
      // One time serves all of the boat's channels, so the latency of the later ones includes the
      // updates before them.
      const double now = wall();
      for (const auto& n : names) stores[static_cast<std::size_t>(b)]->update_channel(n, now, std::nullopt);
    }
  }
  // Longer than the 1 s publish interval, so the last updates can still go out and arrive before
  // the counts are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double broker_cpu = cpu_seconds_of(broker) - broker_before;
  const double own_cpu = own_cpu_seconds() - own_before;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> lat;
  std::size_t bytes = 0, messages = 0;
  {
    // The subscriber is still connected and its callback may run, so the results are copied under
    // the lock.
    std::lock_guard guard(sub.lock);
    lat = sub.latencies;
    bytes = sub.bytes;
    messages = sub.messages;
  }
  // The publishers go while the broker still runs. The disconnect lets the network thread end, and
  // loop_stop without force waits for that, so it must come before it; only then may the client be
  // destroyed. waitpid reaps the broker before its directory is removed.
  publishers.clear();
  mosquitto_disconnect(sub.mosq);
  mosquitto_loop_stop(sub.mosq, false);
  mosquitto_destroy(sub.mosq);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::sort(lat.begin(), lat.end());
  const auto pct = [&](double p) {
    // min keeps the index in range when p * size reaches the size. For 25200 values p99 is element
    // 24948.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())))];
  };
  // One value per channel, boat and second: 10 boats over 20 s make 10 * 126 * 20 = 25200.
  const double expected = static_cast<double>(boats) * kChannels * seconds;
  std::printf("%5d boats  %8zu values (%.0f%% of %0.f)  broker CPU %6.1f %%  this process %6.2f us/value  "
              "latency p50 %7.1f ms p99 %7.1f ms  %5.1f bytes/message\n",
              boats, messages, 100.0 * static_cast<double>(messages) / expected, expected,
              100.0 * broker_cpu / window, messages ? 1e6 * own_cpu / static_cast<double>(messages) : 0.0,
              1e3 * pct(0.5), 1e3 * pct(0.99), messages ? static_cast<double>(bytes) / static_cast<double>(messages) : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<int> fleets;
  for (int i = 2; i < argc; ++i) fleets.push_back(std::atoi(argv[i]));
  if (fleets.empty()) fleets = {10, 100, 300};
  mosquitto_lib_init();
  // Fleets run one after another, each with its own broker, port and directory, between a single
  // library init and cleanup.
  for (const int boats : fleets) run(boats, seconds);
  mosquitto_lib_cleanup();
}
