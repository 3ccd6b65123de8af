// Project import over HTTP against quor-server: real archives made by zip, tar, bsdtar, 7-Zip, gzip,
// pigz, bgzip and pax (tests/fixtures/make-archives), hostile ones, the names of the new projects,
// the upload's content type, imports that run at the same time, and imports into a library with
// the set-group-id bit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "core/beneath.h"
#include "library/archive.h"
#include "made_archives.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

struct Importer {
  ServiceHome home;
  fs::path library = home.data / "quires";
  std::unique_ptr<ServerProcess> server = home.start();

  Importer() { EXPECT_TRUE(server->serving()) << server->stderr_text(); }

  httplib::Result upload(const std::string& archive, const std::string& query = "",
                         const std::string& type = "application/octet-stream") const {
    std::string bytes = read_text(made_archives() / archive);
    return server->client().Post(("/api/projects/import" + query).c_str(), bytes, type.c_str());
  }
  std::string imported(const std::string& archive, const std::string& query = "") const {
    auto res = upload(archive, query);
    EXPECT_EQ(res->status, 201) << archive << " " << res->body;
    return res->status == 201 ? body_of(res)["id"].get<std::string>() : "";
  }
  // Everything in the library, top level only.
  std::set<std::string> library_names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(library, ec)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
};

// The work of unpacking an archive as the child and the service do it, done in this process and
// counted: the reader's, the walks after it when it unpacked (the clean-up, the .tex search and
// the check of the tree), and the removal of what it made.
struct CountedWork {
  bool unpacked = false;
  quor::UnpackCounts reader;
  uint64_t walk_steps = 0;       // names looked up to open folders in the walks
  uint64_t entries_checked = 0;  // entries the check of the tree looked at
  uint64_t folders_removed = 0;  // by the removal
};

CountedWork counted_work(const std::string& archive) {
  TempDir dir;
  const fs::path out = dir.path / "out";
  fs::create_directory(out);
  CountedWork work;
  const std::string bytes = read_text(made_archives() / archive);
  const uint64_t steps = quor::walk_steps_here();
  work.unpacked = quor::unpack_archive(bytes, out, quor::kImportLimits, &work.reader).ok();
  if (work.unpacked) {
    (void)quor::has_tex_deep(out);
    (void)quor::check_unpacked_tree(out, &work.entries_checked);
  }
  work.walk_steps = quor::walk_steps_here() - steps;
  const uint64_t removed = quor::folders_removed_here();
  quor::remove_tree_by_path(out);
  work.folders_removed = quor::folders_removed_here() - removed;
  return work;
}

bool compiles(const fs::path& project) {
  TempDir out;
  quor::RunLimits limits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};
  quor::CompileResult result = quor::compile_run("pdflatex", project, "main.tex", out.path / "job",
                                                 std::chrono::minutes(15), limits, {});
  return result.ok && result.pdf && fs::file_size(*result.pdf) > 0;
}

TEST(ProjectImport, ArchivesOfEveryKindGiveProjectsThatCompile) {
  Importer s;
  for (std::string archive :
       {"zip.zip", "tgz.tar.gz", "plain.tar", "single.tex.gz", "macos.zip", "backslash.zip",
        "bsdtar-auto.zip", "bsdtar-list.zip", "sevenzip.zip", "zip-pipe.zip", "descriptor.zip"}) {
    std::string id = s.imported(archive, "?name=" + archive.substr(0, archive.find('.')));
    ASSERT_FALSE(id.empty()) << archive;
    fs::path project = s.library / id;
    // The single top folder of an archive does not become an extra level.
    EXPECT_TRUE(fs::is_regular_file(project / "main.tex")) << archive;
    EXPECT_FALSE(fs::exists(project / "__MACOSX")) << archive;
    EXPECT_FALSE(fs::exists(project / ".DS_Store")) << archive;
    EXPECT_TRUE(compiles(project)) << archive;
  }
  json list = s.server->get_json("/api/projects");
  std::set<std::string> ids;
  for (const json& row : list) ids.insert(row["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"zip", "tgz", "plain", "single", "macos", "backslash",
                                        "bsdtar-auto", "bsdtar-list", "sevenzip", "zip-pipe",
                                        "descriptor"}));
  EXPECT_EQ(s.library_names(), ids);
}

// Archives as the tools people have make them import whole: the project holds, byte for byte,
// the folder the archive was made from (kept in src/ beside the archives), and builds where the
// case is about a build; archives that cannot be read are refused saying why and what to do.
TEST(ProjectImport, ArchivesOfEverydayToolsImportWhole) {
  Importer s;
  const std::string again = "：请重新打包成标准 zip 或 tar.gz 后再导入";
  struct Case {
    std::string archive;
    std::string source;  // the folder below src/ the project must equal; empty for a refusal
    bool build = false;
    std::string code = "";
    std::string detail = "";
  } cases[] = {
      // Several gzip members: concatenated parts cut between entries and inside one, bgzip's
      // blocks, and pigz's independent blocks.
      {"members-boundary.tar.gz", "everyday"},
      {"members-inside.tar.gz", "everyday"},
      {"bgzip.tar.gz", "everyday"},
      {"pigz.tar.gz", "everyday"},
      // A second name of a file: a copy, never a link.
      {"hardlink.tar", "linked", true},
      {"hardlink-pax.tar.gz", "linked", true},
      // Old tar formats, whose folders are regular entries named with a trailing "/".
      {"v7.tar", "everyday"},
      {"pax-tar.tar", "everyday"},
      // Empty archives hold no .tex file, whatever their kind.
      {"empty.tar.gz", "", false, "import.noTex"},
      {"empty.zip", "", false, "import.noTex"},
      // ZIP names: code page 936 without the UTF-8 flag, decided for the whole archive; the
      // Unicode path field where its CRC matches; code page 437 for western names.
      {"cp936.zip", "chinese", true},
      {"unicode-path.zip", "unicode"},
      {"cp437.zip", "western"},
      // Code page 437 letters followed by letters, which mostly make code page 936 pairs too,
      // though outside GB2312; Chinese names, one character outside GB2312.
      {"western-letters.zip", "western-letters"},
      {"chinese-names.zip", "chinese-names"},
      // Spanish letters pair up as kana, never as hanzi: western; Spanish beside German, other
      // Spanish, Nordic and single accented letters stay western, traditional names Chinese.
      {"spanish.zip", "spanish"},
      {"spanish-german.zip", "spanish-german"},
      {"spanish-more.zip", "spanish-more"},
      {"nordic.zip", "nordic"},
      {"e-alone.zip", "e-alone"},
      {"u-alone.zip", "u-alone"},
      {"traditional.zip", "traditional"},
      // GNU's incremental backup: old GNU headers, whose access times are no name prefix.
      {"incremental.tar", "incremental", true},
      // Sparse files restored byte for byte, or refused naming the file.
      {"sparse-gnu.tar", "sparse"},
      {"sparse-posix.tar", "sparse"},
      {"sparse-posix-0.0.tar", "sparse"},
      {"sparse-posix-0.1.tar", "sparse"},
      {"sparse-bsdtar.tar", "sparse"},
      {"sparse-later.tar", "", false, "import.unpackFailed",
       "稀疏文件 hole.bin 无法还原：不认识的稀疏格式 2.0"},
      // AppleDouble files go in the clean-up, a "._" file of the user's own stays; then the
      // single folder left is the project.
      {"appledouble.tar", "appledouble"},
      // Every level of single folders is stripped.
      {"nested.zip", "nested", true},
      // Encrypted entries and compression methods this reader does not know.
      {"encrypted.zip", "", false, "import.unzipFailed",
       "压缩包里的 paper/main.tex 设了密码，无法解开：请不设密码重新打包后再导入"},
      {"aes.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 设了密码，无法解开：请不设密码重新打包后再导入"},
      {"bzip2.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 BZip2 压缩方式，无法解开" + again},
      {"7z-bzip2.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 BZip2 压缩方式，无法解开" + again},
      {"7z-lzma.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 LZMA 压缩方式，无法解开" + again},
      {"7z-deflate64.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 Deflate64 压缩方式，无法解开" + again},
      {"7z-ppmd.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 PPMd 压缩方式，无法解开" + again},
      {"zstd.zip", "", false, "import.unzipFailed",
       "压缩包里的 data.csv 用了 Zstandard 压缩方式，无法解开" + again},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    auto res = s.upload(c.archive, "?name=" + c.archive.substr(0, c.archive.find('.')));
    ASSERT_TRUE(res) << c.archive;
    if (c.source.empty()) {
      EXPECT_EQ(res->status, 400) << c.archive << " " << res->body;
      json fail = body_of(res);
      EXPECT_EQ(fail["code"], c.code) << c.archive << " " << res->body;
      if (!c.detail.empty()) {
        EXPECT_EQ(fail["params"]["detail"], c.detail) << c.archive;
        EXPECT_EQ(fail["message"], "解压失败: " + c.detail) << c.archive;
      }
      continue;
    }
    EXPECT_EQ(res->status, 201) << c.archive << " " << res->body;
    if (res->status != 201) continue;
    std::string id = body_of(res)["id"];
    ids.insert(id);
    fs::path project = s.library / id;
    EXPECT_EQ(tree_difference(files_below(project),
                              files_below(made_archives() / "src" / c.source)),
              "")
        << c.archive;
    if (c.build) {
      EXPECT_TRUE(compiles(project)) << c.archive;
    }
  }
  // Refused imports leave nothing behind.
  EXPECT_EQ(s.library_names(), ids);
}

TEST(ProjectImport, RefusalsLeaveNothingBehind) {
  Importer s;
  struct Case {
    std::string archive;
    std::string code;
  } cases[] = {
      {"many-10001.zip", "import.tooMany"},  {"declared.zip", "import.tooBig"},
      {"case.zip", "import.caseClash"},      {"truncated.zip", "import.notZip"},
      {"corrupt.zip", "import.unzipFailed"}, {"truncated.tar.gz", "import.unpackFailed"},
      {"pdf.gz", "import.pdfOnly"},          {"notes.txt", "import.notArchive"},
      // Entries whose local header names or sizes another file than the central directory.
      {"local-name.zip", "import.unzipFailed"},
      {"local-size.zip", "import.unzipFailed"},
      {"descriptor-size.zip", "import.unzipFailed"},
      {"descriptor-compressed.zip", "import.unzipFailed"},
      // The same behind a decoy end record in the archive comment, and an archive whose
      // comment holds a second central directory: each reads two ways.
      {"decoy-end.zip", "import.unzipFailed"},
      {"decoy-empty-end.zip", "import.unzipFailed"},
      {"second-directory.zip", "import.unzipFailed"},
      {"pax-nul.tar", "import.unpackFailed"},
      // Paths longer than the system takes: refused while unpacking, not in the clean-up.
      {"deep.tar", "import.unpackFailed"},
      {"deep.zip", "import.unzipFailed"},
  };
  for (const Case& c : cases) {
    auto res = s.upload(c.archive);
    EXPECT_EQ(res->status, 400) << c.archive;
    EXPECT_EQ(body_of(res)["code"], c.code) << c.archive;
  }
  EXPECT_TRUE(s.library_names().empty()) << *s.library_names().begin();
  for (const char* archive : {"deep.tar", "deep.zip"}) {
    EXPECT_EQ(body_of(s.upload(archive))["params"]["detail"], "File name too long") << archive;
  }
  // Archive comments, also one whose text holds the end record's signature, are no decoys.
  for (const char* archive : {"comment.zip", "comment-signature.zip"}) {
    std::string commented = s.imported(archive);
    EXPECT_TRUE(fs::is_regular_file(s.library / commented / "sections/intro.tex")) << archive;
    fs::remove_all(s.library / commented);
  }

  // Hostile names are sanitised; nothing lands beside the project.
  std::string id = s.imported("slip.zip");
  EXPECT_EQ(id, "imported");
  EXPECT_EQ(s.library_names(), (std::set<std::string>{"imported"}));
  EXPECT_FALSE(fs::exists(s.home.data / "evil.tex"));
  id = s.imported("symlink.zip");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.library / id / "link")));
  EXPECT_FALSE(fs::exists(s.home.data / "pwned.tex"));
}

// Archives made to exhaust the service answer as their content deserves, while its peak memory
// stays within bounds: a hundred pax headers of 1 MiB before one entry (records of a key no
// sparse format has before a plain file, and records of a map before the header that holds the
// real one), and old GNU sparse headers with 1 MiB of extension blocks each, which count towards
// the byte limit and stop the reading there; sparse maps of empty chunks, each of which counts
// as a block, in every format; files named by "L" records of 3.8 KB, which the reader keeps no
// copy of; a file 1,900 folders deep, alone and beside a file at the top, whose walks cost no
// memory per level; and ZIPs whose central directory is nearly all names of 64,000 bytes (with a
// byte of code page 437, the same under a false UTF-8 flag, and plain ASCII), which cost no more
// than two and a half times the upload. Work that is not content has an allowance of its own,
// whose refusal names it: the extension blocks, and empty folders 1,980 levels deep on paths
// of their own, 50 or 500 of them, with or without a .tex file, are refused before they fill
// the disk (on a busy machine the child's processor time may refuse these first). Files that alternate between two folders 1,980 levels deep import; decoy end
// records before the real one and central records of 16,383 empty extra fields import at a
// cost in proportion to their bytes. The work of each of these is counted as the child and the
// service do it, in this process: folders made once each and reached in a few calls, walked and
// removed once each, and libzip given each byte and each field about once.
TEST(ProjectImport, HeaderFloodsStayWithinMemoryAndTheByteLimit) {
  Importer s;
  const pid_t pid = s.server->pid();
  const json too_big = {{"code", "import.tooBig"}};
  const json too_much_work = {{"code", "import.tooBig"},
                              {"message", "文件夹、文件名和记录超过上限 64 MB（不含文件内容）"},
                              {"params", {{"limit", "work"}, {"max", 64}}}};
  struct Case {
    std::string archive;
    std::string source;  // the folder below src/ the project must equal; empty for a refusal
    json refusal = nullptr;  // the whole body of the refusal, or only its code; with no source
                             // and no refusal, the import answers 201 and is not compared
    uint64_t mib = 64;       // the bound of the peak's growth; 0: 2.5 times the upload + 64
    bool counted = false;    // its work is counted and bounded
    // The child's processor time may end it before the refusal: the 16,384 folders that the
    // work allowance holds cost a few seconds of it on a busy machine, near the allowance of a
    // small upload. Either refusal comes before the disk fills; the counted work is bounded.
    bool or_cpu_limit = false;
  } cases[] = {
      {"pax-unknown.tar.gz", "pax-plain"},
      {"pax-replaced.tar.gz", "pax-sparse"},
      {"extension-blocks.tar.gz", "", too_much_work},
      {"deep-folders-50.tar.gz", "", too_much_work, 64, true, true},
      {"deep-folders-500.tar.gz", "", too_much_work, 64, true, true},
      {"deep-folders-50-notex.tar.gz", "", too_much_work, 64, true, true},
      {"deep-alternate.tar.gz", "", nullptr, 64, true},
      {"decoy-1000-1489.zip", "decoy", nullptr, 64, true},
      {"decoy-1000-2977.zip", "decoy", nullptr, 64, true},
      {"decoy-10000-2977.zip", "decoy", nullptr, 64, true},
      {"extra-fields-300.zip", "extra-fields", nullptr, 0, true},
      {"sparse-zero-map.tar.gz", "", too_big},
      {"sparse-zero-data.tar.gz", "", too_big},
      {"sparse-zero-blocks.tar.gz", "", too_big},
      {"long-names.tar.gz", "long-names", nullptr, 32},
      {"deep-file.tar", "deep-file", nullptr, 32},
      {"deep-beside.tar", "deep-beside", nullptr, 32},
      {"long-names-cp437.zip", "", {{"code", "import.unzipFailed"}}, 0},
      {"long-names-flagged.zip", "", {{"code", "import.unzipFailed"}}, 0},
      {"long-names-ascii.zip", "", {{"code", "import.unzipFailed"}}, 0},
  };
  for (const Case& c : cases) {
    const uint64_t upload = fs::file_size(made_archives() / c.archive);
    const uint64_t bound = c.mib > 0 ? c.mib << 20 : upload * 5 / 2 + (uint64_t{64} << 20);
    reset_peak_memory(pid);
    const uint64_t before = peak_memory(pid);
    ASSERT_GT(before, 0u);
    auto res = s.upload(c.archive);
    ASSERT_TRUE(res) << c.archive;
    // The kernel's counts of resident pages lag a little behind: the peak may read a few pages
    // below the start.
    const uint64_t after = std::max(peak_memory(pid), before);
    EXPECT_LT(after - before, bound) << c.archive << ": peak " << before << " -> " << after;
    if (c.counted) {
      const CountedWork work = counted_work(c.archive);
      const quor::UnpackCounts& r = work.reader;
      EXPECT_EQ(work.unpacked, res->status == 201) << c.archive;
      // Folders: each made once, no more than the work allowance holds and one entry's path
      // past it; each reached in a few calls, a halving search of 1,980 levels taking 11.
      EXPECT_LE(r.folders_made, quor::work_allowance(quor::kImportLimits.max_entries) / 4096 + 2048)
          << c.archive;
      EXPECT_LE(r.folders_opened, r.folders_made + 12 * r.entries + 1) << c.archive;
      // ZIP directories read in proportion to the bytes, and libzip given each byte and each
      // extra field about once.
      EXPECT_LE(r.directory_records, 2 * upload / 46) << c.archive;
      EXPECT_LE(r.libzip_bytes, 2 * upload + (uint64_t{128} << 10)) << c.archive;
      EXPECT_LE(r.libzip_fields, r.entries) << c.archive;
      // Each folder walked from the one above it, three walks in all, and looked at once by the
      // check; each folder removed once.
      EXPECT_LE(work.walk_steps, 3 * (r.folders_made + 2)) << c.archive;
      EXPECT_LE(work.entries_checked, r.folders_made + r.entries + 1) << c.archive;
      EXPECT_LE(work.folders_removed, r.folders_made + 1) << c.archive;
    }
    if (c.source.empty() && c.refusal.is_null()) {
      EXPECT_EQ(res->status, 201) << c.archive << " " << res->body;
      continue;
    }
    if (c.source.empty()) {
      EXPECT_EQ(res->status, 400) << c.archive << " " << res->body;
      json body = body_of(res);
      if (c.or_cpu_limit && body["code"] == "import.cpuLimit") continue;
      if (c.refusal.size() == 1) {
        EXPECT_EQ(body["code"], c.refusal["code"]) << c.archive << " " << res->body;
      } else {
        EXPECT_EQ(body, c.refusal) << c.archive;
      }
      continue;
    }
    EXPECT_EQ(res->status, 201) << c.archive << " " << res->body;
    if (res->status != 201) continue;
    EXPECT_EQ(tree_difference(files_below(s.library / body_of(res)["id"].get<std::string>()),
                              files_below(made_archives() / "src" / c.source)),
              "")
        << c.archive;
  }
}

// Content within the limits imports whatever else the archive holds: a ZIP whose one entry holds
// exactly 524,288,000 bytes, and 499 MiB in three files with 3,000 folders beside them.
TEST(ProjectImport, ContentWithinTheLimitsImports) {
  Importer s;
  for (const char* archive : {"limit-exact.zip", "limit-folders.tar.gz"}) {
    auto res = s.upload(archive);
    ASSERT_TRUE(res) << archive;
    EXPECT_EQ(res->status, 201) << archive << " " << res->body;
    if (res->status != 201) continue;
    fs::path project = s.library / body_of(res)["id"].get<std::string>();
    uintmax_t content = 0;
    size_t folders = 0;
    for (const auto& item : fs::recursive_directory_iterator(project)) {
      if (item.is_regular_file()) content += item.file_size();
      if (item.is_directory()) ++folders;
    }
    bool exact = std::string(archive) == "limit-exact.zip";
    EXPECT_EQ(content, exact ? 524288000u : 499u << 20) << archive;
    EXPECT_GE(folders, exact ? 0u : 3000u) << archive;
    fs::remove_all(project);
  }
}

TEST(ProjectImport, NamesAndTheArchivedMarker) {
  Importer s;
  EXPECT_EQ(s.imported("zip.zip"), "imported");
  EXPECT_EQ(s.imported("zip.zip"), "imported-2");
  EXPECT_EQ(s.imported("zip.zip", "?name="), "untitled");
  EXPECT_EQ(s.imported("zip.zip", "?name=My%20Paper"), "My-Paper");
  // A dangling link holds its name: the import takes the next one.
  fs::create_symlink(s.library / "nowhere", s.library / "Linked");
  EXPECT_EQ(s.imported("zip.zip", "?name=Linked"), "Linked-2");

  TempDir work;
  write_text(work.path / "paper/main.tex",
             "\\documentclass{article}\\begin{document}x\\end{document}");
  write_text(work.path / "paper/.quor-archived", "");
  write_text(work.path / "notex/readme.txt", "x");
  ASSERT_EQ(std::system(("cd '" + work.path.string() +
                         "' && zip -q -r marked.zip paper && zip -q -r notex.zip notex")
                            .c_str()),
            0);
  auto res = s.server->client().Post("/api/projects/import?name=marked",
                                     read_text(work.path / "marked.zip"), "application/zip");
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_FALSE(fs::exists(s.library / "marked/.quor-archived"));
  EXPECT_EQ(s.server->get_json("/api/p/marked/project")["archived"], false);

  res = s.server->client().Post("/api/projects/import?name=notex",
                                read_text(work.path / "notex.zip"), "application/zip");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res), (json{{"code", "import.noTex"},
                                {"message", "压缩包里没有 .tex 文件"},
                                {"params", json::object()}}));
  for (const std::string& name : s.library_names()) {
    EXPECT_FALSE(name.starts_with(".incoming-")) << name;
    EXPECT_NE(name, "notex");
  }
}

TEST(ProjectImport, BodyIsTheRawBytesWhateverTheContentType) {
  Importer s;
  // A raw zip announced as a multipart form still imports.
  auto res = s.upload("zip.zip", "?name=raw", "multipart/form-data; boundary=xyz");
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(body_of(res)["id"], "raw");
  // A real multipart form is not an archive.
  httplib::MultipartFormDataItems form = {
      {"file", read_text(made_archives() / "zip.zip"), "zip.zip", "application/zip"}};
  res = s.server->client().Post("/api/projects/import", form);
  ASSERT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(body_of(res)["code"], "import.notArchive");
}

TEST(ProjectImport, ParallelUploadsAllArrive) {
  Importer s;
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::async(std::launch::async, [&s] {
      auto res = s.upload("tgz.tar.gz", "?name=same");
      return res ? res->status : 0;
    }));
  }
  for (auto& upload : uploads) EXPECT_EQ(upload.get(), 201);
  EXPECT_EQ(s.library_names(), (std::set<std::string>{"same", "same-2", "same-3", "same-4"}));
}

// A group this process's user belongs to besides their own, as a folder shared with a group
// has; their own group when they belong to no other. Either may be given to a folder of theirs
// without privileges.
gid_t a_group_of_this_user() {
  const gid_t own = ::getegid();
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) == count) {
    for (gid_t group : groups) {
      if (group != own) return group;
    }
  }
  return own;
}

// A library folder with the set-group-id bit, as a folder shared with a group often has: Linux
// gives every folder made in it that bit too, which the check of an unpacked tree refuses as if
// the upload had brought it. The folders the service makes for an import carry no set-id bit,
// whatever the library has: a one-file project and a one-file template import, the project
// builds with real TeX, and no folder of either has such a bit. The library's group is one its
// user belongs to, so the test runs for an ordinary user as for root.
// An upload that the data folder has no room for (no block left for its bytes, or no inode left
// for its file) is answered with the JSON error "upload.notStored", naming the data folder and
// advising to make room there; the library gains nothing.
TEST(ProjectImport, AnUploadIntoAFullDataFolderNamesTheFolder) {
  const std::string bytes = read_text(made_archives() / "zip.zip");
  for (bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "no inode left" : "no block left");
    ServiceHome home;
    fs::create_directories(home.data);
    TestMount disk = TestMount::tmpfs(home.data, 16 << 20, inodes ? 4096 : 0);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    std::unique_ptr<ServerProcess> server = home.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    ASSERT_TRUE(fill_file_system(home.data, inodes));
    auto res = server->client().Post("/api/projects/import", bytes, "application/zip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 507) << res->body;
    json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    const std::string data = home.data.string();
    EXPECT_EQ(body["code"], "upload.notStored");
    EXPECT_EQ(body["message"], "上传的文件存不下：磁盘满了，写不进 " + data +
                                   "（No space left on device）。在 " + data +
                                   " 所在的磁盘上腾出空间，再导入");
    EXPECT_EQ(body["params"]["folder"], data);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(home.data / "quires", ec) || !fs::exists(home.data / "quires"));
  }
}

TEST(ProjectImport, ALibraryWithTheSetGroupIdBitTakesImports) {
  ServiceHome home;
  const fs::path library = home.data / "quires";
  fs::create_directories(library);
  const gid_t group = a_group_of_this_user();
  if (::chown(library.c_str(), static_cast<uid_t>(-1), group) != 0) {
    GTEST_SKIP() << "the library cannot be given the group " << group
                 << " of this user: " << std::strerror(errno);
  }
  ASSERT_EQ(::chmod(library.c_str(), 02755), 0);
  write_text(home.data / "settings.json", json{{"timeoutSecs", 1800}}.dump());
  std::map<std::string, std::string> env = home.env();
  env["PATH"] = "/usr/bin:/bin";
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  struct stat st;
  ASSERT_EQ(::stat(library.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 02755u) << "the service changed the library's mode";

  TempDir work;
  write_text(work.path / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nShared\n\\end{document}\n");
  ASSERT_EQ(std::system(("cd '" + work.path.string() + "' && zip -q one.zip main.tex").c_str()), 0);
  const std::string zip = read_text(work.path / "one.zip");
  httplib::Client client = server.client();
  auto res = client.Post("/api/projects/import?name=shared", zip, "application/zip");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const std::string project = body_of(res)["id"];
  res = client.Post("/api/templates/import?name=Shared", zip, "application/zip");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const fs::path stored = library / ".templates" / body_of(res)["id"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(stored / "files" / "main.tex"));

  client.set_read_timeout(2400, 0);
  res = client.Post(("/api/p/" + project + "/build?wait=1").c_str(), "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;

  for (const fs::path& top : {library / project, library / ".templates"}) {
    std::vector<fs::path> folders = {top};
    for (const auto& item : fs::recursive_directory_iterator(top)) {
      if (item.is_directory() && !item.is_symlink()) folders.push_back(item.path());
    }
    for (const fs::path& folder : folders) {
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07000, 0u) << folder;
    }
  }
}

}  // namespace
}  // namespace quor_test
