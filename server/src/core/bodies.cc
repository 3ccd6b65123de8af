/*
 * Fills plain structs from JSON through one overload set, read_value, where the type of `out`
 * picks the table of keys to use. Each struct overload passes the reader, the target and a
 * constant Record to read_record, while the two enum overloads pass a list of spellings to
 * read_enum. The callee's bool is returned unchanged, so nothing is added here about ranges, path
 * shapes or fields that depend on each other. The tables are function-local statics, set up once
 * and only read afterwards, so calls share no changing state except the reader and target handed
 * to them.
 */
#include "core/bodies.h"

#include <array>

namespace quor {

namespace {
// Short names for the presence marks used in the tables below. The unnamed namespace keeps them
// private to this translation unit, so the same names elsewhere cannot clash.
constexpr Presence kRequired = Presence::required;
constexpr Presence kOptional = Presence::optional;
constexpr Presence kDefaulted = Presence::defaulted;
}  // namespace

// Spellings and enumerators are paired by hand, so a new TexChoice has no JSON spelling until it
// gets a row here. The text "auto" goes with `auto_` because `auto` is a C++ keyword and cannot
// name an enumerator.
bool read_value(JsonReader& r, TexChoice& out) {
  // Being constexpr, the table needs no set-up at run time; its views point at string literals,
  // which live as long as the program.
  static constexpr std::pair<std::string_view, TexChoice> kChoices[] = {
      {"auto", TexChoice::auto_}, {"own", TexChoice::own}, {"bundled", TexChoice::bundled}};
  return read_enum<TexChoice>(r, out, kChoices);
}

// The spellings come from issue_kind_name rather than a second list, so a name changed there is
// changed here as well and the two cannot drift apart.
bool read_value(JsonReader& r, IssueKind& out) {
  // The lambda is called on the spot, so the array can be filled by a loop and still end up const.
  // It runs on the first call only; a thread that arrives meanwhile waits until the table is
  // complete.
  static const auto kKinds = [] {
    // Each pair starts out as an empty name with the kind of value 0, so every slot has to be
    // overwritten: one left alone would tie the empty text to that kind.
    std::array<std::pair<std::string_view, IssueKind>, kIssueKindCount> kinds;
    // Relies on the enumerators running from 0 to kIssueKindCount - 1 without gaps. With a count
    // of 3 the loop casts 0, 1 and 2; a kind numbered 3 would get no row, and a gap would give a
    // row to a value that has no enumerator.
    for (int i = 0; i < kIssueKindCount; ++i) {
      auto kind = static_cast<IssueKind>(i);
      // Only a view of the name is kept, so issue_kind_name has to return text that lasts as long
      // as this static table, such as a literal. A view of a temporary string would dangle once
      // this statement ends.
      kinds[static_cast<size_t>(i)] = {issue_kind_name(kind), kind};
    }
    return kinds;
  }();
  return read_enum<IssueKind>(r, out, kKinds);
}

bool read_value(JsonReader& r, CreateBody& out) {
  // The record holds key texts and pointers to members, nothing of `r` or `out`, which is why one
  // static copy can serve every call. Without `static` it would be built anew for each body read.
  // The other struct overloads follow the same pattern.
  static const Record<CreateBody> record("CreateBody",
                                         {field("name", &CreateBody::name, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FolderBody& out) {
  static const Record<FolderBody> record("FolderBody",
                                         {field("path", &FolderBody::path, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ArchiveBody& out) {
  static const Record<ArchiveBody> record("ArchiveBody",
                                          {field("archived", &ArchiveBody::archived, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FileBody& out) {
  // `path` and `content` are marked required, `base` and `keep` defaulted. A caller that needs to
  // act on the last two has to judge their values itself, since no rule linking them is stated
  // here.
  static const Record<FileBody> record("FileBody",
                                       {
                                           field("path", &FileBody::path, kRequired),
                                           field("content", &FileBody::content, kRequired),
                                           field("base", &FileBody::base, kDefaulted),
                                           field("keep", &FileBody::keep, kDefaulted),
                                       });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, FsBody& out) {
  // No field is marked required, so this table cannot say which of them belong together. Code that
  // needs, say, both `from` and `to` has to check for them after the read.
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
  static const Record<EntryBody> record("EntryBody",
                                        {field("entry", &EntryBody::entry, kOptional)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, RevealBody& out) {
  static const Record<RevealBody> record("RevealBody",
                                         {field("what", &RevealBody::what, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, LibraryBody& out) {
  // The key text is separate from the member name: "moveProjects" fills `move_projects`. Renaming
  // the member leaves the JSON as it is, whereas editing the text changes what senders must write.
  static const Record<LibraryBody> record(
      "LibraryBody", {
                         field("path", &LibraryBody::path, kOptional),
                         field("moveProjects", &LibraryBody::move_projects, kDefaulted),
                     });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ProbeBody& out) {
  static const Record<ProbeBody> record("ProbeBody",
                                        {field("custom", &ProbeBody::custom, kDefaulted)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, SettingsPatch& out) {
  using P = SettingsPatch;
  // Every setting is marked optional, none defaulted or required, in keeping with a patch that may
  // name just some of them. A new setting needs its own row here, as members are not found by
  // themselves.
  static const Record<P> record("SettingsPatch",
                                {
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
  static const Record<EngineBody> record("EngineBody",
                                         {field("mode", &EngineBody::mode, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, CompatBody& out) {
  static const Record<CompatBody> record("CompatBody",
                                         {
                                             field("id", &CompatBody::id, kRequired),
                                             field("file", &CompatBody::file, kRequired),
                                         });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, EngineInstallBody& out) {
  // `source` is marked defaulted, whereas the `mode` of EngineBody is required; the two engine
  // bodies are not interchangeable.
  static const Record<EngineInstallBody> record(
      "EngineInstallBody", {field("source", &EngineInstallBody::source, kDefaulted)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, InstallBody& out) {
  // The key "auto" is stored in `auto_`, since the keyword cannot name a member. Only `packages`
  // is marked required.
  static const Record<InstallBody> record("InstallBody",
                                          {
                                              field("packages", &InstallBody::packages, kRequired),
                                              field("auto", &InstallBody::auto_, kDefaulted),
                                              field("project", &InstallBody::project, kDefaulted),
                                          });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, PackagesBody& out) {
  // Same key and mark for `packages` as in InstallBody, but without its two further keys, so each
  // struct keeps its own table.
  static const Record<PackagesBody> record("PackagesBody",
                                           {field("packages", &PackagesBody::packages, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, QueueRemoveBody& out) {
  // Neither list is marked required, so a body may concern packages, files or both; the case where
  // both end up empty is left to the caller.
  static const Record<QueueRemoveBody> record(
      "QueueRemoveBody", {
                             field("packages", &QueueRemoveBody::packages, kDefaulted),
                             field("files", &QueueRemoveBody::files, kDefaulted),
                         });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, TemplatePatch& out) {
  // Unlike SettingsPatch, this patch marks its single field required.
  static const Record<TemplatePatch> record(
      "TemplatePatch", {field("category", &TemplatePatch::category, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ServiceIn& out) {
  static const Record<ServiceIn> record("ServiceIn",
                                        {
                                            field("id", &ServiceIn::id, kRequired),
                                            field("name", &ServiceIn::name, kRequired),
                                            field("baseUrl", &ServiceIn::base_url, kRequired),
                                        });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, Model& out) {
  // `vision` is the one field here not marked required.
  static const Record<Model> record("Model", {
                                                 field("id", &Model::id, kRequired),
                                                 field("service", &Model::service, kRequired),
                                                 field("name", &Model::name, kRequired),
                                                 field("model", &Model::model, kRequired),
                                                 field("vision", &Model::vision, kDefaulted),
                                             });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ConfigIn& out) {
  // All three parts are marked required, so this describes a whole configuration and not a patch
  // to one.
  static const Record<ConfigIn> record("ConfigIn",
                                       {
                                           field("services", &ConfigIn::services, kRequired),
                                           field("models", &ConfigIn::models, kRequired),
                                           field("verify", &ConfigIn::verify, kRequired),
                                       });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, KeyIn& out) {
  static const Record<KeyIn> record("KeyIn", {field("key", &KeyIn::key, kRequired)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, TestIn& out) {
  static const Record<TestIn> record("TestIn", {field("model", &TestIn::model, kOptional)});
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, Message& out) {
  static const Record<Message> record("Message", {
                                                     field("role", &Message::role, kRequired),
                                                     field("content", &Message::content, kRequired),
                                                     field("images", &Message::images, kDefaulted),
                                                 });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, CompleteIn& out) {
  // Messages alone are required. The number fields pass through as read, with no bounds on
  // `temperature` or `max_tokens` applied in this function.
  static const Record<CompleteIn> record(
      "CompleteIn", {
                        field("messages", &CompleteIn::messages, kRequired),
                        field("temperature", &CompleteIn::temperature, kOptional),
                        field("maxTokens", &CompleteIn::max_tokens, kOptional),
                        field("model", &CompleteIn::model, kOptional),
                    });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, ErrorIn& out) {
  static const Record<ErrorIn> record("ErrorIn", {
                                                     field("message", &ErrorIn::message, kRequired),
                                                     field("context", &ErrorIn::context, kOptional),
                                                     field("line", &ErrorIn::line, kOptional),
                                                 });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, Diagnosis& out) {
  using D = Diagnosis;
  // Every field is marked defaulted, so a caller cannot count on a sender having given a message,
  // file or line.
  static const Record<D> record("Diagnosis", {
                                                 field("kind", &D::kind, kDefaulted),
                                                 field("message", &D::message, kDefaulted),
                                                 field("file", &D::file, kDefaulted),
                                                 field("line", &D::line, kDefaulted),
                                                 field("here", &D::here, kDefaulted),
                                                 field("chain", &D::chain, kDefaulted),
                                                 field("runaway", &D::runaway, kDefaulted),
                                             });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, AssistIn& out) {
  using A = AssistIn;
  // Only `kind` and `file` are marked required, whatever the kind is. Which of the other fields a
  // given kind needs is not expressed in the table, so that test belongs after the read.
  static const Record<A> record("AssistIn", {
                                                field("kind", &A::kind, kRequired),
                                                field("text", &A::text, kOptional),
                                                field("images", &A::images, kDefaulted),
                                                field("before", &A::before, kDefaulted),
                                                field("after", &A::after, kDefaulted),
                                                field("instruction", &A::instruction, kOptional),
                                                field("preset", &A::preset, kOptional),
                                                field("inMath", &A::in_math, kDefaulted),
                                                field("model", &A::model, kOptional),
                                                field("diagnosis", &A::diagnosis, kOptional),
                                                field("target", &A::target, kDefaulted),
                                                field("error", &A::error, kOptional),
                                                field("file", &A::file, kRequired),
                                            });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, VerifyIn& out) {
  static const Record<VerifyIn> record("VerifyIn", {
                                                       field("text", &VerifyIn::text, kRequired),
                                                       field("file", &VerifyIn::file, kRequired),
                                                   });
  return read_record(r, out, record);
}

bool read_value(JsonReader& r, MenuEntry& out) {
  // Only `kind` is required here; `accel` is marked optional while the remaining fields are
  // defaulted, so keep that difference when adding a row.
  static const Record<MenuEntry> record("MenuEntry",
                                        {
                                            field("kind", &MenuEntry::kind, kRequired),
                                            field("id", &MenuEntry::id, kDefaulted),
                                            field("label", &MenuEntry::label, kDefaulted),
                                            field("accel", &MenuEntry::accel, kOptional),
                                            field("enabled", &MenuEntry::enabled, kDefaulted),
                                        });
  return read_record(r, out, record);
}

}  // namespace quor
