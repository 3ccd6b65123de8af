/*
 * Fetches a release manifest over https, downloads the offered package and swaps it in for the
 * installed app folder. check stores the accepted manifest in mutex-guarded pending state and
 * install works from a copy of it, so a check that found an offer has to come first. install
 * downloads into a private staging folder through libcurl callbacks that share one Download
 * record, verifies the signature, then hands over to install_package or, through pkexec, to a
 * helper program. install_package unpacks and verifies the same bytes, syncs the new tree and
 * exchanges the two folders by rename.
 */
#include "update/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <curl/curl.h>

#include "core/datadir.h"
#include "core/runner.h"
#include "library/tar.h"
#include "update/package.h"
#include "update/errors.h"
#include "update/version.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// One https GET with the updater's transport rules: https only, redirects included, certificate
// and host checked against the system trust store (or the configured PEM file).
CURL* new_handle() {
  // The function-local static runs the global set-up once, even with several threads. A failure is
  // remembered too, so later calls keep returning null.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready ? curl_easy_init() : nullptr;
}

// Owns one curl handle and its header list for a single request. The handle may be null, so
// callers test curl before calling setup. curl keeps a pointer to the error buffer inside this
// object, so a Transfer must stay at one address while its handle is in use.
struct Transfer {
  CURL* curl = new_handle();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Transfer() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
  void setup(const std::string& url, const char* accept, const UpdaterConfig& config,
             long connect_timeout_s) {
    // curl copies string options, so the caller may pass a temporary URL, as check does with the
    // filled-in endpoint.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this, curl may use signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quor/0.0.4");
    if (config.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file->c_str());
    // The append copies the text, but curl does not copy the list itself, so it has to live until
    // the transfer ends and is freed in the destructor. A second setup on the same object would
    // add a second Accept line.
    headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  std::string error_text(CURLcode rc) const {
    // The buffer stays empty when curl has no detail to give; the generic text for the code then
    // stands in.
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

struct ManifestBody {
  std::string text;
  bool too_big = false;
};

// Appends one piece of the manifest, or stops the transfer once the total would pass the limit; a
// total exactly at the limit is still accepted. Returning 0 for a non-empty piece makes curl fail
// with a write error, so check reads too_big to learn the real cause.
size_t collect_manifest(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<ManifestBody*>(user);
  size_t n = size * count;
  if (body->text.size() + n > kMaxManifestBytes) {
    body->too_big = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

// State shared by the header, body and progress callbacks of one package download. A callback can
// only tell curl to abort, so the reason travels in stop, which transfer_fail prefers to curl's
// own code.
struct Download {
  int fd = -1;
  const UpdaterHost::Progress* progress = nullptr;
  uint64_t max = 0;
  uint64_t received = 0;
  // Empty when the server announced no usable length; max is then the sole bound.
  std::optional<uint64_t> total;
  std::string status_line;
  // Set by the first body chunk, so the status and length are judged once, before a byte is
  // written.
  bool headers_checked = false;
  std::optional<UpdateError> stop;
};

// Parses a Content-Length value: " 1024\r\n" gives 1024, while an empty value, a sign or "12a"
// gives nothing. The caller treats nothing as an unannounced length.
std::optional<uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With n at 1844674407370955161 a next digit 5 still
    // fits and gives UINT64_MAX, while a 6 is rejected.
    if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

size_t download_header(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    d->status_line = std::string(line);
    while (!d->status_line.empty() &&
           (d->status_line.back() == '\r' || d->status_line.back() == '\n')) {
      d->status_line.pop_back();
    }
    // curl passes on the headers of each response in a redirect chain. A new status line therefore
    // drops the length announced by the previous response, which says nothing about the package.
    d->total.reset();
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    // The name "content-length:" is 15 characters long, so the value starts at offset 15. Header
    // names are compared without regard to case.
    d->total = parse_length(line.substr(15));
  } else if ((line == "\r\n" || line == "\n") && d->total && *d->total > d->max &&
             d->status_line.find(" 2") != std::string::npos) {
    // Refused before a byte of the body is read.
    d->stop = UpdateError{UpdateErrorKind::too_big,
                          "the package announces " + std::to_string(*d->total) + " bytes"};
    return 0;
  }
  return size * count;
}

size_t download_chunk(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t n = size * count;
  if (!d->headers_checked) {
    d->headers_checked = true;
    // "HTTP/1.1 404 Not Found" → "404 Not Found".
    std::string_view line = d->status_line;
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? line : line.substr(sp + 1);
    // The status is judged here because curl, as set up, delivers the body of an error page like
    // any other. Stopping now keeps that page out of the package file.
    if (status.size() < 3 || status[0] != '2') {
      d->stop = UpdateError{UpdateErrorKind::network,
                            "`Download request failed with status: " + std::string(status) + "`"};
      return 0;
    }
    if (d->total && *d->total > d->max) {
      d->stop = UpdateError{UpdateErrorKind::too_big,
                            "the package announces " + std::to_string(*d->total) + " bytes"};
      return 0;
    }
  }
  // The tighter of the announced length and the configured maximum applies. With 1000 bytes
  // announced and 900 received, a chunk of 200 would make 1100 and is refused whole, before any of
  // it is written.
  uint64_t limit = d->total ? std::min(*d->total, d->max) : d->max;
  if (d->received + n > limit) {
    d->stop = UpdateError{UpdateErrorKind::too_big,
                          d->total && *d->total <= d->max
                              ? "the server sent more than the announced " +
                                    std::to_string(*d->total) + " bytes"
                              : "the package is larger than " + std::to_string(d->max) + " bytes"};
    return 0;
  }
  // Progress counts bytes received and is reported before they are written, so a report does not
  // mean that the bytes have reached the file.
  d->received += n;
  (*d->progress)(d->received, d->total);
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop continues
  // from done until the whole chunk is stored.
  while (done < n) {
    ssize_t w = ::write(d->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      d->stop = UpdateError{UpdateErrorKind::io, errno_text(errno)};
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

// Refuses a header that announces too much before any byte of the body is read.
int download_progress_gate(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  // A non-zero result makes curl abort the transfer. curl calls this function because install sets
  // CURLOPT_NOPROGRESS to 0.
  return d->stop ? 1 : 0;
}

// A failure of the transport: timeouts and oversize by their own codes, the rest "update.network".
Fail transfer_fail(const Transfer& t, CURLcode rc, const std::optional<UpdateError>& stop) {
  // A callback that stopped the transfer shows up in curl as a generic write or abort error, so
  // the recorded reason has to be looked at first.
  if (stop) return map_update_error(*stop);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return update_fail(UpdateErrorKind::timeout, t.error_text(rc));
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return update_fail(UpdateErrorKind::http, "a redirect or address that is not https: " +
                                                  t.error_text(rc));
  }
  return update_fail(UpdateErrorKind::http, t.error_text(rc));
}

// Creating, renaming or removing entries in a folder takes both write and search permission on it.
bool writable_folder(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

// fsync of every file and folder below `root`, then of `root` itself.
std::error_code sync_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Links are skipped because O_NOFOLLOW below would make open fail on them and end the whole
    // sync with an error.
    if (it->is_symlink(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    int rc = ::fsync(fd);
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::error_code(err, std::generic_category());
  }
  if (ec) return ec;
  int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::fsync(fd);
  ::close(fd);
  return {};
}

// Best effort, unlike the per-entry syncs in sync_tree: a folder that cannot be opened or synced
// is passed over silently.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

Fail install_fail(std::string detail) {
  return update_fail(UpdateErrorKind::install, std::move(detail));
}

}  // namespace

// Staging place for installs that need an administrator. The path is empty when there is no cache
// folder, and install reports that as a temp_dir failure.
fs::path user_staging_folder() {
  std::optional<fs::path> cache = user_cache_home();
  return cache ? *cache / "quor" / "update" : fs::path();
}

// Runs the app's own helper under pkexec with the package path, the signature text and the
// version, and waits at most prompt_timeout. A helper that cannot be started or runs out of time
// counts as a denied request.
Status install_as_administrator(const fs::path& package, const std::string& signature,
                                const std::string& version, const fs::path& app,
                                const UpdaterLimits& limits) {
  Command command;
  command.program = "pkexec";
  command.args = {(app / "libexec" / "quor-update-install").string(), package.string(), signature,
                  version};
  Result<RunOutput> ran = run_limited(command, std::chrono::steady_clock::now() + limits.prompt_timeout);
  if (!ran) return update_fail(UpdateErrorKind::denied, ran.fail().params.value("detail", ""));
  if (ran->success) return Ok{};
  if (ran->timed_out) {
    return update_fail(UpdateErrorKind::denied, "Authentication failed or was cancelled");
  }
  // pkexec: 126 refused, 127 not authorised (or no agent); the helper's own failures carry their
  // text on standard error.
  std::string text = ran->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Sorts failures by the output text, not by the exit code. Silence or one of these phrases means
  // the prompt was refused; other text is passed on as an install failure. A helper message
  // containing "dismissed" would thus be taken for a refusal.
  if (text.empty() || text.find("Not authorized") != std::string::npos ||
      text.find("dismissed") != std::string::npos || text.find("Error executing command") == 0) {
    return update_fail(UpdateErrorKind::denied, "Authentication failed or was cancelled");
  }
  return install_fail(text);
}

UpdaterConfig release_updater_config() {
  UpdaterConfig c;
  c.pubkey = kReleasePubkey;
  c.require_signed_version = true;
  c.default_endpoint = "https://updates.quor.app/desktop/latest.json";
  return c;
}

// Derives the app folder from the program path: /opt/quor/bin/quor gives /opt/quor. The result is
// empty if the program is not in a folder named bin, if the path is too short (bin/quor leaves no
// app folder), or if the self-update marker file is absent.
std::optional<fs::path> find_app_folder(const fs::path& program) {
  std::error_code ec;
  fs::path app = program.parent_path().parent_path();
  if (app.empty() || program.parent_path().filename() != "bin") return std::nullopt;
  if (!fs::is_regular_file(app / "share" / "quor" / "self-update", ec)) return std::nullopt;
  return app;
}

// A hidden sibling of the app: /opt/quor gives /opt/.quor.update. Being a sibling normally puts it
// on the same file system, which the renames in unpack_and_exchange need.
fs::path staging_folder(const fs::path& app) {
  return app.parent_path() / ("." + app.filename().string() + ".update");
}

ShellUpdaterHost::ShellUpdaterHost(UpdaterConfig config, fs::path app,
                                   std::function<Status()> restart, UpdaterLimits limits)
    : config_(std::move(config)),
      app_(std::move(app)),
      restart_(std::move(restart)),
      limits_(limits) {}

std::optional<std::string> ShellUpdaterHost::default_endpoint() { return config_.default_endpoint; }

// Fetches and parses the manifest, and records the offer for install. An early failure leaves the
// previously recorded offer in place; a successful check replaces it, clearing it when there is
// nothing newer.
Result<std::optional<Release>> ShellUpdaterHost::check(std::string endpoint) {
  if (endpoint.empty()) endpoint = config_.default_endpoint;
  std::string why;
  if (!is_absolute_url(endpoint, &why)) {
    return add_param(add_param(new_fail("update.badSource", "版本清单地址不对"), "url", endpoint),
                     "detail", why);
  }
  if (update_url_scheme(endpoint) != "https") {
    return update_fail(UpdateErrorKind::insecure_endpoint,
                       "The configured updater endpoint must use a secure protocol like `https`.");
  }
  Transfer t;
  if (!t.curl) return update_fail(UpdateErrorKind::http, "the HTTP client could not start");
  t.setup(fill_placeholders(endpoint), "application/json", config_, limits_.connect_timeout_s);
  // Bounds the whole manifest request. The package download has no such total limit and is ended
  // for being too slow instead.
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.check_timeout.count()));
  ManifestBody body;
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, collect_manifest);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(t.curl);
  // Tested before rc, because an oversized manifest also ends in a curl error that would hide the
  // cause.
  if (body.too_big) {
    return update_fail(UpdateErrorKind::json, "the manifest is larger than " +
                                                  std::to_string(kMaxManifestBytes) + " bytes");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return new_fail("update.timeout", "连接更新服务器超时");
  if (rc != CURLE_OK) return transfer_fail(t, rc, std::nullopt);
  long status = t.status();
  std::optional<UpdateManifest> offered;
  // Status 204 means there is no update, so no body is parsed and offered stays empty.
  if (status != 204) {
    if (status < 200 || status > 299) {
      return update_fail(UpdateErrorKind::no_valid_release,
                         "Could not fetch a valid release JSON from the remote");
    }
    Result<UpdateManifest> manifest = parse_manifest(body.text, platform_keys());
    if (!manifest) return manifest.fail();
    if (offers_release(*manifest, kAppVersion)) offered = std::move(*manifest);
  }
  std::optional<Release> release;
  // Has to come before the move below, which empties the manifest out of offered.
  if (offered) release = release_of(*offered);
  std::lock_guard lock(pending_->mutex);
  pending_->update = std::move(offered);
  return release;
}

Status ShellUpdaterHost::install(Progress progress) {
  std::optional<UpdateManifest> update;
  {
    // The lock covers just the copy, so a check can run during a long download without changing
    // the manifest this install works from.
    std::lock_guard lock(pending_->mutex);
    update = pending_->update;
  }
  if (!update) return new_fail("update.nothingToDownload", "还没查到新版本，先检查更新");
  // Key and signature are decoded before any disk or network work, so a malformed one fails
  // without side effects.
  Result<MinisignKey> key = decode_config_pubkey(config_.pubkey);
  if (!key) return key.fail();
  Result<MinisignSignature> sig = decode_manifest_signature(update->signature);
  if (!sig) return sig.fail();

  // A private staging folder beside the app folder, or in the user's cache when only an
  // administrator may write there; leftovers of an earlier crash go first.
  bool elevated = limits_.administrator.value_or(!writable_folder(app_.parent_path()));
  fs::path staging = elevated ? user_staging_folder() : staging_folder(app_);
  if (staging.empty()) {
    return update_fail(UpdateErrorKind::temp_dir, "failed to create temporary directory");
  }
  std::error_code ec;
  // mkdir below creates a single level, so the cache path above the staging folder may have to be
  // made first.
  if (elevated) fs::create_directories(staging.parent_path(), ec);
  fs::remove_all(staging, ec);
  // mkdir fails if the name still exists, so success proves that the folder is new, and mode 0700
  // keeps other users out.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return update_fail(UpdateErrorKind::temp_dir, "failed to create temporary directory");
  }
  // This is a plain call, not a destructor: each return after this point makes it, and a new early
  // return must do so too or the staging folder stays behind.
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  fs::path package_path = staging / "package.tar.gz";
  // Opened for reading as well, because the same descriptor takes the download and later feeds the
  // verification. O_EXCL insists on creating the file.
  int fd = ::open(package_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Fail f = update_fail(UpdateErrorKind::io, errno_text(errno));
    cleanup();
    return f;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Transfer t;
  if (!t.curl) {
    cleanup();
    return update_fail(UpdateErrorKind::http, "the HTTP client could not start");
  }
  t.setup(update->url, "application/octet-stream", config_, limits_.connect_timeout_s);
  // Ends a stalled download: curl times out when the speed stays below this many bytes per second
  // for the time set next. A large package on a slow but steady line can still finish.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_time_s);
  Download d;
  d.fd = fd;
  d.progress = &progress;
  d.max = limits_.max_package;
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, download_header);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, download_chunk);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, download_progress_gate);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(t.curl);
  if (rc == CURLE_OK && !d.headers_checked) {
    // An empty body never reached the chunk callback: check the status here.
    char empty = 0;
    // With zero bytes the status check runs and nothing is written; if the status passes, progress
    // is called once with 0 received.
    download_chunk(&empty, 0, 0, &d);
  }
  if (rc != CURLE_OK || d.stop) {
    Fail f = transfer_fail(t, rc, d.stop);
    cleanup();
    return f;
  }
  if (d.total && d.received != *d.total) {
    cleanup();
    return update_fail(UpdateErrorKind::http, "the package ended before its announced length");
  }
  // The signature when the download ends; install_package checks it again before the swap.
  Status verified = verify_minisign_fd(*key, *sig, fd);
  if (verified) verified = check_signed_version(*sig, update->version);
  if (!verified) {
    cleanup();
    return verified;
  }
  // The administrator route sends the path and the undecoded signature, since the helper is a
  // separate process. The direct route passes the open descriptor and the decoded values.
  Status installed = elevated ? install_as_administrator(package_path, update->signature,
                                                        update->version, app_, limits_)
                              : install_package(fd, *key, *sig, update->version, app_, limits_);
  cleanup();
  return installed;
}

Status ShellUpdaterHost::restart() {
  // The restart callback is optional; an empty one is reported as a failure, as calling an empty
  // std::function would throw.
  if (!restart_) return install_fail("the shell lends no restart");
  return restart_();
}

namespace {

// Whether `root`/`parts` is a regular file reached through folders only, never through a link;
// its mode in `mode`.
bool plain_file(const fs::path& root, std::initializer_list<const char*> parts, mode_t& mode) {
  fs::path path = root;
  struct stat st{};
  // Counts the parts still to come. For {"bin", "quor"} it is 1 after bin, which must be a real
  // folder, and 0 after quor, which is left to the regular-file test at the end. lstat reports a
  // link as a link, so one in either place fails. root itself is for the caller to check.
  size_t left = parts.size();
  for (const char* part : parts) {
    path /= part;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (--left > 0 && !S_ISDIR(st.st_mode)) return false;
  }
  mode = st.st_mode;
  return S_ISREG(st.st_mode);
}

// Unpacks the package into a fresh folder in `staging` while checking its signature over the
// very bytes read, then exchanges that folder with `app`. `kept` is set when `staging` holds the
// previous app and must stay.
Status unpack_and_exchange(int package_fd, const MinisignKey& key, const MinisignSignature& sig,
                           const fs::path& app, const fs::path& staging,
                           const UpdaterLimits& limits, bool& kept) {
  std::error_code ec;
  fs::path unpack = staging / "unpack";
  fs::remove_all(unpack, ec);
  // An existing staging folder is fine, since install has already made it to hold the package;
  // unpack, in contrast, must be new.
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    return update_fail(UpdateErrorKind::temp_dir, "failed to create temporary directory");
  }
  if (::mkdir(unpack.c_str(), 0700) != 0) {
    return update_fail(UpdateErrorKind::temp_dir, "failed to create temporary directory");
  }
  // The file may change under us (it may be writable by others than this process): the bytes
  // that count are the ones read here, and they must carry the signature before anything of
  // them replaces the app.
  VerifyingInput package(package_fd, key, sig, limits.max_package);
  package.after_reading(limits.after_reading);
  // The lambda's scope ends the gzip reader before package.finish() is called. Its result is kept
  // for later, not returned at once.
  Status unpacked = [&] {
    GzipInput tar(package);
    return unpack_release_tar(tar, unpack, limits.max_unpacked, limits.max_entries);
  }();
  // The signature verdict comes before the unpacking error: altered bytes may well break the
  // archive too, and the bad signature is then what gets reported.
  if (Status verified = package.finish(); !verified) return verified;
  if (!unpacked) {
    return install_fail("invalid updater binary format: " +
                        unpacked.fail().params.value("detail", unpacked.fail().message));
  }
  // One top folder holding an executable bin/quor and the marker, none of them through a link.
  std::vector<fs::path> tops;
  for (const auto& entry : fs::directory_iterator(unpack, ec)) tops.push_back(entry.path());
  struct stat st{};
  mode_t quor = 0, marker = 0;
  bool found = tops.size() == 1 && ::lstat(tops[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               plain_file(tops[0], {"bin", "quor"}, quor) && (quor & S_IXUSR) &&
               plain_file(tops[0], {"share", "quor", "self-update"}, marker);
  if (!found) {
    return update_fail(UpdateErrorKind::binary_not_found,
                       "binary for the current target not found in the archive");
  }
  // This folder itself becomes the app folder, so its mode is set to 0755 to let other users enter
  // and read it.
  fs::path fresh = tops[0];
  ::chmod(fresh.c_str(), 0755);
  // The new files are synced before the swap; otherwise a crash shortly after could leave the app
  // path pointing at files whose contents had not reached the disk.
  if (std::error_code err = sync_tree(fresh)) return update_fail(UpdateErrorKind::io, err.message());
  sync_folder(unpack);

  // One exchange of the two folders; two renames only where the file system cannot exchange.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    // These three codes mean the exchange is not supported here, and the two-rename route below is
    // tried. Other errors end the install with the app still in place.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      if (err == EXDEV) {
        return install_fail("temp directory is not on the same mount point as the app");
      }
      return update_fail(UpdateErrorKind::io, errno_text(err));
    }
    // Between the two renames there is no folder at the app path. If the second one fails, the old
    // folder is renamed back.
    fs::path old = staging / "old";
    if (::rename(app.c_str(), old.c_str()) != 0) return update_fail(UpdateErrorKind::io, errno_text(errno));
    if (::rename(fresh.c_str(), app.c_str()) != 0) {
      // Saved because the rename that restores the old app may overwrite errno.
      int moved = errno;
      if (::rename(old.c_str(), app.c_str()) != 0) {
        kept = true;
        return install_fail("failed to install the update and to restore the previous app, "
                            "which was left at " + old.string());
      }
      return update_fail(UpdateErrorKind::io, errno_text(moved));
    }
  }
  // Syncs the swap before the previous app is deleted. After an exchange that app sits at the path
  // of fresh, inside staging, and after two renames in staging/old, so removing staging deletes it
  // either way.
  sync_folder(app.parent_path());
  fs::remove_all(staging, ec);
  sync_folder(app.parent_path());
  return Ok{};
}

}  // namespace

// Installs from an open package descriptor. The version is compared with the signature before
// staging is touched, and the signature over the package bytes is checked while unpacking.
Status install_package(int package_fd, const MinisignKey& key, const MinisignSignature& sig,
                       const std::string& version, const fs::path& app,
                       const UpdaterLimits& limits) {
  if (Status s = check_signed_version(sig, version); !s) return s;
  fs::path staging = staging_folder(app);
  bool kept = false;
  Status done = unpack_and_exchange(package_fd, key, sig, app, staging, limits, kept);
  if (!done && !kept) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  return done;
}

}  // namespace quor
