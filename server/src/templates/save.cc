/*
 * Assembles new folders out of sight and publishes each with one rename: a project from a
 * template, a template from a project, a template from an archive. Each task makes its staging
 * folder inside the folder that will hold the result, fills it and renames it to a free name.
 * Saving and importing start with prepare_store_staging and end in finish_template, which cleans,
 * describes and names what lies in "files". A StagingGuard in each task removes the staging folder
 * on a failed return, so nothing half made stays behind.
 */
#include "templates/save.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/archive.h"
#include "library/library.h"
#include "library/unpack_child.h"
#include "templates/clean.h"
#include "templates/copy.h"
#include "templates/scan.h"
#include "templates/store.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

uint64_t now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Reads errno, so it has to be the first thing called after the failing system call; another call
// in between may overwrite it.
std::error_code errno_code() { return {errno, std::system_category()}; }

Fail with_error(std::string_view code, std::string_view prefix, const std::error_code& error) {
  return add_detail(new_fail(code, std::string(prefix) + error.message()), error);
}

Fail template_store_error(const std::error_code& error) {
  return with_error("template.store", "保存模板失败: ", error);
}

// Renames `from` to `to` unless something stands at `to`.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests the target and renames in one step, so of two tasks that picked the same free
  // name one gets EEXIST. A plain rename would silently replace an empty folder standing there.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return errno_code();
  }
  return {};
}

// Removes the staging folder when the task ends, whatever happened.
struct StagingGuard {
  fs::path path;
  // After a successful rename the staging path names nothing any more, so the guard leaves the
  // published folder alone.
  ~StagingGuard() {
    if (!path.empty()) remove_tree(path);
  }
};

// Steps shared by save and import once "files" in `staging` holds the candidate: clean, describe,
// name and store it.
Result<TemplateSaved> finish_template(const fs::path& store, const fs::path& staging,
                                      std::string_view name, std::string_view source) {
  fs::path files = staging / "files";
  // Cleaning comes first, since the scan, the category and the counts in the record must describe
  // only what stays.
  Result<CleanReport> report = clean_template_folder(files);
  if (!report) return report.fail();
  Requirements req = scan_template_folder(files);
  std::vector<std::string> names;
  for (const TemplateInfo& info : list_user_templates(store)) names.push_back(info.name);
  std::string display = unique_template_name(std::string(trim_white_space(name)), names);

  Meta meta;
  meta.name = display;
  meta.category = guess_template_category(files, report->entry, display);
  meta.entry = report->entry;
  meta.created = now_seconds();
  meta.source = std::string(source);
  meta.files = report->files;
  meta.bytes = report->bytes;
  meta.packages = std::move(req.packages);
  meta.fonts = std::move(req.fonts);
  // The record is written while the folder is still staging, so a template that appears in the
  // store already has its template.json.
  if (auto ec = write_bytes_atomic(staging / "template.json", write_template_meta(meta), "tmp",
                                   kTemplateMetaMode)) {
    return template_store_error(ec);
  }
  // Another task may take this id before the rename below; the rename then fails and the task ends
  // with "template.store".
  std::string id = unique_child_name(store, slug_name(display));
  if (auto ec = rename_no_replace(staging, store / id)) return template_store_error(ec);

  TemplateSaved saved;
  saved.id = id;
  saved.name = display;
  saved.dropped_count = report->dropped.size();
  // With 12 paths removed, dropped holds the first 5 while dropped_count is 12.
  for (size_t i = 0; i < report->dropped.size() && i < 5; ++i) {
    saved.dropped.push_back(report->dropped[i]);
  }
  return saved;
}

// The store folder with its parents, then a staging folder in it holding an empty "files".
Result<fs::path> prepare_store_staging(const fs::path& store) {
  std::error_code ec;
  fs::create_directories(store.parent_path(), ec);
  if (ec) return template_store_error(ec);
  // Made in the library, never through a link; only a store the gateway hands out is written.
  if (std::error_code made = make_folder_no_set_id(store, 0755);
      made && made != std::errc::file_exists) {
    return template_store_error(made);
  }
  // Something that already stood at this path passes the step above whatever it is, so it has to
  // open as a store before anything is made in it.
  if (!open_template_store(store)) {
    return template_store_error(std::make_error_code(std::errc::operation_not_permitted));
  }
  Result<fs::path> staging = make_staging_folder(store);
  if (!staging) return staging.fail();
  if (std::error_code err = make_folder_no_set_id(*staging / "files", 0700)) {
    // The callers set up their guard only once this function has succeeded, so a failure here has
    // to remove the staging folder itself.
    remove_tree(*staging);
    return with_error("import.tempDir", "创建临时目录失败: ", err);
  }
  return staging;
}

}  // namespace

std::string template_saved_json(const TemplateSaved& saved) {
  ordered_json out;
  out["id"] = saved.id;
  out["name"] = saved.name;
  out["dropped"] = saved.dropped;
  out["droppedCount"] = saved.dropped_count;
  return dump_json(out);
}

std::string unique_template_name(const std::string& name, const std::vector<std::string>& names) {
  auto taken = [&](const std::string& candidate) {
    return std::find(names.begin(), names.end(), candidate) != names.end();
  };
  if (!taken(name)) return name;
  // The list is finite, so some number is free. A name that already ends in a number gets another:
  // "Paper-2", when taken, is tried as "Paper-2-2".
  for (uint64_t n = 2;; ++n) {
    std::string candidate = name + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

Result<fs::path> make_staging_folder(const fs::path& parent) {
  uint64_t stamp = now_ns();
  while (true) {
    fs::path staging = parent / (".incoming-" + std::to_string(stamp));
    std::error_code made = make_folder_no_set_id(staging, 0700);
    if (!made) return staging;
    if (made != std::errc::file_exists) {
      return with_error("import.tempDir", "创建临时目录失败: ", made);
    }
    // The stamp grows by at least 1, so a clock that stands still or goes back cannot repeat a
    // name: after 100, a reading of 90 gives 101 and one of 250 gives 250.
    stamp = std::max(stamp + 1, now_ns());
  }
}

Result<std::string> use_template_task(const fs::path& store, std::string_view id,
                                      const fs::path& library, std::string_view name) {
  // Both checks run before anything is created, so an unknown template or a bad name leaves no new
  // library folder behind.
  if (Status exists = check_template_exists(store, id); !exists) return exists.fail();
  if (Result<std::string> checked = check_name(name); !checked) return checked.fail();
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return with_error("library.createHome", "无法创建项目库: ", ec);
  // Staging inside the library lets the last step be a plain rename, which cannot cross file
  // systems.
  Result<fs::path> staging = make_staging_folder(library);
  if (!staging) return staging.fail();
  StagingGuard guard{*staging};
  // The copy goes straight into the staging folder, which itself becomes the project, without the
  // "files" level a stored template has.
  if (Status copied = copy_template_files(store, id, *staging); !copied) return copied.fail();
  std::string folder = unique_child_name(library, slug_name(name));
  if (auto err = rename_no_replace(*staging, library / folder)) {
    return with_error("import.store", "保存项目失败: ", err);
  }
  return folder;
}

Result<TemplateSaved> save_template_task(const fs::path& store, std::string_view name,
                                         const fs::path& root) {
  if (Result<std::string> checked = check_name(name); !checked) return checked.fail();
  Result<fs::path> staging = prepare_store_staging(store);
  if (!staging) return staging.fail();
  StagingGuard guard{*staging};
  CopyTotals totals;
  if (Status copied = copy_template_tree(root, *staging / "files", totals, 0); !copied) {
    return copied.fail();
  }
  return finish_template(store, *staging, name, "project");
}

UnpackLimits template_unpack_limits() {
  UnpackLimits limits = kImportLimits;
  limits.max_depth = kTemplateMaxDepth;
  limits.depth_skips = [](std::string_view folder) {
    return folder.starts_with('.') || folder == "node_modules" || folder == "__MACOSX";
  };
  limits.too_deep = template_too_deep;
  return limits;
}

Result<TemplateSaved> import_template_task(const fs::path& store, std::string_view name,
                                           Upload bytes) {
  Result<fs::path> staging = prepare_store_staging(store);
  if (!staging) return staging.fail();
  StagingGuard guard{*staging};
  fs::path files = *staging / "files";
  fs::path unpack = *staging / "files.unpack";
  // The user's alone, whatever the umask, as everything the unpacking makes in it.
  if (std::error_code made = make_folder_no_set_id(unpack, 0700)) {
    return with_error("import.tempDir", "创建临时目录失败: ", made);
  }
  // Taken before the move below, after which bytes can no longer be asked for its size;
  // discard_unpacked needs it.
  const uint64_t upload_bytes = bytes.size();
  // The lambda gathers the outcome instead of returning from the task, so discard_unpacked runs
  // after a failure as well as after a success.
  Status moved = [&]() -> Status {
    if (Status unpacked = unpack_upload(UnpackKind::kTemplate, std::move(bytes),
                                        *staging / "upload", unpack);
        !unpacked) {
      return unpacked;
    }
    fs::path root = archive_root(unpack);
    ::rmdir(files.c_str());
    // The unpacked root takes the place of the empty "files" that prepare_store_staging made,
    // removed just above.
    if (::rename(root.c_str(), files.c_str()) != 0) return template_store_error(errno_code());
    return Ok{};
  }();
  // What stays of the tree goes as the child's work.
  discard_unpacked(UnpackKind::kTemplate, upload_bytes, unpack);
  if (!moved) return moved.fail();
  return finish_template(store, *staging, name, "zip");
}

}  // namespace quor
