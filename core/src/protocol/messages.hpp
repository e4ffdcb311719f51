#pragma once
// The control protocol's messages: the 17 kinds, their payload records, and
// their JSON form, the envelope {"Type": kind name, "Payload": record}.
//
// Writing: compact JSON, "Type" then "Payload", payload members in ascending
// byte order of their keys; optional members are left out when empty.
// Reading: the envelope strictly (duplicate "Type"/"Payload", depth 127,
// trailing characters and type errors fail, with " at line L column C"); then
// the kind; then the payload with the protocol's lenient rule: unknown members
// ignored, a repeated key counts with its last value, absent optional members
// take empty defaults, null never stands for a default. Payload errors carry no
// position.
//
// A record's field names are the snake_case spellings of its keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ferrows::protocol {

// Client to server, first message on a control connection.
struct Auth {
  std::string version;
  std::string mm_version;
  std::string user;
  std::string password;
  std::string os;
  std::string arch;
  std::string client_id;
  std::string auth_token;
  std::string client_version;  // optional texts from here on
  std::string os_version;
  std::string hostname;
  std::string timezone;
  std::string local_ip;
  std::string team_id;
  std::string team_slug;
  std::string principal_kind;
  std::string token_id;
  bool operator==(const Auth&) const = default;
};

// Server's answer to Auth; `error` is empty when the client is accepted.
struct AuthResp {
  std::string version;
  std::string mm_version;
  std::string client_id;
  std::string error;
  std::string team_slug;  // optional texts from here on
  std::string team_name;
  std::string principal_kind;
  std::string member_role;
  std::string control_uuid;
  std::vector<std::string> features;
  bool operator==(const AuthResp&) const = default;
};

struct ReqFerrow {
  std::string req_id;
  std::string protocol;
  std::string hostname;
  std::string subdomain;
  std::string http_auth;
  std::uint16_t remote_port = 0;
  bool operator==(const ReqFerrow&) const = default;
};

struct NewFerrow {
  std::string req_id;
  std::string url;
  std::string protocol;
  std::string error;
  bool operator==(const NewFerrow&) const = default;
};

struct ReqProxy {
  bool operator==(const ReqProxy&) const = default;
};

// Client to server, first message on a data connection.
struct RegProxy {
  std::string client_id;
  std::string control_uuid;
  bool operator==(const RegProxy&) const = default;
};

struct StartProxy {
  std::string url;
  std::string client_addr;
  bool operator==(const StartProxy&) const = default;
};

struct Ping {
  std::int64_t timestamp_ns = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::int64_t timestamp_ns = 0;
  bool operator==(const Pong&) const = default;
};

struct ServerShutdown {
  std::int64_t reconnect_in_seconds = 0;
  std::string reason;
  bool operator==(const ServerShutdown&) const = default;
};

struct StopFerrow {
  std::string url;
  std::string reason;
  bool operator==(const StopFerrow&) const = default;
};

struct CloseFerrow {
  std::string url;
  std::string reason;
  bool operator==(const CloseFerrow&) const = default;
};

struct WorkspaceEvent {
  std::string kind;
  nlohmann::json payload;  // null when absent
  std::string team_id;
  std::int64_t ts_ms = 0;
  bool operator==(const WorkspaceEvent&) const = default;
};

struct SubscribeInspector {
  std::string ferrow_url;
  std::string sub_id;
  bool operator==(const SubscribeInspector&) const = default;
};

struct UnsubscribeInspector {
  std::string sub_id;
  bool operator==(const UnsubscribeInspector&) const = default;
};

struct InspectorEvent {
  std::string sub_id;
  std::string ferrow_url;
  std::int64_t ts_ms = 0;
  nlohmann::json txn;
  bool operator==(const InspectorEvent&) const = default;
};

// Client to server: one captured transaction of a team run.
struct InspectorReport {
  std::string ferrow_url;
  std::int64_t ts_ms = 0;
  nlohmann::json txn;
  bool operator==(const InspectorReport&) const = default;
};

using ControlMessage =
    std::variant<Auth, AuthResp, ReqFerrow, NewFerrow, ReqProxy, RegProxy, StartProxy, Ping, Pong, ServerShutdown,
                 StopFerrow, CloseFerrow, WorkspaceEvent, SubscribeInspector, UnsubscribeInspector, InspectorEvent,
                 InspectorReport>;

// The kind's name, which is also its "Type" text on the wire.
std::string_view kind_name(const ControlMessage& message);

// The message's envelope as compact UTF-8 JSON. Fails only when a text is not
// valid UTF-8 (the JSON writer's error text); nothing partial is returned.
Result<std::string> encode_message(const ControlMessage& message);

// Reads one frame body into a message.
Result<ControlMessage> decode_message(std::string_view body);

// One line for logs: the kind and its fields in declaration order. Credentials
// (`user`, `password`, `auth_token` of Auth, `http_auth` of ReqFerrow) are
// never shown.
std::string debug_text(const ControlMessage& message);

}  // namespace ferrows::protocol
