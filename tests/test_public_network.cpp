// The Public network warnings: which networks the watch API's address puts in
// reach of a watch, and which of those Windows' firewall keeps watches out of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kv3_bridge/platform/network_profile.hpp"
#include "kv3_bridge/platform/network_profile_lookup.hpp"
#include "kv3_bridge/platform/public_network.hpp"

namespace kv3 {
namespace {

using platform::NetworkCategory;
using platform::NetworkProfile;

// The expected line in full, so the table below names just the two parts that vary. Whole strings
// are compared, so a change of wording in public_network_warnings has to be made here as well.
std::string warning(const std::string& adapter, const std::string& network) {
  return adapter + " '" + network +
         "' is a Public network: Windows blocks watches there. Make it Private in Settings \u2192 Network & internet";
}

TEST(PublicNetwork, WarnsOfThePublicNetworksTheWatchApiListensOn) {
  const NetworkProfile boat{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}};
  const NetworkProfile hotspot{"Cellular", "Hotspot", NetworkCategory::public_, {"172.20.10.3", "172.20.10.4"}};
  const NetworkProfile home{"Ethernet", "Home", NetworkCategory::private_, {"10.0.0.5"}};
  const NetworkProfile office{"VPN", "Corp", NetworkCategory::domain, {"172.16.0.2"}};
  const NetworkProfile unaddressed{"Bluetooth", "PAN", NetworkCategory::public_, {}};
  const NetworkProfile garbled{"Wi-Fi 2", "Odd", NetworkCategory::public_, {"not an address"}};
  // Expected lines follow the order of this list: BoatNet before Hotspot.
  const std::vector<NetworkProfile> all{boat, hotspot, home, office, unaddressed, garbled};
  std::vector<NetworkProfile> many;
  // Six Public networks, two past the limit of four lines, so the last line reads "+2 more". The
  // case with five of them pins the singular "network".
  for (int i = 1; i <= 6; ++i)
    many.push_back({"Wi-Fi " + std::to_string(i), "Net" + std::to_string(i), NetworkCategory::public_,
                    {"192.168.7." + std::to_string(i)}});

  struct Case {
    const char* what;
    std::string api_ip;
    std::vector<NetworkProfile> profiles;
    std::vector<std::string> lines;
  };
  // An empty last brace means that no warning is expected.
  const Case cases[] = {
      {"every address: each Public network with one", "0.0.0.0", all,
       {warning("Wi-Fi", "BoatNet"), warning("Cellular", "Hotspot")}},
      {"an address on a Public network", "192.168.1.20", all, {warning("Wi-Fi", "BoatNet")}},
      {"a second address of a Public adapter", "172.20.10.4", all, {warning("Cellular", "Hotspot")}},
      {"an address on a Private network", "10.0.0.5", all, {}},
      {"an address on a Domain network", "172.16.0.2", all, {}},
      {"an address no adapter holds", "192.168.1.21", all, {}},
      {"loopback with a Public network", "127.0.0.1", all, {}},
      {"anywhere in loopback", "127.8.9.10", all, {}},
      {"no address at all", "", all, {}},
      {"a text that is no IPv4 address", "192.168.1.20.", all, {}},
      {"every address with Private and Domain networks only", "0.0.0.0", {home, office}, {}},
      {"every address with a Public network without an address", "0.0.0.0", {unaddressed}, {}},
      {"no networks", "0.0.0.0", {}, {}},
      {"more Public networks than lines", "0.0.0.0", many,
       {warning("Wi-Fi 1", "Net1"), warning("Wi-Fi 2", "Net2"), warning("Wi-Fi 3", "Net3"),
        warning("Wi-Fi 4", "Net4"), "+2 more Public networks"}},
      {"one more than the lines", "0.0.0.0", {many[0], many[1], many[2], many[3], many[4]},
       {warning("Wi-Fi 1", "Net1"), warning("Wi-Fi 2", "Net2"), warning("Wi-Fi 3", "Net3"),
        warning("Wi-Fi 4", "Net4"), "+1 more Public network"}},
  };
  // The two overflow cases are worked out for four lines (6 - 4 = 2 and 5 - 4 = 1). Another limit
  // stops the build here rather than failing with puzzling texts.
  static_assert(kMaxPublicNetworkLines == 4);
  for (const Case& c : cases) {
    EXPECT_EQ(public_network_warnings(c.api_ip, c.profiles), c.lines) << c.what;
    // What needs no lookup gets no line whatever the profiles.
    if (!api_reaches_networks(c.api_ip)) {
      EXPECT_TRUE(c.lines.empty()) << c.what;
    }
  }
  for (const char* reached : {"0.0.0.0", "192.168.1.20", "10.0.0.5"}) EXPECT_TRUE(api_reaches_networks(reached));
  // All of 127.x.x.x is loopback. A host name, an IPv6 address and a trailing dot are no IPv4
  // address and count as reaching nothing.
  for (const char* unreached : {"127.0.0.1", "127.255.0.1", "", "localhost", "::1", "192.168.1.20."})
    EXPECT_FALSE(api_reaches_networks(unreached)) << unreached;
}

TEST(PublicNetwork, ProfilesComeFromTheHookWhenOneIsSet) {
  // A hook answers at once: the roomy limit only keeps a loaded machine from making it late.
  platform::NetworkProfileLookup hooked(std::chrono::seconds(60));
  platform::set_network_profiles_hook(
      [] { return std::vector<NetworkProfile>{{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}}}; });
  ASSERT_TRUE(hooked.start());
  platform::set_network_profiles_hook({});  // read as the lookup started
  const std::optional<platform::NetworkProfileAnswer> answer = hooked.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->in_time);
  ASSERT_EQ(answer->profiles.size(), 1u);
  EXPECT_EQ(answer->profiles[0].network, "BoatNet");
  EXPECT_FALSE(hooked.take());  // taken once

  // The system's own lookup, twice (COM taken and given back each time), on
  // its thread with the window's limit: on Windows whatever it finds (Wine's
  // may find nothing, or not answer in time: then no second one starts, and a
  // thread stuck in COM must not keep this program from ending), elsewhere
  // never a profile.
  platform::NetworkProfileLookup native;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (!native.start()) break;
    const std::optional<platform::NetworkProfileAnswer> found = native.wait();
#ifndef _WIN32
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->profiles.empty());
#else
    if (!found) continue;
    for (const NetworkProfile& p : found->profiles) EXPECT_LE(p.ipv4.size(), 16u);
#endif
  }
}

// A hook that answers when the test opens its gate; with a gate never opened it never answers.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int calls = 0;
  int notices = 0;  // `answered` called

  void let_through() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits (a bounded while) for pred, under the gate's lock.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), pred);
  }
};

platform::NetworkProfileLookup::Lookup gated(const std::shared_ptr<Gate>& gate, std::string network) {
  return [gate, network] {
    std::unique_lock lock(gate->mutex);
    ++gate->calls;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    return std::vector<NetworkProfile>{{"Wi-Fi", network, NetworkCategory::public_, {"192.168.1.20"}}};
  };
}

platform::NetworkProfileLookup::Notify noticed(const std::shared_ptr<Gate>& gate) {
  return [gate] {
    std::lock_guard lock(gate->mutex);
    ++gate->notices;
    gate->changed.notify_all();
  };
}

// Windows' lookup may hang (a system service still starting, or stuck): the
// caller gives it up at the limit, counted from its start, is told so once,
// starts no second one beside it, and asks again once it has answered.
TEST(PublicNetwork, ALookupThatDoesNotAnswerIsGivenUpAtItsLimit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds limit{250};
  platform::NetworkProfileLookup lookup(limit);
  EXPECT_EQ(lookup.limit(), limit);
  auto stuck = std::make_shared<Gate>();

  const Clock::time_point before = Clock::now();
  ASSERT_TRUE(lookup.start(gated(stuck, "Late"), noticed(stuck)));
  EXPECT_TRUE(lookup.running());
  const bool overdueAtOnce = lookup.overdue();
  if (Clock::now() - before < limit) {
    EXPECT_FALSE(overdueAtOnce);  // not before its time
  }
  // Not waited on past the limit: wait() comes back with the hook still stuck.
  EXPECT_FALSE(lookup.wait());
  EXPECT_GE(Clock::now() - before, limit);
  EXPECT_TRUE(lookup.running());
  // Overdue once the limit from its start has passed, as wait() saw; told once.
  if (!overdueAtOnce) {
    EXPECT_TRUE(lookup.overdue());
  }
  EXPECT_FALSE(lookup.overdue());
  EXPECT_FALSE(lookup.take());
  // One lookup at a time: none starts beside the stuck one.
  static_assert(platform::kMaxNetworkProfileLookups == 1);
  auto second = std::make_shared<Gate>();
  second->open = true;
  EXPECT_FALSE(lookup.start(gated(second, "Second"), noticed(second)));
  EXPECT_FALSE(lookup.start());
  {
    std::lock_guard lock(stuck->mutex);
    EXPECT_EQ(stuck->calls, 1);
  }

  // The stuck one answers at last: its answer is had, marked late, and told once.
  stuck->let_through();
  ASSERT_TRUE(stuck->wait_for([&] { return stuck->notices == 1; }));
  EXPECT_FALSE(lookup.running());
  EXPECT_FALSE(lookup.overdue());
  std::optional<platform::NetworkProfileAnswer> late = lookup.take();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->in_time);
  ASSERT_EQ(late->profiles.size(), 1u);
  EXPECT_EQ(late->profiles[0].network, "Late");

  // Then the next check runs.
  const Clock::time_point again = Clock::now();
  ASSERT_TRUE(lookup.start(gated(second, "Second"), noticed(second)));
  ASSERT_TRUE(second->wait_for([&] { return second->notices == 1; }));
  const Clock::duration took = Clock::now() - again;
  std::optional<platform::NetworkProfileAnswer> next = lookup.take();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->profiles.size(), 1u);
  EXPECT_EQ(next->profiles[0].network, "Second");
  if (took < limit) {
    EXPECT_TRUE(next->in_time);
  }
  EXPECT_FALSE(lookup.overdue());  // it answered: nothing to tell
  {
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(second->calls, 1);
  }
  EXPECT_EQ(stuck->notices, 1);
}

// The owner may go while its lookup hangs (the window closes): the lookup's
// thread ends later without touching it, and its answer and notice are
// dropped. One that never answers does not keep the program from ending: the
// last lookup here is left stuck, and ctest fails a test whose program does
// not end.
TEST(PublicNetwork, ALookupOutlivesItsOwner) {
  auto stuck = std::make_shared<Gate>();
  auto notices = std::make_shared<std::atomic<int>>(0);
  auto owner = std::make_unique<platform::NetworkProfileLookup>(std::chrono::milliseconds(10));
  ASSERT_TRUE(owner->start(gated(stuck, "Late"), [notices] { ++*notices; }));
  ASSERT_TRUE(stuck->wait_for([&] { return stuck->calls == 1; }));
  owner.reset();
  const std::weak_ptr<Gate> held = stuck;
  stuck->let_through();
  stuck.reset();
  // The thread holds the gate through its hook until it ends.
  for (int i = 0; i < 60000 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(held.expired());
  EXPECT_EQ(*notices, 0);

  auto never = std::make_shared<Gate>();
  platform::NetworkProfileLookup last(std::chrono::milliseconds(10));
  ASSERT_TRUE(last.start(gated(never, "Never"), noticed(never)));
  ASSERT_TRUE(never->wait_for([&] { return never->calls == 1; }));
  EXPECT_FALSE(last.wait());
}

}  // namespace
}  // namespace kv3
