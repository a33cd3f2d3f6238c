/*
 * Puts samples into modulo-indexed rings and copies windows of them back out. The inline record
 * writes repeats within the latest second itself and passes other times to _record_new_second,
 * which advances the ring, blanks skipped seconds or starts over. Its shortcut writes through
 * latest_sample unchecked, so the latest fields must change together with the blocks. Slots index
 * _rings and survive a change of length, except to 0, which drops every ring, so channels must
 * then acquire again.
 */
#include "kv3_bridge/store/history.hpp"

#include <algorithm>
#include <cmath>

namespace kv3 {
namespace {

constexpr float kNoSample = std::numeric_limits<float>::quiet_NaN();

// Seconds beyond any clock: a time that cannot name a second stores nothing.
constexpr double kLatestTime = 1e15;

}  // namespace

// Rings exist only while _seconds is above 0, so the remainder never divides by zero. Seconds
// before 1970 wrap upwards: with 300 seconds, -1 lands at 299.
std::size_t ChannelHistory::_index(std::int64_t second) const {
  const auto n = static_cast<std::int64_t>(_seconds);
  const std::int64_t r = second % n;
  return static_cast<std::size_t>(r < 0 ? r + n : r);
}

// The last block may be short: 600 seconds make blocks of 256, 256 and 88.
std::size_t ChannelHistory::_block_size(std::size_t block) const {
  return std::min(kBlockSeconds, _seconds - block * kBlockSeconds);
}

float* ChannelHistory::_at(Ring& ring, std::size_t index, bool make) {
  const std::size_t block = index / kBlockSeconds;
  std::unique_ptr<float[]>& samples = ring.blocks[block];
  if (!samples) {
    if (!make) return nullptr;
    const std::size_t size = _block_size(block);
    samples = std::make_unique<float[]>(size);
    // make_unique zeroes the array, and a zero would read as a real sample.
    std::fill_n(samples.get(), size, kNoSample);
    _sample_bytes += size * sizeof(float);
  }
  return &samples[index % kBlockSeconds];
}

float ChannelHistory::_get(const Ring& ring, std::size_t index) const {
  const auto& samples = ring.blocks[index / kBlockSeconds];
  return samples ? samples[index % kBlockSeconds] : kNoSample;
}

void ChannelHistory::_clear(Ring& ring) {
  for (std::size_t b = 0; b < ring.blocks.size(); ++b)
    if (ring.blocks[b]) {
      // Relies on _seconds being unchanged since the block was made, or the byte count drifts.
      _sample_bytes -= _block_size(b) * sizeof(float);
      ring.blocks[b].reset();
    }
  ring.latest = kNever;
  ring.latest_sample = nullptr;
  // Infinity sends the next record to _record_new_second, so the null latest_sample is not written
  // through.
  ring.latest_start = std::numeric_limits<double>::infinity();
}

void ChannelHistory::set_seconds(std::size_t seconds) {
  seconds = std::min(seconds, kMaxSeconds);
  if (seconds == _seconds) return;
  std::vector<Ring> old = std::move(_rings);
  const std::size_t old_seconds = _seconds;
  _rings.clear();
  // The old blocks die with `old`; _at counts the new ones from zero.
  _sample_bytes = 0;
  _seconds = seconds;
  if (seconds == 0) {
    _free.clear();
    _used = 0;
    return;
  }
  // Each ring made again at the new length, with the latest seconds that fit.
  _rings.resize(old.size());
  const std::size_t blocks = (seconds + kBlockSeconds - 1) / kBlockSeconds;
  for (std::size_t i = 0; i < old.size(); ++i) {
    Ring& ring = _rings[i];
    ring.used = old[i].used;
    if (!ring.used) continue;
    ring.blocks.resize(blocks);
    const std::int64_t latest = old[i].latest;
    if (latest == kNever) continue;
    const auto kept = static_cast<std::int64_t>(std::min(seconds, old_seconds));
    const auto old_n = static_cast<std::int64_t>(old_seconds);
    for (std::int64_t s = latest - kept + 1; s <= latest; ++s) {
      // _index already uses the new length, so the old place is worked out by hand.
      const float v = _get(old[i], static_cast<std::size_t>(((s % old_n) + old_n) % old_n));
      if (!std::isnan(v)) *_at(ring, _index(s), true) = v;
    }
    ring.latest = latest;
    ring.latest_index = _index(latest);
    // Makes the block even if the latest sample is NaN, since record needs a valid pointer.
    ring.latest_sample = _at(ring, ring.latest_index, true);
    ring.latest_start = static_cast<double>(latest);
  }
}

ChannelHistory::Slot ChannelHistory::acquire() {
  if (_seconds == 0 || _used == kMaxChannels) return kNoSlot;
  Slot slot;
  if (!_free.empty()) {
    slot = _free.back();
    _free.pop_back();
  } else {
    slot = static_cast<Slot>(_rings.size());
    // Growth may move the rings, but latest_sample points into heap blocks that stay put.
    _rings.emplace_back();
  }
  Ring& ring = _rings[static_cast<std::size_t>(slot)];
  ring.blocks.resize((_seconds + kBlockSeconds - 1) / kBlockSeconds);
  ring.used = true;
  ++_used;
  return slot;
}

void ChannelHistory::release(Slot slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
  Ring& ring = _rings[static_cast<std::size_t>(slot)];
  // A second release would put the slot in _free twice and give two channels one ring.
  if (!ring.used) return;
  _clear(ring);  // a channel gone for good gives its memory back
  ring.used = false;
  --_used;
  _free.push_back(slot);
}

void ChannelHistory::clear(Slot slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
  Ring& ring = _rings[static_cast<std::size_t>(slot)];
  if (ring.used) _clear(ring);
}

void ChannelHistory::_record_new_second(Ring& ring, double time, double value, Late late) {
  // The negated comparison also turns away NaN.
  if (!ring.used || !(std::fabs(time) < kLatestTime)) return;
  // Floor, not truncation: -0.5 belongs to second -1, not 0.
  const auto second = static_cast<std::int64_t>(std::floor(time));
  if (ring.latest != kNever && second < ring.latest) {
    if (late == Late::ignore) return;
    // With latest at 100, a value for 98 overwrites the sample of 100; one for 97 clears the ring
    // and starts again there.
    if (ring.latest - second <= kClockSlackSeconds) {
      *ring.latest_sample = static_cast<float>(value);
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
      // With 300 seconds and latest at 1000, second 1300 leaves nothing old in range; 1299 blanks
      // only 1001 to 1298.
      if (second - ring.latest >= static_cast<std::int64_t>(_seconds)) {
        _clear(ring);
      } else {
        // The seconds between the latest sample and this one had none.
        for (std::int64_t s = ring.latest + 1; s < second; ++s)
          if (float* sample = _at(ring, _index(s), false)) *sample = kNoSample;
      }
    }
  }
  float* sample = _at(ring, index, true);
  *sample = static_cast<float>(value);
  ring.latest = second;
  ring.latest_index = index;
  ring.latest_sample = sample;
  ring.latest_start = static_cast<double>(second);
}

void ChannelHistory::read(Slot slot, std::int64_t end, std::span<float> out) const {
  // Filled first, so early returns and seconds outside the ring read as NaN.
  std::fill(out.begin(), out.end(), kNoSample);
  if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
  const Ring& ring = _rings[static_cast<std::size_t>(slot)];
  if (!ring.used || ring.latest == kNever) return;
  const auto n = static_cast<std::int64_t>(_seconds);
  const auto count = static_cast<std::int64_t>(out.size());
  // The ring holds seconds latest-n+1 .. latest; every one of them was written or cleared.
  const std::int64_t first = std::max(end - count, ring.latest - n + 1);
  // For end 1001, five samples and latest 998, out[0] to out[2] take 996 to 998 and the last two
  // stay NaN.
  const std::int64_t last = std::min(end - 1, ring.latest);
  for (std::int64_t s = first; s <= last; ++s)
    out[static_cast<std::size_t>(s - (end - count))] = _get(ring, _index(s));
}

}  // namespace kv3
