#pragma once
// The version check before the first session of a run: when the server is
// addressed by host name on a port other than 443, ask port 443 of that host
// over HTTPS which client versions the service accepts. Only a client below
// the minimum fails (fatally); every other outcome is silent.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/version.hpp"
#include "conn/options.hpp"
#include "conn/tls/settings.hpp"

namespace ferrows::conn {

inline constexpr std::string_view kClientVersion = kVersion;
inline constexpr std::string_view kClientAgent = "ferows-desktop";
inline constexpr std::string_view kDownloadsPage = "https://ferrows.io/download";

struct VersionTriple {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Leading 'v's dropped; "major.minor.patch[-pre]"; a missing, empty,
// non-numeric or too large part counts as 0.
VersionTriple parse_version(std::string_view text);
bool client_older_than(std::string_view version);

// What one read of the answer means: the fatal error for a client below the
// minimum, success otherwise (logging the update hint when there is one).
Result<void> judge_version_answer(std::string_view answer_bytes);

struct VersionCheckOptions {
  ConnectOptions connect;
  // The port asked; tests point it at a local server.
  std::uint16_t port = 443;
};

boost::asio::awaitable<Result<void>> version_check(std::string server_addr, const TlsSettings& settings,
                                                   const VersionCheckOptions& options = {});

}  // namespace ferrows::conn
