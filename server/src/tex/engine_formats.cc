/*
 * Builds the format files of the extra engines and finds the engines whose formats no longer match
 * the built-in TeX. The link between the two is a stamp of the built-in xelatex.fmt, kept in each
 * engine's manifest as `base`. stale_engines compares that stamp with the current one and returns
 * ids; rebuild_engine_formats takes such ids, runs build_format and records the new paths and
 * stamp.
 */
#include "tex/engine_formats.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/runner.h"
#include "core/toolenv.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// One allowance for a whole rebuild_engine_formats call, shared by all its engines rather than
// granted to each.
constexpr auto kRebuildTime = std::chrono::seconds(600);

}  // namespace

// Joins size and modification time in whole seconds: 1234 bytes at second 1700000000 give
// "1234-1700000000". A time before 1970 counts as 0, and a file that cannot be examined gives an
// empty stamp.
std::string format_stamp(const fs::path& root) {
  struct stat st;
  fs::path fmt = root / "texmf-var" / "web2c" / "xetex" / "xelatex.fmt";
  if (::stat(fmt.c_str(), &st) != 0) return "";
  long long seconds = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return std::to_string(static_cast<unsigned long long>(st.st_size)) + "-" +
         std::to_string(seconds);
}

EngineResult<std::vector<fs::path>> build_format(const fs::path& texmf_var,
                                                 const std::vector<EngineFormat>& formats,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::optional<std::string> search = tool_search_path();
  std::optional<fs::path> fmtutil = search ? find_in_path(*search, "fmtutil-user") : std::nullopt;
  if (!fmtutil) return engine_error("engines.installFailed", "找不到 fmtutil-user");
  std::vector<fs::path> built;
  for (const EngineFormat& f : formats) {
    Command command = tool_command(*fmtutil);
    command.args = {"--byfmt", f.format};
    Result<RunOutput> run = run_limited(command, deadline);
    if (!run) {
      return engine_error("engines.installFailed",
                          "无法运行 fmtutil-user：" + start_error_text(run.fail()));
    }
    // For binary "luahbtex" and format "lualatex" this is web2c/luahbtex/lualatex.fmt below
    // texmf_var.
    fs::path file = texmf_var / "web2c" / f.binary / (f.format + ".fmt");
    std::error_code ec;
    // A successful exit is not enough: the format must also exist where expected. The first
    // failure ends the loop, and the paths built so far are not returned.
    if (!run->success || !fs::is_regular_file(file, ec)) {
      return with_param(engine_error("engines.formatFailed", tail_lines(run->output, 30)),
                        "format", f.format);
    }
    built.push_back(std::move(file));
  }
  return built;
}

std::vector<std::string> stale_engines() {
  auto located = locate_builtin_tex();
  if (auto* text = std::get_if<std::string>(&located)) {
    std::fprintf(stderr, "[engines] 跳过引擎根：%s\n", text->c_str());
    return {};
  }
  const BuiltinTex& builtin = std::get<BuiltinTex>(located);
  // A failure here is only logged, and the comparison of stamps goes on.
  if (std::error_code ec = link_engine_root(builtin)) {
    std::fprintf(stderr, "[engines] 重建引擎根的链接失败：%s\n", ec.message().c_str());
  }
  std::string stamp = format_stamp(builtin.root);
  std::vector<std::string> ids;
  for (const EngineSpec& entry : ENGINE_CATALOGUE) {
    std::optional<Manifest> manifest = installed_engine(builtin, entry.id);
    if (manifest && manifest->base != stamp) ids.push_back(entry.id);
  }
  return ids;
}

void rebuild_engine_formats(const std::vector<std::string>& ids) {
  auto located = locate_builtin_tex();
  if (!std::holds_alternative<BuiltinTex>(located)) return;
  const BuiltinTex& builtin = std::get<BuiltinTex>(located);
  auto deadline = std::chrono::steady_clock::now() + kRebuildTime;
  for (const std::string& id : ids) {
    const EngineSpec* entry = find_engine_spec(id);
    if (!entry) continue;
    std::optional<Manifest> manifest = read_engine_manifest(builtin.engine_dir, id);
    if (!manifest) continue;
    auto built = build_format(builtin.texmf_var, entry->formats, deadline);
    if (auto* error = std::get_if<EngineError>(&built)) {
      std::fprintf(stderr, "[engines] 重新生成 %s 的格式失败：%s\n", entry->name.c_str(),
                   error->message.c_str());
      // The manifest on disk keeps its old stamp, so stale_engines lists this engine again next
      // time, while the remaining ids still get their turn.
      continue;
    }
    manifest->formats = std::move(std::get<std::vector<fs::path>>(built));
    manifest->base = format_stamp(builtin.root);
    (void)write_engine_manifest(builtin.engine_dir, id, *manifest);
    std::fprintf(stderr, "[engines] 内置 TeX 换过，已重新生成 %s 的格式\n", entry->name.c_str());
  }
}

}  // namespace quor
