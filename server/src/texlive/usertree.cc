/*
 * Streams the tree's package database in 64 KiB blocks, cuts the blocks into lines and turns these
 * into callbacks for packages, files and font maps. The line parser keeps the current package and
 * file group between calls, so lines must reach it in file order, and a package is announced
 * before its files. A removal's view and a plain package list are two ways of collecting these
 * callbacks. The JSON records beside the tree are a second source, which the ownership functions
 * combine with the database.
 */
#include "texlive/usertree.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

// Cuts at the first space behind the prefix: "execute addMixedMap  bar.map " leaves "MixedMap" and
// " bar.map ", which is trimmed to "bar.map". "execute addMap" has no space there and gives none.
std::optional<std::pair<std::string, std::string>> execute_add_map(std::string_view line) {
  constexpr std::string_view kPrefix = "execute add";
  if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(0, space);
  if (kind != "Map" && kind != "MixedMap") return std::nullopt;
  return std::make_pair(std::string(kind), std::string(trim_white_space(rest.substr(space + 1))));
}

namespace {

// The state of a database read between its lines.
class TlpdbLines {
 public:
  explicit TlpdbLines(const TlpdbSink& sink) : sink_(sink) {}

  void line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("name ")) {
      name_ = trim_white_space(line.substr(5));
      in_package_ = true;
      // Set anew at each name line, so a bookkeeping entry mutes the lines up to the next package.
      skipped_ = name_.starts_with("00texlive");
      group_ = Group::kNone;
      if (!skipped_ && sink_.package) sink_.package(name_);
      return;
    }
    // Lines ahead of the first name line have no owner and are dropped too.
    if (!in_package_ || skipped_) return;
    if (line.starts_with("runfiles")) {
      group_ = Group::kRun;
    } else if (line.starts_with("docfiles") || line.starts_with("srcfiles") ||
               line.starts_with("binfiles")) {
      group_ = Group::kOther;
    } else if (line.empty()) {
      // A blank line ends the file group but not the package; the owner changes at the next name
      // line.
      group_ = Group::kNone;
    } else if (line.starts_with(' ') && group_ != Group::kNone) {
      std::vector<std::string_view> words = split_white_space(line.substr(1));
      // An indented line without words leaves the group open, so file lines after it still count.
      if (words.empty() || !sink_.file) return;
      // The first word is the path; attributes behind it, such as "details=1", are dropped. The
      // prefix is removed as often as it occurs: "RELOC/RELOC/a.sty" becomes "a.sty".
      std::string_view file = words.front();
      while (file.starts_with("RELOC/")) file.remove_prefix(6);
      // A path without a canonical form is handed on as written, so it still shows up in the
      // listing.
      std::optional<std::string> form = canonical_relative_form(file);
      sink_.file(name_, form ? std::move(*form) : std::string(file), group_ == Group::kRun);
    } else {
      // A line of another kind closes the group before it is tried as a font map, so an indented
      // line after it is no file.
      group_ = Group::kNone;
      if (auto map = execute_add_map(line); map && sink_.map) sink_.map(name_, std::move(map->second));
    }
  }
 private:
  enum class Group { kNone, kRun, kOther };
  // Held by reference: the sink must outlive this object.
  const TlpdbSink& sink_;
  // A copy, because the line it is taken from is a view into a buffer that later reads overwrite.
  std::string name_;
  bool in_package_ = false;
  bool skipped_ = false;
  Group group_ = Group::kNone;
};

}  // namespace

std::optional<std::string> read_user_tlpdb(const fs::path& user_tree, const TlpdbSink& sink) {
  const fs::path path = user_tree / "tlpkg" / "texlive.tlpdb";
  auto refused = [&](const std::string& why) {
    return "读不完用户层的宏包数据库 " + path.string() + "：" + why + "，不删除任何文件";
  };
  int raw = -1;
  uint64_t size = 0;
  if (std::error_code error = open_regular_file(path, kStateFileLimit, raw, size)) {
    // ENOTDIR counts as absent as well: a component of the path is then not a folder, so no
    // database can lie below it.
    if (error.value() == ENOENT || error.value() == ENOTDIR) return std::nullopt;
    if (error == std::errc::file_too_large) {
      return refused("超过 " + std::to_string(kStateFileLimit >> 20) + " MiB");
    }
    return refused(error.message());
  }
  UniqueFd fd(raw);
  TlpdbLines lines(sink);
  std::string buffer(size_t{1} << 16, '\0');
  std::string open;  // the part of a line that the last read ended in
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(last_error().message());
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Counted again while reading, since the file can grow after it was opened.
    if (total > kStateFileLimit) return refused("超过 " + std::to_string(kStateFileLimit >> 20) + " MiB");
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      std::string_view line = chunk.substr(0, end);
      if (!open.empty()) {
        if (open.size() + line.size() > kTlpdbLineLimit) return refused("有一行超过 1 MiB");
        open.append(line);
        // The view now points into `open`, which may therefore be cleared only after the line has
        // been handled.
        line = open;
      }
      // Checked on whole lines and not on blocks: a block may end inside a multi-byte character,
      // while a newline byte is never part of one.
      if (!is_valid_utf8(line)) return refused("不是有效的 UTF-8 文本");
      lines.line(line);
      open.clear();
      chunk.remove_prefix(end + 1);
    }
    // What follows the last newline waits for the next block. Checking before the append keeps
    // `open` within 1 MiB however long the line is.
    if (open.size() + chunk.size() > kTlpdbLineLimit) return refused("有一行超过 1 MiB");
    open.append(chunk);
  }
  // The last line need not end in a newline.
  if (!open.empty()) {
    if (!is_valid_utf8(open)) return refused("不是有效的 UTF-8 文本");
    lines.line(open);
  }
  return std::nullopt;
}

std::variant<TlpdbView, std::string> read_tlpdb_view(const fs::path& user_tree,
                                                     const std::set<std::string>& candidates,
                                                     const std::set<std::string>& packages) {
  TlpdbView view;
  TlpdbSink sink;
  sink.package = [&](const std::string& name) { view.names.push_back(name); };
  sink.file = [&](const std::string& package, std::string&& file, bool) {
    // Looked up first, because the move below may empty `file`.
    if (candidates.contains(file)) view.listed.insert(file);
    if (packages.contains(package)) view.files[package].push_back(std::move(file));
  };
  sink.map = [&](const std::string& package, std::string&& map) {
    view.maps.emplace_back(package, std::move(map));
  };
  // A view filled up to the point of failure is dropped in favour of the message.
  if (std::optional<std::string> failure = read_user_tlpdb(user_tree, sink)) return *failure;
  return view;
}

std::vector<TlpdbPackage> parse_user_tlpdb(const fs::path& user_tree) {
  std::vector<TlpdbPackage> packages;
  TlpdbSink sink;
  sink.package = [&](const std::string& name) { packages.push_back(TlpdbPackage{name, {}, {}}); };
  // The parser announces a package before its files and maps, so back() exists and is their owner.
  sink.file = [&](const std::string&, std::string&& file, bool run) {
    if (run) packages.back().files.push_back(std::move(file));
  };
  sink.map = [&](const std::string&, std::string&& map) {
    packages.back().maps.push_back(std::move(map));
  };
  // A returned value means failure; the packages gathered until then are dropped.
  if (read_user_tlpdb(user_tree, sink)) return {};
  return packages;
}

fs::path package_record_dir(const fs::path& user_tree) {
  // Trailing slashes go first: parent_path of "/a/b/" is "/a/b", which would put the folder inside
  // the tree and not at "/a/packages".
  std::string text = user_tree.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return user_tree / "packages";
  return fs::path(text).parent_path() / "packages";
}

std::vector<std::string> list_package_records(const fs::path& user_tree) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator listing(package_record_dir(user_tree), ec);
  if (ec) return names;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().native();
    if (!is_valid_utf8(file) || file.size() < 5 || !file.ends_with(".json")) continue;
    // The entry's own kind: a link is none, whatever it points to.
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::string name = file.substr(0, file.size() - 5);
    // A file called just ".json" gets this far with an empty name, which the name rule refuses.
    if (valid_package_name(name)) names.push_back(std::move(name));
  }
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> files_of_other_packages(const fs::path& user_tree, std::string_view package) {
  std::set<std::string> files;
  TlpdbSink sink;
  sink.file = [&](const std::string& owner, std::string&& file, bool) {
    if (owner != package) files.insert(std::move(file));
  };
  // A failed read may have delivered some files already. They are dropped, while the records below
  // still count.
  if (read_user_tlpdb(user_tree, sink)) files.clear();
  for (const std::string& name : list_package_records(user_tree)) {
    if (name == package) continue;
    std::optional<std::vector<std::string>> listed = read_package_record(user_tree, name);
    if (listed) files.insert(listed->begin(), listed->end());
  }
  return files;
}

std::map<std::string, std::set<std::string>> record_claims(const fs::path& user_tree,
                                                           const std::set<std::string>& candidates,
                                                           bool complete_only) {
  std::map<std::string, std::set<std::string>> claims;
  // Without candidates no record is opened at all.
  if (candidates.empty()) return claims;
  for (const std::string& name : list_package_records(user_tree)) {
    std::optional<PackageRecord> record = read_package_record_state(user_tree, name);
    if (!record || (complete_only && !record->complete)) continue;
    for (const std::string& file : record->files) {
      if (candidates.contains(file)) claims[file].insert(name);
    }
  }
  return claims;
}

FileOwners user_tree_owners(const fs::path& user_tree) {
  FileOwners owners;
  for (const TlpdbPackage& package : parse_user_tlpdb(user_tree)) {
    // emplace leaves an existing key alone, so the order of the two loops is what sets the
    // precedence.
    for (const std::string& file : package.files) owners.emplace(file, package.name);
  }
  for (const std::string& name : list_package_records(user_tree)) {
    std::optional<std::vector<std::string>> files = read_package_record(user_tree, name);
    if (!files) continue;
    for (const std::string& file : *files) owners.emplace(file, name);
  }
  return owners;
}

FileOwners scan_user_tree_packages() {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return {};
  return user_tree_owners(*home);
}

}  // namespace quor
