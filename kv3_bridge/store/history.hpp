// One sample per second of each channel for the last few minutes: the last
// value stored in each second, as float32, NaN where a second had none. Each
// channel has a ring of `seconds()` samples indexed by the Unix second, so a
// write is one store and a read is a copy. The ring is made of blocks taken as
// they are first written, so a channel's memory follows the history it holds,
// not the length it may reach. Not thread-safe: the store's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace kv3 {

class ChannelHistory {
 public:
  using Slot = std::int32_t;
  static constexpr Slot kNoSlot = -1;
  // A boat's feed has a few hundred channels; past this many the rest get no
  // history, so a hostile feed cannot make it grow.
  static constexpr std::size_t kMaxChannels = 512;
  // The longest history a user may keep.
  static constexpr std::size_t kMaxSeconds = 240 * 60;
  // Samples are float32: a channel's value has far fewer digits than that holds.
  static constexpr std::size_t kMaxSampleBytes = kMaxChannels * kMaxSeconds * sizeof(float);
  static_assert(kMaxSampleBytes <= 32u * 1024 * 1024, "full history must stay within 32 MB");
  // Samples per block of a ring: a few minutes, one kilobyte.
  static constexpr std::size_t kBlockSeconds = 256;
  // A clock stepped back by at most this much (a time sync's nudge) puts the
  // value in the latest second; a larger step back starts the channel's history again.
  static constexpr std::int64_t kClockSlackSeconds = 2;

  // What a sample stored at an earlier second than the channel's latest one means.
  enum class Late {
    clock,   // the clock went back: see kClockSlackSeconds
    ignore,  // an older value handed on (an Alt channel's source): dropped
  };

  // Keeps this many seconds per channel (at most kMaxSeconds); 0 keeps none and
  // frees every sample. The latest samples that still fit are kept.
  void set_seconds(std::size_t seconds);
  std::size_t seconds() const { return _seconds; }

  // A ring for one more channel; kNoSlot when history is off or kMaxChannels
  // channels have one.
  Slot acquire();
  void release(Slot slot);
  // Forgets the slot's samples; it stays the channel's.
  void clear(Slot slot);
  bool full() const { return _used == kMaxChannels; }
  std::size_t channels() const { return _used; }

  // The value stored at Unix time `time`.
  void record(Slot slot, double time, double value, Late late = Late::clock) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= _rings.size()) return;
    Ring& ring = _rings[static_cast<std::size_t>(slot)];
    // Most values: another in the same second, and the last one counts.
    if (time >= ring.latest_start && time < ring.latest_start + 1.0)
      *ring.latest_sample = static_cast<float>(value);
    else
      _record_new_second(ring, time, value, late);
  }
  // The n samples of seconds end-n .. end-1 into out (NaN where none).
  void read(Slot slot, std::int64_t end, std::span<float> out) const;

  // The memory the samples take.
  std::size_t sample_bytes() const { return _sample_bytes; }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  struct Ring {
    std::vector<std::unique_ptr<float[]>> blocks;  // null until written: no samples
    std::int64_t latest = kNever;                  // the second last written
    std::size_t latest_index = 0;                  // its place in the ring
    float* latest_sample = nullptr;                // and in its block
    // Its start as a time; never matched while the ring is unused or empty.
    double latest_start = std::numeric_limits<double>::infinity();
    bool used = false;
  };
  void _record_new_second(Ring& ring, double time, double value, Late late);
  std::size_t _index(std::int64_t second) const;
  std::size_t _block_size(std::size_t block) const;
  // The sample at a place of the ring, its block made when `make`; null when there is none.
  float* _at(Ring& ring, std::size_t index, bool make);
  float _get(const Ring& ring, std::size_t index) const;
  // Frees the ring's blocks: no samples.
  void _clear(Ring& ring);

  std::size_t _seconds = 0;
  std::vector<Ring> _rings;
  std::vector<Slot> _free;
  std::size_t _used = 0;
  std::size_t _sample_bytes = 0;
};

}  // namespace kv3
