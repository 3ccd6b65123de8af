#include "templates/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/storeread.h"
#include "templates/builtin.h"
#include "templates/copy.h"
#include "templates/scan.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The metadata file of a template is small; a larger one is no template.json of ours.
constexpr size_t kMetaLimit = size_t{4} << 20;

std::optional<uint64_t> read_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_text_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The process id in the name of a temporary sibling of template.json
// ("template.tmp-<pid>-<n>", see write_bytes_atomic), or none for any other name.
std::optional<pid_t> temporary_meta_writer(std::string_view name) {
  constexpr std::string_view kPrefix = "template.tmp-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == name.size()) {
    return std::nullopt;
  }
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stoll(std::string(name.substr(0, dash))));
}

// A process killed while it rewrote template.json leaves its temporary behind; nothing else
// ever removes it. Only temporaries whose writer has surely ended go: a live writer (this
// process or another) is still about to rename its own. The writer keeps its temporary locked
// until the rename (write_bytes_atomic), and a process of another PID namespace (a container
// beside the host, another machine sharing the home) has an id that means nothing here: a
// temporary goes only when no process of that id runs here and its lock is free.
void remove_dead_writers_temporaries(int folder) {
  std::vector<std::string> dead;
  for (const std::string& name : folder_names(folder, std::numeric_limits<size_t>::max())) {
    std::optional<pid_t> pid = temporary_meta_writer(name);
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    UniqueFd file(::openat(folder, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    dead.push_back(name);
  }
  for (const std::string& name : dead) ::unlinkat(folder, name.c_str(), 0);
}

// The Meta in the text of a template.json, or none (read_template_meta).
std::optional<Meta> parse_template_meta(std::optional<std::string> bytes) {
  if (!bytes) return std::nullopt;
  std::optional<json> parsed = parse_json_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  // A key given twice holds a discarded value.
  for (const auto& [key, value] : doc.items()) {
    (void)key;
    if (value.is_discarded()) return std::nullopt;
  }
  auto field = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
  };
  Meta meta;
  const json* name = field("name");
  const json* entry = field("entry");
  const json* source = field("source");
  if (!name || !name->is_string() || !entry || !entry->is_string() || !source ||
      !source->is_string()) {
    return std::nullopt;
  }
  meta.name = name->get<std::string>();
  meta.entry = entry->get<std::string>();
  meta.source = source->get<std::string>();
  if (const json* category = field("category")) {
    if (!category->is_string()) return std::nullopt;
    meta.category = category->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"created", &meta.created}, std::pair{"files", &meta.files},
                          std::pair{"bytes", &meta.bytes}}) {
    const json* value = field(key);
    if (!value) return std::nullopt;
    std::optional<uint64_t> n = read_unsigned(*value);
    if (!n) return std::nullopt;
    *out = *n;
  }
  for (auto [key, out] : {std::pair{"packages", &meta.packages}, std::pair{"fonts", &meta.fonts}}) {
    const json* value = field(key);
    if (!value) return std::nullopt;
    std::optional<std::vector<std::string>> list = read_text_list(*value);
    if (!list) return std::nullopt;
    *out = std::move(*list);
  }
  return meta;
}

}  // namespace

fs::path template_store(const fs::path& library) { return library / ".templates"; }

UniqueFd open_template_store(const fs::path& store) {
  return std::move(open_own(store.parent_path(), store.filename().native(),
                            O_RDONLY | O_DIRECTORY, OwnRule::Narrow)
                       .fd);
}

bool open_user_template(int store_fd, const fs::path& store, std::string_view id,
                        OpenTemplate& out) {
  if (!valid_store_id(id)) return false;
  const std::string name(id);
  OwnItem folder = open_own_at(store_fd, store, name, O_RDONLY | O_DIRECTORY, OwnRule::Narrow);
  if (!folder) return false;
  OwnItem meta = open_own_at(folder.fd.get(), store / name, "template.json",
                             O_RDONLY | O_NONBLOCK, OwnRule::Narrow);
  OwnItem files = open_own_at(folder.fd.get(), store / name, "files", O_RDONLY | O_DIRECTORY,
                              OwnRule::Narrow);
  // Either may be missing (callers ask for what they need); neither may fail.
  if (meta.problem || files.problem) return false;
  struct stat st;
  if (meta && (::fstat(meta.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return false;
  out.folder = std::move(folder.fd);
  out.meta = std::move(meta.fd);
  out.files = std::move(files.fd);
  return true;
}

std::optional<Meta> read_template_meta(const fs::path& folder) {
  return parse_template_meta(read_file_bytes(folder / "template.json", kMetaLimit));
}

std::optional<Meta> read_template_meta_at(int meta) {
  std::string text;
  if (read_regular_fd(meta, text, kMetaLimit)) return std::nullopt;
  return parse_template_meta(std::move(text));
}

std::string write_template_meta(const Meta& meta) {
  ordered_json out;
  out["name"] = meta.name;
  if (meta.category) out["category"] = *meta.category;
  out["entry"] = meta.entry;
  out["created"] = meta.created;
  out["source"] = meta.source;
  out["files"] = meta.files;
  out["bytes"] = meta.bytes;
  out["packages"] = meta.packages;
  out["fonts"] = meta.fonts;
  return dump_json(out, 2);
}

namespace {

// The record of the entry `name` of the store open as `store_fd` (at `store`), or none.
std::optional<TemplateInfo> read_user_template_at(int store_fd, const fs::path& store,
                                                  const std::string& name) {
  std::string id = lossy_utf8(name);
  if (!valid_store_id(id)) return std::nullopt;
  OpenTemplate opened;
  if (!open_user_template(store_fd, store, name, opened) || !opened.meta || !opened.files) {
    return std::nullopt;
  }
  std::optional<Meta> meta = read_template_meta_at(opened.meta.get());
  if (!meta) return std::nullopt;
  remove_dead_writers_temporaries(opened.folder.get());
  fs::path files = store / name / "files";
  TemplateInfo info;
  info.id = std::move(id);
  info.builtin = false;
  info.name = meta->name;
  info.category = meta->category && is_template_category(*meta->category)
                      ? *meta->category
                      : guess_template_category(files, meta->entry, meta->name);
  info.entry = meta->entry;
  info.created = meta->created;
  info.source = meta->source;
  info.files = meta->files;
  info.bytes = meta->bytes;
  info.packages = std::move(meta->packages);
  info.fonts = std::move(meta->fonts);
  return info;
}

}  // namespace

std::optional<TemplateInfo> read_user_template(const fs::path& store, const std::string& name) {
  UniqueFd opened = open_template_store(store);
  if (!opened) return std::nullopt;
  return read_user_template_at(opened.get(), store, name);
}

std::vector<TemplateInfo> list_user_templates(const fs::path& store) {
  std::vector<TemplateInfo> out;
  UniqueFd opened = open_template_store(store);
  if (!opened) return out;
  for (const std::string& name : folder_names(opened.get(), std::numeric_limits<size_t>::max())) {
    if (std::optional<TemplateInfo> info = read_user_template_at(opened.get(), store, name)) {
      out.push_back(std::move(*info));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TemplateInfo& a, const TemplateInfo& b) {
    return a.created > b.created;
  });
  return out;
}

std::vector<TemplateInfo> list_templates(const fs::path& store) {
  std::vector<TemplateInfo> out = list_user_templates(store);
  for (const BuiltinTemplate& builtin : builtin_templates()) {
    out.push_back(builtin_template_info(builtin));
  }
  return out;
}

}  // namespace quor
