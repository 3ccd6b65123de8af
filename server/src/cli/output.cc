/*
 * Keeps a command's result as named values in a fixed order and turns it, or a failure, into one
 * JSON line or Chinese text on standard output. The setters all go through put_key, so the key
 * list and the value object stay in step. print_cli_result chooses the renderer from the variant
 * and the json flag. The text renderers read the values back through the getters, which give an
 * empty or null result for a missing key, and they leave out most optional lines on that basis.
 */
#include "cli/output.h"

#include <cstdio>

#include "core/fail.h"

namespace quor {

namespace {

// The key is looked up before the assignment, because operator[] creates the entry and the test
// after it would find every key present. Setting "a", "b" and then "a" again leaves the keys a, b,
// with the newer value under a.
void put_key(CliOutput& out, std::string_view key, nlohmann::json value) {
  std::string name(key);
  if (!out.values.contains(name)) out.keys.push_back(name);
  out.values[name] = std::move(value);
}

// A missing or non-boolean value counts as false, so a build record without "ok" is printed as a
// failure.
bool is_true(const CliOutput& out, std::string_view key) {
  nlohmann::json value = get_output_value(out, key);
  return value.is_boolean() && value.get<bool>();
}

// The value as a count (a whole number of at least zero), or none.
std::optional<uint64_t> count_of(const CliOutput& out, std::string_view key) {
  nlohmann::json value = get_output_value(out, key);
  // Unsigned comes first because is_number_integer is also true for unsigned numbers, and one
  // beyond the int64_t range could turn negative in the second test. The signed case is still
  // needed, as a count set from a plain int is stored signed. 3 gives 3; -1, 2.5 and "3" give
  // none.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Writes nothing for an empty value, not even the label. Callers rely on this to pass optional
// fields without testing them.
void line(std::string& text, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  text.append(label).append("：").append(value).append("\n");
}

// The heading is written only when at least one string item follows; each item gets its own line,
// indented by two spaces.
void list(std::string& text, const CliOutput& out, std::string_view label, std::string_view key) {
  std::vector<std::string> items = get_output_list(out, key);
  if (items.empty()) return;
  text.append(label).append("：\n");
  for (const std::string& item : items) text.append("  ").append(item).append("\n");
}

// With entry main.tex, pdf out.pdf, engine xelatex, pages 3 and ms 1200 the first line reads
// "成功：main.tex → out.pdf（xelatex，3 页，1200 ms）". Without a count the page part drops out, and a pdf
// that is not a string gives "未写 PDF". "ms" goes through dump_json, so a number of any kind can be
// printed.
void build_text(std::string& t, const CliOutput& o) {
  if (is_true(o, "ok")) {
    nlohmann::json pdf = get_output_value(o, "pdf");
    std::optional<uint64_t> pages = count_of(o, "pages");
    t += "成功：" + get_output_string(o, "entry") + " → " +
         (pdf.is_string() ? pdf.get<std::string>() : std::string("未写 PDF")) + "（" +
         get_output_string(o, "engine") + (pages ? "，" + std::to_string(*pages) + " 页" : "") +
         "，" + dump_json(get_output_value(o, "ms")) + " ms）\n";
  } else {
    t += "失败：" + get_output_string(o, "error") + "\n";
    line(t, "怎么办", get_output_string(o, "hint"));
    line(t, "入口", get_output_string(o, "entry"));
    line(t, "引擎", get_output_string(o, "engine"));
    list(t, o, "错误", "errors");
    list(t, o, "缺", "missing");
    line(t, "日志", get_output_string(o, "log"));
  }
  // These follow both outcomes, since a failed build can carry installed packages and warnings
  // too. Each one vanishes when its key is missing or empty.
  line(t, "已安装引擎", get_output_string(o, "installedEngine"));
  list(t, o, "已安装", "installed");
  list(t, o, "未定义的引用", "undefinedRefs");
  list(t, o, "未定义的文献", "undefinedCites");
  list(t, o, "缺字", "missingChars");
  list(t, o, "排版溢出", "overfull");
  list(t, o, "提醒", "warnings");
  list(t, o, "下一步", "next");
}

void doctor_text(std::string& t, const CliOutput& o) {
  t += std::string(is_true(o, "ok") ? "可用" : "不可用") + "：" + get_output_string(o, "tex") + "\n";
  line(t, "怎么办", get_output_string(o, "hint"));
  line(t, "缺的程序", join(get_output_list(o, "lacking"), " "));
  t += std::string("装宏包要管理员权限：") + (is_true(o, "installNeedsAdmin") ? "是" : "否") + "\n";
  t += std::string("Ghostscript：") + (is_true(o, "ghostscript") ? "有" : "没有（EPS 插图转不了）") +
       "\n";
  // Three states: true adds the measured time, false says the source cannot be reached, and
  // anything else, such as null, adds nothing.
  nlohmann::json reachable = get_output_value(o, "mirrorReachable");
  std::string reach;
  if (reachable.is_boolean()) {
    reach = reachable.get<bool>() ? "，连得上（" + dump_json(get_output_value(o, "mirrorMs")) + " ms）"
                                  : "，连不上";
  }
  t += "下载源：" + get_output_string(o, "mirror") + "（" + get_output_string(o, "mirrorUrl") + "）" +
       reach + "\n";
  line(t, "项目库", get_output_string(o, "library"));
  line(t, "澄笺目录", get_output_string(o, "quorDir"));
  list(t, o, "下一步", "next");
}

// The text brings its own leading comma, so callers can append it inside a bracket: 2048 gives
// "，2048 KB/s", and a missing or negative speed gives nothing.
std::string speed_part(const CliOutput& o, std::string_view key) {
  std::optional<uint64_t> kbps = count_of(o, key);
  return kbps ? "，" + std::to_string(*kbps) + " KB/s" : "";
}

}  // namespace

// The list of next commands starts empty; with_next fills it.
CliError cli_error(std::string code, std::string message, std::optional<std::string> hint,
                   uint32_t exit) {
  return CliError{std::move(code), std::move(message), std::move(hint), {}, exit};
}

// Takes and returns the error by value, as with_next does, so the calls can be nested around
// cli_error in one return statement.
CliError with_hint(CliError error, std::string hint) {
  error.hint = std::move(hint);
  return error;
}

CliError with_next(CliError error, std::string command) {
  error.next.push_back(std::move(command));
  return error;
}

// Returns the record it was given, as the other setters do, so that calls can be chained.
CliOutput& set_output_bool(CliOutput& out, std::string_view key, bool value) {
  put_key(out, key, value);
  return out;
}

CliOutput& set_output_string(CliOutput& out, std::string_view key, std::string_view value) {
  put_key(out, key, std::string(value));
  return out;
}

CliOutput& set_output_list(CliOutput& out, std::string_view key,
                           const std::vector<std::string>& value) {
  put_key(out, key, nlohmann::json(value));
  return out;
}

CliOutput& set_output_value(CliOutput& out, std::string_view key, nlohmann::json value) {
  put_key(out, key, std::move(value));
  return out;
}

std::string get_output_string(const CliOutput& out, std::string_view key) {
  auto it = out.values.find(std::string(key));
  // The type is checked first because get<std::string>() throws on a value of another type.
  if (it == out.values.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string> get_output_list(const CliOutput& out, std::string_view key) {
  std::vector<std::string> items;
  auto it = out.values.find(std::string(key));
  if (it == out.values.end() || !it->is_array()) return items;
  for (const nlohmann::json& item : *it) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

nlohmann::json get_output_value(const CliOutput& out, std::string_view key) {
  auto it = out.values.find(std::string(key));
  return it == out.values.end() ? nlohmann::json() : *it;
}

// Walks `keys` instead of dumping `values`, because a default nlohmann object is sorted by name
// and would lose the order of setting. at() throws for a key without a value, so code that touches
// `keys` directly must keep both members in step. An empty record gives {}.
std::string render_output_json(const CliOutput& out) {
  std::string text = "{";
  for (size_t i = 0; i < out.keys.size(); ++i) {
    if (i > 0) text += ",";
    text += dump_json(nlohmann::json(out.keys[i]));
    text += ":";
    text += dump_json(out.values.at(out.keys[i]));
  }
  return text + "}";
}

std::string shell_quote(std::string_view text) {
  // Empty text starts as not plain and so becomes '', which the shell keeps as an argument;
  // written bare it would vanish from the command line.
  bool plain = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+=:,@").find(c) != std::string_view::npos;
    // The bytes of a non-ASCII character match none of the ranges, so a path with Chinese letters
    // is quoted, its bytes unchanged.
    if (!ok) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // is added and a new part is opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each known command has its own layout, and any other name falls back to the JSON line.
// mirror_subcommand matters only for "mirror", where a value other than "use" or "probe" shows the
// current source and the choices.
std::string render_output_text(std::string_view command, const CliOutput& o,
                               std::string_view mirror_subcommand) {
  std::string t;
  if (command == "build") {
    build_text(t, o);
  } else if (command == "doctor") {
    doctor_text(t, o);
  } else if (command == "inspect") {
    line(t, "项目", get_output_string(o, "project"));
    line(t, "入口", get_output_string(o, "entry"));
    t += "引擎：" + get_output_string(o, "engine") + "（" + get_output_string(o, "why") + "）\n";
    list(t, o, ".tex 文件", "texFiles");
    list(t, o, "提醒", "warnings");
  } else if (command == "install") {
    // A string under "engine" marks the installation of an engine; otherwise the record is read as
    // a list of packages, with those added along the way under "also".
    if (get_output_value(o, "engine").is_string()) {
      t += "成功：已安装引擎 " + get_output_string(o, "engine") + "\n";
    } else {
      t += "成功：已安装 " + join(get_output_list(o, "installed"), " ") + "\n";
      std::vector<std::string> also = get_output_list(o, "also");
      if (!also.empty()) t += "顺带装了：" + join(also, " ") + "\n";
    }
  } else if (command == "mirror") {
    if (mirror_subcommand == "use") {
      t += "成功：下载源改为 " + get_output_string(o, "mirror") + "（" + get_output_string(o, "url") +
           speed_part(o, "kbps") + "）\n";
    } else if (mirror_subcommand == "probe") {
      t += "最快：" + get_output_string(o, "fastest") + "（" + get_output_string(o, "fastestUrl") +
           speed_part(o, "fastestKBps") + "）\n";
      t += "当前：" + get_output_string(o, "current") + "\n";
      list(t, o, "测速结果", "results");
      list(t, o, "下一步", "next");
    } else {
      t += "当前：" + get_output_string(o, "mirror") + "（" + get_output_string(o, "url") + "）\n";
      list(t, o, "可选", "mirrors");
    }
  } else if (command == "templates") {
    for (const std::string& item : get_output_list(o, "templates")) t += item + "\n";
  } else if (command == "new") {
    t += "成功：已新建 " + get_output_string(o, "project") + "（入口 " + get_output_string(o, "entry") +
         "）\n";
    list(t, o, "下一步", "next");
  } else {
    t += render_output_json(o) + "\n";
  }
  return t;
}

// The error code is not shown here; it appears only in the JSON form.
std::string render_error_text(const CliError& error) {
  std::string t = "错误：" + error.message + "\n";
  if (error.hint) t += "怎么办：" + *error.hint + "\n";
  if (!error.next.empty()) {
    t += "下一步：\n";
    for (const std::string& command : error.next) t += "  " + command + "\n";
  }
  return t;
}

// "error" holds the code and "message" the sentence. "hint" is left out when there is none, while
// "next" is present even as an empty array.
std::string render_error_json(const CliError& error) {
  CliOutput out;
  set_output_bool(out, "ok", false);
  set_output_string(out, "error", error.code);
  set_output_string(out, "message", error.message);
  if (error.hint) set_output_string(out, "hint", *error.hint);
  set_output_list(out, "next", error.next);
  return render_output_json(out);
}

// The status comes from the result itself and not from an "ok" value in the record. The JSON
// renderers return no line break, so it is added here; the text renderers end their own lines.
uint32_t print_cli_result(std::string_view command, const CliResult& result, bool json,
                          std::string_view mirror_subcommand) {
  std::string text;
  uint32_t status = 0;
  if (const CliError* error = std::get_if<CliError>(&result)) {
    text = json ? render_error_json(*error) + "\n" : render_error_text(*error);
    status = error->exit;
  } else {
    const CliSuccess& success = std::get<CliSuccess>(result);
    text = json ? render_output_json(success.output) + "\n"
                : render_output_text(command, success.output, mirror_subcommand);
    status = success.exit;
  }
  // Written by length, so a zero byte in the text does not cut it short, and flushed before the
  // status goes back to the caller.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return status;
}

}  // namespace quor
