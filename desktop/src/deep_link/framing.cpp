/*
 * Frames the deep-link message and reads it back: encode_message puts each link behind its
 * four-byte little-endian length, and MessageReader takes the stream in chunks of any size. It
 * gathers header bytes, then body bytes, in one buffer until a frame is whole. Its first refusal
 * sticks for later feeds and finish.
 */
#include "deep_link/framing.hpp"

#include <algorithm>

#include "deep_link/links.hpp"

namespace ferrows::deep_link {

std::string encode_message(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& link : links) {
    const auto n = static_cast<std::uint32_t>(link.size());
    // Low byte first: a 300-byte link gets the header bytes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += link;
  }
  return out;
}

bool MessageReader::refuse(std::string why) {
  // Only the first reason is kept.
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool MessageReader::feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    const std::size_t want = in_body_ ? body_ : 4;
    // Takes only what the current header or body still lacks, so one chunk can complete several
    // frames in turn.
    const std::size_t take = std::min(want - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() < want) break;
    if (!in_body_) {
      std::uint32_t n = 0;
      // Rebuilds the length from the highest byte down, and checks it before any of the body is
      // buffered.
      for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(pending_[i]);
      if (n == 0 || n > kMaxLinkBytes) return refuse("a link of " + std::to_string(n) + " bytes");
      if (links_.size() == kMaxHeldLinks) return refuse("more than " + std::to_string(kMaxHeldLinks) + " links");
      body_ = n;
      in_body_ = true;
    } else {
      if (!is_absolute_url(pending_)) return refuse("a link that is not an absolute URL");
      links_.push_back(std::move(pending_));
      in_body_ = false;
    }
    pending_.clear();
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> MessageReader::finish() {
  if (!error_.empty()) return std::unexpected(error_);
  // A partly read header or body means the stream stopped inside a frame.
  if (in_body_ || !pending_.empty()) return std::unexpected(std::string("the message ends inside a link"));
  if (links_.empty()) return std::unexpected(std::string("no links"));
  return std::move(links_);
}

}  // namespace ferrows::deep_link
