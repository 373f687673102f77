/*
 * Turns a frame body into one of the three message kinds and writes messages back out.
 * parse_rpc_message reads the JSON once and runs gather over four optional probe members to decide
 * the kind. It then rereads the same document with that kind's field list, so the chosen record's
 * own rules produce any failure message. gather accepts an object, or an array read positionally,
 * and refuses repeats by looking them up in the duplicate records the reader left on the document;
 * failures without a position get the end of the JSON value appended.
 */
#include "core/protocol/envelope.hpp"

#include <array>
#include <span>

#include "libs/common/utf8.hpp"

namespace vyr::core {

namespace {

// Returned for an id that is neither a string nor an integer within the signed 64-bit range.
constexpr std::string_view kRequestIdMismatch = "data did not match any variant of untagged enum RequestId";

// A failure of one record reading, positioned at the end of the body (the DOM keeps no offsets).
struct Fail {
  std::string message;
};

struct Field {
  std::string_view name;
  bool required;
};

// Collects the members a record names, from an object or (positionally) from an array.
// Refuses repeats of the named members, arrays longer than the record, and missing required
// members (the first missing one in field order).
template <std::size_t N>
std::expected<std::array<const Value*, N>, Fail> gather(const json::Document& doc, const Value& v,
                                                        std::string_view parent,
                                                        const std::array<Field, N>& fields,
                                                        std::string_view record) {
  std::array<const Value*, N> out{};
  if (v.is_object()) {
    // The reader keeps the last of repeated keys and records each repeat, and only repeats of this
    // record's own fields under this parent fail. So a body repeating "id" fails on `id`, while a
    // repeated unknown key passes.
    for (const auto& d : doc.duplicates) {
      if (d.parent != parent) continue;
      for (const auto& f : fields) {
        if (f.name == d.key) {
          return std::unexpected(Fail{"duplicate field `" + d.key + "` at line " + std::to_string(d.line) +
                                      " column " + std::to_string(d.column)});
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(fields[i].name));
      if (it != v.end()) out[i] = &*it;
    }
  } else if (v.is_array()) {
    const auto& arr = v.get_ref<const Value::array_t&>();
    // An array may omit trailing optional fields but not exceed the record: five elements read as
    // a Request fail with "invalid length 5, expected fewer elements in array".
    if (arr.size() > N) {
      return std::unexpected(Fail{"invalid length " + std::to_string(arr.size()) + ", expected fewer elements in array"});
    }
    for (std::size_t i = 0; i < arr.size(); ++i) out[i] = &arr[i];
    // Every field past the array's end must be optional; [1] read as a Request fails because
    // `method` sits at index 1.
    for (std::size_t i = arr.size(); i < N; ++i) {
      if (fields[i].required) {
        return std::unexpected(Fail{"invalid length " + std::to_string(arr.size()) + ", expected struct " +
                                    std::string(record) + " with " + std::to_string(N) + " elements"});
      }
    }
    return out;
  } else {
    // A scalar body fails here; for example, 5 gives "invalid type: integer `5`, expected struct
    // Probe" at the probe.
    return std::unexpected(Fail{"invalid type: " + json::describe(v) + ", expected struct " + std::string(record)});
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && out[i] == nullptr) {
      return std::unexpected(Fail{"missing field `" + std::string(fields[i].name) + "`"});
    }
  }
  return out;
}

Fail type_fail(const Value& v, std::string_view expected) {
  return Fail{"invalid type: " + json::describe(v) + ", expected " + std::string(expected)};
}

std::expected<RequestId, Fail> read_request_id(const Value& v) {
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX cannot fit the id's signed variant, so they fail with the
    // same message as a wrong type.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(Fail{std::string(kRequestIdMismatch)});
    }
    return RequestId{v.get<std::int64_t>()};
  }
  if (v.is_string()) return RequestId{v.get<std::string>()};
  return std::unexpected(Fail{std::string(kRequestIdMismatch)});
}

// Optional string member: null is absent.
std::expected<std::optional<std::string>, Fail> read_opt_string(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(type_fail(*v, "a string"));
  return v->get<std::string>();
}

std::optional<Value> opt_value(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

std::expected<Request, Fail> read_request(const json::Document& doc) {
  // The order of this list is also the element order of an array body.
  static constexpr std::array<Field, 4> kFields{{{"id", true}, {"method", true}, {"params", false}, {"trace", false}}};
  auto got = gather(doc, doc.value, "", kFields, "Request");
  if (!got) return std::unexpected(got.error());
  auto& f = *got;
  auto id = read_request_id(*f[0]);
  if (!id) return std::unexpected(id.error());
  if (!f[1]->is_string()) return std::unexpected(type_fail(*f[1], "a string"));
  auto trace = read_opt_string(f[3]);
  if (!trace) return std::unexpected(trace.error());
  return Request{std::move(*id), f[1]->get<std::string>(), opt_value(f[2]), std::move(*trace)};
}

std::expected<Notification, Fail> read_notification(const json::Document& doc) {
  static constexpr std::array<Field, 3> kFields{{{"method", true}, {"params", false}, {"trace", false}}};
  auto got = gather(doc, doc.value, "", kFields, "Notification");
  if (!got) return std::unexpected(got.error());
  auto& f = *got;
  if (!f[0]->is_string()) return std::unexpected(type_fail(*f[0], "a string"));
  auto trace = read_opt_string(f[2]);
  if (!trace) return std::unexpected(trace.error());
  return Notification{f[0]->get<std::string>(), opt_value(f[1]), std::move(*trace)};
}

std::expected<RpcError, Fail> read_rpc_error(const json::Document& doc, const Value& v, bool top_level_member) {
  static constexpr std::array<Field, 3> kFields{{{"code", true}, {"message", true}, {"data", false}}};
  // Repeats inside "error" are recorded only when it is a member of the top-level object.
  auto got = gather(doc, v, top_level_member ? "error" : "\x02", kFields, "RpcError");
  if (!got) return std::unexpected(got.error());
  auto& f = *got;
  const Value& code = *f[0];
  // code must be an integer that fits int64; 1.0 or a quoted number fails with "expected i64".
  if (!code.is_number_integer() ||
      (code.is_number_unsigned() && code.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return std::unexpected(type_fail(code, "i64"));
  }
  if (!f[1]->is_string()) return std::unexpected(type_fail(*f[1], "a string"));
  return RpcError{code.get<std::int64_t>(), f[1]->get<std::string>(), opt_value(f[2])};
}

std::expected<Response, Fail> read_response(const json::Document& doc) {
  static constexpr std::array<Field, 4> kFields{{{"id", true}, {"result", false}, {"error", false}, {"trace", false}}};
  auto got = gather(doc, doc.value, "", kFields, "Response");
  if (!got) return std::unexpected(got.error());
  auto& f = *got;
  auto id = read_request_id(*f[0]);
  if (!id) return std::unexpected(id.error());
  std::optional<RpcError> error;
  // A null error counts as absent, and a body carrying both result and error keeps both.
  if (f[2] != nullptr && !f[2]->is_null()) {
    // The reader records no repeats at all for an array body, so a non-object body gives
    // read_rpc_error a parent under which nothing can match.
    auto e = read_rpc_error(doc, *f[2], doc.value.is_object());
    if (!e) return std::unexpected(e.error());
    error = std::move(*e);
  }
  auto trace = read_opt_string(f[3]);
  if (!trace) return std::unexpected(trace.error());
  return Response{std::move(*id), opt_value(f[1]), std::move(error), std::move(*trace)};
}

std::string with_position(const Fail& fail, const json::Document& doc) {
  // Repeat failures already carry their own position, so only the other messages get the position
  // of the JSON value's last byte.
  if (fail.message.find(" at line ") != std::string::npos) return fail.message;
  return fail.message + " at line " + std::to_string(doc.end_line) + " column " + std::to_string(doc.end_column);
}

}  // namespace

std::expected<RpcMessage, std::string> parse_rpc_message(std::string_view body) {
  auto doc = json::read_document(body);
  if (!doc) return std::unexpected(doc.error().display());

  // First pass: the probe.
  static constexpr std::array<Field, 4> kProbe{{{"id", false}, {"method", false}, {"result", false}, {"error", false}}};
  // All four probe members are optional, so this fails only on a scalar body, an array of more
  // than four elements, or a repeat of one of these keys. For an array body the probe reads
  // positions as id, method, result and error, so a third element counts as result when
  // classifying.
  auto probe = gather(*doc, doc->value, "", kProbe, "Probe");
  if (!probe) return std::unexpected(with_position(probe.error(), *doc));
  const Value* id = (*probe)[0];
  const Value* method = (*probe)[1];
  const Value* result = (*probe)[2];
  const Value* error = (*probe)[3];
  std::optional<RequestId> probe_id;
  // A null id is treated like a missing one.
  if (id != nullptr && !id->is_null()) {
    auto rid = read_request_id(*id);
    if (!rid) return std::unexpected(with_position(rid.error(), *doc));
    probe_id = std::move(*rid);
  }
  bool has_method = method != nullptr && !method->is_null();
  if (has_method && !method->is_string()) {
    return std::unexpected(with_position(type_fail(*method, "a string"), *doc));
  }
  bool has_result = result != nullptr && !result->is_null();
  bool has_error = error != nullptr && !error->is_null();

  // Second pass: the chosen record, read again from the whole body.
  if (!has_method) {
    if (!has_result && !has_error) {
      auto r = read_request(*doc);
      if (!r) return std::unexpected(with_position(r.error(), *doc));
      return RpcMessage{std::move(*r)};  // unreachable in practice: a request needs a method
    }
    auto r = read_response(*doc);
    if (!r) return std::unexpected(with_position(r.error(), *doc));
    return RpcMessage{std::move(*r)};
  }
  // A method with a numeric id or a non-blank string id makes a Request. A missing, null, empty or
  // blank id makes a Notification, and for an object body the Notification's field list does not
  // read id.
  bool request = probe_id.has_value() && (probe_id->is_number() || !utf8::is_blank(probe_id->text()));
  if (request) {
    auto r = read_request(*doc);
    if (!r) return std::unexpected(with_position(r.error(), *doc));
    return RpcMessage{std::move(*r)};
  }
  auto n = read_notification(*doc);
  if (!n) return std::unexpected(with_position(n.error(), *doc));
  return RpcMessage{std::move(*n)};
}

void append_request_id(std::string& out, const RequestId& id) {
  // Numeric ids are written bare and text ids quoted, so an id keeps the kind it was read with.
  if (id.is_number()) out += std::to_string(id.number());
  else json::append_string(out, id.text());
}

// Members go out as id, result, error (code, message, data) and trace. Parsing turns a null result
// into absent, so a response parsed with "result":null is written back without result.
std::string serialize(const Response& r) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  append_request_id(out, r.id);
  if (r.result) {
    out += ",\"result\":";
    json::append_compact(out, *r.result);
  }
  if (r.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(r.error->code);
    out += ",\"message\":";
    json::append_string(out, r.error->message);
    if (r.error->data) {
      out += ",\"data\":";
      json::append_compact(out, *r.error->data);
    }
    out += '}';
  }
  if (r.trace) {
    out += ",\"trace\":";
    json::append_string(out, *r.trace);
  }
  out += '}';
  return out;
}

std::string serialize(const Request& r) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  append_request_id(out, r.id);
  out += ",\"method\":";
  json::append_string(out, r.method);
  if (r.params) {
    out += ",\"params\":";
    json::append_compact(out, *r.params);
  }
  if (r.trace) {
    out += ",\"trace\":";
    json::append_string(out, *r.trace);
  }
  out += '}';
  return out;
}

std::string serialize(const Notification& n) {
  std::string out;
  out.reserve(128);
  out += "{\"method\":";
  json::append_string(out, n.method);
  if (n.params) {
    out += ",\"params\":";
    json::append_compact(out, *n.params);
  }
  if (n.trace) {
    out += ",\"trace\":";
    json::append_string(out, *n.trace);
  }
  out += '}';
  return out;
}

}  // namespace vyr::core
