/*
 * Parses JSON text read from store columns with a SAX handler that builds the value itself, so it
 * can refuse a repeated member name and cap nesting. parse_stored_json drives nlohmann's sax_parse
 * with StrictSax and turns any thrown exception into a json_error. It also turns the handler's
 * recorded message and byte offset into a json_error with line and column. StrictSax keeps a stack
 * of pointers to the open containers. Each value is placed into the top container, or becomes root
 * when the stack is empty; inside an object it goes under the name from the last key() call.
 */
#include "libs/mail-core/storage/stored_json.hpp"

#include <vector>

namespace vyr::store {
namespace {

// open() fails once 128 containers are open, so 128 nested arrays parse and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Builds a value like nlohmann's DOM parser, but refuses a member name given twice.
class StrictSax {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  json::Value root;
  std::string error;
  std::size_t error_pos = 0;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::Value::object()); }
  bool start_array(std::size_t) { return open(json::Value::array()); }
  bool end_object() { stack_.pop_back(); return true; }
  bool end_array() { stack_.pop_back(); return true; }
  // The check covers names already placed in the open object, so the second "a" in {"a":1,"a":2}
  // fails the parse.
  bool key(string_t& k) {
    json::Value* obj = stack_.back();
    if (obj->contains(k)) return fail("duplicate member \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }
  // Only the first error is kept. Errors from fail() leave error_pos at 0, so they get no
  // position.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      error = ex.what();
      // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: "
      auto colon = error.find(": ");
      if (error.rfind("[json.exception", 0) == 0 && colon != std::string::npos) error = error.substr(colon + 2);
      error_pos = pos;
    }
    return false;
  }

 private:
  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }
  json::Value* place(json::Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json::Value* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // operator[] creates the member under key_.
    auto& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json::Value v) {
    place(std::move(v));
    return true;
  }
  bool open(json::Value v) {
    if (stack_.size() >= kMaxDepth) return fail("nesting too deep");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  std::vector<json::Value*> stack_;
  std::string key_;
};

}  // namespace

MailResult<json::Value> parse_stored_json(std::string_view text) {
  StrictSax sax;
  bool ok = false;
  try {
    // The strict flag makes content after the first value an error; comments are not ignored.
    ok = json::Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(json_error(e.what()));
  }
  if (!ok) {
    // A zero offset comes from the handler's own refusals (duplicate member, nesting too deep),
    // which are reported without line and column.
    if (sax.error_pos == 0) return std::unexpected(json_error(sax.error.empty() ? "invalid JSON" : sax.error));
    // Line and column of the byte offset (1-based).
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i + 1 < sax.error_pos && i < text.size(); ++i) {
      if (text[i] == '\n') ++line, col = 1;
      else ++col;
    }
    return std::unexpected(json_error(sax.error, line, col));
  }
  return std::move(sax.root);
}

}  // namespace vyr::store
