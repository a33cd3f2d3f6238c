#include "kv3_bridge/platform/network_profile_lookup.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kv3::platform {

using Clock = std::chrono::steady_clock;

// Shared by the owner and the lookup's thread, which keeps it alive after the owner has gone.
struct NetworkProfileLookup::State {
  mutable std::mutex mutex;
  std::condition_variable answered;
  std::size_t running = 0;  // lookups whose answer has not come
  Clock::time_point started;  // of the last lookup
  bool overdue_told = false;
  std::optional<NetworkProfileAnswer> answer;

  // Held while `notify` runs, so that after the owner has cleared it it is never called again.
  std::mutex notify_mutex;
  Notify notify;
  bool abandoned = false;  // the owner is gone
};

NetworkProfileLookup::NetworkProfileLookup(std::chrono::milliseconds limit)
    : _state(std::make_shared<State>()), _limit(limit) {}

NetworkProfileLookup::~NetworkProfileLookup() {
  std::lock_guard notifying(_state->notify_mutex);
  std::lock_guard lock(_state->mutex);
  _state->abandoned = true;
  _state->notify = nullptr;
}

bool NetworkProfileLookup::start(Notify answered) {
  // The hook is read here, on the caller's thread, which is where tests set it.
  Lookup lookup = network_profiles_hook();
  if (!lookup) lookup = native_network_profiles;
  return start(std::move(lookup), std::move(answered));
}

bool NetworkProfileLookup::start(Lookup lookup, Notify answered) {
  {
    std::scoped_lock lock(_state->notify_mutex, _state->mutex);
    if (_state->running >= kMaxNetworkProfileLookups) return false;
    ++_state->running;
    _state->started = Clock::now();
    _state->overdue_told = false;
    _state->answer.reset();
    _state->notify = std::move(answered);
  }
  const std::chrono::milliseconds limit = _limit;
  try {
    std::thread([state = _state, lookup = std::move(lookup), limit] {
      std::vector<NetworkProfile> profiles;
      try {
        profiles = lookup();
      } catch (...) {
        // As the system's own lookup does on any failure: nothing found.
      }
      // Another may start once the answer is in; start() waits for the
      // notice to be given, after which this thread only ends.
      std::lock_guard notifying(state->notify_mutex);
      {
        std::lock_guard lock(state->mutex);
        --state->running;
        if (!state->abandoned)
          state->answer = NetworkProfileAnswer{std::move(profiles), Clock::now() - state->started < limit};
      }
      state->answered.notify_all();
      if (state->notify) state->notify();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(_state->mutex);
    --_state->running;
    return false;
  }
  return true;
}

std::optional<NetworkProfileAnswer> NetworkProfileLookup::take() {
  std::lock_guard lock(_state->mutex);
  return std::exchange(_state->answer, std::nullopt);
}

bool NetworkProfileLookup::overdue() {
  std::lock_guard lock(_state->mutex);
  if (_state->running == 0 || _state->overdue_told || Clock::now() - _state->started < _limit) return false;
  _state->overdue_told = true;
  return true;
}

bool NetworkProfileLookup::running() const {
  std::lock_guard lock(_state->mutex);
  return _state->running > 0;
}

std::optional<NetworkProfileAnswer> NetworkProfileLookup::wait() {
  std::unique_lock lock(_state->mutex);
  // Counted from the lookup's start, not from this call.
  _state->answered.wait_until(lock, _state->started + _limit, [&] { return _state->running == 0; });
  return std::exchange(_state->answer, std::nullopt);
}

}  // namespace kv3::platform
