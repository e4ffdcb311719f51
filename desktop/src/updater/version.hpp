#pragma once
// Versions of the program as the update feed writes them: semantic versions
// "MAJOR.MINOR.PATCH", optionally followed by "-pre.release" identifiers and
// "+build" metadata. Precedence follows the usual rules: numbers compare as
// numbers, a pre-release sorts before its release, build metadata is ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrows::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
};

// The version written in `text`, or none when it is not a semantic version
// (leading zeros, empty identifiers and characters outside [0-9A-Za-z-] are
// refused).
std::optional<Version> parse_version(std::string_view text);

// Precedence of two versions (build metadata takes no part).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ferrows::updater
