// Reading JSON request bodies into plain records. A record declares its keys once as a table of
// fields (JSON name, presence, member); the reader then accepts the object form (keys in any
// order, unknown keys skipped at any depth, a known key twice refused) and the array form (values
// by position), and words every refusal the same way for every route: a status and a plain-text
// rejection that jsonify_rejection turns into the JSON error "request.badBody".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

// Why a body could not be read.
struct BodyError {
  bool data = false;   // true: well-formed JSON that does not fit the record (422); false: 400
  std::string detail;  // "[path: ]message at line L column C"
};

// Whether a key may be left out, in the object form and in the array form.
enum class Presence : uint8_t {
  required,   // absent: "missing field"; the array form must give it
  optional,   // absent from an object: the member stays as initialised (no value);
              // the array form must give it (null allowed where the value type allows it)
  defaulted,  // absent: the member stays as initialised, in both forms
};

class JsonReader;

// One key of a record, type-erased; built by `field`.
struct FieldDesc {
  std::string_view key;  // compared byte for byte, letter case included
  Presence presence;
  std::function<bool(JsonReader&, void*)> read;  // reads the value into the record's member
};

// A record's name ("CreateBody", named as "struct CreateBody" in type texts) and its keys in
// declaration order, which is also the order of the array form.
struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
};

// The field table of record type T; only `field` builds its entries, so the erased reader always
// receives a T.
template <class T>
struct Field {
  FieldDesc desc;
};
template <class T>
struct Record {
  RecordDesc desc;
  Record(std::string_view name, std::initializer_list<Field<T>> fields) : desc{name, {}} {
    for (const Field<T>& f : fields) desc.fields.push_back(f.desc);
  }
};

// A cursor over one JSON text that reads values into C++ values. Every read consumes one JSON
// value; on a value that does not fit it records the failure (message, place and path to the value)
// and returns false, and from then on every read returns false at once. The text must outlive
// the reader. Values of unknown keys are skipped with an explicit stack of open brackets, so no
// nesting depth makes it recurse; the declared records bound the depth of everything it builds.
// Nesting deeper than kMaxJsonNesting (core/jsonlimit.h) is refused all the same, as a syntax
// failure "recursion limit exceeded".
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool failed() const { return failed_; }
  // The failure; meaningful only once failed() is true.
  BodyError error() const;

  bool read_string(std::string& out);  // a JSON string, decoded; must be valid UTF-8
  bool read_bool(bool& out);
  // A whole number from 0 to `max` without fraction or exponent; `type` names the wanted type
  // in failures ("u64", "u32").
  bool read_unsigned(uint64_t max, std::string_view type, uint64_t& out);
  bool read_f64(double& out);  // any JSON number
  // A string that is one of `names` (case-sensitive); stores its position in `names`.
  bool read_choice(std::span<const std::string_view> names, size_t& index);
  // True when the next value begins with "n" (a null, once take_null has checked it).
  bool next_is_null();
  bool take_null();
  // True when the next value begins with a double quote.
  bool next_is_string();
  // Reads any one value and drops it, checking only that it is well-formed JSON.
  bool skip();
  // An array; `element` reads each element (the index is part of the path while it runs).
  bool read_list(const std::function<bool(JsonReader&)>& element);
  // An object with free keys; `entry` reads the value of each key. A key given twice is refused,
  // or, with Repeats::allowed, read again.
  enum class Repeats { refused, allowed };
  bool read_map(const std::function<bool(JsonReader&, const std::string&)>& entry,
                Repeats repeats = Repeats::refused);
  // A record by its description; `record` points to the record the fields were built for.
  bool read_record(const RecordDesc& desc, void* record);

 private:
  // One step of the path to a value: a key, an index, or "?" for the key of an entry that is
  // still being read (a failure between entries of a nested object names that object and "?").
  struct Step {
    enum Kind { key, index, unknown } kind = key;
    std::string name;
    size_t at = 0;
  };
  // One array or object level entered by a read: refused past kMaxJsonNesting levels, since
  // nothing a request carries is nested that deep and every level costs a nested call.
  class Level {
   public:
    explicit Level(JsonReader& reader);
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool entered();  // false, with the failure recorded, when one level too many

   private:
    JsonReader& reader_;
    bool counted_ = false;
  };

  struct Number {
    enum Kind { u64, i64, f64 } kind = u64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  int peek_after_whitespace();
  // Failures: each records the first failure and returns false. `syntax` and `data` place it
  // after the bytes consumed so far, `syntax_peek` after the byte looked at next.
  bool fail_at(std::string message, size_t consumed, bool data);
  bool syntax(const char* message) { return fail_at(message, pos_, false); }
  bool syntax_peek(const char* message);
  bool data(std::string message) { return fail_at(std::move(message), pos_, true); }
  bool data_whole(std::string message, char close);
  bool invalid_type(std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(uint16_t& out);
  bool parse_number(bool positive, Number& out);
  bool parse_fraction_or_exponent(size_t start, Number& out);
  // Moves over an optional fraction and exponent after a number's integer digits; false (with
  // the syntax error set) when either is malformed.
  bool scan_fraction_and_exponent();
  bool skip_string();
  bool skip_number();
  bool skip_value();
  bool list_has_next(bool& first);
  bool end_list();
  bool object_next_key(bool& first, std::string& key, bool& more);
  bool object_colon();
  bool end_object();
  bool next_key(bool& first, std::string& key, bool& more);
  void push_key(std::string key) { path_.push_back(Step{Step::key, std::move(key), 0}); }
  void push_index(size_t index) { path_.push_back(Step{Step::index, {}, index}); }
  void pop() { path_.pop_back(); }

  std::string_view text_;
  size_t pos_ = 0;          // bytes consumed
  std::vector<Step> path_;  // keys and indices from the top value to the value being read
  bool failed_ = false;
  size_t depth_ = 0;  // arrays and objects open around the value being read
  BodyError error_;
  size_t error_consumed_ = 0;  // the failure's place as a count of bytes consumed
};

// Values by C++ type; records add their own overload (see bodies.h). All are found through the
// reader's namespace, so a record's member of any of these types needs nothing further.
bool read_value(JsonReader& r, std::string& out);
bool read_value(JsonReader& r, bool& out);
bool read_value(JsonReader& r, uint64_t& out);
bool read_value(JsonReader& r, uint32_t& out);
bool read_value(JsonReader& r, double& out);

// Null gives no value; anything else is read as V.
template <class V>
bool read_value(JsonReader& r, std::optional<V>& out) {
  if (r.next_is_null()) {
    out.reset();
    return r.take_null();
  }
  out.emplace();
  return read_value(r, *out);
}

// A key of a partial update that tells three states apart: absent (the outer optional stays
// empty, as the record was initialised), null (an empty inner value) and a value.
template <class V>
bool read_value(JsonReader& r, std::optional<std::optional<V>>& out) {
  out.emplace();
  return read_value(r, *out);
}

template <class V>
bool read_value(JsonReader& r, std::vector<V>& out) {
  out.clear();
  return r.read_list([&out](JsonReader& reader) {
    out.emplace_back();
    return read_value(reader, out.back());
  });
}

template <class V>
bool read_value(JsonReader& r, std::map<std::string, V>& out) {
  out.clear();
  return r.read_map(
      [&out](JsonReader& reader, const std::string& key) { return read_value(reader, out[key]); });
}

// An enumeration: a JSON string naming one of the values of `choices`, exactly.
template <class E>
bool read_enum(JsonReader& r, E& out, std::span<const std::pair<std::string_view, E>> choices) {
  std::vector<std::string_view> names;
  for (const auto& choice : choices) names.push_back(choice.first);
  size_t index = 0;
  if (!r.read_choice(names, index)) return false;
  out = choices[index].second;
  return true;
}

// The entry of the field table for `member` of T under the JSON name `key`. The member's
// initial value is its default wherever `presence` lets the key be absent.
template <class T, class V>
Field<T> field(std::string_view key, V T::*member, Presence presence) {
  return Field<T>{FieldDesc{key, presence, [member](JsonReader& r, void* record) {
                              return read_value(r, static_cast<T*>(record)->*member);
                            }}};
}

template <class T>
bool read_record(JsonReader& r, T& out, const Record<T>& record) {
  return r.read_record(record.desc, &out);
}

// Reads the first JSON value of `text` as a T; bytes after it are not looked at. Returns the
// failure, or none when `out` holds the value.
template <class T>
std::optional<BodyError> parse_json_text(std::string_view text, T& out) {
  JsonReader reader(text);
  if (read_value(reader, out)) return std::nullopt;
  return reader.error();
}

// Whether the request's first Content-Type is a JSON media type: visible ASCII and tabs only,
// type "application" with subtype "json" or a "+json" suffix, letter case ignored, parameters
// allowed. The router may ask this before it enforces a body limit, since a wrong content type
// is refused ahead of an over-long body.
bool has_json_content_type(const Request& request);
bool is_json_media_type(std::string_view content_type);

// The plain-text rejections ("text/plain; charset=utf-8"), before jsonify_rejection.
Reply content_type_rejection();                // 415
Reply body_rejection(const BodyError& error);  // 400 for a syntax failure, 422 for a data one

// A body read into its record, or the reply that refuses it.
template <class T>
struct BodyResult {
  std::optional<T> value;  // set when the body was read
  Reply rejection;         // the answer when it was not
  explicit operator bool() const { return value.has_value(); }
};

// Reads the request's body as a T: the content type first, then the JSON. The rejection is
// plain text, as the router's jsonify_rejection layer expects.
template <class T>
BodyResult<T> parse_body(const Request& request) {
  BodyResult<T> result;
  if (!has_json_content_type(request)) {
    result.rejection = content_type_rejection();
    return result;
  }
  T value{};
  if (std::optional<BodyError> error = parse_json_text(request.body, value)) {
    result.rejection = body_rejection(*error);
    return result;
  }
  result.value = std::move(value);
  return result;
}

// parse_body with the rejection already in the JSON error form, for callers outside the
// router's response layer.
Reply jsonified(Reply plain_rejection);
template <class T>
BodyResult<T> read_body(const Request& request) {
  BodyResult<T> result = parse_body<T>(request);
  if (!result) result.rejection = jsonified(std::move(result.rejection));
  return result;
}

// A body that the route may do without: whatever would be refused counts as no body.
template <class T>
std::optional<T> read_optional_body(const Request& request) {
  return parse_body<T>(request).value;
}

}  // namespace quor
