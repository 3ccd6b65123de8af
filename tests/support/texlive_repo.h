// The local TeX Live package repository of the tests (built by tests/texlive-repo/make-repo from
// Debian TeX Live packages), served over HTTP on 127.0.0.1, and a TeX Live root with a per-user
// tree laid out as the built-in TeX has them, for the managed TeX Live's tests and benchmark.
#pragma once

#include <fcntl.h>
#include <sys/utsname.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/confine.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "made_once.h"
#include "test_support.h"

namespace quor_test {

namespace tlfs = std::filesystem;

// Builds the repository below `out` (skipped when up to date) and returns `out`; its folder
// "tlnet" is the repository and "file-index.txt" the file index of its packages.
inline tlfs::path build_local_repository(const tlfs::path& source_dir, const tlfs::path& out) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    die_with_parent(parent);
    std::string script = (source_dir / "tests" / "texlive-repo" / "make-repo").string();
    execl(script.c_str(), script.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("make-repo failed");
  }
  return out;
}

// tests/texlive-repo/serve on a folder: a loopback HTTP server that lives as long as the
// object. With `stall`, requests whose path begins with it hang until the object goes.
class RepoServer {
 public:
  RepoServer(const tlfs::path& source_dir, const tlfs::path& folder,
             const std::optional<std::string>& stall = std::nullopt) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = (source_dir / "tests" / "texlive-repo" / "serve").string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (stall) {
        execl(script.c_str(), script.c_str(), folder.c_str(), stall->c_str(),
              static_cast<char*>(nullptr));
      } else {
        execl(script.c_str(), script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw std::runtime_error("serve did not start");
  }
  ~RepoServer() {
    close(stdin_);  // the server shuts down when its input closes
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Fills `bin` with links to the system tools (not TeX) that installs and TeX Live's scripts use,
// for a PATH that must not reach Debian's TeX programs in /usr/bin.
inline tlfs::path link_system_tools(const tlfs::path& bin) {
  tlfs::create_directories(bin);
  for (const char* tool : {"sh", "env", "perl", "tar", "xz", "curl", "cat", "cp", "mv", "rm",
                           "mkdir", "rmdir", "ls", "find", "sed", "grep", "sort", "tr", "awk",
                           "basename", "dirname", "uname", "chmod", "touch", "date", "head",
                           "tail", "wc", "cut", "expr", "test", "true", "false", "mktemp"}) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      tlfs::path program = tlfs::path(dir) / tool;
      if (tlfs::exists(program) && !tlfs::exists(tlfs::symlink_status(bin / tool))) {
        tlfs::create_symlink(program, bin / tool);
      }
    }
  }
  return bin;
}

// A repository folder `out` like the repository folder `tlnet`: its archive links tlnet's
// containers and its tlpkg/texlive.tlpdb is a copy, so a test can change either without
// touching the shared repository. Returns `out`.
inline tlfs::path copy_repository(const tlfs::path& tlnet, const tlfs::path& out) {
  tlfs::create_directories(out / "archive");
  tlfs::create_directories(out / "tlpkg");
  for (const auto& entry : tlfs::directory_iterator(tlnet / "archive")) {
    tlfs::create_symlink(entry.path(), out / "archive" / entry.path().filename());
  }
  tlfs::copy_file(tlnet / "tlpkg" / "texlive.tlpdb", out / "tlpkg" / "texlive.tlpdb");
  return out;
}

// Replaces the file (or link) at `path` by a copy of its content with the byte in the middle
// changed: same size, another checksum.
inline void change_one_byte(const tlfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (bytes.empty()) throw std::runtime_error("nothing to change in " + path.string());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  tlfs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Rewrites the package database `tlpdb` (a file) so that `package`'s block lists the size and
// SHA-512 of `container`, or, with no container, so that the block is gone.
inline void relist_container(const tlfs::path& tlpdb, const std::string& package,
                             const std::optional<tlfs::path>& container) {
  std::string sum;
  if (container) {
    std::string command = "sha512sum < '" + container->string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("sha512sum did not start");
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    if (pclose(pipe) != 0 || n < 128) throw std::runtime_error("sha512sum failed");
    sum.assign(buffer, 128);
  }
  std::ifstream in(tlpdb);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  size_t begin = text.find("\nname " + package + "\n");
  if (begin == std::string::npos) throw std::runtime_error(package + " is not listed");
  ++begin;
  size_t end = text.find("\n\n", begin);
  end = end == std::string::npos ? text.size() : end + 2;
  std::string block;
  if (container) {
    std::string line;
    std::istringstream lines(text.substr(begin, end - begin));
    while (std::getline(lines, line)) {
      if (line.starts_with("containersize ")) {
        line = "containersize " + std::to_string(tlfs::file_size(*container));
      } else if (line.starts_with("containerchecksum ")) {
        line = "containerchecksum " + sum;
      }
      block += line + "\n";  // the blank line that ends the block included
    }
  }
  text.replace(begin, end - begin, block);
  std::ofstream(tlpdb, std::ios::binary) << text;
}

// Rewrites the container `container` (.tar.xz; a link is replaced by a file of its own) without
// its members at or below the names of `drop`, with symbolic links added: member name and the
// text the link holds. For repositories that try to reach outside the user tree.
inline void rewrite_container(const tlfs::path& container, const std::vector<std::string>& drop,
                              const std::vector<std::pair<std::string, std::string>>& links) {
  static const char kScript[] = R"(
import io, lzma, sys, tarfile
path, drop, pairs = sys.argv[1], [d for d in sys.argv[2].split(",") if d], sys.argv[3:]
data = lzma.decompress(open(path, "rb").read())
raw = io.BytesIO()
with tarfile.open(fileobj=io.BytesIO(data)) as src, \
     tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as out:
    for m in src.getmembers():
        if any(m.name == d or m.name.startswith(d + "/") for d in drop):
            continue
        out.addfile(m, src.extractfile(m) if m.isfile() else None)
    for i in range(0, len(pairs), 2):
        info = tarfile.TarInfo(pairs[i])
        info.type = tarfile.SYMTYPE
        info.linkname = pairs[i + 1]
        out.addfile(info)
data = lzma.compress(raw.getvalue())
import os
os.remove(path)
open(path, "wb").write(data)
)";
  std::string dropped;
  for (const std::string& d : drop) dropped += (dropped.empty() ? "" : ",") + d;
  quor::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", kScript, container.string(), dropped};
  for (const auto& [name, target] : links) {
    command.args.push_back(name);
    command.args.push_back(target);
  }
  auto out = quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!out || !out->success) {
    throw std::runtime_error("rewriting " + container.string() + " failed: " +
                             (out ? out->output : std::string("no start")));
  }
}

// Every regular file and link below `folder` with its content (a link: "-> " and its text), to
// check a folder outside the user tree byte for byte before and after.
inline std::map<std::string, std::string> folder_bytes(const tlfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : tlfs::recursive_directory_iterator(folder)) {
    std::string key = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      files[key] = "-> " + tlfs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[key] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } else {
      files[key] = "/";
    }
  }
  return files;
}

// The TeX Live platform name of this machine: `uname -m` followed by "-linux".
inline std::string linux_platform() {
  struct utsname names {};
  uname(&names);
  return std::string(names.machine) + "-linux";
}

// What engine installs place, for comparing trees before and after: the files and links below
// TEXMFHOME (`home`) and the engine binary folder, and the format files (.fmt) below TEXMFVAR.
// Log files and caches that the TeX programs themselves leave are not counted.
inline std::set<std::string> placed_engine_files(const tlfs::path& home,
                                                 const tlfs::path& engine_bin,
                                                 const tlfs::path& var) {
  std::set<std::string> files;
  for (const tlfs::path& top : {home, engine_bin, var}) {
    if (!tlfs::exists(top)) continue;
    for (const auto& entry : tlfs::recursive_directory_iterator(top)) {
      if (entry.is_directory() && !entry.is_symlink()) continue;
      if (top == var && entry.path().extension() != ".fmt") continue;
      files.insert(entry.path().string());
    }
  }
  return files;
}

// Writes, as `bin`/mktexlsr, the mktexlsr that tlmgr should find in tests. tlmgr runs a plain
// `mktexlsr` after every change; that covers only the system's trees, which an ordinary user
// cannot write, so for a user nothing happens. The tests run as root, where it would rewrite
// the system's ls-R files (removing each before its new copy is moved in) while other tests'
// TeX runs read them. Without arguments this one does what it does for a user: nothing; with
// folders it runs the real mktexlsr on them.
inline void write_user_mktexlsr(const tlfs::path& bin) {
  tlfs::create_directories(bin);
  std::ofstream(bin / "mktexlsr") << "#!/bin/sh\n"
                                     "if [ $# -eq 0 ]; then exit 0; fi\n"
                                     "exec /usr/bin/mktexlsr \"$@\"\n";
  tlfs::permissions(bin / "mktexlsr", tlfs::perms::owner_all | tlfs::perms::group_read |
                                          tlfs::perms::group_exec | tlfs::perms::others_read |
                                          tlfs::perms::others_exec);
}

// The data folder `data` of a service that installs from the repository served at `url`: its
// settings name that mirror, and its cache of the file index maps file names to packages as the
// JSON object `file_index` says, so that no index is fetched.
inline void write_repository_data_folder(const tlfs::path& data, const std::string& url,
                                         const std::string& file_index) {
  tlfs::create_directories(data / "case");
  std::ofstream(data / "case" / "file-index-v1.json") << file_index;
  std::ofstream(data / "settings.json") << R"({"mirror":"custom","customMirror":")" << url << "\"}";
}

// A TeX Live root (with an empty texmf-dist) whose bin/x86_64-linux links to Debian's tlmgr and
// kpsewhich and holds the tests' mktexlsr (write_user_mktexlsr), whose tlpkg holds the
// repository's file index, and a per-user tree (TEXMFHOME, TEXMFCONFIG, TEXMFVAR) whose tlmgr
// accepts the unsigned local repository. Its tool environment names the repository's view of
// the system's texmf-dist as TEXMFDIST, so the repository's packages are missing until installed,
// and its own variable tree as TEXMFVAR and first folder of TEXMFCACHE, followed by
// `luatex_cache` when one is given (filled_luatex_cache).
struct ManagedTexLayout {
  tlfs::path root;
  tlfs::path bin;
  tlfs::path home;  // TEXMFHOME
  tlfs::path config;
  tlfs::path var;
  tlfs::path dist;  // TEXMFDIST: the system's texmf-dist less the repository's packages
  std::optional<tlfs::path> luatex_cache;  // read after `var`, as Debian's /var/lib/texmf is

  ManagedTexLayout(const tlfs::path& base, const tlfs::path& repository_dir)
      : root(base / "texlive"),
        bin(root / "bin" / "x86_64-linux"),
        home(base / "user" / "texmf"),
        config(base / "user" / "config"),
        var(base / "user" / "var"),
        dist(repository_dir / "texmf-dist") {
    tlfs::create_directories(bin);
    tlfs::create_directories(root / "tlpkg");
    tlfs::create_directories(root / "texmf-dist");  // what marks the folder as a TeX Live root
    for (const char* tool : {"tlmgr", "kpsewhich"}) {
      tlfs::create_symlink(tlfs::path("/usr/bin") / tool, bin / tool);
    }
    write_user_mktexlsr(bin);
    tlfs::copy_file(repository_dir / "file-index.txt", root / "tlpkg" / "quor-file-index.txt");
    tlfs::create_directories(config / "tlmgr");
    std::ofstream(config / "tlmgr" / "config") << "verify-repo = none\n";
    tlfs::create_directories(var);
  }

  // Debian's tlmgr works in user mode only, and even its searches need an initialised tree;
  // the install round initialises it on first use, other tests call this.
  void init_user_tree() const {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      die_with_parent(parent);
      setenv("TEXMFHOME", home.c_str(), 1);
      setenv("TEXMFCONFIG", config.c_str(), 1);
      setenv("TEXMFVAR", var.c_str(), 1);
      setenv("TEXMFDIST", dist.c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/tlmgr", "tlmgr", "--usermode", "init-usertree", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      throw std::runtime_error("tlmgr init-usertree failed");
    }
  }

  quor::ToolEnv tool_env(bool managed) const {
    quor::ToolEnv env;
    env.vars = {{"TEXMFHOME", home.string()},
                {"TEXMFVAR", var.string()},
                {"TEXMFCONFIG", config.string()},
                {"TEXMFCACHE", var.string() + (luatex_cache ? ":" + luatex_cache->string() : "")},
                {"TEXMFDIST", dist.string()}};
    env.path = bin.string() + ":/usr/bin:/bin";
    env.managed = managed;
    return env;
  }
};

// The LuaTeX caches that a service fills at start (fill_shared_tex_caches: luaotfload's font
// database and the Latin Modern fonts' caches of a warm LuaLaTeX run) for a fresh
// ManagedTexLayout on `repository_dir`, filled once for the build tree (made_once) by that same
// fill. As a layout's `luatex_cache` it stands where Debian's /var/lib/texmf stands for a user:
// a cache LuaTeX reads and does not write (it writes the layout's own tree, the first it can), so
// a service on the layout finds the caches filled and fills nothing. For tests whose subject is
// neither the fill nor what lands in the layout's own tree. Made again when the repository's file
// index (what the layout's TEXMFDIST lacks) changes.
inline tlfs::path filled_luatex_cache(const tlfs::path& repository_dir) {
  const std::string key = "fill_shared_tex_caches of a fresh ManagedTexLayout\n" +
                          read_text(repository_dir / "file-index.txt");
  return made_once("luatex-cache", key, [&](const tlfs::path& out) {
    TempDir scratch{"quor-luatex-cache-"};
    ManagedTexLayout layout(scratch.path, repository_dir);
    layout.var = out;
    std::shared_ptr<const quor::ToolEnv> before = quor::current_tool_env();
    quor::set_tool_env(layout.tool_env(true));
    quor::CacheFill fill = quor::fill_shared_tex_caches();
    quor::set_tool_env(before ? *before : quor::ToolEnv{});
    if (fill.failure) std::fprintf(stderr, "filling the LuaTeX caches: %s\n", fill.failure->c_str());
    return !fill.failure &&
           tlfs::is_regular_file(out / "luatex-cache/generic/fonts/otl/lmroman10-regular.luc");
  });
}

// pdflatex in the current tool environment on `source`, written as main.tex into `folder`
// (created): the PDF it made, or none when it failed or made none.
inline std::optional<std::string> pdflatex_pdf(const tlfs::path& folder, const std::string& source) {
  tlfs::create_directories(folder);
  std::ofstream(folder / "main.tex", std::ios::binary) << source;
  quor::Command command = quor::tool_command("pdflatex");
  command.args = {"-interaction=nonstopmode", "-halt-on-error", "main.tex"};
  command.cwd = folder;
  auto out = quor::run_limited(command, std::chrono::steady_clock::now() +
                                            std::chrono::minutes(15));
  if (!out || !out->success) return std::nullopt;
  std::ifstream pdf(folder / "main.pdf", std::ios::binary);
  if (!pdf) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(pdf), {});
}

}  // namespace quor_test
