#pragma once
// Strict JSON reading, shared by the control protocol, the service API records
// and the IPC arguments.
//
// Reading has two steps:
//  1. `Document` reads the text into a tree that keeps every member in document
//     order (duplicates included) with the byte positions needed for errors.
//     Whitespace may surround the value; anything else after it fails
//     "trailing characters"; nesting deeper than `max_depth` arrays/objects
//     fails "recursion limit exceeded". Every reading error ends with
//     " at line L column C" (lines from 1; the column counts the bytes read on
//     that line, the offending byte included).
//  2. A field table per record converts a `Value` into a C++ record with exact
//     type rules ("invalid type: integer `5`, expected a string",
//     "duplicate field `x`", "missing field `x`", ...).
//
// `read<T>(text)` does both and reports the error met first in document order,
// so a type error before a syntax error wins over it, as a streaming reader
// would report it.
//
// A record's field table (put the specialisation in namespace ferrows::json):
//
//   struct Member { std::string team_id; std::string role; std::optional<std::int64_t> joined; };
//   template <> struct json::Record<Member> {
//     static constexpr std::string_view name = "Member";          // "expected struct Member"
//     static constexpr std::tuple fields{
//         json::field("teamId", &Member::team_id).alias("team_id"),  // required
//         json::field("role", &Member::role).or_default(),            // absent -> the member's initial value
//         json::field("joined", &Member::joined),                     // optional<T>: absent or null -> nullopt
//     };
//   };
//   Result<Member> m = json::read<Member>(text);
//
// Field types: std::string, bool, any integer type (range-checked, named i64,
// u16, ...), double, std::vector<T>, std::optional<T>, another record,
// nlohmann::json (any value) and json::Value (the tree node itself). Further
// types: declare `bool read_value(json::Value, T&, json::Reader&)` next to T.
//
// Conversion rules (those of a strict derived deserializer): unknown members are
// ignored; a known key (or one of its aliases) given twice fails "duplicate
// field"; after the object the first missing required field in declaration
// order fails "missing field"; null never stands for the default of a field
// that is not std::optional. `ReadOptions` choose between document order with
// positions (API, IPC) and the control payload rule (duplicates reduced to the
// last, members in ascending byte order of keys, no positions), and whether a
// record may also be given as an array of its fields' values.
//
// Written on Boost.JSON's incremental basic_parser (its tokenizer and
// validation); the tree, the positions and the error texts are ours because no
// library reports them in this form.
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ferrows::json {

enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

class Document;
class Reader;

// Storage of one tree node (a detail of Document); use Value to look at it.
struct Node {
  Kind kind = Kind::null;
  bool complete = false;      // scalars: value read; containers: closing bracket read
  bool has_key = false;
  std::uint32_t next = 0;     // index just past this node's subtree
  std::uint32_t count = 0;    // children of a container
  std::uint32_t key_at = 0, key_len = 0;  // key text in the document's character store
  std::size_t begin = 0;      // byte offset of the value's first byte
  std::size_t end = 0;        // byte offset just past the value
  std::size_t key_end = 0;    // byte offset after the key and the whitespace after it
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    struct { std::uint32_t at, len; } s;
  };
  Node() : i(0) {}
};

// A node of a Document: a light handle, valid while its Document lives.
class Value {
 public:
  Value() = default;  // refers to nothing until assigned
  Kind kind() const;
  // False only for a value cut off by its document's reading error.
  bool complete() const;
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }

  bool as_bool() const;
  std::int64_t as_int() const;     // Kind::integer (every integer that fits i64)
  std::uint64_t as_uint() const;   // Kind::unsigned_integer (above i64's range)
  double as_double() const;        // Kind::floating
  std::string_view as_string() const;

  // The member key when this value is a member of an object, else empty.
  std::string_view key() const;
  // Where the value's own text lies in the document's text: the byte offset
  // of its first byte and the offset just past it (a string's quotes and a
  // container's brackets included), so a caller can hand a member on as the
  // very text it came in.
  std::size_t text_begin() const;
  std::size_t text_end() const;
  // Elements of an array or members of an object, in document order.
  std::size_t size() const;
  class Iterator;
  Iterator begin() const;
  Iterator end() const;
  // The last member with `key`, if any.
  std::optional<Value> find(std::string_view key) const;

  // A plain value: objects keep the last of duplicate keys, numbers keep their
  // integer, unsigned or floating form.
  nlohmann::json to_nlohmann() const;
  // How error texts name the value: "null", "integer `5`", "map", ...
  std::string describe() const;

 private:
  friend class Document;
  friend class Reader;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Node& node() const;

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Value::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  Value operator*() const { return Value(doc_, index_); }
  Iterator& operator++();
  Iterator operator++(int) { Iterator old = *this; ++*this; return old; }
  bool operator==(const Iterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  Iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

struct ParseOptions {
  // Arrays and objects may nest this deep; one more level fails.
  std::size_t max_depth = 127;
};

// One read JSON text (up to 4 GiB). Reading never throws and always gives a
// tree: when the text is not well-formed, the tree holds what was read before
// the error and error() tells it. Values point into their Document: keep it
// alive, and do not move it, while they are in use. Reading only, so one
// Document may be shared between threads.
class Document {
 public:
  explicit Document(std::string_view text, const ParseOptions& options = {});

  Value root() const { return Value(this, 0); }
  const std::optional<Error>& error() const { return error_; }

  // " at line L column C" for the place after `offset` bytes.
  std::string position_suffix(std::size_t offset) const;

 private:
  friend class Value;
  friend class Reader;
  friend struct Builder;
  std::vector<Node> nodes_;
  std::string chars_;                     // text of every string and key
  std::vector<std::size_t> line_starts_;  // offset of the first byte of each line after the first
  std::optional<Error> error_;
};

// A whole, well-formed document or its reading error.
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Records

enum class Members {
  // Members in document order; a known key given twice is an error.
  document_order,
  // Duplicates reduced to their last occurrence, then members in ascending
  // byte order of their keys.
  by_key_last_wins,
};

struct ReadOptions {
  Members members = Members::document_order;
  bool positions = true;      // end conversion errors with " at line L column C"
  bool array_form = false;    // a record may also be an array of its fields' values
};

// Conversion state: the options and the first error.
class Reader {
 public:
  explicit Reader(const ReadOptions& options) : options_(options) {}
  const ReadOptions& options() const { return options_; }

  // Each returns false so that a converter can `return r.invalid_type(...)`.
  bool invalid_type(Value found, std::string_view expected);
  bool invalid_value(Value found, std::string_view expected);
  // The value was cut off by the document's reading error: that error stands.
  bool cut_off(Value v);
  // `message` placed after the value (scalars) or before it (containers).
  bool fail_at_value(std::string message, Value v);
  bool fail_after_key(std::string message, Value member);
  bool fail_after_end(std::string message, Value container);
  bool fail_at_first_byte(std::string message, Value v);

  Error take_error() { return std::move(*error_); }

 private:
  bool fail(std::string message, const Document* doc, std::size_t offset);
  ReadOptions options_;
  std::optional<Error> error_;
};

// One entry of a record's field table.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool required = true;
  bool omit_empty = false;
  std::array<std::string_view, 3> aliases{};

  // Absent member: the field keeps its value in a default-constructed record.
  constexpr Field or_default() const { Field f = *this; f.required = false; return f; }
  // Another key accepted for the field (up to three).
  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    for (auto& slot : f.aliases) {
      if (slot.empty()) { slot = a; break; }
    }
    return f;
  }
  // When writing, leave the member out while the field is empty (empty text or
  // list, 0, false, nullopt, JSON null or {}).
  constexpr Field skip_if_empty() const { Field f = *this; f.omit_empty = true; return f; }
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  Field<R, T> f{key, member};
  f.required = !is_optional<T>::value;
  return f;
}

// Specialise with `name` and `fields` (see the example at the top).
template <class R> struct Record;

template <class T>
concept RecordType = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

struct FieldInfo {
  std::string_view key;
  std::array<std::string_view, 3> aliases;
  bool required;
};
using FieldReader = bool (*)(void* record, std::size_t field, Value v, Reader& r);

// The generic record conversion behind every field table.
bool read_record(Value v, std::string_view name, std::span<const FieldInfo> fields, void* record,
                 FieldReader read_field, Reader& r);

// Converters. Each returns false after recording the error in `r`.
bool read_value(Value v, std::string& out, Reader& r);
bool read_value(Value v, bool& out, Reader& r);
bool read_value(Value v, double& out, Reader& r);
bool read_value(Value v, nlohmann::json& out, Reader& r);
bool read_value(Value v, Value& out, Reader& r);
bool read_integer(Value v, std::int64_t min, std::uint64_t max, std::string_view name, std::int64_t& as_signed,
                  std::uint64_t& as_unsigned, Reader& r);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
bool read_value(Value v, I& out, Reader& r);
template <class T> bool read_value(Value v, std::vector<T>& out, Reader& r);
template <class T> bool read_value(Value v, std::optional<T>& out, Reader& r);
template <RecordType T> bool read_value(Value v, T& out, Reader& r);

// Entry point for one value: a scalar cut off by the reading error reports
// that error rather than a type error.
template <class T>
bool read_into(Value v, T& out, Reader& r) {
  if (!v.complete() && !v.is_array() && !v.is_object()) return r.cut_off(v);
  return read_value(v, out, r);
}

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class R>
struct Table {
  static constexpr auto& fields = Record<R>::fields;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  static constexpr std::array<FieldInfo, size> infos = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldInfo, size>{
        FieldInfo{std::get<I>(fields).key, std::get<I>(fields).aliases, std::get<I>(fields).required}...};
  }(std::make_index_sequence<size>{});

  static bool read_field(void* record, std::size_t i, Value v, Reader& r) {
    R& rec = *static_cast<R*>(record);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      static_cast<void>(
          ((i == I ? (ok = json::read_into(v, rec.*(std::get<I>(fields).member), r), true) : false) || ...));
      return ok;
    }(std::make_index_sequence<size>{});
  }
};
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
bool read_value(Value v, I& out, Reader& r) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<I>::min());
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  if (!read_integer(v, min, max, detail::integer_name<I>(), s, u, r)) return false;
  out = std::is_signed_v<I> ? static_cast<I>(s) : static_cast<I>(u);
  return true;
}

template <class T>
bool read_value(Value v, std::vector<T>& out, Reader& r) {
  if (!v.is_array()) return r.invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (Value e : v) {
    if (!json::read_into(e, out.emplace_back(), r)) return false;
  }
  return v.complete() || r.cut_off(v);
}

template <class T>
bool read_value(Value v, std::optional<T>& out, Reader& r) {
  if (v.kind() == Kind::null) {
    out.reset();
    return true;
  }
  return json::read_into(v, out.emplace(), r);
}

template <RecordType T>
bool read_value(Value v, T& out, Reader& r) {
  using Table = detail::Table<T>;
  static const std::string name = "struct " + std::string(Record<T>::name);
  return read_record(v, name, Table::infos, &out, &Table::read_field, r);
}

// Converts `v` into a T. When `v` reaches a part cut off by its document's
// reading error, that error is returned.
template <class T>
Result<T> convert(Value v, const ReadOptions& options = {}) {
  Reader r(options);
  T out{};
  if (!json::read_into(v, out, r)) return std::unexpected(r.take_error());
  return out;
}

// Converts the root of `doc`; a reading error later in the text than every
// conversion error is returned after the conversion succeeded.
template <class T>
Result<T> read(const Document& doc, const ReadOptions& options = {}) {
  auto out = convert<T>(doc.root(), options);
  if (out && doc.error()) return std::unexpected(*doc.error());
  return out;
}

template <class T>
Result<T> read(std::string_view text, const ParseOptions& parse_options = {}, const ReadOptions& options = {}) {
  Document doc(text, parse_options);
  return read<T>(doc, options);
}

// ---------------------------------------------------------------------------
// Writing records with nlohmann (objects sorted by key).

template <class T> nlohmann::json write_value(const T& v);

namespace detail {
template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null() || (v.is_object() && v.empty());
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}
}  // namespace detail

template <class T>
nlohmann::json write_value(const T& v) {
  if constexpr (RecordType<T>) {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omit_empty && detail::is_empty(v.*(f.member)) ? void()
                                                              : void(out[std::string(f.key)] = write_value(v.*(f.member)))),
           ...);
        },
        Record<T>::fields);
    return out;
  } else if constexpr (is_optional<T>::value) {
    return v ? write_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (requires { v.begin(); typename T::value_type; } && !std::is_same_v<T, std::string> &&
                       !std::is_same_v<T, nlohmann::json>) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(write_value(e));
    return out;
  } else {
    return nlohmann::json(v);
  }
}

// A text as a debugging aid shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace ferrows::json
