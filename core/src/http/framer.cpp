// HTTP/1 framing written by hand: the available parsers (Beast, http_parser)
// validate and reject input, need whole heads or copy header fields, while
// capture must follow any byte stream without failing, judge it by exactly
// the rules in framer.hpp and stay allocation-free per chunk.
//
// Heads are never decoded to text: every decision reads ASCII tokens, and
// the white-space trimming below recognises only well-formed UTF-8 white
// space, so the outcome is the same as on the head with ill-formed sequences
// replaced by U+FFFD.
#include "http/framer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace ferrows::http {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Tab, line feed, form feed, carriage return, space (no vertical tab).
bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decodes the code point at the start of `s`: its length in bytes, and the
// code point or a negative value for an ill-formed sequence.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) noexcept {
  line = trim_ascii_space(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 16) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
  return size;
}

}  // namespace

RequestFlags RequestFlags::from_method(std::string_view method) noexcept {
  return RequestFlags{.was_head = text::equals_ignore_ascii_case(method, "HEAD"),
                      .was_connect = text::equals_ignore_ascii_case(method, "CONNECT")};
}

HttpFramer::HttpFramer(bool is_response) : is_response_(is_response) { head_.reserve(1024); }

std::span<const FramerEvent> HttpFramer::feed(std::string_view chunk) {
  events_.clear();
  // Most reads of a large body fall wholly inside it: just count them.
  if (state_ == FramerState::Length && !capture_bodies_ && chunk.size() < remaining_) {
    remaining_ -= chunk.size();
    total_ += chunk.size();
    return {};
  }
  if (state_ == FramerState::Passthrough) {
    // The previous call's events are dead now, so their storage can go.
    if (events_.capacity() != 0 || spill_.capacity() > std::string().capacity()) {
      events_ = {};
      spill_ = {};
    }
    return {};
  }
  while (!chunk.empty() && state_ != FramerState::Passthrough) {
    std::size_t used = 0;
    switch (state_) {
      case FramerState::Head: used = step_head(chunk); break;
      case FramerState::Length: used = step_length(chunk); break;
      case FramerState::Chunked: used = step_chunked(chunk); break;
      case FramerState::UntilClose:
        total_ += chunk.size();
        if (capture_bodies_) emit(FramerEvent::Kind::Body, chunk);
        used = chunk.size();
        break;
      case FramerState::Passthrough: used = chunk.size(); break;
    }
    chunk.remove_prefix(used);
  }
  return events_;
}

std::size_t HttpFramer::step_head(std::string_view in) {
  if (head_.empty()) {
    // The usual case: the whole head is in this chunk and is reported in place.
    const auto window = in.substr(0, kMaxHeadBytes);
    if (const auto end = find_head_end(window)) {
      decide_body(in.substr(0, *end));
      return *end;
    }
    if (window.size() == kMaxHeadBytes) {
      enter_passthrough();
      emit(FramerEvent::Kind::GiveUp);
      return in.size();
    }
    head_.append(in);
    return in.size();
  }

  const std::size_t old = head_.size();
  const auto window = in.substr(0, kMaxHeadBytes - old);
  head_.append(window);
  // Only the last 3 old bytes can begin a terminator that ends in new bytes.
  const auto found = std::string_view(head_).find(kHeadEnd, old >= 3 ? old - 3 : 0);
  if (found != std::string_view::npos) {
    const std::size_t end = found + kHeadEnd.size();
    head_.resize(end);
    std::swap(head_, spill_);
    head_.clear();
    decide_body(spill_);
    return end - old;
  }
  if (head_.size() == kMaxHeadBytes) {
    enter_passthrough();
    emit(FramerEvent::Kind::GiveUp);
    return in.size();
  }
  return window.size();
}

std::size_t HttpFramer::step_length(std::string_view in) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
  remaining_ -= n;
  total_ += n;
  if (capture_bodies_) emit(FramerEvent::Kind::Body, in.substr(0, n));
  if (remaining_ == 0) end_message(total_);
  return n;
}

// Stays inside the chunked body until the input or the body ends, taking
// the common "<hex>\r\n" size line and the "\r\n" after chunk data without
// the general line reader; both paths give the same result.
std::size_t HttpFramer::step_chunked(std::string_view in) {
  std::size_t at = 0;
  while (at < in.size() && state_ == FramerState::Chunked) {
    const std::string_view rest = in.substr(at);
    switch (chunk_state_) {
      case ChunkState::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        remaining_ -= n;
        total_ += n;
        if (capture_bodies_) emit(FramerEvent::Kind::Body, rest.substr(0, n));
        if (remaining_ == 0) chunk_state_ = ChunkState::DataEnd;
        at += n;
        break;
      }
      case ChunkState::DataEnd:
        if (head_.empty() && rest.starts_with("\r\n")) {
          chunk_state_ = ChunkState::SizeLine;
          at += 2;
        } else {
          at += step_line(rest);
        }
        break;
      case ChunkState::SizeLine:
        if (head_.empty()) {
          std::uint64_t size = 0;
          std::size_t digits = 0;
          for (; digits < rest.size() && digits < 16; ++digits) {
            const int value = hex_digit(rest[digits]);
            if (value < 0) break;
            size = size << 4 | static_cast<std::uint64_t>(value);
          }
          if (digits > 0 && rest.substr(digits).starts_with("\r\n")) {
            if (size == 0) {
              chunk_state_ = ChunkState::Trailers;
            } else {
              remaining_ = size;
              chunk_state_ = ChunkState::Data;
            }
            at += digits + 2;
            break;
          }
        }
        at += step_line(rest);
        break;
      case ChunkState::Trailers: at += step_line(rest); break;
    }
  }
  return at;
}

// Reads one chunk-size, chunk-ending or trailer line. A line longer than
// kMaxHeadBytes before its line feed ends framing whether or not the line
// feed arrives in the same chunk, so the outcome never depends on how the
// stream was cut.
std::size_t HttpFramer::step_line(std::string_view in) {
  const auto lf = in.find('\n');
  if (lf == std::string_view::npos) {
    if (head_.size() + in.size() > kMaxHeadBytes) {
      enter_passthrough();
      emit(FramerEvent::Kind::GiveUp);
      return in.size();
    }
    head_.append(in);
    return in.size();
  }
  if (head_.size() + lf > kMaxHeadBytes) {
    enter_passthrough();
    emit(FramerEvent::Kind::GiveUp);
    return in.size();
  }
  std::string_view line = in.substr(0, lf);
  if (!head_.empty()) {
    head_.append(line);
    line = head_;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  handle_chunk_line(line);
  head_.clear();
  return lf + 1;
}

void HttpFramer::handle_chunk_line(std::string_view line) {
  switch (chunk_state_) {
    case ChunkState::DataEnd: chunk_state_ = ChunkState::SizeLine; return;
    case ChunkState::Trailers:
      if (line.empty()) end_message(total_);
      return;
    case ChunkState::SizeLine: {
      const auto size = parse_chunk_size(line);
      if (!size) {
        enter_passthrough();
        emit(FramerEvent::Kind::GiveUp);
      } else if (*size == 0) {
        chunk_state_ = ChunkState::Trailers;
      } else {
        remaining_ = *size;
        chunk_state_ = ChunkState::Data;
      }
      return;
    }
    case ChunkState::Data: return;  // not a line state
  }
}

void HttpFramer::decide_body(std::string_view head) {
  chunk_state_ = ChunkState::SizeLine;
  remaining_ = 0;
  total_ = 0;

  CrlfSplit lines(head);
  const std::string_view start = lines.next().value_or(std::string_view{});

  if (is_response_) {
    std::optional<std::uint16_t> status;
    const auto space = start.find(' ');
    if (space != std::string_view::npos && start.starts_with("HTTP/")) {
      const auto rest = start.substr(space + 1);
      status = parse_u16_decimal(rest.substr(0, rest.find(' ')));
    }
    // Interim responses have no body and answer the same request as the
    // final response after them, which keeps the request's flags.
    if (status && *status >= 100 && *status <= 199 && *status != 101) {
      emit(FramerEvent::Kind::Interim, head);
      return;
    }
    const RequestFlags request = take_due_response();
    emit(FramerEvent::Kind::Head, head);
    if (status) {
      // After 101 or a 2xx answer to CONNECT the bytes are no longer HTTP/1.
      if (*status == 101 || (*status >= 200 && *status <= 299 && request.was_connect)) {
        enter_passthrough();
        emit(FramerEvent::Kind::GiveUp);
        return;
      }
      if (*status == 204 || *status == 304) {
        end_message(0);
        return;
      }
    }
    if (request.was_head) {
      end_message(0);
      return;
    }
  } else {
    emit(FramerEvent::Kind::Head, head);
  }

  bool chunked = false;
  std::optional<std::uint64_t> length;
  while (const auto line = lines.next()) {
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = text::trim_white_space(line->substr(0, colon));
    if (text::equals_ignore_ascii_case(name, "transfer-encoding")) {
      const auto value = line->substr(colon + 1);
      const auto comma = value.rfind(',');
      const auto last = comma == std::string_view::npos ? value : value.substr(comma + 1);
      if (text::equals_ignore_ascii_case(text::trim_white_space(last), "chunked")) chunked = true;
    } else if (text::equals_ignore_ascii_case(name, "content-length")) {
      const auto value = parse_u64_decimal(text::trim_white_space(line->substr(colon + 1)));
      if (!value || (length && *length != *value)) {
        enter_passthrough();
        emit(FramerEvent::Kind::GiveUp);
        return;
      }
      length = value;
    }
  }

  if (chunked) {
    state_ = FramerState::Chunked;
  } else if (length && *length == 0) {
    end_message(0);
  } else if (length) {
    remaining_ = *length;
    state_ = FramerState::Length;
  } else if (is_response_) {
    state_ = FramerState::UntilClose;
  } else {
    end_message(0);  // a request without a length or chunked coding has no body
  }
}

void HttpFramer::end_message(std::uint64_t total) {
  emit(FramerEvent::Kind::End, {}, total);
  reset();
}

void HttpFramer::reset() noexcept {
  state_ = FramerState::Head;
  chunk_state_ = ChunkState::SizeLine;
  head_.clear();
  remaining_ = 0;
  total_ = 0;
}

// `spill_` and `events_` may still be viewed by the caller (this can run in
// the middle of `feed`); they are released by the next `feed`.
void HttpFramer::enter_passthrough() {
  state_ = FramerState::Passthrough;
  head_ = std::string();
}

void HttpFramer::give_up() { enter_passthrough(); }

bool HttpFramer::expect_response(RequestFlags flags) noexcept {
  if (state_ == FramerState::Passthrough) return true;
  if (due_count_ == kMaxOutstandingRequests) return false;
  due_[(due_first_ + due_count_) % kMaxOutstandingRequests] = flags;
  ++due_count_;
  return true;
}

RequestFlags HttpFramer::take_due_response() noexcept {
  if (due_count_ == 0) return {};
  const RequestFlags flags = due_[due_first_];
  due_first_ = static_cast<std::uint8_t>((due_first_ + 1) % kMaxOutstandingRequests);
  --due_count_;
  return flags;
}

std::optional<std::uint64_t> HttpFramer::finish_at_eof() {
  if (state_ != FramerState::UntilClose) return std::nullopt;
  const std::uint64_t total = total_;
  reset();
  return total;
}

std::size_t HttpFramer::memory_held() const noexcept {
  return head_.capacity() + spill_.capacity() + events_.capacity() * sizeof(FramerEvent);
}

// ---- text routines --------------------------------------------------------

std::optional<std::size_t> find_head_end(std::string_view bytes) noexcept {
  const void* found = ::memmem(bytes.data(), bytes.size(), kHeadEnd.data(), kHeadEnd.size());
  if (found == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + kHeadEnd.size();
}

std::optional<std::string_view> CrlfSplit::next() noexcept {
  if (done_) return std::nullopt;
  const auto crlf = rest_.find("\r\n");
  if (crlf == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  const auto segment = rest_.substr(0, crlf);
  rest_.remove_prefix(crlf + 2);
  return segment;
}

std::vector<std::string_view> CrlfSplit::collect_lines() {
  std::vector<std::string_view> lines;
  while (const auto line = next()) lines.push_back(*line);
  return lines;
}

StartLineParts split_start_line(std::string_view line) noexcept {
  StartLineParts parts;
  const auto first = line.find(' ');
  if (first == std::string_view::npos) {
    parts.part[0] = line;
    parts.count = 1;
    return parts;
  }
  parts.part[0] = line.substr(0, first);
  const auto rest = line.substr(first + 1);
  const auto second = rest.find(' ');
  if (second == std::string_view::npos) {
    parts.part[1] = rest;
    parts.count = 2;
  } else {
    parts.part[1] = rest.substr(0, second);
    parts.part[2] = rest.substr(second + 1);
    parts.count = 3;
  }
  return parts;
}

std::vector<std::string_view> collect_parts(const StartLineParts& parts) {
  return {parts.begin(), parts.end()};
}

HeaderList parse_header_lines(std::span<const std::string_view> lines) {
  HeaderList headers;
  for (const auto line : lines) {
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(text::trim_white_space(line.substr(0, colon)), text::trim_white_space(line.substr(colon + 1)));
  }
  return headers;
}

namespace {
template <class T>
std::optional<T> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::uint16_t> parse_u16_decimal(std::string_view text) noexcept {
  return parse_unsigned_decimal<std::uint16_t>(text);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
  return parse_unsigned_decimal<std::uint64_t>(text);
}

}  // namespace ferrows::http
