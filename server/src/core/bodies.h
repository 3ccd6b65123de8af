// The JSON bodies of the service's routes, one record per shape, each read by the field table
// in bodies.cc (body.h explains the reading). Members carry the defaults that apply when a key is
// left out; a route reads the record with read_body<Record>(request) or parse_body<Record>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/aiconfig.h"
#include "core/body.h"
#include "core/issue.h"
#include "core/settings.h"

namespace quor {

// POST /api/projects, POST /api/p/:id/rename, POST /api/templates/:id/use, POST
// /api/p/:id/template.
struct CreateBody {
  std::string name;  // required
};

// POST /api/folders.
struct FolderBody {
  std::string path;  // required
};

// POST /api/p/:id/archive.
struct ArchiveBody {
  bool archived = false;  // required
};

// PUT /api/p/:id/file and POST /api/p/:id/history.
struct FileBody {
  std::string path;              // required
  std::string content;           // required
  std::optional<uint64_t> base;  // the client's change token; null or absent: none
  bool keep = false;
};

// POST /api/p/:id/fs/new, /fs/rename, /fs/duplicate, /fs/delete; every key may be left out.
struct FsBody {
  std::string path;
  bool dir = false;
  std::string from;
  std::string to;
  std::string suffix;
};

// PUT /api/p/:id/entry.
struct EntryBody {
  std::optional<std::string> entry;  // null or absent: none; the array form must give it
};

// POST /api/settings/reveal.
struct RevealBody {
  std::string what;  // required
};

// POST /api/settings/library.
struct LibraryBody {
  std::optional<std::string> path;  // null or absent: the default library; array form must give it
  bool move_projects = false;       // "moveProjects"
};

// POST /api/settings/mirrors/probe.
struct ProbeBody {
  std::optional<std::string> custom;
};

// PUT /api/settings: every key may be left out, and null means the same as absent except for the
// three numbers, where null clears the stored value. The array form must give all ten.
struct SettingsPatch {
  std::optional<bool> auto_install;                     // "autoInstall"
  std::optional<std::string> mirror;                    // "mirror"
  std::optional<std::string> custom_mirror;             // "customMirror"
  std::optional<std::optional<uint64_t>> timeout_secs;  // "timeoutSecs": absent / null / value
  std::optional<std::optional<uint64_t>> memory_mb;     // "memoryMb"
  std::optional<std::optional<uint64_t>> parallel;      // "parallel"
  std::optional<TexChoice> tex;                         // "tex": "auto", "own" or "bundled"
  std::optional<bool> update_check;                     // "updateCheck"
  std::optional<bool> update_download;                  // "updateDownload"
  std::optional<std::string> update_source;             // "updateSource"
};

// PUT /api/p/:id/engine.
struct EngineBody {
  std::string mode;  // required
};

// POST /api/p/:id/compat.
struct CompatBody {
  std::string id;    // required
  std::string file;  // required
};

// POST /api/engines/:id/install; the route reads it with read_optional_body.
struct EngineInstallBody {
  std::optional<std::string> source;
};

// POST /api/case/install.
struct InstallBody {
  std::vector<std::string> packages;  // required
  bool auto_ = false;                 // "auto"
  std::optional<std::string> project;
};

// POST /api/case/packages/remove and /api/case/packages/reinstall.
struct PackagesBody {
  std::vector<std::string> packages;  // required
};

// POST /api/case/queue/remove.
struct QueueRemoveBody {
  std::vector<std::string> packages;
  std::vector<std::string> files;
};

// PATCH /api/templates/:id.
struct TemplatePatch {
  std::string category;  // required
};

// One AI service as the web UI sends it in ConfigIn.
struct ServiceIn {
  std::string id;        // required
  std::string name;      // required
  std::string base_url;  // "baseUrl", required
};

// PUT /api/ai.
struct ConfigIn {
  std::vector<ServiceIn> services;  // required
  std::vector<Model> models;        // required (Model of aiconfig.h)
  bool verify = false;              // required
};

// PUT /api/ai/services/:id/key.
struct KeyIn {
  std::string key;  // required
};

// POST /api/ai/services/:id/test.
struct TestIn {
  std::optional<std::string> model;  // null or absent: no model
};

// One chat message of CompleteIn.
struct Message {
  std::string role;                 // required
  std::string content;              // required
  std::vector<std::string> images;  // data URLs
};

// POST /api/ai/complete.
struct CompleteIn {
  std::vector<Message> messages;  // required
  std::optional<double> temperature;
  std::optional<uint32_t> max_tokens;  // "maxTokens"
  std::optional<std::string> model;
};

// An error as the user picked it from a log (AssistIn's "error").
struct ErrorIn {
  std::string message;  // required
  std::optional<std::string> context;
  std::optional<uint32_t> line;
};

// The keys of an issue that AssistIn's "diagnosis" carries back; every key may be left out and
// the others of an issue are skipped.
struct Diagnosis {
  IssueKind kind = IssueKind::Here;
  std::string message;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::optional<std::string> here;
  std::vector<std::string> chain;
  std::optional<std::string> runaway;
};

// POST /api/p/:id/ai/assist.
struct AssistIn {
  std::string kind;  // required: "edit" or "fix"
  std::optional<std::string> text;
  std::vector<std::string> images;
  std::string before;
  std::string after;
  std::optional<std::string> instruction;
  std::optional<std::string> preset;
  bool in_math = false;  // "inMath"
  std::optional<std::string> model;
  std::optional<Diagnosis> diagnosis;
  std::string target;
  std::optional<ErrorIn> error;
  std::string file;  // required
};

// POST /api/p/:id/ai/verify and /api/p/:id/ai/diagnose.
struct VerifyIn {
  std::string text;  // required
  std::string file;  // required
};

// One entry of the menu description that PUT /api/shell/menu takes as a JSON array.
struct MenuEntry {
  std::string kind;  // required: "menu", "item", "native" or "sep"
  std::string id;
  std::string label;
  std::optional<std::string> accel;
  bool enabled = true;
};

bool read_value(JsonReader& r, TexChoice& out);
bool read_value(JsonReader& r, IssueKind& out);
bool read_value(JsonReader& r, CreateBody& out);
bool read_value(JsonReader& r, FolderBody& out);
bool read_value(JsonReader& r, ArchiveBody& out);
bool read_value(JsonReader& r, FileBody& out);
bool read_value(JsonReader& r, FsBody& out);
bool read_value(JsonReader& r, EntryBody& out);
bool read_value(JsonReader& r, RevealBody& out);
bool read_value(JsonReader& r, LibraryBody& out);
bool read_value(JsonReader& r, ProbeBody& out);
bool read_value(JsonReader& r, SettingsPatch& out);
bool read_value(JsonReader& r, EngineBody& out);
bool read_value(JsonReader& r, CompatBody& out);
bool read_value(JsonReader& r, EngineInstallBody& out);
bool read_value(JsonReader& r, InstallBody& out);
bool read_value(JsonReader& r, PackagesBody& out);
bool read_value(JsonReader& r, QueueRemoveBody& out);
bool read_value(JsonReader& r, TemplatePatch& out);
bool read_value(JsonReader& r, ServiceIn& out);
bool read_value(JsonReader& r, Model& out);
bool read_value(JsonReader& r, ConfigIn& out);
bool read_value(JsonReader& r, KeyIn& out);
bool read_value(JsonReader& r, TestIn& out);
bool read_value(JsonReader& r, Message& out);
bool read_value(JsonReader& r, CompleteIn& out);
bool read_value(JsonReader& r, ErrorIn& out);
bool read_value(JsonReader& r, Diagnosis& out);
bool read_value(JsonReader& r, AssistIn& out);
bool read_value(JsonReader& r, VerifyIn& out);
bool read_value(JsonReader& r, MenuEntry& out);

}  // namespace quor
