/*
 * Gathers the machine facts reported in Auth from uname, environment variables, files under /etc
 * and a routing probe on a UDP socket. Each helper falls back to a fixed value or an empty string
 * instead of failing. gather_machine_facts calls uname once and passes its fields to the arch and
 * version helpers.
 */
#include "client/facts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "text/ascii.hpp"

namespace ferrows::client {
namespace {

std::string trim(std::string_view s) { return std::string(text::trim_ascii_whitespace(s)); }

// A public resolver's address: the probe only asks the kernel which source
// address it would route from; nothing is sent.
constexpr const char* kRouteProbeAddress = "8.8.8.8";

// Null means uname failed; otherwise the three fields are joined with spaces and trimmed.
std::string os_version(const utsname* u) {
  if (u == nullptr) return "Linux";
  return trim(std::string(u->sysname) + " " + u->release + " " + u->version);
}

}  // namespace

// For example, "armv7l" becomes "arm", and an unlisted name such as "riscv64" passes through
// unchanged.
std::string arch_name(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  if (machine.starts_with("armv")) return "arm";
  return machine;
}

std::string host_name() {
  // The opt-out variable only has to exist; any value, even an empty one, suppresses the hostname.
  if (std::getenv("FEROWS_NO_TELEMETRY") != nullptr) return {};
  if (const char* h = std::getenv("HOSTNAME"); h != nullptr && *h != '\0') return h;
  std::array<char, 256> buf{};
  // Passing size minus one keeps the zero-filled last byte as a terminator even if the name is
  // truncated.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return trim(buf.data());
}

std::string time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz;
  if (std::ifstream in("/etc/timezone"); in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto name = trim(text.str()); !name.empty()) return name;
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string t = target.string();
    constexpr std::string_view marker = "zoneinfo/";
    // Keeps what follows "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin"; a link ending right at the marker falls through to UTC.
    if (const auto at = t.find(marker); at != std::string::npos && at + marker.size() < t.size()) {
      return t.substr(at + marker.size());
    }
  }
  return "UTC";
}

std::string local_ip_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // connect on a UDP socket sends nothing. It only fixes a route, and getsockname then reports the
  // source address the kernel picked. Without a route connect fails and the result stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) != nullptr) result = text.data();
  }
  ::close(fd);
  return result;
}

MachineFacts gather_machine_facts() {
  MachineFacts f;
  f.os = "linux";
  utsname u{};
  const bool known = ::uname(&u) == 0;
  f.arch = known ? arch_name(u.machine) : "amd64";
  f.os_version = os_version(known ? &u : nullptr);
  f.hostname = host_name();
  f.timezone = time_zone_name();
  f.local_ip = local_ip_address();
  return f;
}

}  // namespace ferrows::client
