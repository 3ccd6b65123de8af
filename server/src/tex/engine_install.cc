/*
 * Brings an engine's containers into a private work folder, checks them, unpacks them and spreads
 * their contents over the engine folder and the user's TeX trees. The two route handlers call the
 * task functions; install_engine sets the deadline and owns the work folder, and
 * install_engine_files does the steps. Until the binaries have reported the right year, nothing of
 * the engine is placed, so errors return directly. From then on the Manifest under construction
 * doubles as the undo list, and each failure passes through Rollback. The manifest is written
 * last, so its presence stands for a complete install.
 */
#include "tex/engine_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/runner.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "tex/engine_files.h"
#include "tex/engine_formats.h"
#include "tex/fontmap.h"
#include "texlive/case_guard.h"
#include "texlive/container.h"
#include "texlive/root.h"
#include "texlive/sources.h"
#include "texlive/tlmgr.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// One budget for the whole install: install_engine turns it into a fixed point in time, which the
// downloads, unpacking, year checks and format builds then share.
constexpr auto kInstallTime = std::chrono::seconds(600);
// Counted afresh for each probe and not taken from the install's deadline, so a slow source delays
// a probe by about 20 s at worst.
constexpr auto kProbeTime = std::chrono::seconds(20);
// Must agree with the byte range "0-8191" that repository_year asks curl for, so that a folder and
// an address are judged on the same stretch of the database.
constexpr size_t kTlpdbHead = 8192;
// A year ahead stands in for "no limit" because run_limited wants a point in time; adding the
// clock's maximum to now() would overflow.
constexpr auto kUnbounded = std::chrono::hours(24 * 365);

EngineError install_failed(std::string message) {
  return engine_error("engines.installFailed", std::move(message));
}

// The test is case-sensitive and decides between two worlds: whatever fails it is treated as a
// path to a local folder.
bool is_http(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// Four bytes read as a year when the byte after them does not continue a character.
std::optional<uint32_t> year_at(std::string_view text) {
  // For example "202é" is five bytes, 32 30 32 C3 A9; the fifth, A9, masked with C0 gives 80, so
  // the first four bytes would cut a character and no year is given. With exactly four bytes there
  // is nothing to look at.
  if (text.size() > 4 && (static_cast<unsigned char>(text[4]) & 0xC0) == 0x80) return std::nullopt;
  return parse_year4(text);
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// A program on the tool search path, or none when there is no search path or no such program.
std::optional<fs::path> find_tool(std::string_view name) {
  std::optional<std::string> path = tool_search_path();
  if (!path) return std::nullopt;
  return find_in_path(*path, name);
}

// Follows links, and an error such as a missing file counts as "not regular".
bool is_regular_following(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A regular file that is not reached through a link at its own name: what an unpacked
// container may offer as a program.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status describes the name itself, so a link gives false even when it leads to a
  // regular file.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The stem of a container name: the text up to its first ".tar.xz".
std::string container_stem(const std::string& name) {
  // "foo.tar.xz" gives "foo". The stem is both the key looked up in the package database and the
  // folder name below x/, where the binaries are later sought as "{package}.{platform}".
  size_t at = name.find(".tar.xz");
  return at == std::string::npos ? name : name.substr(0, at);
}

// The files a failed install placed go again: the manifest under construction lists them, and
// format files that a failed build made are among `new_formats`. Kanji maps that were switched
// on are switched off again. Every failure here is swallowed.
struct Rollback {
  // The entry, the built-in TeX and the manifest are references: they must outlive this object,
  // and whatever the install adds to the manifest later is covered without telling the rollback.
  const EngineSpec& entry;
  const BuiltinTex& builtin;
  Manifest& manifest;
  std::vector<fs::path> new_formats;  // format files that did not exist before the build
  bool maps_enabled = false;
  EngineDeadline deadline;

  // Hands back the error it was given, so a failing step can undo and report in one statement:
  // return rollback(...).
  EngineError operator()(EngineError error) {
    if (maps_enabled) (void)set_kanji_maps(entry.kanji_maps, false, deadline);
    for (const fs::path& format : new_formats) {
      // Once the build has succeeded, manifest.formats already holds the built files; the search
      // keeps a new format from being listed twice. After a failed build the manifest has none,
      // and all of new_formats are added.
      bool listed = false;
      for (const fs::path& f : manifest.formats) listed = listed || f == format;
      if (!listed) manifest.formats.push_back(format);
    }
    remove_engine_files(builtin, manifest);
    std::error_code ec;
    fs::remove(builtin.engine_dir / (entry.id + ".json.tmp"), ec);
    return error;
  }
};

// Fetches the file at `relative` below the repository (folder or http(s)) into `dest`; a
// download stops past `max_bytes`.
std::optional<EngineError> fetch_from_repository(const std::string& repository,
                                                 const std::string& relative, const fs::path& dest,
                                                 uint64_t max_bytes, EngineDeadline deadline) {
  // A folder source is copied directly; the size limit and the deadline apply to the curl branch
  // only.
  if (!is_http(repository)) {
    fs::path from = fs::path(repository) / relative;
    std::error_code ec;
    fs::copy_file(from, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return install_failed("读取 " + from.string() + " 失败：" + os_text(ec));
    return std::nullopt;
  }
  std::optional<fs::path> curl = find_tool("curl");
  if (!curl) return install_failed("找不到 curl，无法下载");
  std::string address = repository + "/" + relative;
  Result<RunOutput> run = curl_download(*curl, address, dest, deadline, max_bytes);
  if (!run) return install_failed("无法运行 curl：" + start_error_text(run.fail()));
  // Tested before the exit status, because a download cut off at the limit should be reported as
  // too big and not as a general curl failure. The partial file is deleted so that no later step
  // can pick it up.
  if (download_too_big(*run, dest, max_bytes)) {
    std::error_code ec;
    fs::remove(dest, ec);
    return with_param(engine_error("engines.downloadFailed",
                                   "超过 " + std::to_string(max_bytes) + " 字节，已停止"),
                      "url", address);
  }
  // Both are needed: a successful exit without a file at `dest` is still a failed download,
  // reported with curl's last five output lines.
  if (run->success && is_regular_following(dest)) return std::nullopt;
  return with_param(engine_error("engines.downloadFailed", tail_lines(run->output, 5)), "url",
                    address);
}

// Fetches every container of `containers` from the repository into `work`, a download stopped
// at the size the package database `tlpdb` lists for it. A container it does not list is not
// fetched: the check that follows refuses it.
std::optional<EngineError> download_containers(const std::string& repository,
                                               const std::vector<std::string>& containers,
                                               const std::string& tlpdb, const fs::path& work,
                                               EngineDeadline deadline) {
  for (const std::string& c : containers) {
    // The listed size serves as the download limit, so a server that sends more than the database
    // promises is cut off early; the exact comparison comes later, in check_container.
    std::optional<uint64_t> listed = container_facts(tlpdb, container_stem(c)).size;
    if (!listed) continue;
    if (auto error =
            fetch_from_repository(repository, "archive/" + c, work / c, *listed, deadline)) {
      return error;
    }
  }
  return std::nullopt;
}

// The repository's package database, which every downloaded container is checked against
// before it is unpacked: a folder's own file, or an http(s) repository's fetched into `work`.
EngineResult<std::string> repository_tlpdb(const std::string& repository, const fs::path& work,
                                           EngineDeadline deadline) {
  const std::string relative = "tlpkg/texlive.tlpdb";
  fs::path file = fs::path(repository) / relative;
  // Only an http(s) database is fetched, with kTlpdbMaxBytes as its limit; a folder's file is read
  // where it lies.
  if (is_http(repository)) {
    file = work / "texlive.tlpdb";
    if (auto error = fetch_from_repository(repository, relative, file, kTlpdbMaxBytes, deadline)) {
      return *error;
    }
  }
  std::optional<std::string> text = read_file_bytes(file);
  if (!text) return install_failed("读不到软件源的宏包数据库 " + file.string());
  return *text;
}

// The first binary of every binary package must report the built-in TeX Live's year.
std::optional<EngineError> check_binary_years(const EngineSpec& entry, const BuiltinTex& builtin,
                                              const fs::path& work, EngineDeadline deadline) {
  for (const EngineBinary& binary : entry.binaries) {
    // front() on an empty list is undefined, and a package without names has nothing to run.
    if (binary.names.empty()) continue;
    const std::string& name = binary.names.front();
    // The first part below x/ must equal the container_stem of the package's container, since that
    // is where the unpacking put it.
    fs::path path = work / "x" / (binary.package + "." + builtin.platform) / "bin" /
                    builtin.platform / name;
    // A link in the container is never followed, not even to run it.
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(path, link_ec))) {
      return install_failed(binary.package + "." + builtin.platform + ".tar.xz 里没有 " + name);
    }
    Command command = tool_command(path);
    command.args = {"--version"};
    Result<RunOutput> run = run_limited(command, deadline);
    if (!run) return install_failed("无法运行 " + name + "：" + start_error_text(run.fail()));
    // The exit status is not consulted; what counts is whether the output carries a readable year.
    std::optional<uint32_t> year = version_output_year(run->output);
    if (!year) {
      return install_failed(name + " 不认 --version：" + tail_lines(run->output, 5));
    }
    // Only an exact match passes: with a built-in 2024, a binary reporting 2025 is refused just
    // like one reporting 2023.
    if (*year != builtin.year) {
      EngineError error =
          engine_error("engines.yearMismatch", name + ": TeX Live " + std::to_string(*year));
      error = with_param(std::move(error), "got", uint64_t{*year});
      return with_param(std::move(error), "want", uint64_t{builtin.year});
    }
  }
  return std::nullopt;
}

// One binary into the engine folder: thinned by lipo when it is a universal file, else copied.
std::error_code place_binary(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  Command lipo = tool_command("lipo");
  lipo.args = {src.string(), "-thin", "x86_64", "-output", dst.string()};
  // lipo works on local files only and is not held to the install's deadline.
  Result<RunOutput> thinned = run_limited(lipo, std::chrono::steady_clock::now() + kUnbounded);
  // When lipo cannot be started, rejects a file that is not universal, or leaves no regular file,
  // the plain copy below takes over; none of these is an error by itself.
  if (thinned && thinned->success && is_regular_following(dst)) {
    fs::permissions(dst, static_cast<fs::perms>(0755), ec);
    return ec;
  }
  // Clears away anything lipo left half written. A failed removal is ignored, since the copy
  // reports its own error.
  fs::remove(dst, ec);
  ec.clear();
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec;
  fs::permissions(dst, static_cast<fs::perms>(0755), ec);
  return ec;
}

// Links count 0 so that a program link does not add its binary's size a second time; errors also
// count 0 and never stop the sum.
uint64_t own_size(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return 0;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Makes the folder "x" the install unpacks into, in its work folder `work`.
std::error_code make_work_folder(const fs::path& work) {
  // create_directory makes one level only, so `work` must already exist.
  std::error_code ec;
  fs::create_directory(work / "x", ec);
  return ec;
}

}  // namespace

// From "X (TeX Live 2024)" the text after the marker is "2024)", which gives 2024. Only the first
// marker is tried: if no year follows it, the result is none even when a later one would fit.
std::optional<uint32_t> version_output_year(std::string_view output) {
  constexpr std::string_view kMarker = "(TeX Live ";
  size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return year_at(output.substr(at + kMarker.size()));
}

// Walks the text line by line without copying it. For "name x\n  depend release/2025\n" the second
// line is trimmed, the prefix is cut off and 2025 is returned.
std::optional<uint32_t> tlpdb_release_year(std::string_view text) {
  constexpr std::string_view kPrefix = "depend release/";
  size_t start = 0;
  // With <= a start just behind a final newline is still valid: it gives one empty line, find
  // returns npos and the break ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos
                                                                              : end - start);
    // The carriage return is in the set, so files with CRLF line ends are read the same way.
    size_t first = line.find_first_not_of(" \t\r\f\v");
    size_t last = line.find_last_not_of(" \t\r\f\v");
    line = first == std::string_view::npos ? std::string_view{}
                                           : line.substr(first, last - first + 1);
    if (line.starts_with(kPrefix)) {
      // A line with the prefix but no readable year does not end the search; the following lines
      // still get their chance.
      if (std::optional<uint32_t> year = year_at(line.substr(kPrefix.size()))) return year;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<uint32_t> repository_year(std::string_view source) {
  std::string head;
  if (is_http(source)) {
    std::optional<fs::path> curl = find_tool("curl");
    if (!curl) return std::nullopt;
    Command command = tool_command(*curl);
    // The range is inclusive, so 0-8191 is 8192 bytes. -f makes curl fail on an HTTP error instead
    // of printing the error page, which leaves no release line to find and so gives none.
    command.args = {"-fsSL", "--connect-timeout", "10", "-r", "0-8191",
                    std::string(source) + "/tlpkg/texlive.tlpdb"};
    Result<RunOutput> run = run_limited(command, std::chrono::steady_clock::now() + kProbeTime);
    if (!run) return std::nullopt;
    head = run->output;
  } else {
    fs::path file = fs::path(std::string(source)) / "tlpkg" / "texlive.tlpdb";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(kTlpdbHead, '\0');
    // read may return fewer bytes than asked for, so the buffer is cut to what arrived; an empty
    // file leaves an empty text and therefore no year.
    ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    // The cut at 8192 bytes can fall inside a multi-byte character, so the bytes cannot be assumed
    // to be valid UTF-8.
    head = lossy_utf8(bytes);
  }
  return tlpdb_release_year(head);
}

std::vector<std::string> next_missing_import(const fs::path& import_dir,
                                             const std::vector<std::string>& containers) {
  std::vector<std::string> missing;
  for (const std::string& name : containers) {
    if (!is_regular_following(import_dir / name)) missing.push_back(name);
  }
  return missing;
}

// Bins are bare names and are joined to `bin_dir`, while runfiles and formats are used as the full
// paths the manifest holds. The files must already be in place, because the sizes are read from
// disk.
uint64_t installed_size(const Manifest& manifest, const fs::path& bin_dir) {
  uint64_t total = 0;
  for (const std::string& name : manifest.bins) total += own_size(bin_dir / name);
  for (const fs::path& path : manifest.runfiles) total += own_size(path);
  for (const fs::path& path : manifest.formats) total += own_size(path);
  return total;
}

// Runs in two phases. Up to the year check the engine's files exist only in `work`, which the
// caller deletes; after it, files go into lasting folders, and a new step that can fail there must
// record what it places before it leaves through `rollback`.
EngineResult<EngineInstallOutcome> install_engine_files(const EngineSpec& entry,
                                                        const BuiltinTex& builtin,
                                                        const EngineInstallSource& source,
                                                        const fs::path& work,
                                                        EngineDeadline deadline) {
  std::vector<std::string> containers = engine_containers(entry, builtin.platform);
  std::optional<std::string> archive;
  // The downloading source's package database; staged files have none to be checked against.
  std::optional<std::string> tlpdb;

  if (source.import) {
    fs::path import_dir = builtin.engine_dir / "import";
    // All missing names are gathered before failing, so the user can stage them in one go and need
    // not discover them one at a time.
    std::vector<std::string> missing = next_missing_import(import_dir, containers);
    if (!missing.empty()) {
      std::string joined;
      for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + name;
      return with_param(engine_error("engines.importMissing", joined), "files", joined);
    }
    for (const std::string& name : containers) {
      std::error_code ec;
      // The missing check above follows links, so a link to a regular file passes it and has to be
      // refused here.
      if (!is_plain_file(import_dir / name)) return install_failed(name + " 是链接，不安装");
      fs::copy_file(import_dir / name, work / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return install_failed("读取 " + name + " 失败：" + os_text(ec));
    }
  } else {
    std::string repository =
        source.url ? *source.url
                   : read_repository_or_ctan(builtin.tlmgr,
                                             std::chrono::steady_clock::now() + kProbeTime);
    while (!repository.empty() && repository.back() == '/') repository.pop_back();
    // A source whose year cannot be read is not refused here; the year the unpacked binaries
    // report then decides.
    std::optional<uint32_t> year = repository_year(repository);
    if (year && *year != builtin.year) {
      auto year_error = [&](std::string code) {
        EngineError error = engine_error(std::move(code), repository);
        error = with_param(std::move(error), "year", uint64_t{*year});
        return with_param(std::move(error), "want", uint64_t{builtin.year});
      };
      // Only a newer source can be swapped for the archive. With a built-in 2024, a 2025 source
      // leads to the archive if that is allowed, while a 2023 source fails at once.
      if (*year < builtin.year || !source.allow_archive) return year_error("engines.repoYear");
      for (const std::string& candidate :
           archive_repositories(builtin.year, is_cn_preset_mirror(repository))) {
        // An optional without a value never equals a year, so an unreachable candidate is skipped
        // just like one of the wrong year.
        if (repository_year(candidate) == builtin.year) {
          std::fprintf(stderr, "[engines] 软件源已是 TeX Live %u，本机是 %u：改用归档源 %s\n", *year,
                       builtin.year, candidate.c_str());
          repository = candidate;
          archive = candidate;
          break;
        }
      }
      // `repository` changes only when a candidate matches, so this error still names the original
      // source.
      if (!archive) return year_error("engines.archiveFailed");
    }
    // Read after a possible switch to the archive, so that sizes and checksums come from the same
    // repository as the containers.
    EngineResult<std::string> database = repository_tlpdb(repository, work, deadline);
    if (auto* error = std::get_if<EngineError>(&database)) return *error;
    tlpdb = std::get<std::string>(std::move(database));
    if (std::optional<EngineError> error =
            download_containers(repository, containers, *tlpdb, work, deadline)) {
      return *error;
    }
  }

  for (const std::string& name : containers) {
    // Must come before unpacking, so that a container that does not match its listing is never
    // opened.
    if (tlpdb) {
      if (std::optional<std::string> refused =
              check_container(work / name, container_facts(*tlpdb, container_stem(name)))) {
        return install_failed(name + "：" + *refused);
      }
    }
    // Each container gets a folder of its own, which keeps their trees apart and lets later steps
    // address one package by name.
    fs::path into = work / "x" / container_stem(name);
    std::error_code ec;
    fs::create_directories(into, ec);
    if (ec) return install_failed("无法创建临时目录：" + os_text(ec));
    if (std::optional<std::string> failure =
            unpack_container(builtin.tlmgr, work / name, into, deadline)) {
      return install_failed(*failure);
    }
  }

  if (std::optional<EngineError> error = check_binary_years(entry, builtin, work, deadline)) {
    return *error;
  }

  Manifest manifest;
  manifest.year = builtin.year;
  // Taken before the formats are built: if the built-in TeX Live changes during the install, the
  // stored stamp differs from the new one and the formats count as stale.
  manifest.base = format_stamp(builtin.root);
  Rollback rollback{entry, builtin, manifest, {}, false, deadline};

  for (const std::string& runtime : entry.runtime) {
    fs::path from = work / "x" / runtime;
    // A texmf-dist that is a link is not the container's tree: it is neither followed here nor
    // copied (copy_texmf_tree skips links).
    std::error_code dir_ec;
    fs::file_status top = fs::symlink_status(from / "texmf-dist", dir_ec);
    // A container may hold its tree below texmf-dist or directly at its top; in the first case
    // that level is dropped, so the same relative paths land in TEXMFHOME either way.
    if (fs::is_directory(top)) from /= "texmf-dist";
    if (fs::is_symlink(top)) return rollback(install_failed(runtime + ".tar.xz 的 texmf-dist 是链接，不安装"));
    TreeCopy copy;
    std::error_code ec = copy_texmf_tree(from, from, builtin.texmf_home, copy);
    // Recorded before the error is looked at, so that files of a copy that broke off halfway are
    // removed as well.
    manifest.runfiles.insert(manifest.runfiles.end(), copy.created.begin(), copy.created.end());
    if (ec && !copy.blocked.empty()) return rollback(install_failed(blocked_copy_message(copy.blocked)));
    if (ec) {
      return rollback(
          install_failed("写入 " + builtin.texmf_home.string() + " 失败：" + os_text(ec)));
    }
  }

  if (std::error_code ec = link_engine_root(builtin)) {
    return rollback(install_failed("建引擎根失败：" + os_text(ec)));
  }

  fs::path bin_dir = builtin.engine_dir / "bin" / builtin.platform;
  for (const EngineBinary& binary : entry.binaries) {
    for (const std::string& name : binary.names) {
      fs::path src = work / "x" / (binary.package + "." + builtin.platform) / "bin" /
                     builtin.platform / name;
      if (!is_plain_file(src)) {
        return rollback(install_failed(binary.package + "." + builtin.platform + ".tar.xz 里没有 " +
                                       name));
      }
      fs::path dst = bin_dir / name;
      std::error_code ignored;
      // An old file or link at the name goes first; copying onto a link would otherwise write into
      // the file it points to.
      fs::remove(dst, ignored);
      // Noted before the placing, so that a half-written binary is on the undo list.
      manifest.bins.push_back(name);
      if (std::error_code ec = place_binary(src, dst)) {
        return rollback(install_failed("放置 " + name + " 失败：" + os_text(ec)));
      }
    }
  }

  // The target is the bare binary name, so the link resolves inside the folder it lies in. An
  // existing entry is removed first because a symlink cannot be created over one.
  for (const EngineLink& link : entry.links) {
    fs::path dst = bin_dir / link.program;
    std::error_code ec;
    fs::remove(dst, ec);
    manifest.bins.push_back(link.program);
    ec.clear();
    fs::create_symlink(link.binary, dst, ec);
    if (ec) return rollback(install_failed("建链接 " + link.program + " 失败：" + os_text(ec)));
  }

  // Must come before the formats are built: kpathsea finds files through ls-R where a tree has
  // one, and an old list would hide the runtime files just copied.
  refresh_ls_r(builtin.texmf_home, deadline);

  for (const EngineFormat& format : entry.formats) {
    fs::path file = builtin.texmf_var / "web2c" / format.binary / (format.format + ".fmt");
    std::error_code ec;
    // Remembers only formats that are absent now, so a failed build does not cost the user formats
    // that were there before. The path must match the one build_format writes to.
    if (!fs::exists(fs::symlink_status(file, ec))) rollback.new_formats.push_back(file);
  }
  EngineResult<std::vector<fs::path>> built = build_format(builtin.texmf_var, entry.formats,
                                                           deadline);
  if (auto* error = std::get_if<EngineError>(&built)) return rollback(*error);
  manifest.formats = std::get<std::vector<fs::path>>(built);

  if (!entry.kanji_maps.empty()) {
    manifest.kanji = true;
    // Set before the call, so that maps are switched off again even if switching them on fails
    // partway.
    rollback.maps_enabled = true;
    if (std::optional<EngineError> error = set_kanji_maps(entry.kanji_maps, true, deadline)) {
      return rollback(*error);
    }
  }

  // Only now are all files in place to be measured; program links are among the bins but add 0.
  manifest.bytes = installed_size(manifest, bin_dir);

  if (std::error_code ec = write_engine_manifest(builtin.engine_dir, entry.id, manifest)) {
    return rollback(install_failed("写入清单失败：" + os_text(ec)));
  }
  return EngineInstallOutcome{archive, entry.id, manifest.bytes};
}

// Owns what surrounds the install: the lookup, the single deadline and the work folder, which is
// removed after success and after a returned error alike.
EngineResult<EngineInstallOutcome> install_engine(std::string_view id, const EngineInstallSource& source) {
  const EngineSpec* entry = find_engine_spec(id);
  // Engines that are part of the built-in TeX Live are refused with the same error as unknown ids,
  // since there is nothing to install for them.
  if (!entry || entry->builtin) {
    return with_param(engine_error("engines.unknown", std::string(id)), "engine", std::string(id));
  }
  std::variant<BuiltinTex, std::string> located = locate_builtin_tex();
  if (auto* failure = std::get_if<std::string>(&located)) return install_failed(*failure);
  const BuiltinTex& builtin = std::get<BuiltinTex>(located);
  EngineDeadline deadline = std::chrono::steady_clock::now() + kInstallTime;

  // A name of its own in a folder every user may write to: nobody can take it ahead.
  std::optional<fs::path> made = make_private_temp_dir("quor-engine-");
  if (!made) return install_failed("无法创建临时目录：" + os_text({errno, std::generic_category()}));
  const fs::path work = *made;
  std::error_code ec;
  if (std::error_code inner = make_work_folder(work)) {
    fs::remove_all(work, ec);
    return install_failed("无法创建临时目录：" + os_text(inner));
  }
  EngineResult<EngineInstallOutcome> result =
      install_engine_files(*entry, builtin, source, work, deadline);
  fs::remove_all(work, ec);
  // Staged files are kept when the install fails, so it can be tried again without uploading them
  // anew. On success the whole import folder goes, not just this engine's containers.
  if (source.import && std::holds_alternative<EngineInstallOutcome>(result)) {
    fs::remove_all(builtin.engine_dir / "import", ec);
  }
  return result;
}

EngineResult<EngineInstallOutcome> install_engine_task(std::string_view id,
                                                       const EngineInstallSource& source) {
  return install_engine(id, source);
}

// Stores one uploaded container and returns the ids of the engines that use it; one container can
// serve several engines. Nothing is unpacked or checked here beyond the name.
EngineResult<std::vector<std::string>> import_engine_task(std::string_view name,
                                                          const std::string& body) {
  std::variant<BuiltinTex, std::string> located = locate_builtin_tex();
  if (auto* failure = std::get_if<std::string>(&located)) return install_failed(*failure);
  const BuiltinTex& builtin = std::get<BuiltinTex>(located);
  std::vector<std::string> ids;
  for (const EngineSpec& entry : ENGINE_CATALOGUE) {
    for (const std::string& container : engine_containers(entry, builtin.platform)) {
      // Only a name that equals a catalogue container for this platform gets past this loop, and
      // only such a name is used to form the paths below.
      if (container == name) {
        ids.push_back(entry.id);
        break;
      }
    }
  }
  if (ids.empty()) {
    return with_param(engine_error("engines.importUnknown", std::string(name)), "file",
                      std::string(name));
  }
  fs::path import_dir = builtin.engine_dir / "import";
  std::error_code ec;
  fs::create_directories(import_dir, ec);
  if (ec) return install_failed("无法创建导入目录：" + os_text(ec));
  fs::path file = import_dir / std::string(name);
  // Written under a fresh name and renamed into place: a link at the name is replaced, never
  // written through.
  fs::path temp = import_dir / ("." + std::string(name) + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something has appeared at the name since the unlink, instead of
  // writing into it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) ec.assign(errno, std::generic_category());
  if (fd >= 0) {
    ec = write_all_bytes(fd, body);
    // A write error may surface only at close, so its result counts too, but it does not replace
    // an earlier error. The rename happens only when both went well, so a broken upload never
    // takes the final name.
    if (::close(fd) != 0 && !ec) ec.assign(errno, std::generic_category());
    if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec.assign(errno, std::generic_category());
    if (ec) ::unlink(temp.c_str());
  }
  if (ec) return install_failed("保存 " + std::string(name) + " 失败：" + os_text(ec));
  return ids;
}

// Refuses with 409 when the TeX in use is not the managed one or when another install holds the
// busy mark; other failures of the install go through engines_error_response.
Reply handle_engine_install(AppState& state, Request& request) {
  if (!current_tool_env()->managed) {
    return respond_error(
        new_fail("engines.unmanaged", "用的是本机自己的 TeX，引擎请用 tlmgr 安装"), 409);
  }
  EngineInstallSource source;
  {
    // Parsing without exceptions turns a missing or malformed body into a value that is no object,
    // so `import` stays false and the install downloads.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    source.import = body.is_object() && body.contains("source") && body["source"] == "import";
  }
  // Held from here until the install is over, so that two installs do not write to the same
  // folders at once.
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(new_fail("case.busy", "已有一次安装在进行"), 409);
  {
    // The block ends the lock right after the read; held longer, it would keep others from the
    // settings for the whole install.
    SettingsGuard settings = lock_settings(state);
    source.url = mirror_url(*settings);
  }
  {
    SettingsGuard settings = lock_settings(state);
    // A repository the user entered themselves is never swapped for the archive: if its year is
    // newer, the install ends with engines.repoYear.
    source.allow_archive = settings->mirror != "custom";
  }
  std::optional<EngineResult<EngineInstallOutcome>> result;
  try {
    result = install_engine_task(*request.path_param("id"), source);
  } catch (const std::exception&) {
    busy.reset();
    return respond_error(new_fail("engines.installCrashed", "安装过程异常中断"), 500);
  }
  busy.reset();
  if (auto* error = std::get_if<EngineError>(&*result)) return engines_error_response(*error);
  const EngineInstallOutcome& outcome = std::get<EngineInstallOutcome>(*result);
  // Done only after a successful install, which may have brought new fonts and maps.
  refresh_font_map();
  nlohmann::ordered_json reply;
  reply["id"] = outcome.id;
  reply["bytes"] = outcome.bytes;
  // The key is always in the reply; null means the chosen source itself, or the import folder, was
  // used.
  reply["archive"] = outcome.archive ? nlohmann::ordered_json(*outcome.archive)
                                     : nlohmann::ordered_json(nullptr);
  return json_reply(200, dump_json(reply));
}

Reply handle_engine_import(AppState&, Request& request) {
  if (!current_tool_env()->managed) {
    return respond_error(
        new_fail("engines.unmanaged", "用的是本机自己的 TeX，引擎请用 tlmgr 安装"), 409);
  }
  std::optional<EngineResult<std::vector<std::string>>> result;
  try {
    result = import_engine_task(*request.path_param("name"), request.body);
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
  if (auto* error = std::get_if<EngineError>(&*result)) return engines_error_response(*error);
  nlohmann::ordered_json reply;
  // Lists the engines the stored container belongs to; it does not mean that their other
  // containers are staged yet.
  reply["engines"] = std::get<std::vector<std::string>>(*result);
  return json_reply(200, dump_json(reply));
}

}  // namespace quor
