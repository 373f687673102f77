// Argument reading over the whole table: for every command, a payload with a sample value of the
// right kind for every key passes the reader; each required key, removed, is the one reported
// missing, even when every later key is ill-typed; each optional key may be null.
#include <gtest/gtest.h>

#include "app/dispatch/command_table.hpp"
#include "app/state.hpp"
#include "tests/app/dispatch/harness.hpp"

namespace vyr {
namespace {

using dispatch::ArgKind;
using dispatch::FieldKind;
using dispatch::Shape;

json::Value sample_of(FieldKind kind, const Shape* shape);

json::Value sample_shape(const Shape& s) {
  switch (s.type) {
    case Shape::Type::Enum:
      return std::string(s.variants.back());
    case Shape::Type::AnyRecord:
      return json::Value::object();
    case Shape::Type::Tagged: {
      const auto& [tag, variant] = s.tagged.back();
      json::Value v = sample_shape(*variant);
      v[std::string(s.tag)] = std::string(tag);
      return v;
    }
    case Shape::Type::Record: {
      json::Value v = json::Value::object();
      for (const auto& f : s.fields) v[std::string(f.key)] = sample_of(f.kind, f.shape);
      return v;
    }
  }
  return nullptr;
}

json::Value sample_of(FieldKind kind, const Shape* shape) {
  switch (kind) {
    case FieldKind::Text: return "x";
    case FieldKind::Bool: return true;
    case FieldKind::U8: return 255;
    case FieldKind::U16: return 65535;
    case FieldKind::U32: return 4294967295u;
    case FieldKind::I64: return -9223372036854775807LL - 1;
    case FieldKind::TextList: return json::Value::array({"x", ""});
    case FieldKind::StringMap: return json::Value::object({{"k", "v"}});
    case FieldKind::Json: return json::Value::object({{"k", json::Value::array({1, nullptr})}});
    case FieldKind::Named: return sample_shape(*shape);
    case FieldKind::NamedList: return json::Value::array({sample_shape(*shape), sample_shape(*shape)});
  }
  return nullptr;
}

FieldKind field_kind(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return FieldKind::Text;
    case ArgKind::U32: return FieldKind::U32;
    case ArgKind::I64: return FieldKind::I64;
    case ArgKind::Bool: return FieldKind::Bool;
    case ArgKind::TextList: return FieldKind::TextList;
    case ArgKind::Named: return FieldKind::Named;
    case ArgKind::NamedList: return FieldKind::NamedList;
    case ArgKind::Json: return FieldKind::Json;
  }
  return FieldKind::Json;
}

// A value no argument kind accepts except "any JSON value".
const json::Value kWrong = 1.5;

struct Managed : test::Harness {
  Managed() {
    dispatcher.manage(std::make_shared<AppState>());
    dispatcher.manage(test::placeholder_state<center::Runtime>());
    dispatcher.manage(test::placeholder_state<update::UpdateService>());
    // Answer every call with a fixed success, so that only the reader decides.
    for (const auto& spec : dispatch::command_table()) {
      dispatcher.register_body(spec.name, [](CommandArgs&&, Responder r) { r.resolve(CommandResponse::success()); });
    }
  }
};

TEST(CommandArguments, EveryCommandReadsItsKeysInOrder) {
  Managed h;
  for (const auto& spec : dispatch::command_table()) {
    SCOPED_TRACE(std::string(spec.name));
    json::Value full = json::Value::object();
    for (const auto& a : spec.args) full[std::string(a.key)] = sample_of(field_kind(a.kind), a.shape);
    auto ok = h.call(spec.name, json::write(full));
    ASSERT_TRUE(ok.resolved) << ok.text;
    EXPECT_EQ(ok.text, R"({"ok":true,"data":null})");

    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      const auto& a = spec.args[i];
      bool may_be_absent = a.optional || a.kind == ArgKind::Json;
      // Null for this key; every later key is ill-typed, so a later key must not be examined
      // before this one decides.
      json::Value p = full;
      p[std::string(a.key)] = nullptr;
      for (std::size_t j = i + 1; j < spec.args.size(); ++j) {
        if (spec.args[j].kind != ArgKind::Json) p[std::string(spec.args[j].key)] = kWrong;
      }
      auto out = h.call(spec.name, json::write(p));
      std::string prefix = "invalid args `" + std::string(a.key) + "` for command `" + std::string(spec.name) + "`: ";
      if (!may_be_absent) {
        EXPECT_FALSE(out.resolved) << a.key;
        EXPECT_TRUE(out.text.starts_with(prefix + "invalid type: null")) << out.text;
        // Missing altogether.
        p.erase(std::string(a.key));
        out = h.call(spec.name, json::write(p));
        EXPECT_EQ(out.text, prefix + "command " + std::string(spec.name) + " missing required key " + std::string(a.key));
      } else if (i + 1 == spec.args.size() || spec.args[i + 1].kind == ArgKind::Json) {
        EXPECT_TRUE(out.resolved) << a.key << ": " << out.text;
      } else {
        // Absent is fine; the reader goes on to the next key and refuses it.
        EXPECT_TRUE(out.text.starts_with("invalid args `" + std::string(spec.args[i + 1].key) + "`")) << out.text;
      }
      // A value of the wrong kind.
      if (a.kind != ArgKind::Json) {
        json::Value w = full;
        w[std::string(a.key)] = kWrong;
        auto bad = h.call(spec.name, json::write(w));
        EXPECT_FALSE(bad.resolved) << a.key;
        EXPECT_TRUE(bad.text.starts_with(prefix)) << bad.text;
      }
    }
  }
}

TEST(CommandArguments, EveryRecordIsAlsoReadFromItsArrayForm) {
  Managed h;
  int records = 0;
  for (const auto& spec : dispatch::command_table()) {
    for (const auto& a : spec.args) {
      if (a.kind != ArgKind::Named || a.shape->type != Shape::Type::Record || !a.shape->allow_array ||
          a.shape->deny_unknown) {
        continue;
      }
      SCOPED_TRACE(std::string(spec.name) + " " + std::string(a.key));
      ++records;
      json::Value payload = json::Value::object();
      for (const auto& b : spec.args) payload[std::string(b.key)] = sample_of(field_kind(b.kind), b.shape);
      json::Value array = json::Value::array();
      for (const auto& f : a.shape->fields) array.push_back(sample_of(f.kind, f.shape));
      payload[std::string(a.key)] = array;
      EXPECT_TRUE(h.call(spec.name, json::write(payload)).resolved);
      array.push_back("one too many");
      payload[std::string(a.key)] = array;
      auto out = h.call(spec.name, json::write(payload));
      EXPECT_FALSE(out.resolved);
      EXPECT_TRUE(out.text.ends_with("`: trailing characters")) << out.text;
      // One too few.
      array.erase(array.size() - 1);
      array.erase(array.size() - 1);
      payload[std::string(a.key)] = array;
      out = h.call(spec.name, json::write(payload));
      EXPECT_NE(out.text.find("invalid length " + std::to_string(a.shape->fields.size() - 1) + ", expected struct " +
                              std::string(a.shape->name) + " with "),
                std::string::npos)
          << out.text;
    }
  }
  EXPECT_GE(records, 10);
}

}  // namespace
}  // namespace vyr
