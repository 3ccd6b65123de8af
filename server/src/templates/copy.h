// Copying templates: a built-in written out from its constant files, a user template copied
// from its "files" folder within limits (depth, file count, total size) that keep the system
// from copying something that is not a template, and the materialisation that previews and the
// command line's `new` use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fail.h"

namespace quor {

// The running totals of one copy or cleaning, shared by every level of a recursive walk.
struct CopyTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

inline constexpr int kTemplateMaxDepth = 8;          // folder levels below the copied root
inline constexpr uint64_t kTemplateMaxFiles = 1000;
inline constexpr uint64_t kTemplateMaxBytes = uint64_t{100} << 20;

// Whether `id` can name a folder of the store: 1 to 255 bytes, not beginning with ".", without
// NUL, "/" or "\".
bool valid_store_id(std::string_view id);

// Adds one file of `size` bytes, then checks the limits: "template.tooMany" (max 1000) above
// 1000 files, else "template.tooBig" (max 100) above 100 MiB. Exactly the limits pass.
Status count_template_file(CopyTotals& totals, uint64_t size);

// "template.copy" "复制文件失败: <error>" with `detail` the error text.
Fail template_copy_error(const std::error_code& error);

// "template.tooDeep" "目录超过 8 层" with `max` 8.
Fail template_too_deep();

// "template.notFound" "没有这个模板".
Fail template_not_found();

// Success when `id` names a built-in, or a template of `store` that its gateway hands out
// (open_user_template); else "template.notFound".
Status check_template_exists(const std::filesystem::path& store, std::string_view id);

// Writes the template's files into `dest`, creating it and the sub-folders needed. A built-in
// is written from its table (each path checked: "template.copy" "模板路径不合法: <path>") as
// what the service saves: `dest` loses its group's and others' bits, folders are made 0700 and
// files 0600, whatever the umask or a default ACL. A user template is copied as
// copy_template_tree does, with fresh totals, from the "files" that open_user_template hands
// out, every item of it taken through the gateway's rule (open_own_at, OwnRule::Narrow): one of
// the user's that others may write is narrowed first, and one that is not the user's, or that
// others may still write, fails as "template.notFound". Stops at the first failure, leaving
// what was written.
Status copy_template_files(const std::filesystem::path& store, std::string_view id,
                           const std::filesystem::path& dest);

// Copies the folder `src` (itself followed when a link) into `dest` (created with its parents):
// folders are entered except those named ".*", "node_modules" and "__MACOSX"; regular files are
// counted with count_template_file before they are copied; links, FIFOs, sockets and devices
// are skipped. Every item is opened once without following links and a file is sized from that
// descriptor and copied for exactly the counted bytes, so an item swapped for a link meanwhile is never followed and a growing
// file cannot pass the size limit. The copy goes into the template store (a save): it is the
// user's alone whatever the umask or a default ACL, `dest` 0700, folders made 0700 and files
// 0600. Fails "template.tooDeep" on entering a folder at `depth`
// above 8, with the limits' failures, or "template.copy" for a failed file operation.
// An entry that vanishes between the listing and its copy (an editor that saves through a
// temporary file and a rename) is skipped, as if it had not been listed.
Status copy_template_tree(const std::filesystem::path& src, const std::filesystem::path& dest,
                          CopyTotals& totals, int depth);

// Called by copy_template_tree with the open source folder and the name of every entry right
// after the listing gave it and before it is looked at; empty in normal use. Tests change the
// tree here to stand in for another program writing the folder during a copy.
extern std::function<void(int folder, const std::string& name)> copy_listed_hook;

// Makes `dest` an exact fresh copy of the template `id` of `store`: "template.notFound" when
// there is no such template (dest is then untouched); else dest is removed (links themselves,
// never their targets), created with its parents ("import.tempDir" when that fails) and filled;
// a failed copy removes dest again, so a copy is complete or absent. Takes no lock.
Status materialize_template(const std::filesystem::path& store, std::string_view id,
                            const std::filesystem::path& dest);

// Removes the item at `path` and, for a folder, all in it; links are removed themselves, never
// followed. Errors are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace quor
