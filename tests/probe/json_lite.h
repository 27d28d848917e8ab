// Just enough JSON to read stacktally-run's reports in the tests.
#ifndef TESTS_PROBE_JSON_LITE_H
#define TESTS_PROBE_JSON_LITE_H

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_lite {

// Turns one JSON text into a tree of Value nodes by recursive descent. The free parse() sets a
// Parser over the text; value() chooses a branch from the next character and calls itself for
// members and elements, all moving the one pos_ forward. Readers use the field that kind names,
// since the others keep their defaults. Where parsing cannot go on, or a lookup finds no such key
// or element, an exception is thrown.
struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;

  const Value& operator[](const std::string& key) const {
    auto it = object.find(key);
    if (kind != kObject || it == object.end()) throw std::runtime_error("no key " + key);
    return it->second;
  }
  const Value& operator[](size_t i) const {
    if (kind != kArray || i >= array.size()) throw std::runtime_error("no element");
    return array[i];
  }
  // Zero for a scalar or null, whose object map stays empty.
  size_t size() const { return kind == kArray ? array.size() : object.size(); }
  long long integer() const { return static_cast<long long>(number); }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}
  Value parse() {
    Value v = value();
    space();
    // Only blanks may follow the value: "1 2" fails here with pos_ at 2.
    if (pos_ != text_.size()) fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " at " + std::to_string(pos_));
  }
  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t'))
      ++pos_;
  }
  // Moves past c only on a match, so after a false the caller can try another token at the same
  // place.
  bool take(char c) {
    space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string str() {
    if (!take('"')) fail("string expected");
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\') {
        char e = text_.at(pos_++);
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'u': out += static_cast<char>(std::stoi(text_.substr(pos_, 4), nullptr, 16)); pos_ += 4; break;
          default: out += e;
        }
      } else {
        out += c;
      }
    }
    if (!take('"')) fail("unterminated string");
    return out;
  }
  Value value() {
    space();
    Value v;
    if (pos_ >= text_.size()) fail("value expected");
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::kObject;
      if (take('}')) return v;
      do {
        std::string key = str();
        if (!take(':')) fail("colon expected");
        // A repeated key overwrites the earlier value.
        v.object[key] = value();
      } while (take(','));
      if (!take('}')) fail("} expected");
    } else if (c == '[') {
      ++pos_;
      v.kind = Value::kArray;
      if (take(']')) return v;
      do v.array.push_back(value());
      while (take(','));
      if (!take(']')) fail("] expected");
    } else if (c == '"') {
      v.kind = Value::kString;
      // The quote was only peeked at, because str() takes it itself.
      v.string = str();
    } else if (text_.compare(pos_, 4, "true") == 0) {
      v.kind = Value::kBool, v.boolean = true, pos_ += 4;
    } else if (text_.compare(pos_, 5, "false") == 0) {
      v.kind = Value::kBool, pos_ += 5;
    } else if (text_.compare(pos_, 4, "null") == 0) {
      // A fresh Value is already kNull.
      pos_ += 4;
    } else {
      char* end = nullptr;
      v.kind = Value::kNumber;
      v.number = strtod(text_.c_str() + pos_, &end);
      // strtod leaves end at its start when it converts nothing. "[1,]" stops here at 3, as the
      // comma demands another element.
      if (end == text_.c_str() + pos_) fail("bad value");
      pos_ = static_cast<size_t>(end - text_.c_str());
    }
    return v;
  }
  // Not a copy: the text must outlive the Parser.
  const std::string& text_;
  size_t pos_ = 0;
};

inline Value parse(const std::string& text) { return Parser(text).parse(); }

}  // namespace json_lite

#endif  // TESTS_PROBE_JSON_LITE_H
