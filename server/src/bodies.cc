/*
 * Reads the JSON bodies of the routes into the records of bodies.h. Each record has a read_value
 * overload with a table that ties a JSON key to a member and says whether the key may be missing;
 * read_record applies the table to the reader. TexChoice is the exception: it is an enum read from
 * a list of words, and serves as the type of a SettingsPatch member. The functions return the
 * reader's success as a bool and keep no state besides their constant tables.
 */
#include "bodies.h"

namespace quor {

namespace {
// Short names for the tables below. Required keys must be given, and defaulted ones leave the
// member's initial value when left out. Optional ones are used with std::optional members, where
// an absent key means none but the array form must still give a place to it.
constexpr Presence kRequired = Presence::required;
constexpr Presence kOptional = Presence::optional;
constexpr Presence kDefaulted = Presence::defaulted;
}  // namespace

bool read_value(JsonReader& r, TexChoice& out) {
  // The words are the JSON spelling and are independent of the enumerator names; auto_ has its
  // underscore because auto is a C++ keyword.
  static constexpr std::pair<std::string_view, TexChoice> kChoices[] = {
      {"auto", TexChoice::auto_}, {"own", TexChoice::own}, {"bundled", TexChoice::bundled}};
  return read_enum(r, out, kChoices);
}

bool read_value(JsonReader& r, CreateBody& out) {
  // The table is a function-local static: built on the first call, with initialisation that is
  // thread-safe by the language, and reused by later calls. The other records follow the same
  // pattern.
  static const Record<CreateBody> record("CreateBody", {field("name", &CreateBody::name, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FolderBody& out) {
  static const Record<FolderBody> record("FolderBody", {field("path", &FolderBody::path, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ArchiveBody& out) {
  // The member starts at false, but the key is required, so a body without it is not taken as a
  // request to unarchive.
  static const Record<ArchiveBody> record("ArchiveBody",
                                          {field("archived", &ArchiveBody::archived, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FileBody& out) {
  // A body with only path and content leaves `base` empty and `keep` false. An empty `base` means
  // that the client sent no change token, which differs from a token of 0.
  static const Record<FileBody> record("FileBody", {
                                                       field("path", &FileBody::path, kRequired),
                                                       field("content", &FileBody::content, kRequired),
                                                       field("base", &FileBody::base, kOptional),
                                                       field("keep", &FileBody::keep, kDefaulted),
                                                   });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FsBody& out) {
  // One shape serves several file operations that need different keys, so none can be required
  // here. A left-out key looks the same as an explicit empty string, and a route has to check for
  // itself the ones it needs.
  static const Record<FsBody> record("FsBody", {
                                                   field("path", &FsBody::path, kDefaulted),
                                                   field("dir", &FsBody::dir, kDefaulted),
                                                   field("from", &FsBody::from, kDefaulted),
                                                   field("to", &FsBody::to, kDefaulted),
                                                   field("suffix", &FsBody::suffix, kDefaulted),
                                               });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, EntryBody& out) {
  // Null and a missing key both leave `entry` empty, so a route cannot tell them apart.
  static const Record<EntryBody> record("EntryBody", {field("entry", &EntryBody::entry, kOptional)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, RevealBody& out) {
  static const Record<RevealBody> record("RevealBody", {field("what", &RevealBody::what, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, LibraryBody& out) {
  // The string is the key on the wire and the pointer names the member, so renaming move_projects
  // in C++ does not change the JSON.
  static const Record<LibraryBody> record(
      "LibraryBody", {
                         field("path", &LibraryBody::path, kOptional),
                         field("moveProjects", &LibraryBody::move_projects, kDefaulted),
                     });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ProbeBody& out) {
  // Defaulted although the member is a std::optional, unlike `path` in LibraryBody: the key may be
  // left out in either form, and the member then stays empty.
  static const Record<ProbeBody> record("ProbeBody", {field("custom", &ProbeBody::custom, kDefaulted)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, SettingsPatch& out) {
  using P = SettingsPatch;
  // The three numbers are nested optionals so that null can be told from absent. Without
  // timeoutSecs the outer optional is empty and the setting stays; with null the outer is set and
  // the inner empty, which clears it; with 60 both are set. For the other keys null counts as
  // absent. A new setting needs a member in SettingsPatch and a row here, or its key does not
  // reach the record.
  static const Record<P> record("SettingsPatch", {
                                                     field("autoInstall", &P::auto_install, kOptional),
                                                     field("mirror", &P::mirror, kOptional),
                                                     field("customMirror", &P::custom_mirror, kOptional),
                                                     field("timeoutSecs", &P::timeout_secs, kOptional),
                                                     field("memoryMb", &P::memory_mb, kOptional),
                                                     field("parallel", &P::parallel, kOptional),
                                                     field("tex", &P::tex, kOptional),
                                                     field("updateCheck", &P::update_check, kOptional),
                                                     field("updateDownload", &P::update_download, kOptional),
                                                     field("updateSource", &P::update_source, kOptional),
                                                 });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, EngineBody& out) {
  // `mode` is read as a plain string, not through a word list as TexChoice is, so this table does
  // not limit it to known engine names.
  static const Record<EngineBody> record("EngineBody", {field("mode", &EngineBody::mode, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, CompatBody& out) {
  static const Record<CompatBody> record("CompatBody", {
                                                           field("id", &CompatBody::id, kRequired),
                                                           field("file", &CompatBody::file, kRequired),
                                                       });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, EngineInstallBody& out) {
  // With its only key defaulted, an empty object is a complete body and leaves `source` empty.
  static const Record<EngineInstallBody> record(
      "EngineInstallBody", {field("source", &EngineInstallBody::source, kDefaulted)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, InstallBody& out) {
  // The key "auto" fills auto_, whose name avoids the C++ keyword. Left out, it stays false;
  // `project` stays empty when absent or null.
  static const Record<InstallBody> record("InstallBody", {
                                                             field("packages", &InstallBody::packages, kRequired),
                                                             field("auto", &InstallBody::auto_, kDefaulted),
                                                             field("project", &InstallBody::project, kOptional),
                                                         });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, PackagesBody& out) {
  // `packages` is required here but defaulted in QueueRemoveBody, because this body has no other
  // key that could name something to act on.
  static const Record<PackagesBody> record("PackagesBody",
                                           {field("packages", &PackagesBody::packages, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, QueueRemoveBody& out) {
  // Either list may be left out: a body with only "files" leaves `packages` empty. A body with
  // neither key is also accepted and gives two empty lists.
  static const Record<QueueRemoveBody> record(
      "QueueRemoveBody", {
                             field("packages", &QueueRemoveBody::packages, kDefaulted),
                             field("files", &QueueRemoveBody::files, kDefaulted),
                         });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, TemplatePatch& out) {
  // Although it is a patch, its single key is required, so an empty object is refused, unlike with
  // SettingsPatch.
  static const Record<TemplatePatch> record("TemplatePatch",
                                            {field("category", &TemplatePatch::category, kRequired)});
  return read_record(r, out, record);
}

}  // namespace quor
