#include "conn/proxy/proxy.hpp"

#include <array>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "conn/happy/happy.hpp"
#include "conn/timeout.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One reply line may not grow beyond this; a proxy that never sends '\n'
// must not make us buffer without bound.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxHeaderLines = 100;

// A CONNECT target holds no tab either.
bool has_control_chars(std::string_view s) {
  return text::has_control_chars(s) || s.find('\t') != std::string_view::npos;
}

// Reads a stream one line at a time through an 8192-byte buffer; unwrapping
// it hands back the connection and drops whatever the buffer still holds.
class BufferedReader8k {
 public:
  explicit BufferedReader8k(tcp::socket s) : socket_(std::move(s)) {}

  // One line up to and including '\n'; at the end of the stream whatever was
  // left (possibly nothing).
  asio::awaitable<Result<std::string>> read_connect_reply_line() {
    std::string line;
    for (;;) {
      std::string_view held(buf_.data() + pos_, len_ - pos_);
      auto nl = held.find('\n');
      std::size_t take = nl == std::string_view::npos ? held.size() : nl + 1;
      if (line.size() + take > kMaxLine) co_return fail("proxy CONNECT failed: reply line longer than 65536 bytes");
      line.append(held.substr(0, take));
      pos_ += take;
      if (nl != std::string_view::npos) break;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) break;
      if (ec) co_return fail(Error::from_code(ec));
      pos_ = 0;
      len_ = n;
    }
    if (!text::is_valid_utf8(line)) co_return fail(Error("stream did not contain valid UTF-8", ErrorKind::io));
    co_return line;
  }

  tcp::socket into_inner() && { return std::move(socket_); }

 private:
  tcp::socket socket_;
  std::array<char, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

asio::awaitable<Result<std::size_t>> write_all(tcp::socket& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  co_return n;
}

// The same chain with every occurrence of `from` shown as `to`.
Error replace_in_chain(const Error& e, const std::string& from, const std::string& to) {
  if (from == to) return e;
  auto replaced = [&](std::string s) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
  };
  if (e.cause() == nullptr) return Error(replaced(e.short_text()), e.kind());
  return Error(replaced(e.short_text()), replace_in_chain(*e.cause(), from, to));
}

}  // namespace

std::string proxy_address(std::string_view text) {
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return std::string(text) + ":8080";
}

std::string redact_proxy(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return "***" + std::string(address.substr(at));
}

asio::awaitable<Result<tcp::socket>> connect_via_proxy(std::string proxy_text, std::string target,
                                                       const ConnectOptions& options) {
  const std::string addr = proxy_address(proxy_text);
  const std::string shown = redact_proxy(addr);
  const auto step = options.timings.step_limit;

  auto tcp = co_await happy_eyeballs_connect(addr, options.timings.connect_limit, options);
  if (!tcp) co_return fail(replace_in_chain(tcp.error(), addr, shown).context(fmt::format("proxy {}", shown)));

  // The target goes into the request line and a header: never let it smuggle
  // a line break or another header in.
  if (has_control_chars(target)) co_return fail("invalid CONNECT target: it holds a control character");
  const std::string request =
      fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0 (compatible; ferrows)\r\n\r\n", target,
                  target);
  auto sent = co_await with_timeout(step, write_all(*tcp, request));
  if (!sent) co_return fail(fmt::format("timed out after {}s sending CONNECT to proxy {}", whole_seconds(step), shown));
  if (!*sent) co_return fail(std::move(sent->error()));

  BufferedReader8k reader(std::move(*tcp));
  auto status = co_await with_timeout(step, reader.read_connect_reply_line());
  if (!status) {
    co_return fail(
        fmt::format("timed out after {}s waiting for the CONNECT reply from proxy {}", whole_seconds(step), shown));
  }
  if (!*status) co_return fail(std::move(status->error()));

  // "HTTP/1.x 200 reason": the second of at most three space-separated parts,
  // line ending included, must be exactly "200".
  std::string_view line = **status;
  auto first_space = line.find(' ');
  std::string_view code;
  bool has_code = first_space != std::string_view::npos;
  if (has_code) {
    auto rest = line.substr(first_space + 1);
    code = rest.substr(0, rest.find(' '));
  }
  if (!has_code || code != "200") co_return fail(fmt::format("proxy CONNECT failed: {}", text::trim_ascii_whitespace(line)));

  for (int i = 0; i < kMaxHeaderLines; ++i) {
    auto header = co_await with_timeout(step, reader.read_connect_reply_line());
    if (!header) {
      co_return fail(
          fmt::format("timed out after {}s reading CONNECT headers from proxy {}", whole_seconds(step), shown));
    }
    if (!*header) co_return fail(std::move(header->error()));
    if (text::trim_ascii_whitespace(**header).empty()) break;
  }
  co_return std::move(reader).into_inner();
}

}  // namespace ferrows::conn
