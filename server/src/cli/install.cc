/*
 * Installs LaTeX packages or an on-demand engine and turns each failure into a coded error.
 * cli_install either hands an engine name to install_engine_cli, or checks the given words, turns
 * file names among them into package names through the file index in the context, and passes the
 * sorted list to install_packages_cli. Both installers hold the case lock from before the first
 * change until they return. They read the mirror from the context, so an override has to be
 * applied before they run. The file index has a mutex of its own, which is released before the
 * case lock is waited for.
 */
#include "cli/install.h"

#include <algorithm>
#include <cstdio>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/run_settings.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/engine_install.h"
#include "tex/engines.h"
#include "tex/fontmap.h"
#include "texlive/case_guard.h"
#include "texlive/fontmaps.h"
#include "texlive/install.h"
#include "texlive/lookup.h"
#include "texlive/root.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Shared by the two failures where the download source was not reached: an offline install and a
// failed file lookup.
constexpr std::string_view kMirrorHint = "联网后重试；连得上但慢或连不上，就测速换一个下载源";

// Writes to standard error, so that progress does not mix with a result on standard output; with
// JSON output nothing is written.
void progress_line(const CliContext& ctx, const std::string& text) {
  if (ctx.json) return;
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool has_tlmgr() {
  std::optional<std::string> list = tool_search_path();
  return list && find_in_path(*list, "tlmgr");
}

// The case lock, announcing a wait once on standard error.
std::variant<CaseLock, CliError> take_case_lock(const CliContext& ctx) {
  auto lock = wait_case_lock([&ctx] { progress_line(ctx, "== 另一处正在安装宏包，等它结束"); });
  if (auto* error = std::get_if<std::string>(&lock)) {
    return cli_error("case.busy", "等不到另一处安装结束：" + *error, std::nullopt, 3);
  }
  // The lock is moved out to the caller and lasts as long as the caller's variable, which in both
  // installers is until they return.
  return std::move(std::get<CaseLock>(lock));
}

// Whether the TeX Live of the tool search path is Debian's, whose tlmgr does not install.
bool debian_texlive() {
  std::optional<fs::path> root = find_texlive_root();
  // rfind from position 0 is a prefix test: /usr/share/texlive passes and /usr/local/texlive/2024
  // does not. No root at all counts as not Debian.
  return root && root->generic_string().rfind("/usr/share/texlive", 0) == 0;
}

// Quotes each word by itself and then joins them with spaces, so that a shell still sees separate
// arguments. An empty list gives an empty string.
std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += " ";
    out += shell_quote(word);
  }
  return out;
}

}  // namespace

CliError no_tlmgr_error() {
  return cli_error("case.noTlmgr", "没有 tlmgr，装不了宏包",
                   "用完整的 TeX Live（自带 tlmgr），或改用澄笺自带的 quor 命令", 3);
}

// Stops at the first bad name, so one error names one word. File names such as bytefield.sty go
// through the same rule, which allows dots.
std::optional<CliError> check_package_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (valid_package_name(name)) continue;
    return cli_error("case.badName", "宏包名或文件名 " + shell_quote(name) + " 不对",
                     "只能用字母、数字和 - . _，不以 - 开头，最长 64 个字符", 2);
  }
  return std::nullopt;
}

// Settles the id, refuses a TeX that is not managed, then installs under the case lock and words
// each error code it knows. A program name becomes its catalogue id; a name without an entry is
// passed on as it is, and the engines.unknown branch answers for it.
std::variant<std::string, CliError> install_engine_cli(CliContext& ctx, std::string_view name) {
  std::string id(name);
  if (const EngineSpec* spec = engine_spec_for_program(name)) id = spec->id;
  // The ids that the engines.unknown message offers; built-in engines are left out, as they need
  // no install.
  std::string installable;
  for (const EngineSpec& spec : ENGINE_CATALOGUE) {
    if (spec.builtin) continue;
    if (!installable.empty()) installable += "、";
    installable += spec.id;
  }
  // Refused before the lock is taken, so a TeX of the machine's own never makes this command wait
  // for another install.
  if (!current_tool_env()->managed) {
    return cli_error("engines.unmanaged", "用的是本机自己的 TeX，澄笺不管理它的引擎",
                     "用 tlmgr 安装 " + id + "（如 tlmgr install " + id + "）", 3);
  }
  auto lock = take_case_lock(ctx);
  if (auto* error = std::get_if<CliError>(&lock)) return *error;
  progress_line(ctx, "== 安装引擎 " + id);
  EngineInstallSource source;
  // The flag belongs to the address below: only a preset mirror may give way to the archive of the
  // matching year, while a custom address has to hold that year itself.
  source.allow_archive = cli_mirror_is_preset(ctx);
  source.url = cli_mirror_url(ctx);
  auto outcome = install_engine(id, source);
  if (auto* done = std::get_if<EngineInstallOutcome>(&outcome)) return done->id;
  const EngineError& failure = std::get<EngineError>(outcome);
  const std::string& code = failure.code;
  if (code == "engines.unknown") {
    return cli_error(code, "没有 " + std::string(name) + " 这个可安装的引擎",
                     "可装的：" + installable + "（也可以写程序名，如 lualatex、platex）", 2);
  }
  // Trying the same source again would meet the same year, so the hint is to change the source.
  if (code == "engines.repoYear" || code == "engines.yearMismatch") {
    return with_next(
        cli_error(code,
                  "装引擎 " + id + " 失败：下载源的 TeX Live 年份和内置的不一致（" + failure.message + "）",
                  "换回预置镜像（会自动改用对应年份的归档源），自定义源要指向同一年份的 tlnet", 3),
        ctx.program + " mirror probe");
  }
  if (code == "engines.archiveFailed" || code == "engines.downloadFailed") {
    return with_next(cli_error(code,
                               "装引擎 " + id + " 失败：从 " + describe_mirror(ctx) + " 下载不下来（" +
                                   join_output_lines(failure.message, 2) + "）",
                               "检查网络；连得上但慢或连不上，就测速换一个下载源", 3),
                     ctx.program + " mirror probe");
  }
  return cli_error(code, "装引擎 " + id + " 失败：" + join_output_lines(failure.message, 4),
                   std::nullopt, 3);
}

// The checks that can refuse the work, no tlmgr and no write access, come before the case lock, so
// they answer without a wait. On success the result is report.also, the packages beyond those
// asked for.
std::variant<std::vector<std::string>, CliError> install_packages_cli(
    CliContext& ctx, const std::vector<std::string>& packages) {
  std::string names;
  for (const std::string& name : packages) names += (names.empty() ? "" : " ") + name;
  if (!has_tlmgr()) return no_tlmgr_error();
  bool managed = current_tool_env()->managed;
  if (tex_needs_admin(managed)) {
    // The quoted form goes into commands meant for pasting, the plain `names` into the messages.
    std::string words = quoted_words(packages);
    std::string hint =
        debian_texlive()
            ? "这台机器的 TeX Live 由 apt 管理：请用户在终端里跑 sudo apt install 装上含 " + words +
                  " 的 texlive-* 包（要输密码，agent 跑不了）；或改用澄笺内置的 TeX：" + ctx.program +
                  " build <目录> --tex bundled --install"
            : "请用户在终端里跑 sudo tlmgr install " + words + "（要输密码，agent 跑不了）";
    return cli_error("case.needsAdmin", "装 " + names + " 要管理员权限：这台机器的 TeX Live 装在系统目录",
                     hint, 3);
  }
  // Files that the index already ties to one of the packages: when bytefield is asked for and the
  // index maps bytefield.sty to it, bytefield.sty is handed to the install. Entries without a
  // package are skipped.
  std::vector<std::string> seed_files;
  {
    std::lock_guard<std::mutex> lock(ctx.file_index_mutex);
    for (const auto& [file, package] : ctx.file_index.entries) {
      if (package && std::find(packages.begin(), packages.end(), *package) != packages.end()) {
        seed_files.push_back(file);
      }
    }
  }
  auto lock = take_case_lock(ctx);
  if (auto* error = std::get_if<CliError>(&lock)) return *error;
  InstallOutcome outcome = run_case_install(packages, seed_files, managed, cli_mirror_url(ctx),
                                            cli_mirror_is_preset(ctx));
  // A plain string is a failure that left no report; a failed tlmgr run comes as a report with a
  // log and is handled further down.
  if (auto* message = std::get_if<std::string>(&outcome)) {
    return cli_error("case.installFailed", "装 " + names + " 失败：" + *message, std::nullopt, 3);
  }
  InstallReport& report = std::get<InstallReport>(outcome);
  // Tested before the general failure, so that an unreachable source gets its own code and the
  // advice to probe mirrors.
  if (report.offline) {
    return with_next(cli_error("case.offline",
                               "装 " + names + " 失败：连不上下载源 " + describe_mirror(ctx),
                               std::string(kMirrorHint), 3),
                     ctx.program + " mirror probe");
  }
  if (report.ok) {
    // Both steps run with the case lock still held. The setup is for the managed TeX alone and
    // goes before the refresh, which is done for either TeX.
    if (managed) setup_case_font_maps();
    refresh_font_map();
    return report.also;
  }
  return cli_error("case.installFailed",
                   "装 " + names + " 失败，tlmgr 最后几行：" + join_output_lines(report.log, 4),
                   std::nullopt, 3);
}

CliResult cli_install(CliContext& ctx, const std::vector<std::string>& args) {
  // SIZE_MAX lifts the limit on positionals, as one call may name many packages.
  auto parsed = parse_cli_args("install", args, {"engine", "mirror"}, {}, SIZE_MAX);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  if (auto error = apply_mirror_override(ctx, p.value("mirror"))) return *error;
  // The engine branch returns by itself, so everything after it deals with packages only.
  if (std::optional<std::string> engine = p.value("engine")) {
    auto installed = install_engine_cli(ctx, *engine);
    if (CliError* error = std::get_if<CliError>(&installed)) return *error;
    CliOutput out;
    set_output_bool(out, "ok", true);
    set_output_string(out, "engine", std::get<std::string>(installed));
    return CliSuccess{std::move(out), 0};
  }
  if (p.positionals.empty()) {
    return cli_error("cli.missingArg", "没说要装什么",
                     "给宏包名或报错里缺的文件名，如 " + ctx.program + " install bytefield 或 " +
                         ctx.program + " install bytefield.sty",
                     2);
  }
  if (auto error = check_package_names(p.positionals)) return *error;
  std::vector<std::string> packages, files;
  // A dot tells the two apart: bytefield goes to packages, bytefield.sty to files and has to be
  // looked up first.
  for (const std::string& name : p.positionals) {
    (name.find('.') != std::string::npos ? files : packages).push_back(name);
  }
  if (!files.empty()) {
    // Asked here as well as in install_packages_cli, so that no lookup is made for an install that
    // could not follow.
    if (!has_tlmgr()) return no_tlmgr_error();
    std::vector<MissingItem> answers;
    {
      std::lock_guard<std::mutex> lock(ctx.file_index_mutex);
      answers = lookup_file_packages(ctx.file_index, files, cli_mirror_url(ctx),
                                     cli_mirror_is_preset(ctx));
    }
    // The first file without a package ends the command, before anything is installed. Absent is a
    // definite no and exits with 2; any other state, even Found without a package, counts as a
    // failed lookup and exits with 3.
    for (const MissingItem& answer : answers) {
      if (answer.lookup == LookupState::Found && answer.package) {
        packages.push_back(*answer.package);
      } else if (answer.lookup == LookupState::Absent) {
        return cli_error("case.notInTexLive", "TeX Live 里没有 " + answer.file + " 这个文件",
                         "检查拼写；如果它是项目自己的文件，放进项目根目录", 2);
      } else {
        return with_next(cli_error("case.lookupFailed",
                                   "查不到 " + answer.file + " 属于哪个宏包：连不上下载源",
                                   std::string(kMirrorHint), 3),
                         ctx.program + " mirror probe");
      }
    }
  }
  // One package can come in twice: bytefield and bytefield.sty both give bytefield. std::unique
  // drops only neighbours that are equal, so the sort has to come first.
  std::sort(packages.begin(), packages.end());
  packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
  auto also = install_packages_cli(ctx, packages);
  if (CliError* error = std::get_if<CliError>(&also)) return *error;
  CliOutput out;
  set_output_bool(out, "ok", true);
  set_output_list(out, "installed", packages);
  set_output_list(out, "also", std::get<std::vector<std::string>>(also));
  return CliSuccess{std::move(out), 0};
}

}  // namespace quor
