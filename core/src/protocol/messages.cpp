/*
 * Turns control messages to and from their JSON envelope text and renders them as debug text. Each
 * message Record specialization pairs one struct with its Type name and a table of JSON keys bound
 * to members, and encoding, decoding and debug text all walk these tables, so a key or name
 * changed here changes the wire format and the debug output together. Decoding reads the envelope
 * first, keeps Payload as a tree, then picks the variant alternative whose name equals Type. No
 * function here keeps state between calls.
 */
#include "protocol/messages.hpp"

#include <cctype>

#include <fmt/format.h>

#include "json/json.hpp"

namespace ferrows::protocol {
namespace {

// The envelope as read: the payload stays a tree until the kind is known.
struct Envelope {
  // Matched against each message Record's name in decode_payload; a value matching none ends
  // decoding with "unsupported message type".
  std::string type;
  // Kept undecoded because its shape depends on type; convert reads it once the alternative is
  // chosen.
  json::Value payload;
};

}  // namespace
}  // namespace ferrows::protocol

namespace ferrows::json {

using namespace protocol;

// Used only by decode_message for the outer object; encode_message writes the envelope by hand.
template <> struct Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr std::tuple fields{field("Type", &Envelope::type), field("Payload", &Envelope::payload)};
};

// In debug text the User, Password and AuthToken values print as <hidden> through is_secret.
template <> struct Record<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr std::tuple fields{
      field("Version", &Auth::version),
      field("MmVersion", &Auth::mm_version),
      field("User", &Auth::user),
      field("Password", &Auth::password),
      field("OS", &Auth::os),
      field("Arch", &Auth::arch),
      field("ClientId", &Auth::client_id),
      field("AuthToken", &Auth::auth_token),
      field("ClientVersion", &Auth::client_version).or_default().skip_if_empty(),
      field("OSVersion", &Auth::os_version).or_default().skip_if_empty(),
      field("Hostname", &Auth::hostname).or_default().skip_if_empty(),
      field("Timezone", &Auth::timezone).or_default().skip_if_empty(),
      field("LocalIP", &Auth::local_ip).or_default().skip_if_empty(),
      field("TeamID", &Auth::team_id).or_default().skip_if_empty(),
      field("TeamSlug", &Auth::team_slug).or_default().skip_if_empty(),
      field("PrincipalKind", &Auth::principal_kind).or_default().skip_if_empty(),
      field("TokenID", &Auth::token_id).or_default().skip_if_empty(),
  };
};

template <> struct Record<AuthResp> {
  static constexpr std::string_view name = "AuthResp";
  static constexpr std::tuple fields{
      field("Version", &AuthResp::version),
      field("MmVersion", &AuthResp::mm_version),
      field("ClientId", &AuthResp::client_id),
      field("Error", &AuthResp::error),
      field("TeamSlug", &AuthResp::team_slug).or_default().skip_if_empty(),
      field("TeamName", &AuthResp::team_name).or_default().skip_if_empty(),
      field("PrincipalKind", &AuthResp::principal_kind).or_default().skip_if_empty(),
      field("MemberRole", &AuthResp::member_role).or_default().skip_if_empty(),
      field("ControlUUID", &AuthResp::control_uuid).or_default().skip_if_empty(),
      field("Features", &AuthResp::features).or_default(),
  };
};

template <> struct Record<ReqFerrow> {
  static constexpr std::string_view name = "ReqFerrow";
  static constexpr std::tuple fields{
      field("ReqId", &ReqFerrow::req_id),       field("Protocol", &ReqFerrow::protocol),
      field("Hostname", &ReqFerrow::hostname),  field("Subdomain", &ReqFerrow::subdomain),
      field("HttpAuth", &ReqFerrow::http_auth), field("RemotePort", &ReqFerrow::remote_port),
  };
};

template <> struct Record<NewFerrow> {
  static constexpr std::string_view name = "NewFerrow";
  static constexpr std::tuple fields{
      field("ReqId", &NewFerrow::req_id),
      field("Url", &NewFerrow::url),
      field("Protocol", &NewFerrow::protocol),
      field("Error", &NewFerrow::error),
  };
};

template <> struct Record<ReqProxy> {
  static constexpr std::string_view name = "ReqProxy";
  static constexpr std::tuple<> fields{};
};

template <> struct Record<RegProxy> {
  static constexpr std::string_view name = "RegProxy";
  static constexpr std::tuple fields{
      field("ClientId", &RegProxy::client_id),
      field("ControlUUID", &RegProxy::control_uuid).or_default().skip_if_empty(),
  };
};

template <> struct Record<StartProxy> {
  static constexpr std::string_view name = "StartProxy";
  static constexpr std::tuple fields{field("Url", &StartProxy::url), field("ClientAddr", &StartProxy::client_addr)};
};

template <> struct Record<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr std::tuple fields{field("TimestampNs", &Ping::timestamp_ns).or_default().skip_if_empty()};
};

template <> struct Record<Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr std::tuple fields{field("TimestampNs", &Pong::timestamp_ns).or_default().skip_if_empty()};
};

template <> struct Record<ServerShutdown> {
  static constexpr std::string_view name = "ServerShutdown";
  static constexpr std::tuple fields{
      field("ReconnectInSeconds", &ServerShutdown::reconnect_in_seconds),
      field("Reason", &ServerShutdown::reason),
  };
};

template <> struct Record<StopFerrow> {
  static constexpr std::string_view name = "StopFerrow";
  static constexpr std::tuple fields{field("Url", &StopFerrow::url), field("Reason", &StopFerrow::reason)};
};

template <> struct Record<CloseFerrow> {
  static constexpr std::string_view name = "CloseFerrow";
  static constexpr std::tuple fields{
      field("Url", &CloseFerrow::url),
      field("Reason", &CloseFerrow::reason).or_default().skip_if_empty(),
  };
};

template <> struct Record<WorkspaceEvent> {
  static constexpr std::string_view name = "WorkspaceEvent";
  static constexpr std::tuple fields{
      field("Kind", &WorkspaceEvent::kind),
      field("Payload", &WorkspaceEvent::payload).or_default().skip_if_empty(),  // null or {}
      field("TeamID", &WorkspaceEvent::team_id),
      field("TsMs", &WorkspaceEvent::ts_ms),
  };
};

template <> struct Record<SubscribeInspector> {
  static constexpr std::string_view name = "SubscribeInspector";
  static constexpr std::tuple fields{
      field("FerrowURL", &SubscribeInspector::ferrow_url),
      field("SubID", &SubscribeInspector::sub_id),
  };
};

template <> struct Record<UnsubscribeInspector> {
  static constexpr std::string_view name = "UnsubscribeInspector";
  static constexpr std::tuple fields{field("SubID", &UnsubscribeInspector::sub_id)};
};

template <> struct Record<InspectorEvent> {
  static constexpr std::string_view name = "InspectorEvent";
  static constexpr std::tuple fields{
      field("SubID", &InspectorEvent::sub_id),
      field("FerrowURL", &InspectorEvent::ferrow_url),
      field("TsMs", &InspectorEvent::ts_ms),
      field("Txn", &InspectorEvent::txn),
  };
};

template <> struct Record<InspectorReport> {
  static constexpr std::string_view name = "InspectorReport";
  static constexpr std::tuple fields{
      field("FerrowURL", &InspectorReport::ferrow_url),
      field("TsMs", &InspectorReport::ts_ms),
      field("Txn", &InspectorReport::txn),
  };
};

}  // namespace ferrows::json

namespace ferrows::protocol {
namespace {

constexpr json::ParseOptions kEnvelopeParse{.max_depth = 127};
// Applied to every payload kind alike, since decode_payload passes the same options to each
// convert.
constexpr json::ReadOptions kPayloadRead{
    .members = json::Members::by_key_last_wins, .positions = false, .array_form = false};

// A chain of instantiations that compares type with each alternative's Record name in index order;
// the first match converts the payload and builds the variant at that index, so a name shared by
// two alternatives would resolve to the lower index. A matched type whose payload fails conversion
// returns convert's error without trying later alternatives.
template <std::size_t I = 0>
Result<ControlMessage> decode_payload(std::string_view type, json::Value payload) {
  if constexpr (I == std::variant_size_v<ControlMessage>) {
    return fail(fmt::format("unsupported message type: {}", type));
  } else {
    using R = std::variant_alternative_t<I, ControlMessage>;
    if (type != json::Record<R>::name) return decode_payload<I + 1>(type, payload);
    auto record = json::convert<R>(payload, kPayloadRead);
    if (!record) return fail(std::move(record.error()));
    return ControlMessage(std::in_place_index<I>, std::move(*record));
  }
}

// "MmVersion" -> "mm_version", "OSVersion" -> "os_version", "FerrowURL" -> "ferrow_url".
std::string field_name(std::string_view key) {
  // Casting to unsigned char keeps negative char values, such as UTF-8 bytes, within the range the
  // <cctype> functions accept.
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (upper(c)) {
      bool word_start = i > 0 && (lower(key[i - 1]) || (upper(key[i - 1]) && i + 1 < key.size() && lower(key[i + 1])));
      if (word_start) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string debug_value(const std::string& v) { return json::quoted(v); }
std::string debug_value(std::int64_t v) { return std::to_string(v); }
std::string debug_value(std::uint16_t v) { return std::to_string(v); }
// Compact dump; the replace handler substitutes invalid UTF-8 with U+FFFD instead of throwing, so
// debug text of such a value cannot fail.
std::string debug_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Each item in json::quoted form, joined by ", " inside brackets.
std::string debug_value(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quoted(v[i]);
  }
  return out + "]";
}

// Keys are the JSON keys from the Record tables, not member names; a listed key prints as <hidden>
// in debug_text, and every other kind has none.
template <class R>
bool is_secret(std::string_view key) {
  if constexpr (std::is_same_v<R, Auth>) return key == "User" || key == "Password" || key == "AuthToken";
  if constexpr (std::is_same_v<R, ReqFerrow>) return key == "HttpAuth";
  return false;
}

}  // namespace

// The name is a static constexpr string_view, so the result stays valid after the message is gone.
std::string_view kind_name(const ControlMessage& message) {
  return std::visit([](const auto& r) { return json::Record<std::decay_t<decltype(r)>>::name; }, message);
}

// Builds {"Type":"<name>","Payload":<payload>} by concatenating around the payload's dump; Record
// names are inserted as they stand, without escaping.
Result<std::string> encode_message(const ControlMessage& message) {
  return std::visit(
      [](const auto& record) -> Result<std::string> {
        using R = std::decay_t<decltype(record)>;
        try {
          std::string payload = json::write_value(record).dump();
          std::string out;
          out.reserve(payload.size() + 32);
          out += R"({"Type":")";
          out += json::Record<R>::name;
          out += R"(","Payload":)";
          out += payload;
          out += '}';
          return out;
        } catch (const nlohmann::json::exception& e) {
          return fail(e.what());
        }
      },
      message);
}

// Errors from reading the envelope come back unchanged; only a readable envelope reaches
// decode_payload, which selects the kind by Type.
Result<ControlMessage> decode_message(std::string_view body) {
  json::Document doc(body, kEnvelopeParse);
  auto envelope = json::read<Envelope>(doc);
  if (!envelope) return fail(std::move(envelope.error()));
  return decode_payload(envelope->type, envelope->payload);
}

std::string debug_text(const ControlMessage& message) {
  return std::visit(
      [](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        constexpr std::string_view name = json::Record<R>::name;
        // Text takes the form Name(Name { key: value, ... }) with snake_case keys in Record order;
        // a Pong with TimestampNs 5 gives Pong(Pong { timestamp_ns: 5 }).
        std::string out = fmt::format("{}({}", name, name);
        bool first = true;
        // The comma fold runs left to right, so first turns false after the first field and later
        // fields get ", " as separator.
        std::apply(
            [&](const auto&... f) {
              ((out += first ? " { " : ", ", first = false, out += field_name(f.key), out += ": ",
                out += is_secret<R>(f.key) ? std::string("<hidden>") : debug_value(record.*(f.member))),
               ...);
            },
            json::Record<R>::fields);
        // A record with no fields, such as ReqProxy, ends as ReqProxy(ReqProxy).
        out += first ? ")" : " })";
        return out;
      },
      message);
}

}  // namespace ferrows::protocol
