// The framer must give the same events however a stream is cut into chunks,
// so every case runs whole, one byte at a time and at seeded random cuts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/framer.hpp"

namespace {

using ferrows::http::FramerEvent;
using ferrows::http::HttpFramer;
using ferrows::http::RequestFlags;

// These are the flags of the request a response answers; a default-constructed value stands for a
// plain GET.
constexpr RequestFlags kGet{};
constexpr RequestFlags kHead{.was_head = true};
constexpr RequestFlags kConnect{.was_connect = true};

// Every case is run under every cut plan and must give the same expected list each time. response
// selects the framer for responses instead of requests. With bodies false no Body events appear;
// the cases then show only Head and End.
struct Case {
  std::string name;
  bool response = false;
  bool bodies = false;
  std::vector<RequestFlags> due;  // requests the response framer is told of first
  std::string input;
  std::vector<std::string> expected;  // see render(); "Eof:n" is finish_at_eof's End
};

// Events as text; adjacent Body events are joined, since only their split
// may depend on the cuts.
void render(std::span<const FramerEvent> events, std::vector<std::string>& out) {
  for (const auto& e : events) {
    switch (e.kind) {
      case FramerEvent::Kind::Head: out.push_back("Head:" + std::string(e.bytes)); break;
      case FramerEvent::Kind::Interim: out.push_back("Interim:" + std::string(e.bytes)); break;
      // total is the body's byte count. For example, End:36 follows chunks of 26 and 10 bytes.
      case FramerEvent::Kind::End: out.push_back("End:" + std::to_string(e.total)); break;
      case FramerEvent::Kind::GiveUp: out.push_back("GiveUp"); break;
      case FramerEvent::Kind::Body:
        if (!out.empty() && out.back().starts_with("Body:")) {
          out.back() += e.bytes;
        } else {
          out.push_back("Body:" + std::string(e.bytes));
        }
        break;
    }
  }
}

// A fresh framer for each plan means no state carries over from one way of cutting to the next.
std::vector<std::string> run(const Case& c, const std::vector<std::size_t>& cuts) {
  HttpFramer framer(c.response);
  framer.set_capture_bodies(c.bodies);
  // Queued flags frame the coming final responses in order. expect_response returns false past the
  // cap, which no case reaches.
  for (const auto flags : c.due) EXPECT_TRUE(framer.expect_response(flags));
  std::vector<std::string> out;
  std::size_t from = 0;
  // Cuts are ascending end offsets ending at the input size, so the chunks cover the input exactly
  // once. For example, size 5 with cuts {2,5} feeds bytes 0-1 and then 2-4.
  for (const std::size_t to : cuts) {
    // A fresh copy per chunk, dropped after the call, so that a view kept
    // past its chunk shows up under the sanitizers.
    const std::string chunk = c.input.substr(from, to - from);
    render(framer.feed(chunk), out);
    from = to;
  }
  // finish_at_eof gives a total only when a body ends at close, such as a 200 without a length
  // (Eof:10). A length body still short at EOF gives nothing.
  if (const auto total = framer.finish_at_eof()) out.push_back("Eof:" + std::to_string(*total));
  return out;
}

// Builds a head of exactly size bytes, terminator included. With the 16-byte default start line
// plus 7 for "X-Pad: ", size 8192 pads 8192-23-4 = 8165 bytes. size must be at least the start
// line plus 11.
std::string head_of_size(std::size_t size, std::string_view start = "GET / HTTP/1.1\r\n") {
  std::string head(start);
  head += "X-Pad: ";
  head.append(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

std::vector<Case> cases() {
  // 8192 bytes is the largest head accepted, and one byte more gives up.
  const std::string h8192 = head_of_size(8192);
  const std::string h8193 = head_of_size(8193);
  // These 8192 bytes hold no line end, so the framer gives up before the terminator that follows
  // arrives.
  const std::string no_end(8192, 'a');
  const std::string ext8192 = "1;" + std::string(8189, 'e') + "\r";  // 8192 bytes before the LF
  // This is one byte past ext8192: 2 + 8190 + 1 = 8193 bytes before the LF.
  const std::string ext8193 = "1;" + std::string(8190, 'e') + "\r";
  const std::string chunk17 = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

  // Requests without a length end at once. A 101, or a 2xx to CONNECT, gives up after its head.
  // Answers to HEAD, 304 and 204 have no body. Chunked applies only as the last coding, and a
  // later header never clears it, even over Content-Length. Equal repeated lengths (even "+02")
  // are accepted, but differing ones, letters or 64-bit overflow give up. Chunk sizes take at most
  // 16 hex digits, extensions after ';', surrounding spaces and bare LFs. Chunk lines are capped
  // at 8192 bytes, and trailers end at an empty line.
  return {
      {"request_without_body", false, false, {}, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       {"Head:GET / HTTP/1.1\r\nHost: a\r\n\r\n", "End:0"}},
      {"pipelined_requests", false, false, {}, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"Head:GET /a HTTP/1.1\r\n\r\n", "End:0", "Head:GET /b HTTP/1.1\r\n\r\n", "End:0"}},
      {"head_of_8192_bytes_accepted", false, false, {}, h8192 + "GET /n HTTP/1.1\r\n\r\n",
       {"Head:" + h8192, "End:0", "Head:GET /n HTTP/1.1\r\n\r\n", "End:0"}},
      {"head_of_8193_bytes_gives_up", false, false, {}, h8193 + "GET / HTTP/1.1\r\n\r\n", {"GiveUp"}},
      {"8192_bytes_without_terminator_give_up", false, false, {}, no_end + "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"GiveUp"}},
      {"switching_protocols_gives_up", true, false, {kGet},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello",
       {"Head:HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "GiveUp"}},
      {"2xx_to_connect_gives_up", true, false, {kConnect}, "HTTP/1.1 204 Connection established\r\n\r\n\x16\x03\x01",
       {"Head:HTTP/1.1 204 Connection established\r\n\r\n", "GiveUp"}},
      {"non_2xx_to_connect_is_framed", true, false, {kConnect},
       "HTTP/1.1 407 Proxy Auth\r\nContent-Length: 2\r\n\r\nno",
       {"Head:HTTP/1.1 407 Proxy Auth\r\nContent-Length: 2\r\n\r\n", "End:2"}},
      {"200_without_length_until_close", true, true, {}, "HTTP/1.1 200 OK\r\n\r\nabc\r\n\r\ndef",
       {"Head:HTTP/1.1 200 OK\r\n\r\n", "Body:abc\r\n\r\ndef", "Eof:10"}},
      {"304_ignores_content_length", true, false, {kGet, kGet},
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
       {"Head:HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", "End:0",
        "Head:HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", "End:0"}},
      {"answer_to_head_has_no_body", true, false, {kHead},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"Head:HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", "End:0"}},
      // Interim responses keep the request: the final answer to a HEAD after
      // a 100 still has no body, and the one to CONNECT still opens a tunnel.
      {"continue_keeps_head_flag", true, false, {kHead},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       {"Interim:HTTP/1.1 100 Continue\r\n\r\n", "Head:HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "End:0"}},
      {"interims_keep_connect_flag", true, false, {kConnect},
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 4\r\n\r\n"
       "HTTP/1.1 200 OK\r\n\r\nxyz",
       {"Interim:HTTP/1.1 102 Processing\r\n\r\n",
        "Interim:HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 4\r\n\r\n", "Head:HTTP/1.1 200 OK\r\n\r\n",
        "GiveUp"}},
      {"continue_then_plain_response", true, true, {kGet, kGet},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
       {"Interim:HTTP/1.1 100 Continue\r\n\r\n", "Head:HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\n", "Body:abc",
        "End:3", "Head:HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", "Body:z", "End:1"}},
      // Each pipelined response is framed by its own request.
      {"pipelined_get_head_get", true, false, {kGet, kHead, kGet},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       {"Head:HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "End:3",
        "Head:HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "End:0",
        "Head:HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "End:2"}},
      {"response_without_request_is_plain", true, false, {},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {"Head:HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", "End:1"}},
      {"last_coding_chunked_is_chunked", false, true, {},
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"Head:POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "Body:abc", "End:3"}},
      {"chunked_then_gzip_is_not_chunked", false, false, {},
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       {"Head:POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "End:0"}},
      {"later_coding_never_clears_chunked", false, false, {},
       "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\ntransfer-encoding: gzip\r\nContent-Length: 99\r\n\r\n"
       "1\r\na\r\n0\r\n\r\n",
       {"Head:POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\ntransfer-encoding: gzip\r\nContent-Length: 99\r\n\r\n",
        "End:1"}},
      {"same_content_length_twice", false, true, {},
       "PUT / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: +02\r\n\r\nokGET / HTTP/1.1\r\n\r\n",
       {"Head:PUT / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: +02\r\n\r\n", "Body:ok", "End:2",
        "Head:GET / HTTP/1.1\r\n\r\n", "End:0"}},
      {"different_content_lengths_give_up", false, false, {},
       "PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokGET / HTTP/1.1\r\n\r\n",
       {"Head:PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "GiveUp"}},
      {"content_length_with_letters_gives_up", true, false, {},
       "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
       {"Head:HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", "GiveUp"}},
      {"content_length_past_64_bits_gives_up", false, false, {},
       "PUT / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       {"Head:PUT / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "GiveUp"}},
      // No-break spaces around the value are white space; a cut-off UTF-8
      // sequence is not.
      {"unicode_space_around_content_length", false, false, {},
       "PUT / HTTP/1.1\r\n\xC2\xA0" "Content-Length:\xC2\x85 1\xE3\x80\x80\r\n\r\nx",
       {"Head:PUT / HTTP/1.1\r\n\xC2\xA0" "Content-Length:\xC2\x85 1\xE3\x80\x80\r\n\r\n", "End:1"}},
      {"ill_formed_byte_in_content_length_gives_up", false, false, {},
       "PUT / HTTP/1.1\r\nContent-Length: 1\xC2\r\n\r\nx",
       {"Head:PUT / HTTP/1.1\r\nContent-Length: 1\xC2\r\n\r\n", "GiveUp"}},
      {"chunk_sizes_extensions_and_spaces", true, true, {},
       chunk17 + "1a;name=value\r\n" + std::string(26, 'd') + "\r\n A \r\n0123456789\r\n0\r\n\r\n",
       {"Head:" + chunk17, "Body:" + std::string(26, 'd') + "0123456789", "End:36"}},
      {"chunk_size_of_17_digits_gives_up", true, false, {}, chunk17 + "00000000000000001\r\nx\r\n0\r\n\r\n",
       {"Head:" + chunk17, "GiveUp"}},
      {"chunk_size_not_hex_gives_up", true, false, {}, chunk17 + "+1\r\nx\r\n0\r\n\r\n", {"Head:" + chunk17, "GiveUp"}},
      {"trailers_end_at_empty_line", true, false, {},
       chunk17 + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nHTTP/1.1 204 No\r\n\r\n",
       {"Head:" + chunk17, "End:5", "Head:HTTP/1.1 204 No\r\n\r\n", "End:0"}},
      {"bare_line_feeds_in_chunk_lines", true, false, {}, chunk17 + "2\nab\n0\n\n",
       {"Head:" + chunk17, "End:2"}},
      {"chunk_line_of_8192_bytes_accepted", true, false, {}, chunk17 + ext8192 + "\nx\r\n0\r\n\r\n",
       {"Head:" + chunk17, "End:1"}},
      {"chunk_line_of_8193_bytes_gives_up", true, false, {}, chunk17 + ext8193 + "\nx\r\n0\r\n\r\n",
       {"Head:" + chunk17, "GiveUp"}},
      {"length_body_unfinished_at_eof", true, false, {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
       {"Head:HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}},
      {"unreadable_status_framed_by_headers", true, false, {kGet},
       "HTTP/1.1 2OO OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1\r\n\r\n",
       {"Head:HTTP/1.1 2OO OK\r\nContent-Length: 1\r\n\r\n", "End:1", "Head:HTTP/1.1\r\n\r\n", "Eof:0"}},
      // A stray empty line starts the next head; the real start line then
      // reads as an (ignored) header line.
      {"empty_line_between_requests", false, false, {},
       "GET / HTTP/1.1\r\n\r\n\r\nPOST http://h:1/ HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
       {"Head:GET / HTTP/1.1\r\n\r\n", "End:0", "Head:\r\nPOST http://h:1/ HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
        "End:1"}},
      {"empty_line_before_response_unreadable_status", true, false, {kGet},
       "\r\nHTTP/1.1 101 Switching\r\nContent-Length: 2\r\n\r\nhi",
       {"Head:\r\nHTTP/1.1 101 Switching\r\nContent-Length: 2\r\n\r\n", "End:2"}},
      {"empty_stream_and_eof", true, false, {}, "", {}},
  };
}

// Cut points: every byte, none, and random ones from fixed seeds.
std::vector<std::vector<std::size_t>> cut_plans(std::size_t size) {
  std::vector<std::vector<std::size_t>> plans;
  // The single cut at size feeds the whole input. For empty input this gives one empty chunk,
  // while the bytewise plan gives none.
  plans.push_back({size});
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i <= size; ++i) bytewise.push_back(i);
  plans.push_back(bytewise);
  // There are 24 seeded plans. Odd seeds cut pieces of 1 to 7 bytes and even seeds pieces of 1 to
  // 3000, so each run repeats exactly.
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    // Small and large pieces both, so that heads straddle cuts in every way.
    const std::size_t max_piece = seed % 2 ? 7 : 3000;
    while (at < size) {
      // Each piece is at least one byte, so at strictly grows and the last cut always equals size.
      at = std::min(size, at + 1 + rng() % max_piece);
      cuts.push_back(at);
    }
    plans.push_back(cuts);
  }
  return plans;
}

// ASSERT_EQ stops at the first mismatch. The traces name the case and the number of chunks in the
// failing plan.
TEST(HttpFramer, EventsMatchForEveryWayOfCuttingTheStream) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& cuts : cut_plans(c.input.size())) {
      SCOPED_TRACE("chunks: " + std::to_string(cuts.size()));
      ASSERT_EQ(run(c, cuts), c.expected);
    }
  }
}

TEST(HttpFramer, OutstandingRequestsAreCapped) {
  // Fills the queue to the cap with the second request a HEAD. One more is refused and the count
  // stays at the cap.
  HttpFramer framer(true);
  for (std::size_t i = 0; i < HttpFramer::kMaxOutstandingRequests; ++i) {
    ASSERT_TRUE(framer.expect_response(i == 1 ? kHead : kGet));
  }
  EXPECT_FALSE(framer.expect_response(kGet));
  EXPECT_EQ(framer.outstanding_requests(), HttpFramer::kMaxOutstandingRequests);
  // The first response takes the oldest request, making room for one more;
  // interim responses take nothing.
  framer.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  // The 100 took no request, and the 200 took the oldest, so one slot is free.
  EXPECT_EQ(framer.outstanding_requests(), HttpFramer::kMaxOutstandingRequests - 1);
  // The freed slot takes exactly one request, and the next is refused again.
  EXPECT_TRUE(framer.expect_response(kGet));
  EXPECT_FALSE(framer.expect_response(kGet));
  // The second response is framed by the second request (a HEAD).
  const auto events = framer.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
  // Head and then End with nothing between: the HEAD's answer has no body despite Content-Length:
  // 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, FramerEvent::Kind::End);
}

TEST(HttpFramer, TextRoutines) {
  using namespace ferrows::http;

  // Lines come back without their CRLF, and the closing CRLF leaves a final empty line. Once
  // collect_lines has drained the rest, next returns nullopt.
  auto split = split_crlf("a\r\n\r\nb\r\n");
  EXPECT_EQ(split.next(), "a");
  EXPECT_EQ(split.collect_lines(), (std::vector<std::string_view>{"", "b", ""}));
  EXPECT_EQ(split.next(), std::nullopt);

  // The start line splits at its first two spaces and keeps the rest whole. A double space yields
  // an empty middle part, a single space yields two parts, and an empty line yields one empty
  // part.
  const struct {
    std::string_view line;
    std::vector<std::string_view> parts;
  } starts[] = {
      {"GET /a b HTTP/1.1", {"GET", "/a", "b HTTP/1.1"}},
      {"HTTP/1.1  200", {"HTTP/1.1", "", "200"}},
      {"HTTP/1.1 200", {"HTTP/1.1", "200"}},
      {"", {""}},
  };
  for (const auto& s : starts) EXPECT_EQ(collect_parts(split_start_line(s.line)), s.parts) << s.line;

  // Names and values are trimmed of white space, including the tab and the trailing multibyte
  // sequence. A line without a colon is skipped, parsing stops at the first empty line, and case
  // and duplicates are kept as written.
  const std::vector<std::string_view> lines = {"Host:\t h:1 \xE2\x80\x83", "no colon", " X-A :",
                                               "x-a: 2", "", "After: empty"};
  EXPECT_EQ(parse_header_lines(lines),
            (HeaderList{{"Host", "h:1"}, {"X-A", ""}, {"x-a", "2"}}));

  // An optional leading plus is accepted within 0 to 65535. A value past the range, a bare sign or
  // a minus gives nullopt.
  EXPECT_EQ(parse_u16_decimal("+65535"), 65535);
  EXPECT_EQ(parse_u16_decimal("65536"), std::nullopt);
  EXPECT_EQ(parse_u16_decimal("+"), std::nullopt);
  EXPECT_EQ(parse_u16_decimal("-1"), std::nullopt);
}

}  // namespace
