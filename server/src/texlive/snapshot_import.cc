#include "texlive/snapshot_import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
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
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<CheckedSnapshot> unpack_case_snapshot(std::string_view archive, const fs::path& temp,
                                             const fs::path& program, Upload* body) {
  // Of an upload that is a file, its first block is all this process reads.
  std::string head;
  if (body != nullptr && body->file) {
    head.resize(512);
    ssize_t got = ::pread(body->file->fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    archive = head;
  }
  // A snapshot is always a tar archive. Anything else would be unpacked as one single file,
  // up to the whole size limit, only to be refused for its missing manifest afterwards.
  if (!starts_with_tar_header(archive)) return snapshot_bad_fail();
  const fs::path unpacked = temp / "snapshot";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return snapshot_write_fail(last_error().message());
  // The child unpacks and checks the manifest and every file it lists; the year it compares
  // with is the one this process knows.
  std::optional<uint32_t> local = local_texlive_year();
  std::string answer;
  UnpackChildOptions options;
  options.argument = local ? std::to_string(*local) : std::string("-");
  options.program = program;
  options.answer = &answer;
  options.answer_limit = kSnapshotAnswerLimit;
  // An upload that waits for a slot holds its file, not its bytes: a body handed over goes once
  // it is written.
  Status done = body != nullptr
                    ? unpack_upload(UnpackKind::kSnapshot, std::move(*body), temp / "upload",
                                    unpacked, options)
                    : unpack_upload(UnpackKind::kSnapshot, archive, temp / "upload", unpacked,
                                    options);
  if (!done) {
    const std::string& code = done.fail().code;
    if (code == "import.notArchive" || code == "import.pdfOnly") return snapshot_bad_fail();
    return done.fail();
  }
  // What the child checked comes back in its answer and is checked again by the same rules; the
  // manifest in the unpacked tree is not read here.
  return read_snapshot_answer(std::move(answer));
}

Result<SnapshotImport> import_case_snapshot(std::string_view archive, const fs::path& temp,
                                            const fs::path& user_tree) {
  Result<CheckedSnapshot> snapshot = unpack_case_snapshot(archive, temp);
  if (!snapshot) return snapshot.fail();
  return place_case_snapshot(*snapshot, temp, user_tree);
}

UnpackedSnapshot::~UnpackedSnapshot() {
  if (temp.empty()) return;
  // The unpacked tree goes under the limits of the child that made it; then only the empty
  // scratch folder is left.
  discard_unpacked(UnpackKind::kSnapshot, upload_bytes, temp / "snapshot");
  remove_tree_by_path(temp);
  // The process's folder goes with its last import; another one's scratch folder keeps it.
  ::rmdir(temp.parent_path().c_str());
}

Result<std::unique_ptr<UnpackedSnapshot>> unpack_snapshot_task(std::string_view archive,
                                                               Upload* body) {
  if (!tool_env_var("TEXMFHOME")) return case_unmanaged_fail();
  // The scratch folders of a process lie in import-<pid>, each holding Quor's mark
  // (make_import_scratch_folder): the start-up housekeeping removes those whose mark no process
  // holds, and the folder once it is empty.
  fs::path parent = data_dir() / "case" / ("import-" + std::to_string(::getpid()));
  std::string pattern;
  std::string error;
  // Another import of this process may remove the folder between its making and the mkdtemp.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    UniqueFd folders;
    ec = make_private_folder(parent.parent_path(), folders);
    if (!ec) ec = make_private_folder(parent, folders);
    std::optional<fs::path> made;
    if (!ec) made = make_import_scratch_folder(parent);
    if (made) {
      pattern = made->string();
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
  unpacked->upload_bytes = body != nullptr ? body->size() : archive.size();
  Result<CheckedSnapshot> snapshot =
      unpack_case_snapshot(archive, unpacked->temp, unpack_child_program(), body);
  if (!snapshot) return snapshot.fail();
  unpacked->snapshot = std::move(*snapshot);
  return unpacked;
}

Result<SnapshotImport> place_snapshot_task(AppState& state, const UnpackedSnapshot& unpacked) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return case_unmanaged_fail();
  Result<SnapshotImport> imported =
      place_case_snapshot(unpacked.snapshot, unpacked.temp, fs::path(*home));
  // A placing that failed part way keeps the packages placed whole before it (the failure names
  // them): the tree changed for those as much as for a whole import.
  std::vector<std::string> placed;
  if (imported) {
    placed = imported->packages;
  } else if (auto named = imported.fail().params.find("imported");
             named != imported.fail().params.end() && named->is_array()) {
    for (const auto& name : *named) {
      if (name.is_string()) placed.push_back(name.get<std::string>());
    }
  }
  if (placed.empty()) return imported;

  // The map's refresh is told which files of the tree may have come in.
  std::vector<std::string> brought;
  for (const CheckedSnapshot::Package& package : unpacked.snapshot.packages) {
    if (std::find(placed.begin(), placed.end(), package.name) == placed.end()) continue;
    for (uint32_t index : package.files) {
      brought.emplace_back(unpacked.snapshot.files[index].path);
    }
  }
  refresh_font_map(brought);
  FontMapsOutcome maps = setup_case_font_maps();
  if (const std::string* failure = std::get_if<std::string>(&maps)) {
    std::fprintf(stderr, "[case] 导入快照后登记字体映射失败：%s\n", failure->c_str());
  }
  {
    std::lock_guard lock(state.queue_mutex);
    bool changed = false;
    for (const std::string& name : placed) {
      changed |= state.queue.queue.packages.erase(name) > 0;
    }
    if (changed) save_queue(state.queue);
  }
  if (imported) imported->packages = sorted(std::move(imported->packages));
  return imported;
}

Result<SnapshotImport> import_snapshot_task(AppState& state, std::string_view archive) {
  Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive);
  if (!unpacked) return unpacked.fail();
  return place_snapshot_task(state, **unpacked);
}

Reply import_snapshot_reply(AppState& state, std::string_view archive, Upload* body) {
  // Refused at once while the user's own TeX is in use or another operation runs; the flag is
  // not held while the archive is unpacked and checked, only while the tree changes.
  if (std::variant<CaseBusy, Reply> early = case_guard(state); std::holds_alternative<Reply>(early)) {
    return std::move(std::get<Reply>(early));
  }
  Result<SnapshotImport> imported = SnapshotImport{};
  try {
    Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive, body);
    if (!unpacked) return respond_error(unpacked.fail(), unpack_fail_status(unpacked.fail()));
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
  Upload upload = upload_of(request);
  return import_snapshot_reply(state, upload.bytes, &upload);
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
  if (!path->ends_with(".quorcase")) return respond_error(snapshot_bad_fail(), 400);
  Result<fs::path> file = safe_project_path(project->root, *path);
  if (!file) return respond_error(file.fail(), 400);
  // The file goes to the unpacking child as the upload routes' bodies do, as it lies on disk:
  // opened here, read by the child alone, so a refusal of the case guard costs no read.
  auto opened = std::make_shared<BodyFile>();
  if (std::error_code ec = open_regular_file(*file, kSnapshotBodyLimit, opened->fd, opened->size)) {
    return respond_error(
        add_detail(new_fail("file.readFailed", "读取失败: " + ec.message()), ec.message()), 400);
  }
  Upload archive(std::move(opened));
  return import_snapshot_reply(state, {}, &archive);
}

}  // namespace quor
