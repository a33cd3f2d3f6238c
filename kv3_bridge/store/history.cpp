#include "kv3_bridge/store/history.hpp"

#include <algorithm>
#include <cmath>

namespace kv3 {
namespace {

constexpr float kNoSample = std::numeric_limits<float>::quiet_NaN();

// Seconds beyond any clock: a time that cannot name a second stores nothing.
constexpr double kLatestTime = 1e15;

}  // namespace

std::size_t ChannelHistory::_index(std::int64_t second) const {
  const auto n = static_cast<std::int64_t>(_seconds);
  const std::int64_t r = second % n;
  return static_cast<std::size_t>(r < 0 ? r + n : r);
}

void ChannelHistory::_clear(Ring& ring) const {
  std::fill_n(ring.samples.get(), _seconds, kNoSample);
  ring.latest = kNever;
  ring.latest_start = std::numeric_limits<double>::infinity();
}

void ChannelHistory::set_seconds(std::size_t seconds) {
  seconds = std::min(seconds, kMaxSeconds);
  if (seconds == _seconds) return;
  if (seconds == 0) {
    _rings.clear();
    _free.clear();
    _used = 0;
    _seconds = 0;
    return;
  }
  const std::size_t old_seconds = _seconds;
  for (Ring& ring : _rings) {
    if (!ring.used) {
      ring.samples.reset();
      continue;
    }
    auto samples = std::make_unique<float[]>(seconds);
    std::fill_n(samples.get(), seconds, kNoSample);
    if (ring.latest != kNever && old_seconds > 0) {
      // The latest seconds that fit, each into its place in the new ring.
      const auto kept = static_cast<std::int64_t>(std::min(seconds, old_seconds));
      const auto old_n = static_cast<std::int64_t>(old_seconds);
      const auto new_n = static_cast<std::int64_t>(seconds);
      for (std::int64_t s = ring.latest - kept + 1; s <= ring.latest; ++s) {
        const std::int64_t from = ((s % old_n) + old_n) % old_n;
        const std::int64_t to = ((s % new_n) + new_n) % new_n;
        samples[static_cast<std::size_t>(to)] = ring.samples[static_cast<std::size_t>(from)];
      }
    }
    ring.samples = std::move(samples);
  }
  _seconds = seconds;
  for (Ring& ring : _rings)
    if (ring.used && ring.latest != kNever) ring.latest_index = _index(ring.latest);
}

ChannelHistory::Slot ChannelHistory::acquire() {
  if (_seconds == 0 || _used == kMaxChannels) return kNoSlot;
  Slot slot;
  if (!_free.empty()) {
    slot = _free.back();
    _free.pop_back();
  } else {
    slot = static_cast<Slot>(_rings.size());
    _rings.emplace_back();
  }
  Ring& ring = _rings[static_cast<std::size_t>(slot)];
  if (!ring.samples) ring.samples = std::make_unique<float[]>(_seconds);
  _clear(ring);
  ring.used = true;
  ++_used;
  return slot;
}

void ChannelHistory::release(Slot slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
  Ring& ring = _rings[static_cast<std::size_t>(slot)];
  if (!ring.used) return;
  ring.used = false;
  ring.samples.reset();  // a channel gone for good gives its memory back
  --_used;
  _free.push_back(slot);
}

void ChannelHistory::_record_new_second(Ring& ring, double time, double value, Late late) {
  if (!ring.used || !(std::fabs(time) < kLatestTime)) return;
  const auto second = static_cast<std::int64_t>(std::floor(time));
  if (ring.latest != kNever && second < ring.latest) {
    if (late == Late::ignore) return;
    if (ring.latest - second <= kClockSlackSeconds) {
      ring.samples[ring.latest_index] = static_cast<float>(value);
      return;
    }
    _clear(ring);  // the samples' seconds no longer match the clock's
  }
  std::size_t index;
  if (ring.latest != kNever && second == ring.latest + 1) {
    index = ring.latest_index + 1 == _seconds ? 0 : ring.latest_index + 1;
  } else {
    index = _index(second);
    if (ring.latest != kNever) {
      if (second - ring.latest >= static_cast<std::int64_t>(_seconds)) {
        std::fill_n(ring.samples.get(), _seconds, kNoSample);
      } else {
        // The seconds between the latest sample and this one had none.
        for (std::int64_t s = ring.latest + 1; s < second; ++s) ring.samples[_index(s)] = kNoSample;
      }
    }
  }
  ring.samples[index] = static_cast<float>(value);
  ring.latest = second;
  ring.latest_index = index;
  ring.latest_start = static_cast<double>(second);
}

void ChannelHistory::read(Slot slot, std::int64_t end, std::span<float> out) const {
  std::fill(out.begin(), out.end(), kNoSample);
  if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
  const Ring& ring = _rings[static_cast<std::size_t>(slot)];
  if (!ring.used || ring.latest == kNever) return;
  const auto n = static_cast<std::int64_t>(_seconds);
  const auto count = static_cast<std::int64_t>(out.size());
  // The ring holds seconds latest-n+1 .. latest; every one of them was written or cleared.
  const std::int64_t first = std::max(end - count, ring.latest - n + 1);
  const std::int64_t last = std::min(end - 1, ring.latest);
  for (std::int64_t s = first; s <= last; ++s)
    out[static_cast<std::size_t>(s - (end - count))] = ring.samples[_index(s)];
}

}  // namespace kv3
