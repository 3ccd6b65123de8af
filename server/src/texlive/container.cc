#include "texlive/container.h"

#include <openssl/evp.h>

#include <fstream>

#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/toolenv.h"
#include "texlive/root.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_xz(const fs::path& tlmgr) {
  if (std::optional<std::string> path = tool_search_path()) {
    if (std::optional<fs::path> xz = find_in_path(*path, "xz")) return xz;
  }
  std::optional<fs::path> root = texlive_root_from_tlmgr(tlmgr);
  if (!root) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(*root / "tlpkg" / "installer" / "xz", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "xz" || name.starts_with("xz.")) return it->path();
  }
  return std::nullopt;
}

std::optional<std::string> sha512_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
  char buffer[65536];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount())) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::optional<std::string> unpack_container(const fs::path& tlmgr, const fs::path& container,
                                            const fs::path& destination, Deadline deadline) {
  Result<RunOutput> plain =
      run_tool("tar", {"-xf", container.string(), "-C", destination.string()}, deadline);
  if (plain && plain->success) return std::nullopt;
  std::optional<fs::path> xz = find_xz(tlmgr);
  if (!xz) return std::string("解压失败：找不到 xz");
  Result<RunOutput> unxz = run_tool(*xz, {"-dkf", "--", container.string()}, deadline);
  if (!unxz) return "无法运行 xz：" + start_error_text(unxz.fail());
  fs::path tar = container;
  tar.replace_extension();
  std::error_code ec;
  if (!unxz->success || !fs::is_regular_file(tar, ec)) {
    return "解压失败：" + tail_lines(unxz->output, 5);
  }
  Result<RunOutput> untar =
      run_tool("tar", {"-xf", tar.string(), "-C", destination.string()}, deadline);
  if (!untar) return "无法运行 tar：" + start_error_text(untar.fail());
  if (!untar->success) return "解包失败：" + tail_lines(untar->output, 5);
  return std::nullopt;
}

std::error_code copy_texmf_tree(const fs::path& root, const fs::path& source,
                                const fs::path& destination, uint64_t& copied,
                                std::vector<fs::path>& created) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    fs::path p = it->path();
    fs::path q = p.lexically_relative(root);
    if (q.empty() || q.native().starts_with("..")) q = p;
    if (source == root && (q == "doc" || q == "source" || q == "tlpkg")) continue;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return ec;
    if (fs::is_regular_file(st)) {
      fs::path target = destination / q;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return ec;
      std::error_code exists_ec;
      bool existed = fs::exists(fs::symlink_status(target, exists_ec));
      if (!existed) created.push_back(target);
      fs::copy_file(p, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
      ++copied;
    } else if (fs::is_directory(st)) {
      if (std::error_code sub = copy_texmf_tree(root, p, destination, copied, created)) return sub;
    }
  }
  return {};
}

fs::path package_record_path(const fs::path& user_tree, std::string_view package) {
  fs::path parent = user_tree.parent_path();
  fs::path folder = (user_tree.empty() || parent == user_tree || !user_tree.has_relative_path())
                        ? user_tree / "packages"
                        : parent / "packages";
  return folder / (std::string(package) + ".json");
}

std::optional<std::vector<std::string>> read_package_record(const fs::path& user_tree,
                                                            std::string_view package) {
  std::optional<std::string> text = read_file_bytes(package_record_path(user_tree, package));
  if (!text) return std::nullopt;
  std::optional<json> value = parse_json_unique_keys(*text, {});
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const json& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    paths.push_back(entry.get<std::string>());
  }
  return paths;
}

std::error_code write_package_record(const fs::path& user_tree, std::string_view package,
                                     const std::vector<std::string>& paths) {
  fs::path record = package_record_path(user_tree, package);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return ec;
  return write_bytes_atomic(record, dump_json(json(paths), 2), "json.tmp");
}

void refresh_ls_r(const fs::path& tree, Deadline deadline) {
  std::error_code ec;
  if (!fs::is_regular_file(tree / "ls-R", ec)) return;
  std::optional<std::string> path = tool_search_path();
  if (!path) return;
  std::optional<fs::path> mktexlsr = find_in_path(*path, "mktexlsr");
  if (!mktexlsr) return;
  (void)run_tool(*mktexlsr, {"--", tree.string()}, deadline);
}

ContainerFacts container_facts(std::string_view tlpdb, std::string_view package) {
  ContainerFacts facts;
  bool inside = false;
  for (std::string_view line : text_lines(tlpdb)) {
    if (line.starts_with("name ")) {
      if (inside) break;
      inside = trim_ascii(line.substr(5)) == package;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("containersize ")) {
      facts.size = parse_unsigned(trim_ascii(line.substr(14)));
    } else if (line.starts_with("containerchecksum ")) {
      facts.sha512 = ascii_lower(trim_ascii(line.substr(18)));
    }
  }
  return facts;
}

std::optional<std::string> check_container(const fs::path& container, const ContainerFacts& facts) {
  if (!facts.size || !facts.sha512 || facts.sha512->empty()) {
    return std::string("软件源的宏包数据库没有列出这个容器的大小和校验和，不安装");
  }
  std::error_code ec;
  uint64_t size = fs::file_size(container, ec);
  if (ec || size != *facts.size) {
    return "容器大小与软件源所列不符（应为 " + std::to_string(*facts.size) + " 字节），不安装";
  }
  std::optional<std::string> sum = sha512_file(container);
  if (!sum || *sum != *facts.sha512) return std::string("容器的 SHA-512 校验和与软件源所列不符，不安装");
  return std::nullopt;
}

}  // namespace quor
