// The bounded memory of chat items already seen: 64-bit hashes of their ids
// with their timestamps, in two flat arrays that are sized once, so memory
// stays flat however long the chat runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace youtube {

class RememberedIds {
 public:
  // Holds at most `capacity` ids (at least one).
  explicit RememberedIds(size_t capacity)
      : hashes_(capacity == 0 ? 1 : capacity), stamps_(hashes_.size()) {
    size_t slots = 2;
    while (slots < 2 * hashes_.size()) slots *= 2;
    slots_.assign(slots, 0);
    shift_ = 64;
    for (size_t s = slots; s > 1; s /= 2) --shift_;
  }

  // Whether `id` is held. Two ids share a hash with odds of about one in
  // 2^64 / capacity; the newer one then counts as seen.
  bool contains(std::string_view id) const { return find(hash(id)) != NONE; }

  // Holds `id`, seen with `timestamp_usec` (0 if unknown); once full, the id
  // held longest is forgotten. Returns false if it was held already.
  bool add(std::string_view id, long long timestamp_usec) {
    const uint64_t h = hash(id);
    if (find(h) != NONE) return false;
    if (count_ == hashes_.size()) {
      erase(hashes_[next_]);
    } else {
      ++count_;
    }
    hashes_[next_] = h;
    stamps_[next_] = timestamp_usec;
    next_ = (next_ + 1) % hashes_.size();
    size_t i = home(h);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = h;
    return true;
  }

  // The earliest known timestamp among the ids held; 0 if none is known.
  long long oldest_timestamp() const {
    long long oldest = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (stamps_[i] != 0 && (oldest == 0 || stamps_[i] < oldest)) oldest = stamps_[i];
    }
    return oldest;
  }

  size_t size() const { return count_; }

 private:
  static constexpr size_t NONE = SIZE_MAX;

  // FNV-1a; 0 marks an empty slot, so no id hashes to it.
  static uint64_t hash(std::string_view id) {
    uint64_t h = 14695981039346656037ULL;
    for (const char c : id) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
    return h == 0 ? 1 : h;
  }
  // Fibonacci hashing spreads FNV's weak low bits over the table.
  size_t home(uint64_t h) const {
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  size_t find(uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(h); slots_[i] != 0; i = (i + 1) & mask) {
      if (slots_[i] == h) return i;
    }
    return NONE;
  }
  // Linear probing without tombstones: later entries of the run move back
  // into the gap when their home slot allows it.
  void erase(uint64_t h) {
    const size_t mask = slots_.size() - 1;
    size_t gap = find(h);
    if (gap == NONE) return;
    for (size_t i = (gap + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
      // The entry at i may fill the gap unless its home lies in (gap, i].
      if (((i - home(slots_[i])) & mask) >= ((i - gap) & mask)) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap] = 0;
  }

  std::vector<uint64_t> hashes_;    // ring, in the order added
  std::vector<long long> stamps_;   // beside hashes_
  size_t next_ = 0;                 // ring slot written next
  size_t count_ = 0;
  std::vector<uint64_t> slots_;     // open addressing over the held hashes
  int shift_ = 0;
};

}  // namespace youtube
