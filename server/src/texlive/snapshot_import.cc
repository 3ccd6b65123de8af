#include "texlive/snapshot_import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/project.h"
#include "core/queue.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "tex/fontmap.h"
#include "texlive/case_guard.h"
#include "texlive/container.h"
#include "texlive/fontmaps.h"
#include "texlive/root.h"
#include "texlive/snapshot.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLsRDeadline = std::chrono::seconds(120);

Fail snapshot_bad() { return new_fail("case.snapshotBad", "不是 Quor 字盘快照"); }

Fail bad_path(const std::string& path) {
  return add_param(new_fail("case.snapshotBadPath", "快照里有不该放进用户层的文件：" + path),
                   "file", path);
}

Fail corrupt(const std::string& path) {
  return add_param(new_fail("case.snapshotCorrupt", "快照已损坏：" + path + " 对不上"), "file",
                   path);
}

Fail tree_write_failed(const std::string& text) {
  return add_detail(new_fail("case.snapshotWriteFailed", "写入用户层失败：" + text), text);
}

template <class T>
std::optional<T> unsigned_member(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return required ? std::nullopt : std::optional<T>(T{});
  if (!it->is_number_unsigned()) return std::nullopt;
  uint64_t value = it->get<uint64_t>();
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<SnapshotFile> parse_file(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto path = value.find("path");
  auto sha = value.find("sha256");
  std::optional<uint64_t> size = unsigned_member<uint64_t>(value, "size", true);
  if (path == value.end() || !path->is_string() || sha == value.end() || !sha->is_string() ||
      !size) {
    return std::nullopt;
  }
  return SnapshotFile{path->get<std::string>(), *size, sha->get<std::string>()};
}

std::optional<SnapshotPackage> parse_package(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  auto files = value.find("files");
  if (name == value.end() || !name->is_string() || files == value.end() || !files->is_array()) {
    return std::nullopt;
  }
  SnapshotPackage package{name->get<std::string>(), {}};
  for (const json& file : *files) {
    std::optional<SnapshotFile> parsed = parse_file(file);
    if (!parsed) return std::nullopt;
    package.files.push_back(std::move(*parsed));
  }
  return package;
}

// The temporary sibling a file is copied to before it gets its name.
std::string import_sibling(const std::string& name) {
  std::string base = name.empty() || !is_valid_utf8(name) ? std::string("f") : name;
  return "." + base + ".quor-import";
}

// Copies the file at `source` into the new file `name` of the folder `dir`, which must not exist.
std::error_code copy_new_file(const fs::path& source, int dir, const std::string& name) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return last_error();
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return last_error();
  std::error_code error;
  std::string buffer(65536, '\0');
  while (!error) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = last_error();
    if (n <= 0) break;
    error = write_all_bytes(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  if (::close(out) != 0 && !error) error = last_error();
  return error;
}

// Gives `sibling` the name `name` in `dir` unless something took that name meanwhile (then the
// sibling goes and `taken` is set): the tree's files are never replaced.
std::error_code rename_no_replace(int dir, const std::string& sibling, const std::string& name,
                                  bool& taken) {
  taken = false;
  if (::renameat2(dir, sibling.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::linkat(dir, sibling.c_str(), dir, name.c_str(), 0) == 0) {
      ::unlinkat(dir, sibling.c_str(), 0);
      return {};
    }
    error = errno;
  }
  if (error == EEXIST) {
    taken = true;
    ::unlinkat(dir, sibling.c_str(), 0);
    return {};
  }
  ::unlinkat(dir, sibling.c_str(), 0);
  return std::error_code(error, std::system_category());
}

// Size and SHA-256 of the regular file `rel` beneath `tree`, reached without passing a link.
std::optional<FileDigest> digest_in_tree(int tree, const std::string& rel) {
  UniqueFd fd;
  if (open_beneath_no_links(tree, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return digest_fd(fd.get());
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<SnapshotManifest> parse_snapshot_manifest(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"format",  "version", "texlive",
                                               "created", "project", "packages"};
  std::optional<json> value = parse_json_unique_keys(text, kKeys);
  if (!value || !value->is_object()) return std::nullopt;
  SnapshotManifest manifest;
  auto format = value->find("format");
  if (format == value->end() || !format->is_string()) return std::nullopt;
  manifest.format = format->get<std::string>();
  std::optional<uint32_t> version = unsigned_member<uint32_t>(*value, "version", true);
  if (!version) return std::nullopt;
  manifest.version = *version;
  if (auto year = value->find("texlive"); year != value->end() && !year->is_null()) {
    std::optional<uint32_t> parsed = unsigned_member<uint32_t>(*value, "texlive", true);
    if (!parsed) return std::nullopt;
    manifest.texlive = parsed;
  }
  std::optional<uint64_t> created = unsigned_member<uint64_t>(*value, "created", false);
  if (!created) return std::nullopt;
  manifest.created = *created;
  if (auto project = value->find("project"); project != value->end() && !project->is_null()) {
    if (!project->is_string()) return std::nullopt;
    manifest.project = project->get<std::string>();
  }
  auto packages = value->find("packages");
  if (packages == value->end() || !packages->is_array()) return std::nullopt;
  for (const json& package : *packages) {
    std::optional<SnapshotPackage> parsed = parse_package(package);
    if (!parsed) return std::nullopt;
    manifest.packages.push_back(std::move(*parsed));
  }
  return manifest;
}

Result<SnapshotManifest> unpack_case_snapshot(std::string_view archive, const fs::path& temp) {
  // A snapshot is always a tar archive. Anything else would be unpacked as one single file,
  // up to the whole size limit, only to be refused for its missing manifest afterwards.
  if (!starts_with_tar_header(archive)) return snapshot_bad();
  const fs::path unpacked = temp / "snapshot";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return tree_write_failed(last_error().message());
  if (Status done = unpack_upload(UnpackKind::kSnapshot, archive, temp / "upload", unpacked);
      !done) {
    const std::string& code = done.fail().code;
    if (code == "import.notArchive" || code == "import.pdfOnly") return snapshot_bad();
    return done.fail();
  }
  std::optional<std::string> text = read_file_bytes(unpacked / "quor-case.json");
  if (!text) return snapshot_bad();
  std::optional<SnapshotManifest> manifest = parse_snapshot_manifest(*text);
  if (!manifest || manifest->format != "quor-case") return snapshot_bad();
  if (manifest->version > 1) {
    return new_fail("case.snapshotVersion", "快照是更新版本的 Quor 导出的，请先升级");
  }
  if (manifest->texlive) {
    std::optional<uint32_t> local = local_texlive_year();
    if (local && *local != *manifest->texlive) {
      return add_number_param(
          add_number_param(new_fail("case.snapshotYear",
                                    "快照是 TeX Live " + std::to_string(*manifest->texlive) +
                                        " 的，本机是 " + std::to_string(*local)),
                           "year", *manifest->texlive),
          "local", *local);
    }
  }
  std::set<std::string> names;
  for (const SnapshotPackage& package : manifest->packages) {
    if (!valid_package_name(package.name) || package.files.empty()) return snapshot_bad();
    // A package listed twice would have its second record replace the first, leaving files
    // that no record owns.
    if (!names.insert(package.name).second) return corrupt(package.name);
    for (const SnapshotFile& file : package.files) {
      if (!is_snapshot_path_allowed(file.path)) return bad_path(file.path);
      std::optional<FileDigest> digest = digest_file(unpacked / "texmf" / file.path);
      if (!digest || digest->size != file.size || digest->sha256 != file.sha256) {
        return corrupt(file.path);
      }
    }
  }
  return std::move(*manifest);
}

Result<SnapshotImport> place_case_snapshot(const SnapshotManifest& manifest, const fs::path& temp,
                                           const fs::path& user_tree) {
  UserTreeFiles existing = collect_user_tree_files(user_tree);
  SnapshotImport result;
  result.project = manifest.project;
  std::vector<const SnapshotPackage*> to_import;
  const fs::path unpacked = temp / "snapshot" / "texmf";
  for (const SnapshotPackage& package : manifest.packages) {
    if (existing.contains(package.name)) {
      result.skipped.push_back(package.name);
    } else {
      to_import.push_back(&package);
    }
  }
  std::set<std::string> owned;
  for (const auto& [name, paths] : existing) owned.insert(paths.begin(), paths.end());

  std::error_code tree_ec;
  fs::create_directories(user_tree, tree_ec);
  UniqueFd tree;
  if (!to_import.empty()) {
    if (std::error_code err = open_folder(user_tree, tree)) return tree_write_failed(err.message());
  }
  for (const SnapshotPackage* package : to_import) {
    std::vector<std::string> record;
    for (const SnapshotFile& file : package->files) {
      size_t slash = file.path.rfind('/');
      std::string parent = slash == std::string::npos ? std::string() : file.path.substr(0, slash);
      std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
      // Every folder on the way is made or entered without following a link: a link (or a
      // file) where a folder belongs keeps the file out, like anything else in its place.
      UniqueFd folder;
      if (std::error_code err = make_folders_no_links(tree.get(), parent, folder)) {
        if (err.value() == ELOOP || err.value() == ENOTDIR) {
          result.kept.push_back(file.path);
          continue;
        }
        return tree_write_failed(err.message());
      }
      UniqueFd dir(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return tree_write_failed(last_error().message());
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        // Whatever stands there stays: the same content is the file in place, anything else
        // (other content, a folder, a link, a file that cannot be read) is kept as it is.
        std::optional<FileDigest> digest = digest_in_tree(tree.get(), file.path);
        if (digest && digest->sha256 == file.sha256) {
          if (!owned.contains(file.path)) record.push_back(file.path);
        } else {
          result.kept.push_back(file.path);
        }
        continue;
      }
      std::string sibling = import_sibling(name);
      ::unlinkat(dir.get(), sibling.c_str(), 0);  // a leftover of an interrupted import
      if (std::error_code err = copy_new_file(unpacked / file.path, dir.get(), sibling)) {
        ::unlinkat(dir.get(), sibling.c_str(), 0);
        return tree_write_failed(err.message());
      }
      bool taken = false;
      if (std::error_code err = rename_no_replace(dir.get(), sibling, name, taken)) {
        return tree_write_failed(err.message());
      }
      if (taken) {
        result.kept.push_back(file.path);
        continue;
      }
      record.push_back(file.path);
      ++result.files;
    }
    if (std::error_code err = write_package_record(user_tree, package->name, record)) {
      return tree_write_failed(err.message());
    }
    result.packages.push_back(package->name);
  }
  if (!result.packages.empty()) {
    refresh_ls_r(user_tree, std::chrono::steady_clock::now() + kLsRDeadline);
  }
  return result;
}

Result<SnapshotImport> import_case_snapshot(std::string_view archive, const fs::path& temp,
                                            const fs::path& user_tree) {
  Result<SnapshotManifest> manifest = unpack_case_snapshot(archive, temp);
  if (!manifest) return manifest.fail();
  return place_case_snapshot(*manifest, temp, user_tree);
}

UnpackedSnapshot::~UnpackedSnapshot() {
  std::error_code ec;
  fs::remove_all(temp, ec);
  // The process's folder goes with its last import; another one's scratch folder keeps it.
  ::rmdir(temp.parent_path().c_str());
}

Result<std::unique_ptr<UnpackedSnapshot>> unpack_snapshot_task(std::string_view archive) {
  if (!tool_env_var("TEXMFHOME")) return case_unmanaged_fail();
  // The scratch folders of a process lie in import-<pid>, which the start-up housekeeping
  // removes once the process is gone.
  fs::path parent = data_dir() / "case" / ("import-" + std::to_string(::getpid()));
  std::string pattern;
  std::string error;
  // Another import of this process may remove the folder between its making and the mkdtemp.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    pattern = (parent / "XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      error.clear();
      break;
    }
    error = ec ? ec.message() : last_error().message();
  }
  if (!error.empty()) {
    return add_detail(new_fail("case.snapshotWriteFailed", "建临时目录失败：" + error), error);
  }
  auto unpacked = std::make_unique<UnpackedSnapshot>();
  unpacked->temp = pattern;
  Result<SnapshotManifest> manifest = unpack_case_snapshot(archive, unpacked->temp);
  if (!manifest) return manifest.fail();
  unpacked->manifest = std::move(*manifest);
  return unpacked;
}

Result<SnapshotImport> place_snapshot_task(AppState& state, const UnpackedSnapshot& unpacked) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return case_unmanaged_fail();
  Result<SnapshotImport> imported =
      place_case_snapshot(unpacked.manifest, unpacked.temp, fs::path(*home));
  if (!imported || imported->packages.empty()) return imported;

  refresh_font_map();
  FontMapsOutcome maps = setup_case_font_maps();
  if (const std::string* failure = std::get_if<std::string>(&maps)) {
    std::fprintf(stderr, "[case] 导入快照后登记字体映射失败：%s\n", failure->c_str());
  }
  {
    std::lock_guard lock(state.queue_mutex);
    bool changed = false;
    for (const std::string& name : imported->packages) {
      changed |= state.queue.queue.packages.erase(name) > 0;
    }
    if (changed) save_queue(state.queue);
  }
  imported->packages = sorted(std::move(imported->packages));
  return imported;
}

Result<SnapshotImport> import_snapshot_task(AppState& state, std::string_view archive) {
  Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive);
  if (!unpacked) return unpacked.fail();
  return place_snapshot_task(state, **unpacked);
}

Reply import_snapshot_reply(AppState& state, std::string_view archive) {
  // Refused at once while the user's own TeX is in use or another operation runs; the flag is
  // not held while the archive is unpacked and checked, only while the tree changes.
  if (std::variant<CaseBusy, Reply> early = case_guard(state); std::holds_alternative<Reply>(early)) {
    return std::move(std::get<Reply>(early));
  }
  Result<SnapshotImport> imported = SnapshotImport{};
  try {
    Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive);
    if (!unpacked) return respond_error(unpacked.fail(), 400);
    std::variant<CaseBusy, Reply> guard = case_guard(state);
    if (Reply* refused = std::get_if<Reply>(&guard)) return std::move(*refused);
    CaseBusy busy = std::move(std::get<CaseBusy>(guard));
    imported = place_snapshot_task(state, **unpacked);
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  if (!imported) return respond_error(imported.fail(), 400);
  ordered_json reply;
  reply["packages"] = imported->packages;
  reply["skipped"] = imported->skipped;
  reply["files"] = imported->files;
  reply["kept"] = imported->kept;
  reply["project"] = imported->project ? ordered_json(*imported->project) : ordered_json(nullptr);
  return json_reply(200, dump_json(reply));
}

Reply handle_case_snapshot_import(AppState& state, Request& request) {
  return import_snapshot_reply(state, request.body);
}

Reply handle_project_snapshot_import(AppState& state, Request& request) {
  const std::string* id = request.path_param("id");
  std::shared_ptr<Project> project = id ? find_project(state, *id) : nullptr;
  if (!project) return respond_error(project_not_found(), 404);
  const std::string* path = request.query_param("path");
  if (!path) {
    return respond_error(add_param(new_fail("request.missingParam", "缺少 path"), "names", "path"),
                         400);
  }
  if (!path->ends_with(".quorcase")) return respond_error(snapshot_bad(), 400);
  Result<fs::path> file = safe_project_path(project->root, *path);
  if (!file) return respond_error(file.fail(), 400);
  std::string archive;
  if (std::error_code ec = read_regular_file(*file, archive, kSnapshotBodyLimit)) {
    return respond_error(
        add_detail(new_fail("file.readFailed", "读取失败: " + ec.message()), ec.message()), 400);
  }
  return import_snapshot_reply(state, archive);
}

}  // namespace quor
