#pragma once
// The record of one captured HTTP exchange, its two JSON forms, and the
// identifier and clock routines shared by the capture and the control session.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/headers.hpp"

namespace ferrows::state {

using text::HeaderList;

struct HttpTxn {
  std::string id;           // random_hex_id(), made when the response head arrives
  std::string method;       // first token of the request line; empty when no request was seen
  std::string path;         // request target when the request line is standard
  std::string host;         // first "host" header when the request line is standard
  std::uint16_t status = 0; // 0 when the status line cannot be read
  std::string status_text;  // everything after the status line's second space
  double duration_ms = 0;   // request head seen -> response head seen
  HeaderList req_headers;
  HeaderList resp_headers;
  std::uint64_t req_size = 0;
  std::uint64_t resp_size = 0;
  bool sizes_final = false;
  std::int64_t start = 0;   // now_ms() at the response head
  std::string ferrow_url;
  std::string client_addr;

  // Object with keys in byte order: the form reported to the service, put in the
  // Inspector page's bootstrap and sent on the live feed.
  nlohmann::json to_json() const;
  // Object with keys in declaration order: the form of the requests endpoint.
  std::string to_json_declaration_order() const;

  bool operator==(const HttpTxn&) const = default;
};

// 16 lowercase hexadecimal characters from a cryptographically strong source.
std::string random_hex_id();

// Wall-clock milliseconds since the Unix epoch, truncated; negative before it.
std::int64_t now_ms();

}  // namespace ferrows::state
