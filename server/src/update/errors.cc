/*
 * Folds the updater's many failure kinds into a smaller set of codes and messages for the user,
 * and keeps the reporter's own text as the detail.
 */
#include "update/errors.h"

#include <utility>

namespace quor {

Fail map_update_error(const UpdateError& error) {
  using K = UpdateErrorKind;
  Fail f;
  switch (error.kind) {
    case K::version:
    case K::json:
    case K::no_valid_release:
      f = new_fail("update.badManifest", "版本清单读不懂");
      break;
    case K::http:
    case K::network:
      f = new_fail("update.network", "连不上更新服务器");
      break;
    case K::platform_missing:
      f = new_fail("update.noPackage", "新版本没有适合这台电脑的安装包");
      break;
    case K::minisign:
    case K::base64:
    case K::signature_not_text:
    case K::signed_version:
      f = new_fail("update.badSignature", "更新包的签名对不上，已丢弃");
      break;
    case K::denied:
      f = new_fail("update.denied", "没有授权替换应用");
      break;
    case K::insecure_endpoint:
      f = new_fail("update.badSource", "版本清单地址要是 https 网址");
      break;
    case K::too_big:
      // Carries the byte limit, so the caller can show it.
      f = add_max(new_fail("update.tooBig", "更新包太大"), kMaxPackageBytes);
      break;
    case K::timeout:
      f = new_fail("update.timeout", "连接更新服务器超时");
      break;
    // Takes io, url, binary_not_found, temp_dir and install. A kind added to the enum also lands
    // here until it gets a case, without a compiler error.
    default:
      f = new_fail("update.installFailed", "安装新版本失败");
      break;
  }
  return add_detail(std::move(f), error.detail);
}

Fail update_fail(UpdateErrorKind kind, std::string detail) {
  return map_update_error(UpdateError{kind, std::move(detail)});
}

}  // namespace quor
