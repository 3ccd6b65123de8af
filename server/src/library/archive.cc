#include "library/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <zip.h>

#include "core/fs_util.h"
#include "library/tar.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 8192;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Fail too_many(uint64_t count, uint64_t max) {
  return add_max(
      add_number_param(new_fail("import.tooMany",
                                std::to_string(count) + " 个文件，超过上限 " + std::to_string(max)),
                       "count", count),
      max);
}

bool is_drive(std::string_view text) {
  return text.size() >= 2 &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

// The safe relative path of a ZIP entry name, or none. Both "/" and "\" separate components, as
// archives made by some Windows tools use "\"; drive designations at the start of a component are
// dropped; ".." removes the component before it and makes the name unsafe when there is none.
std::optional<std::vector<std::string>> zip_safe_parts(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    while (is_drive(part)) part.remove_prefix(2);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// Writes one file entry, counting its bytes into `written` and reading at most one byte past
// the limit.
Status write_entry(zip_t* archive, zip_uint64_t index, UnpackTree& tree,
                   const std::vector<std::string>& parts, uint64_t& written, uint64_t max_bytes) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return unzip_failed(archive_error(archive));
  std::error_code ec;
  int fd = tree.create_file(parts, ec);
  if (fd < 0) return unzip_io_failed(ec);
  uint64_t room = max_bytes + 1 - std::min(written, max_bytes + 1);
  uint64_t count = 0;
  char buffer[kChunk];
  Status result = Ok{};
  while (count < room) {
    zip_int64_t n = zip_fread(file.get(), buffer, std::min<uint64_t>(kChunk, room - count));
    if (n < 0) {
      result = unzip_failed(zip_file_strerror(file.get()));
      break;
    }
    if (n == 0) break;
    if (auto err = write_all_bytes(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
      result = unzip_io_failed(err);
      break;
    }
    count += static_cast<uint64_t>(n);
  }
  if (::close(fd) != 0 && result.ok())
    result = unzip_io_failed(std::error_code(errno, std::generic_category()));
  if (!result) return result;
  written += count;
  if (written > max_bytes) return import_too_big(written, max_bytes);
  return Ok{};
}

Status unpack_zip(std::string_view bytes, const fs::path& target, const UnpackLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> archive;
  if (source != nullptr) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!archive) return new_fail("import.notZip", "不是有效的 zip 文件");
  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0) return new_fail("import.notZip", "不是有效的 zip 文件");
  uint64_t count = static_cast<uint64_t>(entries);
  if (count > limits.max_entries) return too_many(count, limits.max_entries);
  uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    declared = st.size > UINT64_MAX - declared ? UINT64_MAX : declared + st.size;
  }
  if (declared > limits.max_bytes) return import_too_big(declared, limits.max_bytes);

  UnpackTree tree(target);
  if (tree.error()) return unzip_io_failed(tree.error());
  CaseSeen seen;
  uint64_t written = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), i, 0, &st) != 0)
      return unzip_failed(archive_error(archive.get()));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return unzip_failed("encrypted entry");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      return unzip_failed("unsupported compression method");
    }
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return unzip_failed(archive_error(archive.get()));
    std::string_view name = raw_name;
    std::optional<std::vector<std::string>> parts = zip_safe_parts(name);
    if (!parts || parts->empty()) continue;
    if (is_link_entry(archive.get(), i)) continue;
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto err = tree.make_folder(*parts)) return unzip_io_failed(err);
      continue;
    }
    if (Status clash = check_case_clash(seen, join_parts(*parts)); !clash) return clash;
    if (Status wrote = write_entry(archive.get(), i, tree, *parts, written, limits.max_bytes);
        !wrote) {
      return wrote;
    }
  }
  return Ok{};
}

}  // namespace

Fail unzip_failed(const std::string& text) {
  return add_detail(new_fail("import.unzipFailed", "解压失败: " + text), text);
}

Fail unzip_io_failed(const std::error_code& error) { return unzip_failed(error.message()); }

Status unpack_archive(std::string_view bytes, const fs::path& target, const UnpackLimits& limits) {
  Status unpacked = (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K')
                        ? unpack_zip(bytes, target, limits)
                        : read_tar_archive(bytes, target, limits.max_bytes, limits.max_entries);
  if (!unpacked) return unpacked;
  if (auto err = clean_unpacked(target)) {
    return add_detail(new_fail("import.sanitize", "整理解压结果失败: " + err.message()), err);
  }
  return Ok{};
}

std::error_code clean_unpacked(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::path& path = it->path();
    fs::file_status status = it->symlink_status(ec);
    if (ec) return ec;
    std::string name = path.filename().string();
    if (fs::is_symlink(status)) {
      fs::remove(path, ec);
    } else if (name == ".DS_Store" || (name == "__MACOSX" && fs::is_directory(status))) {
      fs::remove_all(path, ec);
    } else if (fs::is_directory(status)) {
      ec = clean_unpacked(path);
    }
    if (ec) return ec;
  }
  return ec;
}

fs::path archive_root(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return folder;
  fs::path only = it->path();
  bool folder_entry = fs::is_directory(it->symlink_status(ec)) && !ec;
  it.increment(ec);
  if (ec || it != fs::directory_iterator() || !folder_entry) return folder;
  return only;
}

bool has_tex_deep(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (fs::is_directory(it->symlink_status(type_error))) continue;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".tex") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace quor
