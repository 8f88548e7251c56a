/*
 * Reads a small JSON record and hands out checked fields: read_record_file fetches the bytes,
 * parse_record_json turns text into one document, and RecordFields and record_uint pick fields and
 * numbers from it. RecordFields holds pointers into the record it was given, so that record must
 * outlive it and stay unchanged.
 */
#include "record_json.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mirvel::desktop {

std::optional<nlohmann::json> parse_record_json(std::string_view text) {
  // nlohmann skips a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // One set of names for each object still open, the innermost last, so {"a":{"a":1}} passes while
  // {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // True keeps the value in the document; a repeat is only noted here and refused after the
    // parse.
    return true;
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch);
    if (repeated) return std::nullopt;
    return doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_record_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// nlohmann keeps an integer literal without a minus sign as unsigned, so of the signed ones only
// zero passes; 1.0 is a float and fits neither branch.
std::optional<uint64_t> record_uint(const nlohmann::json& value, uint64_t max) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer() && value.get<int64_t>() == 0) {
    return 0;  // "-0"
  }
  return std::nullopt;
}

namespace {
const nlohmann::json& null_json() {
  static const nlohmann::json null;
  return null;
}
}  // namespace

RecordFields::RecordFields(const nlohmann::json& record, std::initializer_list<const char*> fields,
                           size_t object_required, size_t array_required)
    : values_(fields.size(), nullptr) {
  if (record.is_object()) {
    size_t i = 0;
    for (const char* name : fields) {
      auto it = record.find(name);
      if (it != record.end()) values_[i] = &*it;
      else if (i < object_required) return;
      ++i;
    }
    ok_ = true;
  } else if (record.is_array()) {
    // With three fields and array_required 2, arrays of two or three elements pass, and a missing
    // third stays null.
    if (record.size() < array_required || record.size() > fields.size()) return;
    for (size_t i = 0; i < record.size(); ++i) values_[i] = &record[i];
    ok_ = true;
  }
}

const nlohmann::json& RecordFields::operator[](size_t i) const {
  return values_[i] ? *values_[i] : null_json();
}

}  // namespace mirvel::desktop
