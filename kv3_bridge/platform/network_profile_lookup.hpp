// The network profiles looked up off the caller's thread, with a time limit.
// Windows' Network List Manager answers through a system service that may be
// slow or still starting, and a thread stuck in COM cannot be ended: so each
// lookup runs on a thread of its own, one at a time, and nobody waits for it
// longer than the limit. A stuck thread is left to finish (or to end with the
// program); it holds the state it shares, so it never touches freed memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kv3_bridge/platform/network_profile.hpp"

namespace kv3::platform {

// Windows answers in a fraction of a second; one that has not answered in
// this long is stuck, or its service is still starting.
inline constexpr std::chrono::milliseconds kNetworkProfileTimeLimit{3000};
// Lookup threads of one NetworkProfileLookup at a time: a stuck one is waited
// out, never joined by another that would get stuck behind it.
inline constexpr std::size_t kMaxNetworkProfileLookups = 1;

struct NetworkProfileAnswer {
  std::vector<NetworkProfile> profiles;
  bool in_time = true;  // it came within the time limit
};

class NetworkProfileLookup {
 public:
  using Lookup = std::function<std::vector<NetworkProfile>()>;
  using Notify = std::function<void()>;

  explicit NetworkProfileLookup(std::chrono::milliseconds limit = kNetworkProfileTimeLimit);
  // A lookup still running goes on alone: its answer is dropped, `answered` not called.
  ~NetworkProfileLookup();
  NetworkProfileLookup(const NetworkProfileLookup&) = delete;
  NetworkProfileLookup& operator=(const NetworkProfileLookup&) = delete;

  // Starts a lookup on a thread of its own: the hook's, as set now, else the
  // system's. False, starting nothing, while the last one has not answered
  // (or no thread could be had). `answered` is called on that thread once the
  // answer is in, late or not; it must not call back into this object.
  bool start(Notify answered = {});
  bool start(Lookup lookup, Notify answered = {});

  // The last lookup's answer, once; none before it has come.
  std::optional<NetworkProfileAnswer> take();
  // True once for a lookup gone past the limit, counted from its start, without an answer.
  bool overdue();
  // Whether a lookup runs: its answer has not come.
  bool running() const;
  // Waits until the lookup answers or the limit from its start has passed,
  // then take(): none when no answer came in time.
  std::optional<NetworkProfileAnswer> wait();

  std::chrono::milliseconds limit() const { return _limit; }

 private:
  struct State;
  std::shared_ptr<State> _state;
  std::chrono::milliseconds _limit;
};

}  // namespace kv3::platform
