// The JSON bodies of the service's routes, one record per shape, each read by the field table
// in bodies.cc (body.h explains the reading). Members carry the defaults that apply when a key is
// left out; a route reads the record with read_body<Record>(request) or parse_body<Record>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "body.h"
#include "settings.h"

namespace quor {

// POST /api/projects, POST /api/p/:id/rename, POST /api/templates/:id/use, POST /api/p/:id/template.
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
  std::string path;               // required
  std::string content;            // required
  std::optional<uint64_t> base;   // the client's change token; null or absent: none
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
  std::optional<bool> auto_install;                 // "autoInstall"
  std::optional<std::string> mirror;                // "mirror"
  std::optional<std::string> custom_mirror;         // "customMirror"
  std::optional<std::optional<uint64_t>> timeout_secs;  // "timeoutSecs": absent / null / value
  std::optional<std::optional<uint64_t>> memory_mb;     // "memoryMb"
  std::optional<std::optional<uint64_t>> parallel;      // "parallel"
  std::optional<TexChoice> tex;                     // "tex": "auto", "own" or "bundled"
  std::optional<bool> update_check;                 // "updateCheck"
  std::optional<bool> update_download;              // "updateDownload"
  std::optional<std::string> update_source;         // "updateSource"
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

bool read_value(JsonReader& r, TexChoice& out);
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

}  // namespace quor
