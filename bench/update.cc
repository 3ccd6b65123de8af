// Self-update beside the usual tools: check, download, verify and install of a signed 300 MB
// package from a loopback HTTPS server (tests/update/https_server.py) against `curl` + `minisign
// -V` + `tar -xzf` of the same package. Goal: a ratio of at most 1.3. Also prints the updater's
// peak memory for a 30 MB and a 300 MB package, which should be about the same (the package is
// streamed to a file, never held in memory), and how far the install grows above its idle size
// for a 4 MB package of 200,000 empty files with 1 KiB paths (goal: under 64 MiB; the names are
// not kept). QUOR_BENCH_UPDATE_MB changes the large size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sodium.h>

#include "bench_util.h"
#include "update/host.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A package of `mb` MB of incompressible data in quor-app/, signed for 0.0.5; its manifest.
bool make_release(const fs::path& base, const std::string& name, int mb, int port) {
  std::string script =
      "import io,os,sys,tarfile\n"
      "out,mb=sys.argv[1],int(sys.argv[2])\n"
      "with tarfile.open(out,'w:gz',compresslevel=1) as t:\n"
      " def add(n,d,m=0o644):\n"
      "  i=tarfile.TarInfo(n); i.size=len(d); i.mode=m; t.addfile(i,io.BytesIO(d))\n"
      " add('quor-app/bin/quor',b'#!/bin/sh\\n',0o755)\n"
      " add('quor-app/share/quor/self-update',b'')\n"
      " for k in range(mb): add('quor-app/share/quor/data/%04d'%k, os.urandom(1<<20))\n";
  fs::path pkg = base / "www" / name;
  if (!run_quiet({"python3", "-c", script, pkg.string(), std::to_string(mb)})) return false;
  if (!run_quiet({"minisign", "-S", "-s", (base / "k.key").string(), "-m", pkg.string(), "-x",
                  (base / (name + ".minisig")).string(), "-t", "version:0.0.5"})) {
    return false;
  }
  std::string manifest = "{\"version\":\"0.0.5\",\"url\":\"https://127.0.0.1:" +
                         std::to_string(port) + "/" + name + "\",\"signature\":\"" +
                         b64(slurp(base / (name + ".minisig"))) + "\"}";
  std::ofstream(base / "www" / (name + ".json")) << manifest;
  return true;
}

void fresh_app(const fs::path& app) {
  fs::remove_all(app);
  fs::create_directories(app / "bin");
  fs::create_directories(app / "share" / "quor");
  std::ofstream(app / "bin" / "quor") << "#!/bin/sh\n";
  fs::permissions(app / "bin" / "quor", fs::perms(0755));
  std::ofstream(app / "share" / "quor" / "self-update");
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// Check and install in a child; its wall time in ms and peak resident size in MiB; with
// `growth_mb`, also how far the child grew above its resident size before the check.
bool ours(const fs::path& base, const std::string& name, int port, double& ms, double& peak_mb,
          double* growth_mb = nullptr, const fs::path& apps = {}) {
  fs::path app = (apps.empty() ? base / "apps" : apps) / "quor-app";
  fresh_app(app);
  int report[2];
  if (pipe(report) != 0) return false;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The peak starts again from the size now (Linux: "5" resets VmHWM).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long idle_kib = status_kib("VmRSS");
    quor::UpdaterConfig config;
    config.pubkey = b64(slurp(base / "k.pub"));
    config.default_endpoint = "https://127.0.0.1:" + std::to_string(port) + "/" + name + ".json";
    config.ca_file = base / "cert.pem";
    quor::ShellUpdaterHost host(config, app, nullptr);
    auto found = host.check("");
    if (!found || !*found) _exit(2);
    quor::Status done = host.install([](uint64_t, std::optional<uint64_t>) {});
    long growth_kib = status_kib("VmHWM") - idle_kib;
    if (write(report[1], &growth_kib, sizeof growth_kib) != sizeof growth_kib) _exit(4);
    if (!done) std::fprintf(stderr, "%s\n", done.fail().params.dump().c_str());
    _exit(done ? 0 : 3);
  }
  close(report[1]);
  long growth_kib = 0;
  bool reported = read(report[0], &growth_kib, sizeof growth_kib) == sizeof growth_kib;
  close(report[0]);
  int status = 0;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  ms = ms_since(start);
  peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (growth_mb) *growth_mb = static_cast<double>(growth_kib) / 1024.0;
  return reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A package of `count` empty files whose paths are `length` bytes long, signed for 0.0.5.
bool make_names_release(const fs::path& base, const std::string& name, int count, int length,
                        int port) {
  fs::path pkg = base / "www" / name;
  if (!run_quiet({"python3", QUOR_SOURCE_DIR "/tests/update/make_package.py", pkg.string(),
                  "long-names", "names", std::to_string(count) + "," + std::to_string(length)}) ||
      !run_quiet({"minisign", "-S", "-s", (base / "k.key").string(), "-m", pkg.string(), "-x",
                  (base / (name + ".minisig")).string(), "-t", "version:0.0.5"})) {
    return false;
  }
  std::string manifest = "{\"version\":\"0.0.5\",\"url\":\"https://127.0.0.1:" +
                         std::to_string(port) + "/" + name + "\",\"signature\":\"" +
                         b64(slurp(base / (name + ".minisig"))) + "\"}";
  std::ofstream(base / "www" / (name + ".json")) << manifest;
  return true;
}

bool peer(const fs::path& base, const std::string& name, int port, double& ms) {
  fs::path out = base / "peer";
  fs::remove_all(out);
  fs::create_directories(out);
  auto start = Clock::now();
  bool ok = run_quiet({"curl", "-sf", "--cacert", (base / "cert.pem").string(), "-o",
                       (out / name).string(),
                       "https://127.0.0.1:" + std::to_string(port) + "/" + name}) &&
            run_quiet({"minisign", "-Vq", "-p", (base / "k.pub").string(), "-m",
                       (out / name).string(), "-x", (base / (name + ".minisig")).string()}) &&
            run_quiet({"tar", "-xzf", (out / name).string(), "-C", out.string()});
  ms = ms_since(start);
  return ok;
}

}  // namespace

int main() {
  int large = 300;
  if (const char* mb = std::getenv("QUOR_BENCH_UPDATE_MB")) large = std::max(1, std::atoi(mb));
  fs::path base = make_bench_folder("quor-bench-update-");
  if (base.empty() || sodium_init() < 0) return 1;
  fs::create_directories(base / "www");
  if (!run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (base / "key.pem").string(),
                  "-out", (base / "cert.pem").string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1"}) ||
      !run_quiet({"minisign", "-G", "-W", "-p", (base / "k.pub").string(), "-s",
                  (base / "k.key").string()})) {
    std::fprintf(stderr, "openssl or minisign failed\n");
    return 1;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    std::string script = QUOR_SOURCE_DIR "/tests/update/https_server.py";
    execlp("python3", "python3", script.c_str(), (base / "cert.pem").c_str(),
           (base / "key.pem").c_str(), (base / "www").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string line;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  int port = std::atoi(line.c_str());

  bool ok = port > 0 && make_release(base, "small.tar.gz", 30, port) &&
            make_release(base, "large.tar.gz", large, port);
  double ours_ms = 0, peer_ms = 0, small_ms = 0, small_peak = 0, large_peak = 0;
  ok = ok && ours(base, "small.tar.gz", port, small_ms, small_peak);
  ok = ok && ours(base, "large.tar.gz", port, ours_ms, large_peak);
  ok = ok && peer(base, "large.tar.gz", port, peer_ms);
  // 200,000 files on tmpfs, so that the figure is the install's memory and not the disk's syncs.
  double names_ms = 0, names_peak = 0, names_growth = 0;
  fs::path shm = "/dev/shm/quor-bench-update-names";
  fs::remove_all(shm);
  fs::create_directories(shm);
  bool names = make_names_release(base, "names.tar.gz", 200000, 1024, port) &&
               ours(base, "names.tar.gz", port, names_ms, names_peak, &names_growth, shm);
  uintmax_t names_size = names ? fs::file_size(base / "www" / "names.tar.gz") : 0;
  fs::remove_all(shm);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(base);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 0;
  }
  std::printf("update of %d MB: quor %.0f ms, curl + minisign -V + tar -xzf %.0f ms, ratio %.2f (goal <= 1.3)\n",
              large, ours_ms, peer_ms, ours_ms / peer_ms);
  std::printf("peak memory: 30 MB package %.1f MiB, %d MB package %.1f MiB, ratio %.2f\n",
              small_peak, large, large_peak, large_peak / small_peak);
  if (names) {
    std::printf("200,000 files with 1 KiB paths (%.1f MB package): installed in %.0f ms, %.1f MiB "
                "above idle (goal < 64), peak %.1f MiB\n",
                static_cast<double>(names_size) / 1e6, names_ms, names_growth, names_peak);
  } else {
    std::printf("200,000 files with 1 KiB paths: the install failed\n");
  }
  return 0;
}
