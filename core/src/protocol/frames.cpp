/*
 * Converts between a body size and the 8-byte little-endian length field that starts each control
 * frame, refuses announced sizes outside 1..kMaxFrameSize, and maps failed Asio reads to the
 * errors the header's frame readers return, rethrowing cancellation.
 */
#include "protocol/frames.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace ferrows::protocol {

namespace frame {

Length encode_length(std::size_t body_size) {
  Length out{};
  auto v = static_cast<std::uint64_t>(body_size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return out;
}

Result<std::size_t> check_length(const Length& length) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < length.size(); ++i) v |= static_cast<std::uint64_t>(length[i]) << (8 * i);
  // Reading the field as signed turns any value with the top bit set negative, so it fails the
  // size <= 0 test (all eight bytes 0xFF give -1), as does zero.
  const auto size = static_cast<std::int64_t>(v);
  if (size <= 0) return fail(fmt::format("invalid message size: {}", size));
  if (size > kMaxFrameSize) return fail(fmt::format("message size {} exceeds maximum {}", size, kMaxFrameSize));
  return static_cast<std::size_t>(size);
}

Error read_error(const boost::system::error_code& ec, bool in_body) {
  if (ec == boost::asio::error::eof) {
    return Error(in_body ? "early eof" : "unexpected end of file", ErrorKind::unexpected_eof);
  }
  return Error::from_code(ec);
}

void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace frame
}  // namespace ferrows::protocol
