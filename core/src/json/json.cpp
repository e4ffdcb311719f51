/*
 * Reads JSON text into a flat, preorder list of nodes by feeding Boost.JSON's basic_parser one
 * chunk at a time, each chunk ending just after a structural byte, so that the Builder handler can
 * work out every node's byte offsets from the chunk bounds alone. Each node's `next` points past
 * its subtree, which lets Value's iterator step from sibling to sibling. After parsing, failures
 * from the parser or the handler are reworded and given a line and column. Reader and the
 * converters then walk Values into records, placing each error where a streaming reader would meet
 * it; read_record supports both member orders and the array form.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace ferrows::json {
namespace {

// Marks that no node is waiting for a value; take_slot then appends a new array element instead.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text is handed to the parser in chunks that each end at the first byte
// of this set (or at the end of the text). Every parser event then happens at
// the last byte of its chunk, except for numbers and the literals, which stand
// alone after whitespace at the start of theirs: so each event knows its byte
// offset without the parser telling it.
constexpr std::array<bool, 256> kChunkEnd = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("{}[]\",:")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Uses the shortest round-trip digits in fixed notation, so 2.5 stays "2.5", 1e20 becomes
// "100000000000000000000.0" and -0.0 becomes "-0.0"; the fmt form is used only when to_chars
// reports an error.
std::string float_text(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", d);
  // Whole numbers keep a decimal point so that they read as floating point.
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The parser's event handler: grows the document's tree.
struct Builder {
  // basic_parser asks its handler for these limits; setting them to the maximum leaves sizes
  // unlimited, so only max_depth restricts the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;

  // What the last event was, for wording syntax errors.
  enum class Last { none, open_object, open_array, key, value };

  Document& doc;
  std::string_view text;
  // Bounds of the chunk being written, set by the Document constructor before each write_some;
  // every offset computed below comes from these.
  std::size_t chunk_begin = 0;
  std::size_t chunk_end = 0;
  std::vector<std::uint32_t> open;  // containers not yet closed
  std::uint32_t slot = 0;           // node waiting for its value: the root, or a member after its key
  // Bytes of a number already delivered in parts; take_number_len adds the final piece and resets
  // it to 0 for the next number.
  std::size_t number_len = 0;
  bool in_text = false;             // string or key parts are arriving
  // Offset in the document's character store where the string or key now arriving begins.
  std::uint32_t text_at = 0;
  std::size_t open_quote = std::string_view::npos;  // offset of the quote opening the current string
  // Count of finished strings and keys; after_chunk compares it before and after a chunk to learn
  // whether the chunk's trailing quote closed one.
  std::size_t strings_done = 0;
  Last last = Last::none;
  std::size_t last_end = 0;         // offset just past the last event's token
  std::string handler_error;        // a failure found by this handler rather than the parser
  std::size_t handler_error_at = 0;

  Builder(Document& d, std::string_view t) : doc(d), text(t) {}

  std::vector<Node>& nodes() { return doc.nodes_; }

  // A new node's `next` is its own index plus one, which is correct for a leaf; close_container
  // later overwrites it for containers.
  std::uint32_t add_node() {
    auto i = static_cast<std::uint32_t>(nodes().size());
    nodes().emplace_back().next = i + 1;
    return i;
  }
  // The root, or a member whose key has just been read, already has a node parked in `slot`, which
  // is reused here; any other value is an array element, so a fresh node is added and counted on
  // the innermost open container.
  std::uint32_t take_slot() {
    if (slot != kNone) return std::exchange(slot, kNone);
    auto i = add_node();
    nodes()[open.back()].count++;
    return i;
  }
  // A number or literal starts its chunk, behind any whitespace that follows the preceding ',',
  // ':' or '['. For example, with "[ 12]" the chunk " 12]" begins at the space and this returns
  // the offset of '1'.
  std::size_t token_begin() const {
    std::size_t p = chunk_begin;
    while (p < text.size() && is_ws(text[p])) ++p;
    return p;
  }
  Node& scalar(Kind kind, std::size_t len) {
    std::size_t b = token_begin();
    Node& n = nodes()[take_slot()];
    n.kind = kind;
    n.complete = true;
    n.begin = b;
    n.end = b + len;
    last = Last::value;
    last_end = n.end;
    return n;
  }
  // The opening bracket is the last byte of its chunk, so it lies at chunk_end - 1.
  void open_container(Kind kind) {
    auto i = take_slot();
    Node& n = nodes()[i];
    n.kind = kind;
    n.begin = chunk_end - 1;
    open.push_back(i);
    last = kind == Kind::object ? Last::open_object : Last::open_array;
    last_end = chunk_end;
  }
  // The closing bracket ends its chunk, and by now all descendants have been appended, so `next`
  // is the current node count.
  void close_container() {
    Node& n = nodes()[open.back()];
    open.pop_back();
    n.complete = true;
    n.end = chunk_end;
    n.next = static_cast<std::uint32_t>(nodes().size());
    last = Last::value;
    last_end = chunk_end;
  }
  // A string can arrive in several parts, for instance when an escaped quote ends a chunk, so the
  // start offset is taken only from the first part.
  void append(boost::json::string_view s) {
    if (!in_text) {
      in_text = true;
      text_at = static_cast<std::uint32_t>(doc.chars_.size());
    }
    doc.chars_.append(s.data(), s.size());
  }
  std::uint32_t finish_text() {
    in_text = false;
    ++strings_done;
    return static_cast<std::uint32_t>(doc.chars_.size()) - text_at;
  }
  // After each chunk: a chunk ending in a quote that closed no string opened one
  // (an escaped quote inside a string also ends a chunk, and changes nothing).
  void after_chunk(std::size_t strings_before) {
    // A chunk that ends on a quote is the only case that can open a string. For "a\"b", the first
    // quote sets open_quote, the escaped quote leaves it set, and after the closing quote's chunk
    // it is cleared.
    if (chunk_end == 0 || text[chunk_end - 1] != '"') return;
    if (strings_done != strings_before) {
      open_quote = std::string_view::npos;
    } else if (open_quote == std::string_view::npos) {
      open_quote = chunk_end - 1;
    }
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { open_container(Kind::object); return true; }
  bool on_object_end(std::size_t, error_code&) { close_container(); return true; }
  bool on_array_begin(error_code&) { open_container(Kind::array); return true; }
  bool on_array_end(std::size_t, error_code&) { close_container(); return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) { append(s); return true; }
  // A key creates its member node straight away, counted on the object, and parks it in `slot` so
  // that the value event that follows fills it. key_end begins just past the closing quote, and
  // the constructor later extends it past whitespace.
  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    append(s);
    auto len = finish_text();
    auto i = add_node();
    nodes()[open.back()].count++;
    Node& n = nodes()[i];
    n.has_key = true;
    n.key_at = text_at;
    n.key_len = len;
    n.key_end = chunk_end;
    slot = i;
    last = Last::key;
    last_end = chunk_end;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) { append(s); return true; }
  bool on_string(boost::json::string_view s, std::size_t, error_code&) {
    append(s);
    auto len = finish_text();
    Node& n = nodes()[take_slot()];
    n.kind = Kind::string;
    n.complete = true;
    n.s = {text_at, len};
    // Every opening quote ends a chunk, so after_chunk has normally recorded it by the time the
    // string completes.
    n.begin = open_quote == std::string_view::npos ? chunk_end - 1 : open_quote;
    n.end = chunk_end;
    last = Last::value;
    last_end = chunk_end;
    return true;
  }
  bool on_number_part(boost::json::string_view s, error_code&) { number_len += s.size(); return true; }
  std::size_t take_number_len(boost::json::string_view s) {
    return std::exchange(number_len, 0) + s.size();
  }
  // The parser reports "-0" as the integer 0, so the text's first byte decides between them: "-0"
  // is stored as floating -0.0 and "0" as integer 0.
  bool on_int64(std::int64_t v, boost::json::string_view s, error_code&) {
    auto len = take_number_len(s);
    if (v == 0 && text[token_begin()] == '-') {
      scalar(Kind::floating, len).d = -0.0;  // "-0" is the floating point negative zero
    } else {
      scalar(Kind::integer, len).i = v;
    }
    return true;
  }
  // Per the Value accessors, this kind holds only values above the int64 range.
  bool on_uint64(std::uint64_t v, boost::json::string_view s, error_code&) {
    scalar(Kind::unsigned_integer, take_number_len(s)).u = v;
    return true;
  }
  // The number is reconverted from its exact source text. If it overflows, for example "1e400",
  // the handler records its own error just past the number and returns false, which stops the
  // parser; the constructor gives this error precedence over the parser's code.
  bool on_double(double, boost::json::string_view s, error_code& ec) {
    // The parser's own conversion may be one unit off in the last place;
    // from_chars rounds correctly.
    auto len = take_number_len(s);
    std::size_t b = token_begin();
    double d = 0;
    auto [ptr, err] = std::from_chars(text.data() + b, text.data() + b + len, d);
    if (err != std::errc() || !std::isfinite(d)) {
      handler_error = "number out of range";
      handler_error_at = b + len;
      ec = boost::json::error::exception;
      return false;
    }
    scalar(Kind::floating, len).d = d;
    return true;
  }
  // Each literal has a fixed length: "true" is 4 bytes and "false" is 5.
  bool on_bool(bool v, error_code&) { scalar(Kind::boolean, v ? 4 : 5).b = v; return true; }
  bool on_null(error_code&) { scalar(Kind::null, 4); return true; }
  // The handler interface requires these, but the parse options leave comments disallowed.
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

  struct Failure {
    std::string message;
    std::size_t at;  // bytes read when it was found
  };

  // A syntax error found at offset `p` (`p` == size: the text ended).
  Failure syntax_error(std::size_t p) const {
    const std::size_t n = text.size();
    if (p >= n) return {eof_message(), n};
    // Between the last whole token and the failure lie whitespace, perhaps a
    // ',' or ':', and perhaps the start of the token that failed.
    std::size_t q = last_end;
    while (q < p && is_ws(text[q])) ++q;
    bool separator = false;
    if (q < p && (text[q] == ',' || text[q] == ':')) {
      separator = true;
      ++q;
      while (q < p && is_ws(text[q])) ++q;
    }
    const char c = text[p];
    if (q < p) {
      char t = text[q];
      // A token began before `p` and the parser rejected it partway through: a number, a literal
      // or a string. Only a string gets the finer wording that follows.
      if (t != '"') return {(t == '-' || is_digit(t)) ? "invalid number" : "expected ident", p + 1};
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20) return {"control character (\\u0000-\\u001F) found while parsing a string", p + 1};
      if (u >= 0x80) return {"invalid unicode code point", p + 1};
      if (p >= q + 7 && text[p - 6] == '\\' && text[p - 5] == 'u' && (text[p - 4] == 'd' || text[p - 4] == 'D') &&
          std::string_view("89abAB").find(text[p - 3]) != std::string_view::npos) {
        return {"lone leading surrogate in hex escape", p + 1};
      }
      return {"invalid escape", p + 1};
    }
    // A literal is refused at its first byte; report where it goes wrong.
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      std::size_t k = 1;
      while (k < word.size() && p + k < n && text[p + k] == word[k]) ++k;
      if (p + k >= n) return {"EOF while parsing a value", n};
      return {"expected ident", p + k + 1};
    }
    // "0" or "-0" directly followed by a digit: a leading zero.
    if (last == Last::value && last_end == p && is_digit(c)) return {"invalid number", p + 1};

    const bool in_object = !open.empty() && doc.nodes_[open.back()].kind == Kind::object;
    std::string message;
    switch (last) {
      case Last::none:
      case Last::open_array: message = "expected value"; break;
      case Last::open_object: message = "key must be a string"; break;
      case Last::key: message = separator ? "expected value" : "expected `:`"; break;
      case Last::value:
        if (open.empty()) {
          message = "trailing characters";
        } else if (in_object) {
          message = !separator ? "expected `,` or `}`" : c == '}' ? "trailing comma" : "key must be a string";
        } else {
          message = !separator ? "expected `,` or `]`" : c == ']' ? "trailing comma" : "expected value";
        }
        break;
    }
    return {message, p + 1};
  }

  // Called when the text has ended. A dangling ',' or ':' still needs a value, and a token that
  // has begun is a string if it starts with a quote. Otherwise the innermost open container names
  // what was cut off, so "{\"a\":1" gives "EOF while parsing an object".
  std::string eof_message() const {
    std::size_t q = last_end;
    while (q < text.size() && is_ws(text[q])) ++q;
    if (q < text.size() && (text[q] == ',' || text[q] == ':')) return "EOF while parsing a value";
    if (q < text.size()) return text[q] == '"' ? "EOF while parsing a string" : "EOF while parsing a value";
    switch (last) {
      case Last::open_object:
      case Last::key: return "EOF while parsing an object";
      case Last::open_array: return "EOF while parsing a list";
      case Last::value:
        if (open.empty()) break;
        return doc.nodes_[open.back()].kind == Kind::object ? "EOF while parsing an object" : "EOF while parsing a list";
      case Last::none: break;
    }
    return "EOF while parsing a value";
  }
};

Document::Document(std::string_view text, const ParseOptions& options) {
  // The root node exists before parsing starts, and Builder::slot starts at 0, so the first value
  // event fills it.
  nodes_.emplace_back().next = 1;  // the root, filled by the first value
  for (auto p = text.find('\n'); p != std::string_view::npos; p = text.find('\n', p + 1)) {
    line_starts_.push_back(p + 1);
  }

  boost::json::parse_options po;
  po.max_depth = options.max_depth;
  // basic_parser builds its Builder in place from *this and text.
  boost::json::basic_parser<Builder> parser(po, *this, text);
  Builder& b = parser.handler();

  const std::size_t n = text.size();
  std::size_t a = 0;
  std::size_t stop = 0;  // where reading stopped
  boost::json::error_code ec;
  // For example, `{"a": 1}` is written in the chunks `{`, `"`, `a"`, `:` and ` 1}`. The final
  // write passes more=false only when no structural byte is left in the text.
  for (;;) {
    std::size_t e = a;
    while (e < n && !kChunkEnd[static_cast<unsigned char>(text[e])]) ++e;
    const bool rest = e >= n;  // no chunk end left: this is the last write
    if (!rest) ++e;
    b.chunk_begin = a;
    b.chunk_end = e;
    std::size_t strings_before = b.strings_done;
    // `used` counts only the bytes consumed before a stop, so `stop` is the offset of the first
    // unconsumed byte.
    std::size_t used = parser.write_some(!rest, text.data() + a, e - a, ec);
    stop = a + used;
    if (ec || parser.done() || rest) break;
    b.after_chunk(strings_before);
    a = e;
  }

  std::string message;
  std::size_t at = 0;  // bytes read when the error was found
  // Without an error code, the parser finished one value and stopped. Anything other than
  // whitespace after it is then trailing, as in "1 x", which gives "trailing characters" with 3
  // bytes read.
  if (!ec) {
    while (stop < n && is_ws(text[stop])) ++stop;
    if (stop < n) {
      auto f = b.syntax_error(stop);
      message = std::move(f.message);
      at = f.at;
    }
  } else if (!b.handler_error.empty()) {
    message = b.handler_error;
    at = b.handler_error_at;
  } else if (ec == boost::json::error::too_deep) {
    message = "recursion limit exceeded";
    at = stop + 1;
  } else if (stop < n && ec == boost::json::error::illegal_trailing_surrogate) {
    message = "lone leading surrogate in hex escape";
    at = stop + 1;
  } else {
    auto f = b.syntax_error(stop);
    message = std::move(f.message);
    at = f.at;
  }
  if (!message.empty()) {
    error_ = Error(message + position_suffix(at));
    // Containers left open end where reading ended.
    for (auto i : b.open) nodes_[i].next = static_cast<std::uint32_t>(nodes_.size());
  }
  // A duplicate key is reported after the key and the whitespace after it.
  for (Node& node : nodes_) {
    if (!node.has_key) continue;
    while (node.key_end < n && is_ws(text[node.key_end])) ++node.key_end;
  }
}

std::string Document::position_suffix(std::size_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t line = 1 + static_cast<std::size_t>(it - line_starts_.begin());
  std::size_t column = it == line_starts_.begin() ? offset : offset - *(it - 1);
  return fmt::format(" at line {} column {}", line, column);
}

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  Document doc(text, options);
  // A reading error makes the whole parse fail even though the tree was built; callers that need
  // the partial tree construct a Document directly.
  if (doc.error()) return std::unexpected(*doc.error());
  return doc;
}

// ---------------------------------------------------------------------------
// Value

const Node& Value::node() const { return doc_->nodes_[index_]; }
bool Value::complete() const { return node().complete; }
Kind Value::kind() const { return node().kind; }
std::size_t Value::text_begin() const { return node().begin; }
std::size_t Value::text_end() const { return node().end; }
bool Value::as_bool() const { return node().b; }
std::int64_t Value::as_int() const { return node().i; }
std::uint64_t Value::as_uint() const { return node().u; }
double Value::as_double() const { return node().d; }
// Strings and keys share one character store, which holds the text as the parser delivered it.
std::string_view Value::as_string() const {
  const Node& n = node();
  return std::string_view(doc_->chars_).substr(n.s.at, n.s.len);
}
std::string_view Value::key() const {
  const Node& n = node();
  if (!n.has_key) return {};
  return std::string_view(doc_->chars_).substr(n.key_at, n.key_len);
}
std::size_t Value::size() const { return node().count; }
// In preorder, the first child sits right after its parent and the range ends at `next`. For a
// scalar, both are index_ + 1, so the range is empty.
Value::Iterator Value::begin() const { return Iterator(doc_, index_ + 1); }
Value::Iterator Value::end() const { return Iterator(doc_, node().next); }
// Jumping to `next` skips the whole subtree, landing on the following sibling.
Value::Iterator& Value::Iterator::operator++() {
  index_ = doc_->nodes_[index_].next;
  return *this;
}

// Scans every member and keeps the last match, so of duplicate keys the last one wins; a value
// that is not an object yields nullopt.
std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  if (!is_object()) return found;
  for (Value m : *this) {
    if (m.key() == key) found = m;
  }
  return found;
}

nlohmann::json Value::to_nlohmann() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return as_bool();
    case Kind::integer: return as_int();
    case Kind::unsigned_integer: return as_uint();
    case Kind::floating: return as_double();
    case Kind::string: return std::string(as_string());
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (Value e : *this) out.push_back(e.to_nlohmann());
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning an existing key overwrites it, so the last duplicate is the one kept.
      for (Value m : *this) out[std::string(m.key())] = m.to_nlohmann();
      return out;
    }
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return fmt::format("integer `{}`", as_int());
    // Both integer kinds are described the same way, so error texts do not reveal how a number was
    // stored.
    case Kind::unsigned_integer: return fmt::format("integer `{}`", as_uint());
    case Kind::floating: return "floating point `" + float_text(as_double()) + "`";
    case Kind::string: return "string " + quoted(as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Reader

bool Reader::fail(std::string message, const Document* doc, std::size_t offset) {
  // With positions turned off (the control payload rule), the message carries no location suffix.
  if (options_.positions) message += doc->position_suffix(offset);
  error_ = Error(std::move(message));
  return false;
}

bool Reader::cut_off(Value v) {
  // The document's own reading error takes the place of any conversion error for a cut-off value.
  error_ = v.doc_->error_ ? *v.doc_->error_ : Error("EOF while parsing a value");
  return false;
}

bool Reader::fail_at_value(std::string message, Value v) {
  const Node& n = v.node();
  // A streaming reader notices a wrong container at its opening bracket, and a
  // wrong scalar after reading it.
  bool container = n.kind == Kind::array || n.kind == Kind::object;
  return fail(std::move(message), v.doc_, container ? n.begin : n.end);
}
bool Reader::fail_after_key(std::string message, Value member) {
  return fail(std::move(message), member.doc_, member.node().key_end);
}
bool Reader::fail_after_end(std::string message, Value container) {
  return fail(std::move(message), container.doc_, container.node().end);
}
// The offset is begin + 1, so the value's first byte counts as read; read_record uses this for a
// surplus array element.
bool Reader::fail_at_first_byte(std::string message, Value v) {
  return fail(std::move(message), v.doc_, v.node().begin + 1);
}

bool Reader::invalid_type(Value found, std::string_view expected) {
  // A cut-off scalar has no reliable value, so the reading error is reported instead; a cut-off
  // container still has a known kind, so it gets the type error.
  if (!found.complete() && !found.is_array() && !found.is_object()) return cut_off(found);
  return fail_at_value(fmt::format("invalid type: {}, expected {}", found.describe(), expected), found);
}
bool Reader::invalid_value(Value found, std::string_view expected) {
  return fail_at_value(fmt::format("invalid value: {}, expected {}", found.describe(), expected), found);
}

// ---------------------------------------------------------------------------
// Converters

bool read_value(Value v, std::string& out, Reader& r) {
  if (v.kind() != Kind::string) return r.invalid_type(v, "a string");
  out.assign(v.as_string());
  return true;
}

bool read_value(Value v, bool& out, Reader& r) {
  if (v.kind() != Kind::boolean) return r.invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

// Integers are accepted and converted; a u64 above 2^53 may be rounded.
bool read_value(Value v, double& out, Reader& r) {
  switch (v.kind()) {
    case Kind::integer: out = static_cast<double>(v.as_int()); return true;
    case Kind::unsigned_integer: out = static_cast<double>(v.as_uint()); return true;
    case Kind::floating: out = v.as_double(); return true;
    default: return r.invalid_type(v, "f64");
  }
}

bool read_value(Value v, nlohmann::json& out, Reader& r) {
  // to_nlohmann of a cut-off container would silently drop its missing part, so the reading error
  // is reported instead.
  if (!v.complete()) return r.cut_off(v);
  out = v.to_nlohmann();
  return true;
}

bool read_value(Value v, Value& out, Reader& r) {
  if (!v.complete()) return r.cut_off(v);
  out = v;
  return true;
}

// `min` and `max` are the target type's limits. For u8, -1 and 300 both fail as "invalid value:
// integer `-1`, expected u8" and "invalid value: integer `300`, expected u8". Positive signed
// values are compared with `max` as unsigned to avoid mixing signed and unsigned.
bool read_integer(Value v, std::int64_t min, std::uint64_t max, std::string_view name, std::int64_t& as_signed,
                  std::uint64_t& as_unsigned, Reader& r) {
  switch (v.kind()) {
    case Kind::integer: {
      std::int64_t x = v.as_int();
      if (x < min || (x > 0 && static_cast<std::uint64_t>(x) > max)) return r.invalid_value(v, name);
      as_signed = x;
      as_unsigned = static_cast<std::uint64_t>(x);
      return true;
    }
    case Kind::unsigned_integer: {
      std::uint64_t x = v.as_uint();
      if (x > max) return r.invalid_value(v, name);
      as_signed = static_cast<std::int64_t>(x);
      as_unsigned = x;
      return true;
    }
    default: return r.invalid_type(v, name);
  }
}

// In the array form, elements fill fields by position; an element beyond the last field fails at
// its first byte. The length error reports the index of the first required field that got no
// element: for example, one element where the second of three fields is required gives "invalid
// length 1, expected struct Member with 3 elements".
bool read_record(Value v, std::string_view name, std::span<const FieldInfo> fields, void* record,
                 FieldReader read_field, Reader& r) {
  const bool as_array = v.is_array() && r.options().array_form;
  if (!v.is_object() && !as_array) return r.invalid_type(v, name);

  if (as_array) {
    std::size_t i = 0;
    for (Value e : v) {
      if (i == fields.size()) return r.fail_at_first_byte("trailing characters", e);
      if (!read_field(record, i, e, r)) return false;
      ++i;
    }
    if (!v.complete()) return r.cut_off(v);
    for (; i < fields.size(); ++i) {
      if (fields[i].required) {
        return r.fail_after_end(fmt::format("invalid length {}, expected {} with {} element{}", i, name,
                                            fields.size(), fields.size() == 1 ? "" : "s"),
                                v);
      }
    }
    return true;
  }

  // Tries the key first, then each alias, skipping empty alias slots; an unknown key returns
  // fields.size().
  auto match = [&](std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return i;
      for (auto alias : fields[i].aliases) {
        if (!alias.empty() && alias == key) return i;
      }
    }
    return fields.size();
  };
  std::vector<bool> seen(fields.size());
  // The check is per field, so a key together with one of its aliases also fails, even in
  // by_key_last_wins mode: "teamId" plus "team_id" gives "duplicate field `teamId`".
  auto take = [&](Value m, std::size_t i) {
    if (seen[i]) return r.fail_after_key(fmt::format("duplicate field `{}`", fields[i].key), m);
    seen[i] = true;
    return read_field(record, i, m, r);
  };

  if (r.options().members == Members::document_order) {
    // Members are converted as they are met, so a type error placed before a later syntax error is
    // the one reported.
    for (Value m : v) {
      std::size_t i = match(m.key());
      if (i == fields.size()) {
        // An unknown member that is incomplete means the text was cut inside it, so the reading
        // error stands.
        if (!m.complete()) return r.cut_off(m);  // an unknown member still has to be read whole
        continue;
      }
      if (!take(m, i)) return false;
    }
    if (!v.complete()) return r.cut_off(v);
  } else {
    // Sorting needs the whole object first. stable_sort keeps document order among equal keys, so
    // for keys b, a, b the first b is skipped and the second is read.
    if (!v.complete()) return r.cut_off(v);
    std::vector<Value> members(v.begin(), v.end());
    std::stable_sort(members.begin(), members.end(), [](Value x, Value y) { return x.key() < y.key(); });
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k + 1 < members.size() && members[k + 1].key() == members[k].key()) continue;  // the last one counts
      std::size_t i = match(members[k].key());
      if (i != fields.size() && !take(members[k], i)) return false;
    }
  }

  // Missing required fields are checked in declaration order after all members, and the error is
  // placed after the closing brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return r.fail_after_end(fmt::format("missing field `{}`", fields[i].key), v);
  }
  return true;
}

}  // namespace ferrows::json
