// What Quor says of a write that the system refused for want of room or because the file system
// is read-only, wherever it happened (a build, an upload): the cause, naming the folder and the
// system's text, and the advice for that file system.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/paths.h"

namespace quor {

// Whether `error` (an errno) is a refused write's: ENOSPC, EDQUOT or EROFS.
inline bool is_refused_write(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS;
}

// The errno of `error` when it is a refused write's (is_refused_write), else 0.
inline int refused_write_error(const std::error_code& error) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() != std::generic_category() || !is_refused_write(condition.value())) {
    return 0;
  }
  return condition.value();
}

// The cause of a write into `folder` refused with `error`: EROFS, EDQUOT, or ENOSPC (which any
// other errno is read as).
inline std::string refused_write_cause(const std::filesystem::path& folder, int error) {
  const std::string name = lossy_utf8(folder.string());
  const std::string text = "（" + std::error_code(error, std::generic_category()).message() + "）";
  switch (error) {
    case EROFS:
      return name + " 在只读的文件系统上，写不进去" + text;
    case EDQUOT:
      return "磁盘配额用完了，写不进 " + name + text;
    default:
      return "磁盘满了，写不进 " + name + text;
  }
}

// The advice for it: room made on the disk of `folder`, files of one's own removed (a quota), or
// the file system made writable; `then` follows (what to do after, such as "，再重编").
inline std::string refused_write_advice(const std::filesystem::path& folder, int error,
                                        std::string_view then) {
  const std::string name = lossy_utf8(folder.string());
  switch (error) {
    case EROFS:
      return "把 " + name +
             " 所在的文件系统重新挂成可写的（或把数据文件夹 QUOR_HOME 放到可写的地方）" +
             std::string(then);
    case EDQUOT:
      return "删掉 " + name + " 所在磁盘上自己的一些文件（或请管理员放宽配额）" +
             std::string(then);
    default:
      return "在 " + name + " 所在的磁盘上腾出空间" + std::string(then);
  }
}

// The uppermost of `folder` and the folders holding it that is not there, made absolute: the
// one whose making failed when making `folder` with its parents did; `folder` itself when it is
// there.
inline std::filesystem::path first_missing_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path missing = std::filesystem::absolute(folder, ec);
  if (ec) missing = folder;
  while (missing.has_relative_path() && !std::filesystem::exists(missing.parent_path(), ec) &&
         !ec) {
    missing = missing.parent_path();
  }
  return missing;
}

// The folder whose disk refused the making of `folder` (with its parents) with `error`: the one
// holding the uppermost folder that is not there, or `folder` itself when it is there (a write
// into it, such as narrowing its mode, was refused).
inline std::filesystem::path unmade_folder_disk(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return folder;
  return first_missing_folder(folder).parent_path();
}

// The cause of `folder` (with its parents) that could not be made because the system refused a
// write with `error` (ENOSPC, EDQUOT or EROFS): the refused write into the folder holding the
// uppermost folder that is not there ("磁盘满了，写不进 <holder>（No space left on device）"), that
// folder named first when it is not `folder` itself ("建不了文件夹 <missing>：..."); the refused
// write into `folder` when it is there.
inline std::string unmade_folder_cause(const std::filesystem::path& folder, int error) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return refused_write_cause(folder, error);
  const std::filesystem::path missing = first_missing_folder(folder);
  std::filesystem::path whole = std::filesystem::absolute(folder, ec);
  if (ec) whole = folder;
  const std::string cause = refused_write_cause(missing.parent_path(), error);
  if (missing.lexically_normal() == whole.lexically_normal()) return cause;
  return "建不了文件夹 " + lossy_utf8(missing.string()) + "：" + cause;
}

}  // namespace quor
