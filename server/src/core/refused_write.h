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

}  // namespace quor
