// New folders made from templates and templates made from folders: a new library project from a
// template, a project saved as a template and an archive imported as one. Each is assembled in a
// staging folder of its own (".incoming-" and the nanoseconds, created exclusively) and becomes
// visible by one rename that never replaces anything; the staging folder is removed on every
// outcome, links removed themselves and never followed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "library/unpack.h"
#include "library/unpack_child.h"

namespace quor {

// The reply of a save or import.
struct TemplateSaved {
  std::string id;                    // the new store folder
  std::string name;                  // its display name
  std::vector<std::string> dropped;  // the first five paths the cleaning removed, sorted
  uint64_t dropped_count = 0;        // how many it removed in all
};

// The reply as the JSON object {"id","name","dropped","droppedCount"}.
std::string template_saved_json(const TemplateSaved& saved);

// `name` when no entry of `names` equals it, else the first free of name-2, name-3, ...
std::string unique_template_name(const std::string& name, const std::vector<std::string>& names);

// A new empty folder ".incoming-<nanoseconds>" in `parent`, created exclusively (a name already
// taken gives another) with mode 0700, so that no one else ever enters it, whatever the umask or
// a default ACL, and no set-id bit whatever `parent` has (make_folder_no_set_id); or the error of
// the creation.
Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& parent);

// The limits an archive imported as a template is unpacked under: the import limits, and the
// template's depth limit checked as the archive is unpacked, before any content of an entry too
// deep is written (the folders a template leaves out do not count). The unpacking child is given
// them by its program's main.
UnpackLimits template_unpack_limits();

// A new project in `library` from the template `id` of `store`, named from `name`; the new
// project's id (its folder name). Failures: "template.notFound", "name.tooLong" or
// "name.invalid", "library.createHome", "import.tempDir", the copy's failures and
// "import.store" when the rename fails (also when a folder of that name appeared meanwhile).
Result<std::string> use_template_task(const std::filesystem::path& store, std::string_view id,
                                      const std::filesystem::path& library, std::string_view name);

// Saves the project folder `root` as a user template of `store` named from `name` (checked with
// check_name first, then trimmed). The project itself is never changed. The template is the
// user's alone at every level, whatever the umask or a default ACL: its folders are made 0700 and
// its files 0600 (copy_template_tree, make_staging_folder, template.json), as an imported one's
// are (the unpacking makes them so).
Result<TemplateSaved> save_template_task(const std::filesystem::path& store, std::string_view name,
                                         const std::filesystem::path& root);

// Imports the archive `bytes` (zip, tar, tar.gz) as a user template of `store` named from
// `name` (trimmed, not length-checked). The archive is unpacked in a child process
// (unpack_upload, kind kTemplate) into the staging folder, which also holds the upload until the
// child ends. "import." failures of the unpacking pass through. `bytes` is let go once written to
// the upload file, before the import waits for an unpacking slot (a body that came as a file is
// linked into place).
Result<TemplateSaved> import_template_task(const std::filesystem::path& store,
                                           std::string_view name, Upload bytes);

}  // namespace quor
