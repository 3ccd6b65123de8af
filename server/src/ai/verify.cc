#include "ai/verify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "compile/driver.h"
#include "compile/jobs.h"
#include "compile/lastgood.h"
#include "compile/joblog.h"
#include "compile/layout.h"
#include "core/app_state.h"
#include "core/beneath.h"
#include "core/bodies.h"
#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/issue.h"
#include "core/jsonfile.h"
#include "core/walls.h"
#include "core/paths.h"
#include "core/project.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "library/entry.h"
#include "library/fileread.h"
#include "library/walk.h"

namespace quor {

namespace {

constexpr uint64_t kTrialFileCap = uint64_t{2} << 30;

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::vector<std::string> split_parts(std::string_view normalized) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t end = normalized.find('/', start);
    if (end == std::string_view::npos) end = normalized.size();
    if (end > start) parts.emplace_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The plain absolute folders of a TeX variable's value ("!!" marks dropped; values with braces
// or variables are skipped, their folders are in the trees found otherwise).
void add_var_folders(std::string_view value, std::vector<fs::path>& out) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of(":;", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    while (item.starts_with("!!")) item.remove_prefix(2);
    if (item.starts_with("/") && item.find_first_of("{}$") == std::string_view::npos)
      out.emplace_back(item);
    start = end + 1;
  }
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The folders TeX of the tool environment takes for TEXMFVAR and TEXMFCONFIG (kpathsea's own
// defaults included), in that order, each possibly a list; empty when kpsewhich gives no answer.
std::vector<std::vector<fs::path>> user_tex_trees() {
  Command command = tool_command("kpsewhich");
  command.args = {"-expand-var=$TEXMFVAR\n$TEXMFCONFIG"};
  auto run = run_limited_unstopped(command, std::chrono::seconds(10));
  std::vector<std::vector<fs::path>> trees(2);
  if (!run.ok() || !run->success) return trees;
  std::string_view rest = run->output;
  for (std::vector<fs::path>& folders : trees) {
    size_t end = rest.find('\n');
    add_var_folders(rest.substr(0, end), folders);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return trees;
}

// fontconfig's per-user cache, which xelatex reads.
std::optional<fs::path> fontconfig_cache() {
  if (std::optional<fs::path> cache = user_cache_home()) return *cache / "fontconfig";
  return std::nullopt;
}

// The input a TeX program stopped on because it may not read it (tex_program_stop); none when
// it stopped on nothing of the kind.
std::optional<std::string> unreadable_input(std::string_view log) {
  std::optional<ProgramStop> stop = tex_program_stop(log);
  if (!stop || stop->reason != "Permission denied") return std::nullopt;
  return stop->file;
}

// The devices a TeX run opens: it writes only to the null device.
constexpr const char* kTrialDevices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"};

}  // namespace

std::string normalize_request_file(std::string_view file) {
  std::string out;
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = file.size();
    std::string_view part = file.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

Fail verify_failed(std::string_view detail) {
  return add_detail(new_fail("ai.verifyFailed", "编译校验没能进行"), detail);
}

// The empty hidden folder that keeps a real folder of the mirror from looking like a leaf.
constexpr const char* kSubfolderMark = ".quor-subfolders";

std::error_code copy_project_tree(const fs::path& source, const fs::path& target,
                                  const std::vector<std::string>& parts) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return ec;
  fs::directory_iterator listing(source, ec);
  if (ec) return ec;
  bool real_subfolder = false, linked_subfolder = false;
  for (const fs::directory_entry& entry : listing) {
    std::string name = entry.path().filename().native();
    std::string shown = lossy_utf8(name);
    if (shown == ".quor" || shown == ".git") continue;
    if (!parts.empty() && shown == parts.front()) {
      if (parts.size() > 1) {
        real_subfolder = true;
        std::vector<std::string> rest(parts.begin() + 1, parts.end());
        if (std::error_code inner = copy_project_tree(source / name, target / name, rest))
          return inner;
      }
      continue;
    }
    if (::symlink((source / name).c_str(), (target / name).c_str()) != 0) return errno_code();
    std::error_code kind_ec;
    linked_subfolder = linked_subfolder || entry.is_directory(kind_ec);
  }
  // TeX's file search (kpathsea) takes a folder with a link count of 2 for one without
  // sub-folders and never looks inside it; links to folders do not count. A real folder whose
  // sub-folders are all links gets an empty hidden one (the search passes over names that begin
  // with "."), so the search finds what lies below those links, as in the project itself.
  if (linked_subfolder && !real_subfolder &&
      ::mkdir((target / kSubfolderMark).c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_code();
  }
  return {};
}

std::vector<fs::path> trial_read_folders(const fs::path& project, const fs::path& scratch) {
  std::vector<fs::path> folders = {"/usr", "/etc", "/var"};
  if (std::optional<std::string> path = tool_search_path()) {
    size_t start = 0;
    std::string_view list = *path;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      fs::path bin(std::string(list.substr(start, end - start)));
      start = end + 1;
      std::error_code ec;
      if (bin.empty() || !fs::is_regular_file(bin / "kpsewhich", ec)) continue;
      fs::path root = fs::weakly_canonical(bin / ".." / "..", ec);
      // A TeX Live root (bin/<platform> two levels down); Debian's trees lie under /usr.
      if (!ec && (fs::exists(root / "texmf-dist", ec) || fs::exists(root / "tlpkg", ec)))
        folders.push_back(root);
    }
  }
  for (const char* var : {"TEXMFROOT", "TEXMFDIST", "TEXMFLOCAL", "TEXMFSYSVAR", "TEXMFSYSCONFIG",
                          "TEXMFHOME", "TEXMFVAR", "TEXMFCONFIG", "TEXMFCACHE", "VARTEXFONTS",
                          "TEXMFAUXTREES"})
    if (std::optional<std::string> value = tool_env_var(var)) add_var_folders(*value, folders);
  folders.push_back("/usr/local/share/fonts");
  if (std::optional<fs::path> home = home_dir()) {
    folders.push_back(*home / ".local" / "share" / "fonts");
    folders.push_back(*home / ".fonts");
    folders.push_back(*home / "texmf");
  }
  if (std::optional<fs::path> cache = fontconfig_cache()) folders.push_back(*cache);
  for (const char* device : kTrialDevices) folders.emplace_back(device);
  folders.push_back(project);
  folders.push_back(scratch);
  return folders;
}

TrialTex trial_tex(const fs::path& scratch) {
  TrialTex tex;
  fs::path var = scratch / "texmf-var";
  std::error_code ec;
  fs::create_directories(var, ec);
  // Laid out as compile_confinement lays out a compile's writes: the output folder (TMPDIR goes
  // there) and the variable tree, which confine_compile_command makes TEXMFVAR, VARTEXFONTS and
  // the first TEXMFCACHE folder and seeds with the font database; then the folder the compile
  // runs in and the null device. The scratch folder itself stays closed, so that none of the
  // three can be swapped for a link that the service would follow when it writes there between
  // passes.
  tex.confinement.write_beneath = {scratch / "out", var, scratch / "src", "/dev/null"};
  // What earlier builds and the service put into the user's trees (font maps, formats) stays
  // visible, read-only, as the trees searched first.
  std::vector<std::vector<fs::path>> user = user_tex_trees();
  tex.aux_trees = user[0];
  tex.read = user[1];
  return tex;
}

std::vector<fs::path> trial_texmf_trees(const fs::path& project, const fs::path& mirror) {
  std::vector<fs::path> trees = project_texmf_trees(project);
  for (fs::path& tree : trees) {
    fs::path mirrored = mirror / tree.filename();
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(mirrored, ec))) tree = mirrored;
  }
  return trees;
}

std::vector<Layout> new_layout_items(const std::vector<Layout>& fresh, std::vector<Layout> baseline) {
  std::vector<Layout> out;
  for (const Layout& item : fresh) {
    auto match = std::find_if(baseline.begin(), baseline.end(), [&](const Layout& old) {
      return old.kind == item.kind && std::fabs(old.pt - item.pt) < 0.5;
    });
    if (match != baseline.end())
      baseline.erase(match);
    else
      out.push_back(item);
  }
  return out;
}

Result<VerifyRun> run_verify_compile(AppState& state, const Project& project,
                                     const std::string& text, const std::string& entry,
                                     const std::vector<std::string>& parts, TrialMode mode) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fs::path scratch =
      data_dir() / "ai-verify" / (hash_str_hex(project.id) + "-" + std::to_string(nanos));
  fs::path src = scratch / "src", out = scratch / "out";
  struct Cleanup {
    fs::path path;
    // By descriptor, whatever the depth of what the compile left: links are removed
    // themselves, never followed.
    ~Cleanup() { remove_tree_by_path(path); }
  } cleanup{scratch};

  // A trial compile's row (core/walls.h) always has Landlock.
  if (!walls_for(ChildKind::kTrialCompile))
    return verify_failed(
        "本机内核不支持 Landlock：试编译只在受限环境中进行，不能无限制地运行 TeX");
  std::error_code ec;
  // The trials' folder holds the project's text: this user's alone, never reached through a link.
  UniqueFd trials;
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(scratch.parent_path(), trials, &owner)) {
    return verify_failed(lossy_utf8(scratch.parent_path().string()) + "：" +
                         private_folder_problem(scratch.parent_path(), err, owner));
  }
  if (::mkdir(scratch.c_str(), 0700) != 0) return verify_failed(error_text(errno_code()));
  if (std::error_code copied = copy_project_tree(project.root, src, parts))
    return verify_failed(error_text(copied));
  fs::path file = src;
  for (const std::string& part : parts) file /= part;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return verify_failed(error_text(errno_code()));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::error_code write_error = n < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return verify_failed(error_text(write_error));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  auto start = std::chrono::steady_clock::now();
  std::string program = choose_job_engine(state, project, entry).program;
  RunLimits limits{memory_limit(state), kTrialFileCap};
  auto timeout = compile_timeout(state);
  fs::create_directories(out, ec);
  // The mirror's links hide the real folders from the walk: make them from the project itself.
  make_tex_folders(project.root, out);
  VerifyRun run;
  static const std::vector<std::string_view> kEngines = {"pdflatex", "xelatex", "lualatex",
                                                         "platex", "uplatex"};
  if (std::find(kEngines.begin(), kEngines.end(), program) != kEngines.end()) {
    TrialTex tex = trial_tex(scratch);
    std::vector<fs::path> read = trial_read_folders(project.root, scratch);
    read.insert(read.end(), tex.read.begin(), tex.read.end());
    run.result = compile_passes(PassesInput{
        .engine = program,
        .project = src,
        .entry = entry,
        .out = out,
        .deadline = std::chrono::steady_clock::now() + timeout,
        .limits = limits,
        .progress = {},
        .jobname_mode = mode == TrialMode::diagnose,
        .read_beneath = std::move(read),
        .confinement = std::move(tex.confinement),
        .aux_trees = std::move(tex.aux_trees),
        .project_trees = trial_texmf_trees(project.root, src),
    });
  } else if (program == "mock") {
    run.result = compile_run(program, src, entry, out, timeout, limits, {});
  } else {
    return verify_failed("试编译不能限制 " + program + " 的文件访问");
  }
  if (!run.result.ok && !run.result.timed_out && !run.result.limit) {
    // In TeX's own error form, so that issues and the diagnosis name the file.
    if (std::optional<std::string> file = unreadable_input(run.result.log)) {
      if (!run.result.log.empty() && run.result.log.back() != '\n') run.result.log += '\n';
      run.result.log += "! 试编译不能读取文件 " + *file +
                        "：它（或它链接到的文件）在试编译可以读取的位置之外。\n";
    }
  }
  auto spent = std::chrono::steady_clock::now() - start;
  run.ms = spent.count() < 0
               ? 0
               : static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  return run;
}

namespace {

// The trial compile of a request, or the reply that refuses it.
std::variant<VerifyRun, Reply> prepare_verify(AppState& state, const std::string& id,
                                              const VerifyIn& in, TrialMode mode) {
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  std::string file = normalize_request_file(in.file);
  Result<fs::path> checked = safe_project_path(project->root, file);
  if (!checked) return respond_error(checked.fail(), 400);
  // The file as it lies in the project: a spelling through a link inside the project (a linked
  // folder, a linked file) names the file that TeX reads under its real path, and the mirror must
  // hold the proposed text there.
  std::error_code resolve_error;
  fs::path resolved = fs::weakly_canonical(*checked, resolve_error);
  if (resolve_error) return respond_error(new_fail("path.unresolvable", "路径非法：无法解析"), 400);
  if (!path_within(project->root, resolved))
    return respond_error(new_fail("path.outside", "路径非法：指向项目目录之外"), 400);
  std::string real = resolved.lexically_relative(project->root).generic_string();
  std::vector<std::string> parts = split_parts(real == "." ? std::string() : real);
  std::optional<std::string> entry;
  if (is_main_document(project->root, file))
    entry = normalize_request_file(real);
  else
    entry = project_entry(state, *project);
  if (!entry) return respond_error(no_main_file(), 400);
  if (parts.empty())
    return respond_error(new_fail("path.outside", "路径非法：指向项目目录之外"), 400);
  try {
    Result<VerifyRun> run = run_verify_compile(state, *project, in.text, *entry, parts, mode);
    if (!run) return respond_error(run.fail(), 500);
    return std::move(run.value());
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
}

}  // namespace

Reply handle_ai_verify(AppState& state, Request& request) {
  auto body = read_body<VerifyIn>(request);
  if (!body) return std::move(body.rejection);
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  auto prepared = prepare_verify(state, id, *body.value, TrialMode::verify);
  if (Reply* reply = std::get_if<Reply>(&prepared)) return std::move(*reply);
  VerifyRun& run = std::get<VerifyRun>(prepared);
  std::vector<Issue> issues = parse_job_log(run.result.log).issues;
  json layout = json::array();
  if (run.result.ok) {
    std::vector<Layout> baseline;
    // The layout of the last success of this very folder only.
    std::string text;
    if (UniqueFd snapshot = open_last_good(project->root);
        snapshot && !read_copy_at(snapshot.get(), "layout.json", text, kProjectFileLimit))
      baseline = read_layout_json(text).value_or(std::vector<Layout>{});
    for (const Layout& item : new_layout_items(layout_items(issues), baseline))
      layout.push_back({{"kind", layout_kind_name(item.kind)},
                        {"line", item.line ? json(*item.line) : json(nullptr)},
                        {"pt", item.pt}});
  }
  json issue_list = json::array();
  for (const Issue& issue : issues) issue_list.push_back(issue_json(issue));
  json reply = {{"issues", issue_list},
                {"layout", layout},
                {"ms", run.ms},
                {"ok", run.result.ok},
                {"timedOut", run.result.timed_out}};
  return json_reply(200, dump_json(reply));
}

Reply handle_ai_diagnose(AppState& state, Request& request) {
  auto body = read_body<VerifyIn>(request);
  if (!body) return std::move(body.rejection);
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  auto prepared = prepare_verify(state, id, *body.value, TrialMode::diagnose);
  if (Reply* reply = std::get_if<Reply>(&prepared)) return std::move(*reply);
  VerifyRun& run = std::get<VerifyRun>(prepared);
  json diagnosis = nullptr;
  if (!run.result.ok) {
    for (const Issue& issue : parse_job_log(run.result.log).issues) {
      if (issue.level != IssueLevel::Error) continue;
      diagnosis = {{"chain", issue.chain},
                   {"file", optional_json(issue.file)},
                   {"here", optional_json(issue.here)},
                   {"kind", issue_kind_name(issue.kind)},
                   {"line", issue.line ? json(*issue.line) : json(nullptr)},
                   {"message", issue.message},
                   {"runaway", optional_json(issue.runaway)}};
      break;
    }
  }
  json reply = {{"diagnosis", diagnosis}, {"ms", run.ms}, {"timedOut", run.result.timed_out}};
  return json_reply(200, dump_json(reply));
}

}  // namespace quor
