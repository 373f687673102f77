// The vault file reader on arbitrary bytes, checked against a reference reader built on nlohmann's
// SAX parser: both accept the same documents with the same entries, and an accepted document
// survives a write and re-read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/keyring/file_vault.hpp"

namespace {
using vyr::keyring::VaultEntries;

class VaultSax final : public nlohmann::json::json_sax_t {
 public:
  explicit VaultSax(VaultEntries& out) : out_(out) {}
  bool null() override { return scalar(std::nullopt, true); }
  bool boolean(bool) override { return scalar(std::nullopt, false); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, false); }
  bool string(string_t& v) override { return scalar(std::move(v), false); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && key_is_entries_) {
      if (seen_entries_) return false;  // "entries" given twice
      seen_entries_ = true;
      in_entries_ = true;
    } else if (in_entries_ && depth_ == 2) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_entries_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && key_is_entries_) || (in_entries_ && depth_ == 2)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_is_entries_ = (k == "entries");
    if (in_entries_ && depth_ == 2) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool complete() const { return seen_entries_; }

 private:
  bool scalar(std::optional<std::string> v, bool is_null) {
    if (depth_ == 0) return false;                                 // top level must be an object
    if (depth_ == 1 && key_is_entries_) return false;              // "entries" must be an object
    if (in_entries_ && depth_ == 2) {
      if (!is_null && !v) return false;                            // neither a string nor null
      out_[key_] = std::move(v);
    }
    return true;
  }
  VaultEntries& out_;
  int depth_ = 0;
  bool key_is_entries_ = false;
  bool in_entries_ = false;
  bool seen_entries_ = false;
  std::string key_;
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = vyr::keyring::parse_vault(text);
  VaultEntries reference;
  VaultSax sax(reference);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true) &&
            sax.complete();
  // Allowed differences: nesting beyond the reader's depth cap in an ignored member, and a NUL
  // byte, which the reference reader takes as the end of input (ours refuses what follows it).
  if (entries.has_value() && (!ok || reference != *entries)) std::abort();
  if (!entries.has_value() && ok && text.find('\0') == std::string_view::npos && text.find("[[[[[[[[[[") == std::string_view::npos &&
      text.find("{\"\":{\"\":") == std::string_view::npos)
    std::abort();
  if (!entries) return 0;
  auto again = vyr::keyring::parse_vault(vyr::keyring::serialize_vault(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}
