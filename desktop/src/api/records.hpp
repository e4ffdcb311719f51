#pragma once
// How the service's JSON replies become records, and how records are written
// back for the page.
//
// Reading (on the strict reader of json/): a reply body is exactly one JSON
// value with optional whitespace around it, nested at most 127 deep. A record
// is read through its field table (json::Record<T>): keys compared exactly,
// unknown keys skipped, a field given twice under any of its keys fails
// "duplicate field `primary`", a missing required field fails
// "missing field `primary`", and wherever a record is expected its array form
// (the field values in table order) is accepted too. Every message ends with
// " at line L column C".
//
// Conventions of the tables: the primary key is camelCase, and every primary
// key of more than one word is also read in snake_case (`.alias(...)`).
// Non-required fields that are not std::optional take `.or_default()`, which
// leaves the type's empty value ("", 0, 0.0, false, []).
//
// Shapes a command may expect: one record (`read_reply<T>`), a list envelope
// (a record with one list field; the command hands on the list), a bare list
// (`read_reply<std::vector<T>>`), and the two-shaped replies
// (`read_untagged`), which try each shape against the whole value in turn.
//
// Writing (`write_record`, `to_page_text`): one object per record with every
// field in table order under its primary key, optional fields without a
// value as null, compact (no whitespace), texts escaping only the quotation
// mark, the backslash and U+0000..U+001F.
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace ferrows::api {

// The reading options of every service reply.
inline constexpr json::ReadOptions kReplyOptions{
    .members = json::Members::document_order, .positions = true, .array_form = true};

// Reads one reply body as T (a record, an envelope or a std::vector of records).
template <class T>
Result<T> read_reply(std::string_view body) {
  return json::read<T>(body, json::ParseOptions{}, kReplyOptions);
}

// How a record is handed to a shape tried by read_untagged: `envelope_only`
// refuses the array form of the outermost record.
enum class Form { any, object_only };

template <class T, Form form = Form::any>
struct Shape {
  using type = T;
  static constexpr Form kForm = form;
};

// Tries each shape in order against the whole body; the first one that reads
// without failure gives the result (converted to R). When none does:
// "data did not match any variant of untagged enum {name}" at the end of the
// value. A body that is not one well-formed JSON value fails with the
// reader's own error.
template <class R, class... Shapes>
Result<R> read_untagged(std::string_view body, std::string_view name);

// The JSON value of a record, a list of records, or a field value, for the
// page (keys in table order).
template <class T>
nlohmann::ordered_json write_record(const T& v);

// write_record as compact text.
template <class T>
std::string to_page_text(const T& v) {
  return write_record(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------

template <class R, class... Shapes>
Result<R> read_untagged(std::string_view body, std::string_view name) {
  json::Document doc(body);
  if (doc.error()) return std::unexpected(*doc.error());
  std::optional<R> out;
  auto attempt = [&]<class S>(S) {
    if (out) return;
    if (S::kForm == Form::object_only && !doc.root().is_object()) return;
    auto got = json::convert<typename S::type>(doc.root(), kReplyOptions);
    if (got) out.emplace(R(std::move(*got)));
  };
  (attempt(Shapes{}), ...);
  if (out) return std::move(*out);
  return fail(fmt::format("data did not match any variant of untagged enum {}{}", name,
                          doc.position_suffix(body.find_last_not_of(" \t\r\n") + 1)));
}

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

template <class T>
nlohmann::ordered_json write_record(const T& v) {
  if constexpr (json::RecordType<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // A field marked skip_if_empty (only request bodies have them) is left
    // out while it holds nothing.
    std::apply(
        [&](const auto&... f) {
          ((f.omit_empty && json::detail::is_empty(v.*(f.member))
                ? void()
                : void(out[std::string(f.key)] = write_record(v.*(f.member)))),
           ...);
        },
        json::Record<T>::fields);
    return out;
  } else if constexpr (json::is_optional<T>::value) {
    return v ? write_record(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(write_record(e));
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(v.dump());
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace ferrows::api
