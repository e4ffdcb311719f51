/*
 * Keeps captured request and response bodies per id, capping each body at kMaxBytes and all bodies
 * together at kMaxTotal. order_ lists ids by first append; when the total overflows, the oldest
 * ids other than the one just appended are dropped whole.
 */
#include "state/bodies.hpp"

#include <algorithm>

namespace ferrows::state {

std::size_t CapturedBody::extend(std::span<const std::uint8_t> more) {
  // The min keeps room at 0 rather than wrapping if a body already exceeds kMaxBytes. With 10
  // bytes of room and 25 offered, 10 are stored and truncated is set.
  const std::size_t room = kMaxBytes - std::min(kMaxBytes, bytes.size());
  const std::size_t take = std::min(room, more.size());
  bytes.insert(bytes.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(take));
  if (take < more.size()) truncated = true;
  return take;
}

void BodyStore::append(const std::string& id, BodyDirection dir, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = bodies_.try_emplace(id);
  if (inserted) order_.push_back(id);
  auto& slot = dir == BodyDirection::request ? it->second.request : it->second.response;
  if (!slot) slot.emplace();
  // total_ grows only by the bytes actually stored.
  total_ += slot->extend(bytes);

  // Fewer than two ids means only the current one is left, and it is never evicted; when it
  // reaches the front it is rotated to the back instead.
  while (total_ > kMaxTotal && order_.size() >= 2) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    if (oldest == id) {
      order_.push_back(std::move(oldest));
      continue;
    }
    if (auto victim = bodies_.find(oldest); victim != bodies_.end()) {
      std::size_t size = 0;
      if (victim->second.request) size += victim->second.request->bytes.size();
      if (victim->second.response) size += victim->second.response->bytes.size();
      // The min keeps total_ from wrapping below zero.
      total_ -= std::min(total_, size);
      bodies_.erase(victim);
    }
  }
}

std::optional<CapturedBodies> BodyStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = bodies_.find(id); it != bodies_.end()) return it->second;
  return std::nullopt;
}

std::size_t BodyStore::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace ferrows::state
