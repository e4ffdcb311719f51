#pragma once
// HTTP/1 message framing for one direction of a captured connection.
//
// `HttpFramer` follows the bytes of one direction without changing, holding
// back or asking for any of them. Every chunk read from the connection is fed
// to it in order, in chunks of any size, and it answers with events that say
// where a head ends, which bytes are body, where a message ends, and when it
// stops understanding the stream (after which it stays silent for good).
// The events for one stream are the same however the stream is cut into
// chunks (apart from how `Body` bytes are split between events).
//
// Events of one message come as
//   Head, Body*, End        a message with or without a body
//   Head, GiveUp            the stream stopped being HTTP/1 after this head
//   GiveUp                  no head could be read
//   Interim                 a 1xx response other than 101 (response side only)
//
// Cost model: bodies are counted, not copied; the only copies are heads and
// chunk-size/trailer lines that straddle chunk boundaries (at most 8192 bytes
// each). Events live in storage the framer reuses, so feeding allocates
// nothing once a connection has warmed up. Memory held is bounded whatever
// the peer sends: two line buffers of at most 8192 bytes plus the event list
// of the largest single chunk.
//
// The small text routines at the bottom are shared with the capture tees,
// which read heads into transaction records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/headers.hpp"

namespace ferrows::http {

// A head (including its final empty line), a chunk-size line or a trailer
// line may be at most this long; anything longer ends framing.
inline constexpr std::size_t kMaxHeadBytes = 8192;

enum class FramerState : std::uint8_t {
  Head = 0,         // reading a message head
  Length = 1,       // inside a Content-Length body
  Chunked = 2,      // inside a chunked body (see ChunkState)
  UntilClose = 3,   // a response body that ends with the connection
  Passthrough = 4,  // gave up; everything further is ignored
};

enum class ChunkState : std::uint8_t {
  SizeLine = 0,  // reading a chunk-size line
  Data = 1,      // inside chunk data
  DataEnd = 2,   // the line ending that follows chunk data
  Trailers = 3,  // trailer lines after the last (zero-size) chunk
};

struct FramerEvent {
  enum class Kind : std::uint8_t {
    Head,     // `bytes`: the whole head, up to and including its "\r\n\r\n"
    End,      // `total`: body bytes of the message that just ended
    Body,     // `bytes`: body data (only with body capture on)
    GiveUp,   // the framer entered Passthrough and says nothing more
    Interim,  // `bytes`: the head of an interim (1xx, not 101) response
  };

  Kind kind;
  // Head, Body, Interim: a view into the chunk passed to `feed` or into the
  // framer's own storage. Valid until the next call on the framer, and for
  // views into the chunk only while the caller keeps that chunk unchanged.
  std::string_view bytes;
  std::uint64_t total = 0;  // End only

  friend bool operator==(const FramerEvent&, const FramerEvent&) = default;
};

// What a response framer must know about the request a response answers:
// an answer to HEAD has no body, and a 2xx answer to CONNECT turns the
// connection into a tunnel.
struct RequestFlags {
  bool was_head = false;
  bool was_connect = false;

  // From a request's method token (compared ignoring ASCII case).
  static RequestFlags from_method(std::string_view method) noexcept;
};

class HttpFramer {
 public:
  // Requests seen whose responses have not started, per response framer.
  // `expect_response` refuses more; the capture tee then stops capturing the
  // connection, so a visitor cannot grow the queue without limit.
  static constexpr std::size_t kMaxOutstandingRequests = 64;

  explicit HttpFramer(bool is_response);

  // Body bytes are also reported as `Body` events (off by default).
  void set_capture_bodies(bool on) noexcept { capture_bodies_ = on; }

  // Processes every byte of `chunk` and returns the events it produced, in
  // order (possibly none). The span and the views in it are valid until the
  // next call on this framer.
  std::span<const FramerEvent> feed(std::string_view chunk);

  // Response framer only: a request head was seen, so one more response is
  // due; `flags` (RequestFlags::from_method) frame that response. Responses
  // take requests in order, at their heads; interim responses take nothing.
  // Returns false, storing nothing, when kMaxOutstandingRequests responses
  // are already due: the caller then gives up on both directions.
  bool expect_response(RequestFlags flags) noexcept;

  // Enters Passthrough and releases the line buffer: nothing more is
  // reported. Used on the other direction when one direction gives up; safe
  // while the events of the last `feed` are still being applied.
  void give_up();

  // Called once when the connection has ended: an until-close body ends
  // here, so in state UntilClose the framer resets and the body's total is
  // returned (an End); in any other state nothing.
  std::optional<std::uint64_t> finish_at_eof();

  bool is_response() const noexcept { return is_response_; }
  bool capture_bodies() const noexcept { return capture_bodies_; }
  FramerState state() const noexcept { return state_; }
  ChunkState chunk_state() const noexcept { return chunk_state_; }
  std::size_t outstanding_requests() const noexcept { return due_count_; }
  // Bytes of storage held for partial lines and events (for bounds checks).
  std::size_t memory_held() const noexcept;

 private:
  std::size_t step_head(std::string_view in);
  std::size_t step_length(std::string_view in);
  std::size_t step_chunked(std::string_view in);
  std::size_t step_line(std::string_view in);
  void handle_chunk_line(std::string_view line);
  void decide_body(std::string_view head);
  void end_message(std::uint64_t total);
  void enter_passthrough();
  void reset() noexcept;
  RequestFlags take_due_response() noexcept;
  void emit(FramerEvent::Kind kind, std::string_view bytes = {}, std::uint64_t total = 0) {
    events_.push_back(FramerEvent{kind, bytes, total});
  }

  // Bytes of an unfinished head or chunk line.
  std::string head_;
  // A head completed from `head_` in the current call; its event views it
  // while `head_` starts collecting the next partial line. At most one head
  // per call can straddle the previous chunk, so one spare buffer suffices.
  std::string spill_;
  std::vector<FramerEvent> events_;

  std::uint64_t remaining_ = 0;  // body bytes due in the Length body or chunk
  std::uint64_t total_ = 0;      // body bytes seen in the current message

  // Flags of the requests whose responses are due, oldest first (a ring).
  std::array<RequestFlags, kMaxOutstandingRequests> due_{};
  std::uint8_t due_first_ = 0;
  std::uint8_t due_count_ = 0;

  bool is_response_;
  bool capture_bodies_ = false;
  ChunkState chunk_state_ = ChunkState::SizeLine;
  FramerState state_ = FramerState::Head;
};

// ---- text routines for reading heads -------------------------------------

// The index just after the first "\r\n\r\n", if any.
std::optional<std::size_t> find_head_end(std::string_view bytes) noexcept;

// Splits at every "\r\n". Segments may be empty, and the text after the last
// "\r\n" is a segment even when empty ("a\r\n" gives "a" and "").
class CrlfSplit {
 public:
  explicit CrlfSplit(std::string_view text) noexcept : rest_(text) {}
  // The next segment; none at the end.
  std::optional<std::string_view> next() noexcept;
  // Every segment not yet taken, in order.
  std::vector<std::string_view> collect_lines();

 private:
  std::string_view rest_;
  bool done_ = false;
};

inline CrlfSplit split_crlf(std::string_view text) noexcept { return CrlfSplit(text); }

// A start line split at single spaces at most twice: the third part keeps
// any further spaces, and two spaces in a row give an empty part.
struct StartLineParts {
  std::array<std::string_view, 3> part{};
  std::size_t count = 0;

  std::size_t size() const noexcept { return count; }
  std::string_view operator[](std::size_t i) const noexcept { return part[i]; }
  const std::string_view* begin() const noexcept { return part.data(); }
  const std::string_view* end() const noexcept { return part.data() + count; }
};

StartLineParts split_start_line(std::string_view line) noexcept;
std::vector<std::string_view> collect_parts(const StartLineParts& parts);

using text::HeaderList;

// Lines up to the first empty one become (name, value) pairs: a line without
// ":" is skipped, otherwise it is cut at its first ":" and both sides are
// trimmed of Unicode White_Space. Order, duplicates and the names' case stay.
HeaderList parse_header_lines(std::span<const std::string_view> lines);

// An unsigned 16-bit decimal number with an optional leading "+", digits only.
std::optional<std::uint16_t> parse_u16_decimal(std::string_view text) noexcept;
// An unsigned 64-bit decimal number with an optional leading "+", digits only.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;

}  // namespace ferrows::http
