// The JSON body reader: statuses and exact rejection texts, records of every shape, and input
// that must not bring the reader down.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/bodies.h"
#include "core/fail.h"

namespace quor {
namespace {

// Builds the POST request that the tests feed to the reader. Passing "" as content_type leaves the
// header out, which is a different case from a header that is present with an empty value.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request r;
  r.method = "POST";
  r.path = "/api/test";
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Fixed openings of the two kinds of rejection: 422 for a value that does not fit the record, 400
// for text that breaks JSON syntax. They are matched byte for byte, so the trailing space matters.
constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";

// Status and text of the rejection, or 200 and "" when the body was read.
template <class T>
std::pair<int, std::string> outcome(const std::string& body) {
  // parse_body gives its rejections as plain text, whereas read_body, used near the end, gives a
  // JSON error object. The exact texts are therefore checked through parse_body.
  BodyResult<T> result = parse_body<T>(json_request(body));
  if (result) return {200, ""};
  // A missing header becomes an empty string, so the comparison fails instead of dereferencing
  // null. EXPECT is needed here because ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(result.rejection.header("content-type") != nullptr
                ? *result.rejection.header("content-type")
                : std::string(),
            "text/plain; charset=utf-8");
  return {result.rejection.status, result.rejection.body};
}

// One input with its expected result. For status 200 the text is not looked at, so rows with 200
// leave it empty.
struct Case {
  std::string body;
  int status;
  std::string text;  // after the fixed prefix of its status
};

// Runs each body through outcome<T>. T cannot be deduced from the argument, so callers name it. A
// row with 200 proves acceptance alone, since outcome drops the value that was read; tests that
// care about the values call parse_body themselves.
template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace is cut to 120 bytes because the nesting test passes bodies of millions of bytes,
    // which would swamp the output of a failure.
    SCOPED_TRACE(c.body.substr(0, 120));
    auto [status, text] = outcome<T>(c.body);
    EXPECT_EQ(status, c.status);
    // A row with 422 and text "missing field ..." is compared with kData followed by that text. A
    // status other than 422 or 400 gets no prefix.
    std::string prefix = c.status == 422 ? kData : c.status == 400 ? kSyntax : "";
    EXPECT_EQ(text, c.status == 200 ? "" : prefix + c.text);
  }
}

TEST(BodyReader, RecordLevelFailuresAndTheirPlaces) {
  expect_cases<CreateBody>({
      {"{}", 422, "missing field `name` at line 1 column 2"},
      {"{ }  ", 422, "missing field `name` at line 1 column 3"},
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", 400, "EOF while parsing a value at line 2 column 1"},
      {R"({"name":"a","name":"a"})", 422, "duplicate field `name` at line 1 column 18"},
      {"null", 422, "invalid type: null, expected struct CreateBody at line 1 column 4"},
      {"5", 422, "invalid type: integer `5`, expected struct CreateBody at line 1 column 1"},
      {R"("x")", 422, "invalid type: string \"x\", expected struct CreateBody at line 1 column 3"},
      {"x", 400, "expected value at line 1 column 1"},
      {"[]", 422, "invalid length 0, expected struct CreateBody with 1 element at line 1 column 2"},
      {R"(["a","b"])", 400, "trailing characters at line 1 column 6"},
      {R"(["a",])", 400, "trailing comma at line 1 column 6"},
      {R"(["a")", 400, "EOF while parsing a list at line 1 column 4"},
      {"{", 400, "EOF while parsing an object at line 1 column 1"},
      {R"({"name":"a",})", 400, "trailing comma at line 1 column 13"},
      {R"({"name":"a" "x":1})", 400, "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", 400, "name: expected `:` at line 1 column 9"},
      {R"({name:"a"})", 400, "key must be a string at line 1 column 2"},
      {R"({"name":"a")", 400, "EOF while parsing an object at line 1 column 11"},
      {R"({"name":)", 400, "name: EOF while parsing a value at line 1 column 8"},
      {R"({"name":"a)", 400, "name: EOF while parsing a string at line 1 column 10"},
  });
}

TEST(BodyReader, AcceptsWhatTheRecordAllows) {
  // Returns the name that was read, or a marker matching none of the expected names, so a refusal
  // shows up as a failed comparison and the empty value is not dereferenced.
  auto read = [](const std::string& body) {
    BodyResult<CreateBody> r = parse_body<CreateBody>(json_request(body));
    EXPECT_TRUE(r) << body << " -> " << r.rejection.body;
    return r ? r.value->name : std::string("<refused>");
  };
  EXPECT_EQ(read(R"({"name":"a","extra":[1,{"x":null}]})"), "a");
  EXPECT_EQ(read(R"({"extra":1,"extra":2,"name":"a"})"), "a");  // unknown keys may repeat
  EXPECT_EQ(read(R"({"name":"a"} anything at all {)"), "a");    // bytes after it are not read
  EXPECT_EQ(read(R"(["a"])"), "a");
  EXPECT_EQ(read(" \t\r\n{ \"name\" : \"  a b \" } "), "  a b ");  // strings are not trimmed
  EXPECT_EQ(read(R"({"name":"line\nbreak \u00e9 \ud83d\ude00 \/"})"), "line\nbreak é 😀 /");
  EXPECT_EQ(read(R"({"Name":"x","name":"a"})"), "a");  // keys keep their letter case
}

TEST(BodyReader, ValuesAreNotConverted) {
  // A scalar is consumed before its type is judged, so its last byte gives the column: 1 stands at
  // 13 and "true" ends at 18. An array or object is refused while its opening bracket is still
  // unread, which leaves column 12, the colon. The misspelt literal tru fails at the first byte
  // that does not match, the brace at 16.
  expect_cases<ArchiveBody>({
      {R"({"archived":1})", 422,
       "archived: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"archived":"true"})", 422,
       "archived: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"({"archived":null})", 422,
       "archived: invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"archived":[true]})", 422,
       "archived: invalid type: sequence, expected a boolean at line 1 column 12"},
      {R"({"archived":{}})", 422,
       "archived: invalid type: map, expected a boolean at line 1 column 12"},
      {R"({"archived":tru})", 400, "archived: expected ident at line 1 column 16"},
      {R"({"archived":true})", 200, ""},
  });
  // A failure inside a list puts the element's index in the path, counted from zero, as in
  // packages[1]. A missing key is reported at the object's closing brace and has no path in front,
  // because the record itself is at fault.
  expect_cases<InstallBody>({
      {R"({"packages":["a",1]})", 422,
       "packages[1]: invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"packages":null})", 422,
       "packages: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"packages":["a" "b"]})", 400, "packages: expected `,` or `]` at line 1 column 18"},
      {R"({"packages":["a",]})", 400, "packages: trailing comma at line 1 column 18"},
      {R"({"packages":[],"auto":0})", 422,
       "auto: invalid type: integer `0`, expected a boolean at line 1 column 23"},
      {R"({"packages":[],"project":5})", 422,
       "project: invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"auto":true})", 422, "missing field `packages` at line 1 column 13"},
  });
  // A float is quoted from its parsed value and not from the source text, so 1.5e3 appears as
  // 1500.0.
  expect_cases<CreateBody>({
      {R"({"name":null})", 422, "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":1.5e3})", 422,
       "name: invalid type: floating point `1500.0`, expected a string at line 1 column 13"},
  });
}

TEST(BodyReader, UnsignedNumbers) {
  // Places the value in the `base` key, where it starts at column 34, and returns the number that
  // was read, or "none" for an empty optional. The expected columns follow from that start: -1
  // ends at 35, and the twenty digits of 18446744073709551616 end at 53.
  auto base = [](const std::string& json_value) -> std::pair<int, std::string> {
    std::string body = R"({"path":"p","content":"c","base":)" + json_value + "}";
    BodyResult<FileBody> r = parse_body<FileBody>(json_request(body));
    if (!r) return {r.rejection.status, r.rejection.body};
    return {200, r.value->base ? std::to_string(*r.value->base) : "none"};
  };
  // These rows carry the full text, prefix included, because accepted rows compare the decoded
  // number, which expect_cases would discard. The largest u64, 18446744073709551615, is read
  // exactly; one more no longer fits an integer and is treated as a float, hence the rounded
  // digits in its message. The form of a number decides its type: 30.0 and 1e2 are floats although
  // whole, and -0 is the float -0.0. 1e400 is beyond a double and counts as a syntax failure, not
  // a type failure.
  struct NumberCase {
    std::string value;
    int status;
    std::string text;
  } cases[] = {
      {"null", 200, "none"},
      {"0", 200, "0"},
      {"18446744073709551615", 200, "18446744073709551615"},
      {"-1", 422,
       std::string(kData) + "base: invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {"1.5", 422,
       std::string(kData) +
           "base: invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {"30.0", 422,
       std::string(kData) +
           "base: invalid type: floating point `30.0`, expected u64 at line 1 column 37"},
      {"1e2", 422,
       std::string(kData) +
           "base: invalid type: floating point `100.0`, expected u64 at line 1 column 36"},
      {"18446744073709551616", 422,
       std::string(kData) + "base: invalid type: floating point `18446744073709552000.0`, expected "
                            "u64 at line 1 column 53"},
      {"-0", 422,
       std::string(kData) +
           "base: invalid type: floating point `-0.0`, expected u64 at line 1 column 35"},
      {"\"7\"", 422,
       std::string(kData) + "base: invalid type: string \"7\", expected u64 at line 1 column 36"},
      {"1e400", 400, std::string(kSyntax) + "base: number out of range at line 1 column 38"},
      {"01", 400, std::string(kSyntax) + "base: invalid number at line 1 column 35"},
      {"1.", 400, std::string(kSyntax) + "base: invalid number at line 1 column 36"},
      {"-", 400, std::string(kSyntax) + "base: invalid number at line 1 column 35"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto [status, text] = base(c.value);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
  }
  // Absent means no value too, and `keep` defaults to false.
  BodyResult<FileBody> r = parse_body<FileBody>(json_request(R"({"content":"c","path":"p"})"));
  // ASSERT ends the test here on a refusal, before the lines below dereference the value.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value->base.has_value());
  EXPECT_FALSE(r.value->keep);
}

// A record can also be given as an array whose elements fill the fields in the order they are
// declared to the reader. That order is part of the accepted input: reordering the fields of a
// record changes what existing arrays mean.
TEST(BodyReader, ArrayFormByPosition) {
  // With path, content, base and keep, two elements are enough because the last two have defaults,
  // while ["p"] leaves out content and is refused at its closing bracket, column 5. A fifth
  // element is reported as trailing characters where it starts, column 20. Paths use the position,
  // as in [1], since there is no key to name.
  expect_cases<FileBody>({
      {R"(["p","c",null,true])", 200, ""},
      {R"(["p","c",3])", 200, ""},  // `keep` takes its default
      {R"(["p","c"])", 200, ""},    // so do `base` and `keep`
      {R"(["p"])", 422,
       "invalid length 1, expected struct FileBody with 4 elements at line 1 column 5"},
      {R"(["p",1])", 422, "[1]: invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"(["p","c",null,true,1])", 400, "trailing characters at line 1 column 20"},
  });
  // A short array leaves out keys only when every one of them has a default.
  expect_cases<InstallBody>({
      {R"([["a"]])", 200, ""},
      {"[]", 422,
       "invalid length 0, expected struct InstallBody with 3 elements at line 1 column 2"},
      {R"([["a"],true,null])", 200, ""},
  });
  // `entry` and LibraryBody's `path` are optional in an object but must be given in an array.
  expect_cases<LibraryBody>({
      {"[]", 422,
       "invalid length 0, expected struct LibraryBody with 2 elements at line 1 column 2"},
      {"[null]", 200, ""},
  });
  // The length in the text counts the elements given, and the "with 13 elements" part counts the
  // record's fields, not the number required.
  expect_cases<AssistIn>({
      {R"(["edit"])", 422,
       "invalid length 1, expected struct AssistIn with 13 elements at line 1 column 8"},
  });
  // A repeat is recognised by the key having been seen, not by a value having been stored, so a
  // first `entry` of null still makes the second one a duplicate.
  expect_cases<EntryBody>({
      {R"({"entry":null,"entry":"a"})", 422, "duplicate field `entry` at line 1 column 21"},
      {"[]", 422, "invalid length 0, expected struct EntryBody with 1 element at line 1 column 2"},
      {"[null]", 200, ""},
  });
  expect_cases<FsBody>({{"[]", 200, ""}, {R"(["a",true])", 200, ""}});
  // Nine nulls are one short of ten fields. Null is accepted for the last one when it is given,
  // but leaving it out of an array is not the same as giving null.
  expect_cases<SettingsPatch>({
      {R"([null,null,null,null,null,null,null,null,null])", 422,
       "invalid length 9, expected struct SettingsPatch with 10 elements at line 1 column 46"},
  });

  // The rows above prove acceptance alone; from here on the values are checked to have landed in
  // the right fields, and the fields past the end of the array to have kept their defaults.
  BodyResult<FsBody> fs = parse_body<FsBody>(json_request(R"(["a",true])"));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs.value->path, "a");
  EXPECT_TRUE(fs.value->dir);
  EXPECT_EQ(fs.value->to, "");

  BodyResult<FileBody> file = parse_body<FileBody>(json_request(R"(["main.tex","x"])"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file.value->content, "x");
  EXPECT_FALSE(file.value->base.has_value());
  EXPECT_FALSE(file.value->keep);

  BodyResult<EntryBody> entry = parse_body<EntryBody>(json_request(R"(["main.tex"])"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry.value->entry, "main.tex");
}

TEST(BodyReader, DefaultsFillAbsentKeys) {
  BodyResult<FsBody> fs = parse_body<FsBody>(json_request("{}"));
  ASSERT_TRUE(fs);
  // The joined string is empty exactly when each of the four parts is, so one comparison covers
  // them.
  EXPECT_EQ(fs.value->path + fs.value->from + fs.value->to + fs.value->suffix, "");
  EXPECT_FALSE(fs.value->dir);

  BodyResult<QueueRemoveBody> queue = parse_body<QueueRemoveBody>(json_request("{}"));
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue.value->packages.empty());
  EXPECT_TRUE(queue.value->files.empty());

  BodyResult<LibraryBody> library =
      parse_body<LibraryBody>(json_request(R"({"path":"/x","moveprojects":true})"));
  // `moveprojects` in lower case does not match the record's key, so it is skipped as unknown and
  // move_projects keeps its default instead of becoming true.
  ASSERT_TRUE(library);
  EXPECT_EQ(library.value->path, "/x");
  EXPECT_FALSE(library.value->move_projects);

  // For this field an absent key and an explicit null give the same result, an empty optional.
  for (const char* body : {"{}", R"({"entry":null})"}) {
    BodyResult<EntryBody> entry = parse_body<EntryBody>(json_request(body));
    ASSERT_TRUE(entry) << body;
    EXPECT_FALSE(entry.value->entry.has_value()) << body;
  }
}

// A patch must tell "leave alone" from "clear". timeout_secs does so with an optional inside an
// optional: the outer one says whether the key was given, the inner one whether it had a value.
// Fields such as mirror have a single level, so null and absent cannot be told apart there.
TEST(BodyReader, SettingsPatchTellsAbsentNullAndValueApart) {
  BodyResult<SettingsPatch> p = parse_body<SettingsPatch>(json_request(
      R"({"timeoutSecs":null,"memoryMb":2048,"mirror":null,"tex":"bundled","library":"/x"})"));
  ASSERT_TRUE(p) << p.rejection.body;
  // The outer optional must hold something before the next line may look at the inner one.
  ASSERT_TRUE(p.value->timeout_secs.has_value());
  EXPECT_FALSE(p.value->timeout_secs->has_value());  // null: clear
  EXPECT_EQ(p.value->memory_mb, std::optional<uint64_t>(2048));
  EXPECT_FALSE(p.value->parallel.has_value());  // absent: keep
  EXPECT_FALSE(p.value->mirror.has_value());    // null: keep
  EXPECT_EQ(p.value->tex, TexChoice::bundled);

  // Variant names are compared with their letter case, so Auto is not auto. Even a value of the
  // wrong type lists the variants as what was expected. The last row is the array form with all
  // ten fields given.
  expect_cases<SettingsPatch>({
      {R"({"tex":"texlive"})", 422,
       "tex: unknown variant `texlive`, expected one of `auto`, `own`, `bundled` at line 1 column "
       "16"},
      {R"({"tex":"Auto"})", 422,
       "tex: unknown variant `Auto`, expected one of `auto`, `own`, `bundled` at line 1 column 13"},
      {R"({"tex":1})", 422,
       "tex: invalid type: integer `1`, expected one of `auto`, `own`, `bundled` at line 1 column "
       "8"},
      {R"({"timeoutSecs":30.0})", 422,
       "timeoutSecs: invalid type: floating point `30.0`, expected u64 at line 1 column 19"},
      {R"({"timeoutSecs":-5})", 422,
       "timeoutSecs: invalid value: integer `-5`, expected u64 at line 1 column 17"},
      {R"({"updateCheck":true,"updateCheck":true})", 422,
       "duplicate field `updateCheck` at line 1 column 33"},
      {R"([true,"ctan","",10,null,2,"own",false,false,""])", 200, ""},
  });
}

// A record only this test uses, to exercise nested records, lists of records and maps.
struct Inner {
  std::string a;
  bool b = false;
};
// The map of lists of records gives paths that mix keys and indexes, such as groups.g[1].a.
struct Outer {
  std::map<std::string, std::vector<Inner>> groups;
  Inner single;
};
// This overload ties Inner to its JSON keys. The record is static, so it is built once, on the
// first call. The order of the fields sets their array positions, which is why ["x",true] fills a
// and then b, and the name "Inner" is what rejection texts print.
bool read_value(JsonReader& r, Inner& out) {
  static const Record<Inner> record("Inner", {field("a", &Inner::a, Presence::required),
                                              field("b", &Inner::b, Presence::defaulted)});
  return read_record(r, out, record);
}
// Both fields are defaulted, so a body without `single` is accepted even though Inner requires
// `a`: that requirement applies to an Inner that is present in the input.
bool read_value(JsonReader& r, Outer& out) {
  static const Record<Outer> record("Outer",
                                    {field("groups", &Outer::groups, Presence::defaulted),
                                     field("single", &Outer::single, Presence::defaulted)});
  return read_record(r, out, record);
}

TEST(BodyReader, PathsThroughNestedRecordsListsAndMaps) {
  // A missing field is reported on the path of its record, groups.g[1], and not on the field. Map
  // keys are all data, so a repeated one is refused, unlike repeated unknown keys of a record.
  // When a key itself cannot be read, ? takes its place in the path. In "single":{"a":"x",7:1}
  // that gives single.? at the 7, column 20.
  expect_cases<Outer>({
      {R"({"groups":{"g":[{"a":"x"},{"a":1}]}})", 422,
       "groups.g[1].a: invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"groups":{"g":[{"a":"x"},{"b":true}]}})", 422,
       "groups.g[1]: missing field `a` at line 1 column 36"},
      {R"({"groups":{"g":[],"g":[]}})", 422, "groups: duplicate field `g` at line 1 column 21"},
      {R"({"groups":{"g":[["x",true]]}})", 200, ""},
      {R"({"groups":{"g":[[]]}})", 422,
       "groups.g[0]: invalid length 0, expected struct Inner with 2 elements at line 1 column 18"},
      {R"({"single":5})", 422,
       "single: invalid type: integer `5`, expected struct Inner at line 1 column 11"},
      {R"({"single":{"a":"x",7:1}})", 400, "single.?: key must be a string at line 1 column 20"},
      {R"({"groups":[]})", 422,
       "groups: invalid type: sequence, expected a map at line 1 column 10"},
  });
  BodyResult<Outer> r = parse_body<Outer>(
      json_request(R"({"groups":{"x":[{"a":"1","b":true}],"y":[]},"single":{"a":"s","z":{}}})"));
  ASSERT_TRUE(r) << r.rejection.body;
  // The size is checked first because operator[] on a map inserts a missing key, and the list's
  // size is checked before its first element is used.
  ASSERT_EQ(r.value->groups.size(), 2u);
  ASSERT_EQ(r.value->groups["x"].size(), 1u);
  EXPECT_TRUE(r.value->groups["x"][0].b);
  EXPECT_EQ(r.value->single.a, "s");
}

TEST(BodyReader, AiAndMenuRecords) {
  // The u32 limit is 4294967295. One more still fits a u64, so it is reported as an integer with
  // an invalid value, not as a float in the way a number beyond u64 is.
  expect_cases<CompleteIn>({
      {R"({"messages":[],"maxTokens":4294967295})", 200, ""},
      {R"({"messages":[],"maxTokens":4294967296})", 422,
       "maxTokens: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"messages":[],"temperature":"hot"})", 422,
       "temperature: invalid type: string \"hot\", expected f64 at line 1 column 34"},
      {R"({"messages":[{"role":"user"}]})", 422,
       "messages[0]: missing field `content` at line 1 column 28"},
  });
  BodyResult<CompleteIn> complete = parse_body<CompleteIn>(json_request(
      R"({"messages":[{"role":"user","content":"hi","images":["data:x"]}],"temperature":1})"));
  ASSERT_TRUE(complete) << complete.rejection.body;
  EXPECT_EQ(complete.value->temperature, 1.0);  // a whole number is a float too
  EXPECT_EQ(complete.value->messages.at(0).images, std::vector<std::string>{"data:x"});

  // The fault in the nested service is met first and ends the read at column 34; the keys after it
  // play no part in the result.
  expect_cases<ConfigIn>({
      {R"({"services":[{"id":"a","name":"A"}],"models":[],"verify":true})", 422,
       "services[0]: missing field `baseUrl` at line 1 column 34"},
  });

  // The menu description is a bare array of records.
  expect_cases<std::vector<MenuEntry>>({
      {R"([{"kind":"item"},{"kind":"sep","enabled":null}])", 422,
       "[1].enabled: invalid type: null, expected a boolean at line 1 column 45"},
      {"{}", 422, "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([["item","open","Open"]])", 422,
       "[0]: invalid length 3, expected struct MenuEntry with 5 elements at line 1 column 23"},
  });
  // The elements of one list may mix the object and array forms. The array needs its fourth
  // element even though it is null: the same entry with three elements is refused above, while the
  // fifth field may be left out.
  BodyResult<std::vector<MenuEntry>> menu = parse_body<std::vector<MenuEntry>>(
      json_request(R"([{"kind":"menu","label":"File"},["item","open","Open",null]])"));
  ASSERT_TRUE(menu) << menu.rejection.body;
  ASSERT_EQ(menu.value->size(), 2u);
  // enabled defaults to true when absent, yet an explicit null is refused above, so null does not
  // stand for the default here.
  EXPECT_TRUE((*menu.value)[0].enabled);
  EXPECT_EQ((*menu.value)[1].label, "Open");
  EXPECT_FALSE((*menu.value)[1].accel.has_value());

  // An issue sent back as it was delivered: only its known keys are read.
  BodyResult<AssistIn> assist = parse_body<AssistIn>(json_request(
      R"({"kind":"fix","file":"a.tex","diagnosis":{"kind":"undefinedRef","line":3,"level":"error","pt":1.5}})"));
  ASSERT_TRUE(assist) << assist.rejection.body;
  ASSERT_TRUE(assist.value->diagnosis.has_value());
  EXPECT_EQ(assist.value->diagnosis->kind, IssueKind::UndefinedRef);
  EXPECT_EQ(assist.value->diagnosis->line, std::optional<uint32_t>(3));
  // outcome is called directly because the text goes on to list the remaining variants, and
  // expect_cases compares whole texts. rfind with position 0 tests whether the text starts with
  // the given string.
  auto [status, text] =
      outcome<AssistIn>(R"({"kind":"fix","file":"a","diagnosis":{"kind":"nope"}})");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(
      text.rfind(std::string(kData) +
                     "diagnosis.kind: unknown variant `nope`, expected one of `here`, `scan`, ",
                 0),
      0u)
      << text;
}

TEST(BodyReader, StringsMustBeWellFormed) {
  expect_cases<CreateBody>({
      {"{\"name\":\"a\nb\"}", 400,
       "name: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name":"a\qb"})", 400, "name: invalid escape at line 1 column 12"},
      {R"({"name":"\u12G4"})", 400, "name: invalid escape at line 1 column 14"},
      {R"({"name":"\udc00"})", 400,
       "name: lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800x"})", 400, "name: unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\ud800\u0041"})", 400,
       "name: lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"name\":\"\xff\"}", 400, "name: invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xed\xa0\x80\"}", 400, "name: invalid unicode code point at line 1 column 13"},
      {"{\"x\":\"a\x01\"}", 400,
       "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
  });
  // The quoted value in a type text escapes what it cannot show.
  expect_cases<ArchiveBody>({
      {R"({"archived":"say \"hi\"\n\t\u0007 é"})", 422,
       "archived: invalid type: string \"say \\\"hi\\\"\\n\\t\\u{7} é\", expected a boolean at "
       "line 1 column 37"},
  });
}

// The reader must stop at a fixed depth, since following a million levels by recursion would
// exhaust the stack.
TEST(BodyReader, NestingIsBoundedAndNeverCrashes) {
  const size_t depth = 1000000;
  // Two million bytes of balanced brackets, so the refusal comes from the depth and not from a
  // missing end.
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string deep_objects;
  // Each level adds the five bytes {"k": and the expected column below depends on that length.
  for (size_t i = 0; i < depth; ++i) deep_objects += R"({"k":)";
  deep_objects += "1" + std::string(depth, '}');
  // 256 levels in all, the record's own object included, are read; the next bracket is refused
  // where it stands, however deep the value goes on and whether or not it is closed.
  std::string deepest_allowed = std::string(255, '[') + std::string(255, ']');
  // The record's object is level 1, so 255 brackets fit and the next one is refused. After the
  // five bytes {"x": it stands at 5 + 256 = 261; after sixteen bytes and 255 levels of five bytes
  // it stands at 16 + 1275 + 1 = 1292. Where a string is expected, the first bracket is already a
  // type failure and no depth is reached. Skipped values also word their syntax errors
  // differently: a trailing comma there is "expected value" or "key must be a string".
  expect_cases<CreateBody>({
      {R"({"x":)" + deepest_allowed + R"(,"name":"a"})", 200, ""},
      {R"({"name":"a","x":[)" + deepest_allowed + "]}", 400,
       "x: recursion limit exceeded at line 1 column 272"},
      {R"({"x":)" + deep + R"(,"name":"a"})", 400,
       "x: recursion limit exceeded at line 1 column 261"},
      {R"({"name":"a","x":)" + deep_objects + "}", 400,
       "x: recursion limit exceeded at line 1 column " + std::to_string(16 + 255 * 5 + 1)},
      {R"({"x":)" + std::string(depth, '['), 400,
       "x: recursion limit exceeded at line 1 column 261"},
      {std::string(depth, '['), 422,
       "[0]: invalid type: sequence, expected a string at line 1 column 1"},
      {R"({"name":)" + std::string(depth, '['), 422,
       "name: invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"x":[1,]})", 400, "x: expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", 400, "x: key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", 400, "x: expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", 400, "x: expected `:` at line 1 column 11"},
  });
}

TEST(BodyReader, UnknownKeysAreOnlyCheckedForForm) {
  // What a skipped value encodes is never decoded: a lone surrogate or a number beyond a double
  // passes there, while the same in a value the record reads is refused.
  expect_cases<CreateBody>({
      {R"({"x":"\udc00","name":"a"})", 200, ""},
      {R"({"x":"\ud800","name":"a"})", 200, ""},
      {R"({"x":["\ud800\u0041",{"y":"\udfff"}],"name":"a"})", 200, ""},
      {R"({"x":1e400,"name":"a"})", 200, ""},
      {R"({"x":-1e400,"name":"a","y":[1e999]})", 200, ""},
      {R"({"x":"\u12G4","name":"a"})", 400, "x: invalid escape at line 1 column 11"},
      {R"({"x":"\ud8","name":"a"})", 400, "x: invalid escape at line 1 column 11"},
      {R"({"x":1e,"name":"a"})", 400, "x: invalid number at line 1 column 8"},
      {R"({"name":"\udc00"})", 400,
       "name: lone leading surrogate in hex escape at line 1 column 15"},
  });
}

// Accepted are application/json and application subtypes with the suffix +json, whatever their
// letter case. Parameters may follow but must have the form name=value, so a bare "; charset"
// spoils the whole header.
TEST(BodyReader, ContentTypes) {
  struct {
    std::string content_type;
    bool accepted;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"Application/Json;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application", false},
      {"application/json; charset", false},
      {"application/json \xc3\xa9", false},  // bytes above 0x7E
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    Request request = json_request(R"({"name":"a"})");
    // Replaces the header that json_request added, which lets the empty value be tested as a
    // header that is present. The lower-case name shows that header names are matched without
    // regard to letter case.
    request.headers = {{"content-type", c.content_type}};
    BodyResult<CreateBody> r = parse_body<CreateBody>(request);
    EXPECT_EQ(bool(r), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.rejection.status, 415);
      EXPECT_EQ(r.rejection.body, "Expected request with `Content-Type: application/json`");
    }
  }
  // No header at all, and a wrong type wins over a body that would fail anyway.
  EXPECT_EQ(parse_body<CreateBody>(json_request("{}", "")).rejection.status, 415);
  EXPECT_EQ(parse_body<CreateBody>(json_request("not json", "text/plain")).rejection.status, 415);
  // The first Content-Type header counts.
  Request two = json_request(R"({"name":"a"})", "text/plain");
  // The acceptable header comes second and does not rescue the request.
  two.headers.emplace_back("Content-Type", "application/json");
  EXPECT_FALSE(parse_body<CreateBody>(two));
}

TEST(BodyReader, RejectionsReachClientsInTheErrorForm) {
  // read_body keeps the status of the rejection but turns its body into a JSON object with a code,
  // a message and parameters.
  BodyResult<CreateBody> r = read_body<CreateBody>(json_request("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.rejection.status, 422);
  nlohmann::json body = nlohmann::json::parse(r.rejection.body);
  const std::string text =
      "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 "
      "column 2";
  EXPECT_EQ(body["code"], "request.badBody");
  // The message is a fixed prefix followed by the reader's text, while params.detail carries that
  // text alone.
  EXPECT_EQ(body["message"], "请求格式不对：" + text);
  EXPECT_EQ(body["params"]["detail"], text);

  // A wrong value is quoted whole; past 65536 bytes the detail is dropped, the status stays.
  std::string long_text(70000, 'x');
  // The type failure quotes all 70000 bytes of the string, which takes the detail past the limit.
  // The message then shrinks to its bare prefix and detail becomes empty, but both keys remain.
  BodyResult<ArchiveBody> big =
      read_body<ArchiveBody>(json_request(R"({"archived":")" + long_text + "\"}"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.rejection.status, 422);
  nlohmann::json big_body = nlohmann::json::parse(big.rejection.body);
  EXPECT_EQ(big_body["message"], "请求格式不对：");
  EXPECT_EQ(big_body["params"]["detail"], "");
}

TEST(BodyReader, OptionalBodyNeverRefuses) {
  // An empty body, a wrong content type and a value of the wrong type all give an empty optional,
  // so a caller of read_optional_body cannot tell them apart and must treat each as nothing given.
  EXPECT_FALSE(read_optional_body<EngineInstallBody>(json_request("")).has_value());
  EXPECT_FALSE(read_optional_body<EngineInstallBody>(json_request("{}", "text/plain")).has_value());
  EXPECT_FALSE(read_optional_body<EngineInstallBody>(json_request(R"({"source":5})")).has_value());
  std::optional<EngineInstallBody> given =
      read_optional_body<EngineInstallBody>(json_request(R"({"source":"https://x"})"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->source, "https://x");
  // Every key of these records has a default, so an empty array is a whole record.
  EXPECT_TRUE(parse_body<ProbeBody>(json_request("[]")));
  EXPECT_TRUE(parse_body<QueueRemoveBody>(json_request("[]")));
}

}  // namespace
}  // namespace quor
