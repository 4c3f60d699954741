/*
 * Reads a whole JSON file into a tree of Json values and lets tests pick their cases out of it.
 * loadCases builds the path and calls parseFile, which hands the text and one shared position to
 * parseValue. That calls itself for nested values, and each helper leaves the position just past
 * what it consumed. An unreadable file, a missing key or text left after the first value throws.
 * runsOn then tells whether a case applies to a given copy.
 */
#ifndef RATEWARDEN_TEST_CORE_JSON_VALUE_H
#define RATEWARDEN_TEST_CORE_JSON_VALUE_H

// Just enough JSON to read the shared tables of cases in test/cases: objects,
// arrays, strings with simple escapes, booleans, null, and numbers kept as
// their text, so that integers up to the 64-bit edge stay exact.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ratewarden::testing {

class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  static Json parseFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    size_t at = 0;
    Json v = parseValue(s, at);
    skipSpace(s, at);
    if (at != s.size()) throw std::runtime_error("trailing text in " + path);
    return v;
  }

  Kind kind() const { return kind_; }
  bool has(const std::string& key) const { return kind_ == Kind::kObject && object_.count(key) != 0; }
  // Throws instead of returning a null value, so a misspelt field stops the test; ask has() first
  // for optional keys.
  const Json& operator[](const std::string& key) const {
    auto it = object_.find(key);
    if (kind_ != Kind::kObject || it == object_.end()) throw std::runtime_error("no key " + key);
    return it->second;
  }
  const std::vector<Json>& items() const { return array_; }
  const std::string& str() const { return text_; }
  bool boolean() const { return kind_ == Kind::kBool && text_ == "true"; }
  // Converts the stored text only when asked. stoll stops at the first character it cannot use, so
  // 1.5 gives used = 1 against a length of 3 and throws; a value beyond 64 bits makes stoll itself
  // throw.
  int64_t int64() const {
    if (kind_ != Kind::kNumber) throw std::runtime_error("not a number");
    size_t used = 0;
    const long long v = std::stoll(text_, &used);
    if (used != text_.size()) throw std::runtime_error("not an integer: " + text_);
    return v;
  }

 private:
  static void skipSpace(const std::string& s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
  }
  static void expect(const std::string& s, size_t& at, char c) {
    skipSpace(s, at);
    if (at >= s.size() || s[at] != c) throw std::runtime_error(std::string("expected ") + c);
    ++at;
  }
  static std::string parseString(const std::string& s, size_t& at) {
    expect(s, at, '"');
    std::string out;
    while (at < s.size() && s[at] != '"') {
      char c = s[at++];
      // The backslash takes the next character with it, so an escaped quote does not end the
      // string. Only n and t are translated; a quote or a backslash stands for itself.
      if (c == '\\' && at < s.size()) {
        const char e = s[at++];
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      out += c;
    }
    expect(s, at, '"');
    return out;
  }
  static Json parseValue(const std::string& s, size_t& at) {
    skipSpace(s, at);
    if (at >= s.size()) throw std::runtime_error("unexpected end");
    Json v;
    const char c = s[at];
    if (c == '{') {
      v.kind_ = Kind::kObject;
      ++at;
      skipSpace(s, at);
      // At the end of the text s[at] is the terminating NUL, so input cut off after the brace goes
      // on to parseString, which throws.
      if (s[at] == '}') return ++at, v;
      for (;;) {
        std::string key = parseString(s, at);
        expect(s, at, ':');
        // A repeated key keeps its last value.
        v.object_[key] = parseValue(s, at);
        skipSpace(s, at);
        if (s[at] == ',') { ++at; continue; }
        expect(s, at, '}');
        return v;
      }
    }
    if (c == '[') {
      v.kind_ = Kind::kArray;
      ++at;
      skipSpace(s, at);
      if (s[at] == ']') return ++at, v;
      for (;;) {
        v.array_.push_back(parseValue(s, at));
        skipSpace(s, at);
        if (s[at] == ',') { ++at; continue; }
        expect(s, at, ']');
        return v;
      }
    }
    if (c == '"') {
      v.kind_ = Kind::kString;
      v.text_ = parseString(s, at);
      return v;
    }
    size_t end = at;
    while (end < s.size() && std::string(",]} \n\t\r").find(s[end]) == std::string::npos) ++end;
    v.text_ = s.substr(at, end - at);
    at = end;
    // Whatever is not one of the three words counts as a number unchecked; int64() validates it on
    // reading.
    if (v.text_ == "true" || v.text_ == "false") v.kind_ = Kind::kBool;
    else if (v.text_ == "null") v.kind_ = Kind::kNull;
    else v.kind_ = Kind::kNumber;
    return v;
  }

  Kind kind_ = Kind::kNull;
  // Decoded text of a string, or the raw word of a number, boolean or null.
  std::string text_;
  std::vector<Json> array_;
  std::map<std::string, Json> object_;
};

// The table of cases `name` (test/cases/<name>.json).
inline Json loadCases(const std::string& name) {
  return Json::parseFile(std::string(RATEWARDEN_TEST_CASES_DIR) + "/" + name + ".json");
}

// Whether a case of a shared table runs on the copy `copy`.
inline bool runsOn(const Json& c, const std::string& copy) {
  if (!c.has("only")) return true;
  // An empty list matches no copy, unlike a missing one, which matches all.
  for (const Json& name : c["only"].items()) {
    if (name.str() == copy) return true;
  }
  return false;
}

}  // namespace ratewarden::testing

#endif  // RATEWARDEN_TEST_CORE_JSON_VALUE_H
