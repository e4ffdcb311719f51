/*
 * Carries an update from feed to program file. check() fetches the feed over HTTPS and hands its
 * text to read_feed(), which yields an Update only when the offered version is newer. download()
 * fetches that Update's package and returns its bytes only after the minisign signature verifies.
 * install() writes those bytes beside the program and renames them over it, and
 * check_install_target() tries the same kind of file creation ahead of time. Settings supplies the
 * addresses, key, time limits and trust anchors to each step, and ProgressThrottle thins the
 * download's piece callbacks into progress reports.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/http_client.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace ferrows::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

// The feed's client, or with `download` the package's (see Timings).
Result<api::HttpClient> client_for(const Settings& s, bool download = false) {
  api::ClientOptions options;
  options.timings.total_limit = s.timings.request_limit;
  // The package gets an idle limit besides a longer total, so a slow but steady download is not
  // cut off; the feed gets only request_limit as its total.
  if (download) {
    options.timings.total_limit = s.timings.download_limit;
    options.timings.idle_limit = s.timings.download_idle;
  }
  options.trust_anchors_pem = s.trust_anchors_pem;
  options.resolver = s.resolver;
  return api::HttpClient::make(options);
}

std::string errno_text(int e) { return std::strerror(e); }

// A name for a new file in the program's folder that nothing else uses; none
// when the random source cannot be had (the name would then be guessable).
Result<fs::path> fresh_name(const fs::path& program, std::string_view what) {
  // Seeds the generator on first use; later calls only say it is ready.
  if (sodium_init() < 0) return fail("the random source could not be initialised");
  // Eight random bytes become 16 lower-case hex digits: program /opt/f/app with what "update"
  // gives /opt/f/.app.update-<16 hex>, and the callers' O_EXCL open refuses any name that already
  // exists.
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  std::string hex;
  for (unsigned char c : random) hex += fmt::format("{:02x}", c);
  return program.parent_path() / fmt::format(".{}.{}-{}", program.filename().string(), what, hex);
}

// A write can be partial or interrupted by a signal, so this loops until every byte is out,
// retrying EINTR and failing on any other error with errno left for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

CheckResult read_feed(std::string_view text, std::string_view platform, std::string_view current_version) {
  auto other = [](std::string t) { return std::unexpected(CheckError{CheckError::Kind::other, std::move(t)}); };
  // Parsing with exceptions off turns malformed JSON into a discarded value instead of a throw.
  nlohmann::json feed = nlohmann::json::parse(text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return other("the update feed is not a JSON object");
  auto version_it = feed.find("version");
  if (version_it == feed.end() || !version_it->is_string()) return other("the update feed has no version");
  const std::string version = version_it->get<std::string>();
  const auto offered = parse_version(version);
  if (!offered) return other(fmt::format("the update feed's version {} is not a semantic version", version));
  const auto current = parse_version(current_version);
  if (!current) return other(fmt::format("the program's version {} is not a semantic version", current_version));
  // The version is compared before the platform table is looked at, so a feed that offers nothing
  // newer yields none even when its table is missing or lacks this platform.
  if (compare(*offered, *current) <= 0) return std::optional<Update>();

  Update u;
  u.version = version;
  u.current_version = std::string(current_version);
  if (auto notes = feed.find("notes"); notes != feed.end() && notes->is_string()) u.notes = notes->get<std::string>();

  auto platforms = feed.find("platforms");
  // A missing table is Kind::other; only an absent entry for this platform is platform_not_found.
  if (platforms == feed.end() || !platforms->is_object()) return other("the update feed has no platform table");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) {
    return std::unexpected(CheckError{CheckError::Kind::platform_not_found,
                                      fmt::format("the update feed has no package for {}", platform)});
  }
  if (!entry->is_object()) return other(fmt::format("the update feed's entry for {} is not an object", platform));
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
    return other(fmt::format("the update feed's entry for {} has no url", platform));
  u.url = url->get<std::string>();
  // A missing or non-text signature leaves the field empty, and download() refuses it.
  if (auto sig = entry->find("signature"); sig != entry->end() && sig->is_string()) u.signature = sig->get<std::string>();
  // The feed moves in last, after every iterator into it has been used.
  u.feed = std::move(feed);
  return std::optional<Update>(std::move(u));
}

asio::awaitable<CheckResult> check(const Settings& settings, std::string current_version) {
  auto other = [](std::string t) { return std::unexpected(CheckError{CheckError::Kind::other, std::move(t)}); };
  if (settings.feed_url.empty() || settings.public_key.empty()) co_return other("updates are not configured in this build");
  if (!is_https(settings.feed_url)) co_return other("the update feed's address is not an HTTPS address");
  auto client = client_for(settings);
  if (!client) co_return other(client.error().full_text());
  api::Request request;
  request.url = settings.feed_url;
  auto reply = co_await client->send(std::move(request), api::ReadBody::always);
  if (!reply) co_return other(reply.error().full_text());
  // The status is judged before body_error, so a refused request reports its status line even if
  // its body also broke off.
  if (!reply->success()) co_return other(fmt::format("the update feed answered {}", api::status_line_text(reply->status)));
  if (reply->body_error) co_return other(reply->body_error->full_text());
  co_return read_feed(reply->body, settings.platform, current_version);
}

asio::awaitable<Result<std::string>> download(const Settings& settings, const Update& update, OnPiece on_piece) {
  // Everything that can be refused without the package is refused first.
  auto key = parse_public_key(settings.public_key);
  if (!key) co_return fail(std::move(key.error()));
  if (update.signature.empty()) co_return fail("the update feed gives no signature for the package");
  // The feed carries the signature file as Base64; only its decoding is checked here, and its
  // structure is checked inside verify().
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) co_return fail("the package signature is not Base64");
  if (!is_https(update.url)) co_return fail("the package address is not an HTTPS address");

  auto client = client_for(settings, true);
  if (!client) co_return fail(std::move(client.error()));
  api::Request request;
  request.url = update.url;
  request.on_body_piece = std::move(on_piece);
  request.body_limit = settings.package_limit;
  auto reply = co_await client->send(std::move(request), api::ReadBody::always);
  auto timed_out = [](const Error& e) { return e.kind() == ErrorKind::timed_out; };
  // A timeout, whether before the reply head or during the body, is reported as the bare text
  // "timed out"; other errors pass through unchanged.
  if (!reply && timed_out(reply.error())) co_return fail("timed out");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->success()) co_return fail(fmt::format("the package download answered {}", api::status_line_text(reply->status)));
  if (reply->body_error && timed_out(*reply->body_error)) co_return fail("timed out");
  if (reply->body_error) co_return fail(std::move(*reply->body_error));

  // The whole body is held in memory and verified before it is returned, so the caller only ever
  // receives bytes that passed verify().
  auto verified = verify(reply->body, *signature_file, *key);
  if (!verified) co_return fail(std::move(verified.error()));
  co_return std::move(reply->body);
}

Result<void> check_install_target(const fs::path& program) {
  if (program.empty()) return fail("the program's path is not known");
  const auto probe_name = fresh_name(program, "probe");
  if (!probe_name) return std::unexpected(probe_name.error());
  const fs::path& probe = *probe_name;
  // O_EXCL with a fresh name creates a new file just as install() will, so a folder without write
  // permission fails here with its errno; the probe is removed at once.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(fmt::format("the folder {} is not writable: {}", program.parent_path().string(), errno_text(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<void> install(const fs::path& program, std::string_view bytes) {
  if (program.empty()) return fail("the program's path is not known");
  const auto temp_name = fresh_name(program, "update");
  if (!temp_name) return std::unexpected(temp_name.error());
  const fs::path& temp = *temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return fail(fmt::format("could not create {}: {}", temp.string(), errno_text(errno)));
  auto give_up = [&](std::string what) {
    // errno is saved before close() and unlink(), which may overwrite it.
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(fmt::format("could not {} {}: {}", what, temp.string(), errno_text(e)));
  };
  // The creation mode passes through the umask; the program must be executable.
  if (::fchmod(fd, 0755) != 0) return give_up("set the mode of");
  if (!write_all(fd, bytes)) return give_up("write");
  // Flushing before the rename keeps a crash from leaving the program's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return give_up("flush");
  // close() can report a write error the file system deferred, so its failure also discards the
  // file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("could not write {}: {}", temp.string(), errno_text(e)));
  }
  // The temporary file lies in the program's own folder, so rename() does not cross file systems
  // and swaps the name over in one step.
  if (::rename(temp.c_str(), program.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("could not replace {}: {}", program.string(), errno_text(e)));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// last_percent_ starts empty, so with a known total the first piece always reports, even at 0%.
bool ProgressThrottle::add(std::size_t piece, std::optional<std::uint64_t> total) {
  downloaded_ += piece;
  if (total && *total != 0) {
    // The count is clamped to the total, so a body longer than announced stays at 100%; with total
    // 1000, 15 bytes give 15*100/1000 = 1, reported once as it first differs from the last
    // percentage.
    const std::uint64_t percent = std::min(downloaded_, *total) * 100 / *total;
    if (last_percent_ == percent) return false;
    last_percent_ = percent;
    return true;
  }
  // Without a usable total, a report comes once growth exceeds 262,143 bytes: pieces of 100,000
  // report at 300,000, then at 600,000.
  if (downloaded_ - last_reported_ > 0x3FFFF) {
    last_reported_ = downloaded_;
    return true;
  }
  return false;
}

}  // namespace ferrows::updater
