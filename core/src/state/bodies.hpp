#pragma once
// Optional store of captured bodies. Body capture is off in this program; the
// store exists so a host can switch it on. Each body keeps at most 64 KiB, the
// whole store at most 8 MiB (the oldest transactions are dropped first).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrows::state {

struct CapturedBody {
  static constexpr std::size_t kMaxBytes = 65536;
  std::vector<std::uint8_t> bytes;
  bool truncated = false;

  // Adds what fits under kMaxBytes; returns how many bytes were added.
  std::size_t extend(std::span<const std::uint8_t> more);
};

struct CapturedBodies {
  std::optional<CapturedBody> request;
  std::optional<CapturedBody> response;
};

enum class BodyDirection { request, response };

class BodyStore {
 public:
  static constexpr std::size_t kMaxTotal = 8388608;

  void append(const std::string& id, BodyDirection dir, std::span<const std::uint8_t> bytes);
  std::optional<CapturedBodies> find(const std::string& id) const;
  std::size_t total_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, CapturedBodies> bodies_;
  std::size_t total_ = 0;
};

}  // namespace ferrows::state
