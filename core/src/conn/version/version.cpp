/*
 * Checks whether this client version is still accepted, using one HTTPS GET to a version-check
 * endpoint. version_check skips the check for an empty host, an IP-literal host or a port text of
 * "443", then connects, writes and reads once, each step under the same time limit, and passes the
 * bytes to judge_version_answer. Any network failure, timeout or unreadable answer ends in
 * success. Only an answer whose min_version is above kClientVersion yields an error.
 */
#include "conn/version/version.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "conn/connect.hpp"
#include "conn/timeout.hpp"
#include "conn/tls/tls.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ferrows::conn {
namespace {

namespace asio = boost::asio;

struct VersionResp {
  std::string min_version;
  std::string latest_version;
  std::string download_url;
};

// The whole string, after one optional '+', must be decimal and fit in 32 bits, otherwise 0: "7"
// gives 7, while "7a", "" and "4294967296" all give 0.
std::uint32_t version_part(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return 0;
  return v;
}

// A duplicate of one of the three keys, a non-string value for one of them,
// a non-object or trailing text make the answer unreadable.
std::optional<VersionResp> read_version_resp(std::string_view body) {
  static constexpr std::string_view kKeys[] = {"min_version", "latest_version", "download_url"};
  bool seen[3] = {false, false, false};
  bool duplicate = false;
  // Only top-level keys (depth 1) are counted, so a repeated key, which the built object would not
  // show, is still detected.
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      for (int i = 0; i < 3; ++i) {
        if (parsed.get_ref<const std::string&>() == kKeys[i]) {
          duplicate = duplicate || seen[i];
          seen[i] = true;
        }
      }
    }
    return true;
  };
  auto j = nlohmann::json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  // With exceptions off, a parse error shows up as a discarded value instead of a throw.
  if (j.is_discarded() || !j.is_object() || duplicate) return std::nullopt;
  VersionResp r;
  std::string* fields[] = {&r.min_version, &r.latest_version, &r.download_url};
  for (int i = 0; i < 3; ++i) {
    auto it = j.find(kKeys[i]);
    // An absent key leaves its field empty, and the caller treats empty as not given.
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *fields[i] = it->get<std::string>();
  }
  return r;
}

// Takes the first line and keeps up to two whitespace-separated tokens. The second token must read
// as the decimal 200: "HTTP/1.1 200 OK" passes, "HTTP/1.1 404" fails, and "HTTP/1.1 0200" also
// passes because from_chars accepts the leading zero.
bool status_is_200(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> parts;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < line.size() && parts.size() < 2) {
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  if (parts.size() < 2) return false;
  std::string_view code = parts[1];
  if (code.starts_with('+')) code.remove_prefix(1);
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  return !code.empty() && ec == std::errc{} && p == code.data() + code.size() && v == 200;
}

asio::awaitable<Result<std::size_t>> write_request(TlsStream& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  co_return n;
}

// One read_some sized to the whole buffer, returning the byte count so the caller can shrink the
// buffer.
asio::awaitable<Result<std::size_t>> read_once(TlsStream& s, std::string& buf) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  co_return n;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::string_view parts[3] = {};
  for (auto& part : parts) {
    auto dot = text.find('.');
    part = text.substr(0, dot);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // The pre-release suffix is cut only from the patch, so "1.2.3-rc1" compares equal to "1.2.3".
  std::string_view patch = parts[2].substr(0, parts[2].find('-'));
  return {version_part(parts[0]), version_part(parts[1]), version_part(patch)};
}

bool client_older_than(std::string_view version) { return parse_version(kClientVersion) < parse_version(version); }

Result<void> judge_version_answer(std::string_view answer_bytes) {
  std::string text = text::utf8_lossy(answer_bytes);
  // A non-200 status, a head without its blank-line terminator, or an unreadable body all count as
  // a passed check.
  if (!status_is_200(text)) return {};
  auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return {};
  auto resp = read_version_resp(text::trim_ascii_whitespace(std::string_view(text).substr(sep + 4)));
  if (!resp) return {};
  // Falls back to the fixed downloads page when the server names no URL.
  const std::string_view url = resp->download_url.empty() ? kDownloadsPage : std::string_view(resp->download_url);
  if (!resp->min_version.empty() && client_older_than(resp->min_version)) {
    return fail(fmt::format("client version ({}) is below minimum required ({}). Please update: {}", kClientVersion,
                            resp->min_version, url));
  }
  auto log = log::get("ferows_core::client::model");
  if (!resp->latest_version.empty() && client_older_than(resp->latest_version)) {
    log->info("Update available: {} \u2192 {} ({})", kClientVersion, resp->latest_version, url);
  }
  log->debug("version check passed: client={} min={}", kClientVersion, resp->min_version);
  return {};
}

asio::awaitable<Result<void>> version_check(std::string server_addr, const TlsSettings& settings,
                                            const VersionCheckOptions& options) {
  std::string host(server_host_part(server_addr));
  auto colon = server_addr.rfind(':');
  std::string_view port_part = colon == std::string::npos ? std::string_view(server_addr)
                                                          : std::string_view(server_addr).substr(colon + 1);
  boost::system::error_code ec;
  if (!host.empty()) asio::ip::make_address(host, ec);
  // A cleared ec means make_address accepted the host as an IP literal, and that case is skipped.
  if (host.empty() || !ec || port_part == "443") co_return Result<void>{};

  const auto limit = options.connect.timings.version_step_limit;
  std::string target = fmt::format("{}:{}", host, options.port);
  auto stream = co_await with_timeout(limit, tls_connect(std::move(target), host, settings, options.connect));
  // Both a timeout (empty outer value) and a failed connect (failed inner result) count as
  // success.
  if (!stream || !*stream) co_return Result<void>{};

  const std::string request = fmt::format(
      "GET /api/v1/client/version-check HTTP/1.1\r\nHost: {}\r\nX-Client-Version: {}\r\nUser-Agent: {}/{}\r\n"
      "Connection: close\r\n\r\n",
      host, kClientVersion, kClientAgent, kClientVersion);
  auto sent = co_await with_timeout(limit, write_request(**stream, request));
  if (!sent || !*sent) co_return Result<void>{};

  // Exactly one read: an answer split over several reads is not pieced together.
  std::string buf(8192, '\0');
  auto got = co_await with_timeout(limit, read_once(**stream, buf));
  // A timeout, a read error or zero bytes read all end the check as passed.
  if (!got || !*got || **got == 0) co_return Result<void>{};
  buf.resize(**got);
  co_return judge_version_answer(buf);
}

}  // namespace ferrows::conn
