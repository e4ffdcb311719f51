/*
 * Parses the feed's version text into a Version and ranks two Versions. parse_version() strips the
 * build metadata, then the pre-release, then reads three numeric core parts. compare() relies on
 * the leading-zero refusals that parsing makes.
 */
#include "updater/version.hpp"

#include <charconv>

namespace ferrows::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is allowed but "01" is not; from_chars fails on values past 2^64-1, which also gives none.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on '.'; empty parts are kept (and refused by the callers).
std::vector<std::string_view> split_dots(std::string_view s) {
  // "1..2" yields "1", "", "2", and an empty text yields one empty part.
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata goes first, from the first '+', so a '-' inside it never starts a pre-release:
  // "1.2.3-rc.1+b-5" checks "b-5" and keeps "1.2.3-rc.1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(text.substr(plus + 1)))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre_text;
  bool has_pre = false;
  // The first '-' ends the core; later '-' belong to the pre-release identifiers, so "1.0.0-rc-1"
  // has the one identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre_text = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto part : split_dots(pre_text)) {
      if (!identifier_chars(part)) return std::nullopt;
      // Numeric identifiers may not have leading zeros, while mixed ones such as "0a" may.
      if (all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When one list is a prefix of the other, the longer ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace ferrows::updater
