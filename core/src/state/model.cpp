#include "state/model.hpp"

#include <array>
#include <cstring>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace ferrows::state {
namespace {

template <class Json>
Json headers_json(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

// Fills the 15 members in declaration order; with nlohmann::json the object's
// std::map sorts them, with ordered_json they stay as inserted.
template <class Json>
Json build(const HttpTxn& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["method"] = t.method;
  j["path"] = t.path;
  j["host"] = t.host;
  j["status"] = t.status;
  j["status_text"] = t.status_text;
  // nlohmann writes a double in its shortest round-trip form, integral values
  // with ".0", and a non-finite value as null.
  if (std::isfinite(t.duration_ms)) {
    j["duration_ms"] = t.duration_ms;
  } else {
    j["duration_ms"] = nullptr;
  }
  j["req_headers"] = headers_json<Json>(t.req_headers);
  j["resp_headers"] = headers_json<Json>(t.resp_headers);
  j["req_size"] = t.req_size;
  j["resp_size"] = t.resp_size;
  j["sizes_final"] = t.sizes_final;
  j["start"] = t.start;
  j["ferrow_url"] = t.ferrow_url;
  j["client_addr"] = t.client_addr;
  return j;
}

}  // namespace

nlohmann::json HttpTxn::to_json() const { return build<nlohmann::json>(*this); }

std::string HttpTxn::to_json_declaration_order() const {
  // Texts from traffic may hold bytes that are not UTF-8; replace them rather
  // than fail, so one odd header never hides a transaction.
  return build<nlohmann::ordered_json>(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string random_hex_id() {
  // The thread's random bytes, drawn from OpenSSL's generator a few hundred
  // at a time: every call into the generator asks the system for the process
  // id (its fork check), and a transaction id is made for every captured
  // exchange.
  struct Pool {
    std::array<unsigned char, 512> bytes{};
    std::size_t used = bytes.size();
  };
  thread_local Pool pool;
  std::array<unsigned char, 8> bytes{};
  if (pool.used + bytes.size() > pool.bytes.size()) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      // The OpenSSL generator is seeded by the operating system; it failing
      // means the process cannot make identifiers safely at all.
      throw std::runtime_error("random generator unavailable");
    }
    pool.used = 0;
  }
  std::memcpy(bytes.data(), pool.bytes.data() + pool.used, bytes.size());
  pool.used += bytes.size();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace ferrows::state
