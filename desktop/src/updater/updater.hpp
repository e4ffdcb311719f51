#pragma once
// The update component: reads the update feed, decides whether it offers a
// newer version, downloads the package and verifies its signature, and puts
// the verified program in place of the running one.
//
// The feed is one JSON object:
//   {"version": "1.2.3", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the Base64 of the package's minisign signature file.
// Feed and package come over verified HTTPS only. The feed request has one
// limit (30 s) from connecting until the last byte of the reply. The package
// may take as long as bytes keep coming: its download fails ("timed out")
// only when no byte arrives for 30 s (the reply head included), or after
// 30 minutes in all. Nothing is written before the package's signature has
// verified against the build's public key.
//
// Installing writes the package beside the program file as a new file (mode
// 0755, exclusive create, flushed to disk) and renames it over the program, so
// the program file is always either the old one or the whole new one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "conn/options.hpp"

namespace ferrows::updater {

// The platform key of this build in the feed's "platforms" table.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Timings {
  std::chrono::milliseconds request_limit{30'000};        // the feed request, whole reply included
  std::chrono::milliseconds download_idle{30'000};        // the package: longest wait for the next bytes
  std::chrono::milliseconds download_limit{30 * 60'000};  // the package: the whole download
};

// Fixed at start-up; tests point them at their own feed, key and CA.
struct Settings {
  std::string feed_url;    // empty: updates are not configured in this build
  std::string public_key;  // Base64 minisign public key; empty: not configured
  std::string platform{kPlatform};
  Timings timings;
  std::string trust_anchors_pem;  // empty: the compiled-in public roots
  std::shared_ptr<conn::Resolver> resolver;
  std::uint64_t package_limit = std::uint64_t{1} << 30;  // the largest package accepted
};

// An offered update.
struct Update {
  std::string version;
  std::string current_version;         // the version it would replace
  std::optional<std::string> notes;    // the feed's "notes", when a text
  nlohmann::json feed;                 // the whole feed as read (for "pub_date")
  std::string url;                     // the package's address
  std::string signature;               // Base64 of the signature file; may be empty
};

struct CheckError {
  enum class Kind { other, platform_not_found } kind = Kind::other;
  std::string text;
};

using CheckResult = std::expected<std::optional<Update>, CheckError>;

// Fetches the feed and compares its version with `current_version`: none when
// it is not newer. A newer version without an entry for `settings.platform`
// fails with Kind::platform_not_found.
boost::asio::awaitable<CheckResult> check(const Settings& settings, std::string current_version);

// Reads a feed's text (the fetching part of check()).
CheckResult read_feed(std::string_view text, std::string_view platform, std::string_view current_version);

// Called for each piece of the package: its length and the announced size.
using OnPiece = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Downloads `update`'s package and verifies its signature; yields the
// verified bytes. A download that runs out of either time limit fails with
// "timed out".
boost::asio::awaitable<Result<std::string>> download(const Settings& settings, const Update& update, OnPiece on_piece);

// Whether a new program file can be put beside `program` (a file is created
// there and removed again). Errors name the folder.
Result<void> check_install_target(const std::filesystem::path& program);

// Replaces `program` with `bytes` as described above.
Result<void> install(const std::filesystem::path& program, std::string_view bytes);

// How often download progress is reported: with a known, non-zero total, on
// the first piece and whenever the whole percentage changes; otherwise each
// time the count has grown by more than 262,143 bytes since the last report.
class ProgressThrottle {
 public:
  // Adds a piece; true when this count should be reported.
  bool add(std::size_t piece, std::optional<std::uint64_t> total);
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_reported_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

}  // namespace ferrows::updater
