#pragma once
// Header-shaped values shared by the HTTP framer, the captured transaction
// records and the Inspector's answers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrows::text {

// (name, value) pairs in the order received; duplicates and the names' case
// are kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The content type of every plain-text answer and text body we produce.
inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";

}  // namespace ferrows::text
