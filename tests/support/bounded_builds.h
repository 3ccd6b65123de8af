// Projects that a build must bound its own work on: a style that names many files, a large
// database edited with its times kept, and a book whose chapter folders are links; and a preamble
// with which a document counts the engine's runs itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace quor_test {

// Lines in front of \documentclass: each run of the engine adds one to the count in
// "quorruns.tex" of the output folder (TeX reads files there too) and prints the count so far as
// "[ENGINE-RUNS=<n>]". The last pass's log thus tells how often the engine ran in the output
// folder, runs that the driver ran again after making a folder included.
inline const std::string kCountEngineRuns =
    "\\newread\\quorrunsin \\newcount\\quorruns \\newwrite\\quorrunsout\n"
    "\\openin\\quorrunsin=quorruns.tex\n"
    "\\ifeof\\quorrunsin\\else\\read\\quorrunsin to\\quorrunsline\\closein\\quorrunsin"
    "\\quorruns=\\quorrunsline\\relax\\fi\n"
    "\\advance\\quorruns 1\n"
    "\\immediate\\openout\\quorrunsout=quorruns.tex\\immediate\\write\\quorrunsout{\\the\\quorruns}"
    "\\immediate\\closeout\\quorrunsout\n"
    "\\message{[ENGINE-RUNS=\\the\\quorruns]}\n";

// The count of engine runs the log `log` last printed (kCountEngineRuns), or -1.
inline int engine_runs_in(const std::string& log) {
  const std::string mark = "[ENGINE-RUNS=";
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::stoi(log.substr(at + mark.size()));
}

// The passes a job log tells of ("== <engine> 第 <n> 遍").
inline size_t passes_in(const std::string& log) { return count_occurrences(log, " 遍\n"); }

// The chapters of a book, each \include'd from a folder of its own, "d1/ch1" to "d<n>/ch<n>",
// every folder a link to the one real folder "chapters" (the project walk enters no link, so
// makes none of them); main.tex counts the engine's runs.
inline void linked_chapters(const fs::path& project, int n) {
  std::string main = kCountEngineRuns + "\\documentclass{report}\n\\begin{document}\n";
  for (int i = 1; i <= n; ++i) {
    const std::string name = std::to_string(i);
    main += "\\include{d" + name + "/ch" + name + "}\n";
    write_text(project / "chapters" / ("ch" + name + ".tex"), "\\chapter{C" + name + "}\n");
    fs::create_directory_symlink("chapters", project / ("d" + name));
  }
  write_text(project / "main.tex", main + "\\end{document}\n");
}

// Puts in front of the chapters of linked_chapters "\input{setup<k>/defs}" for k from 1 to `n`,
// each "setup<k>" a link to the one real folder "setup", whose defs.tex defines a macro: files
// that TeX reads from folders the project walk does not make, and that write no .aux.
inline void inputs_from_linked_folders(const fs::path& project, int n) {
  write_text(project / "setup" / "defs.tex", "\\def\\quorsetup{}\n");
  std::string inputs;
  for (int k = 1; k <= n; ++k) {
    const std::string folder = "setup" + std::to_string(k);
    fs::create_directory_symlink("setup", project / folder);
    inputs += "\\input{" + folder + "/defs}\n";
  }
  std::string main = read_text(project / "main.tex");
  main.insert(main.find("\\begin{document}"), inputs);
  write_text(project / "main.tex", main);
}

// Moves the \include of the first chapter of linked_chapters into "first.tex", which main.tex
// \inputs in its place.
inline void first_chapter_from_input(const fs::path& project) {
  std::string main = read_text(project / "main.tex");
  const std::string first = "\\include{d1/ch1}\n";
  main.replace(main.find(first), first.size(), "\\input{first}\n");
  write_text(project / "main.tex", main);
  write_text(project / "first.tex", first);
}

// A document citing one entry of refs.bib with the style "names.bst", whose `top$` prints "The
// style file: <folder>/f<i>" for i from 1 to `count` (as a style may print what it likes), and
// the files it names, empty, in `folder`.
inline void naming_style_project(const fs::path& project, const fs::path& folder, int count) {
  write_text(project / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
             "\\bibliographystyle{names}\n\\bibliography{refs}\n\\end{document}\n");
  write_text(project / "refs.bib", "@book{k, title={T}, year=2000}\n");
  write_text(project / "names.bst",
             "ENTRY { } { } { }\nINTEGERS { i }\nREAD\n"
             "FUNCTION {say} { #1 'i :=\n"
             "  { i #" + std::to_string(count + 1) + " < }\n"
             "  { \"The style file: " + folder.native() + "/f\" i int.to.str$ * top$\n"
             "    i #1 + 'i := } while$ }\n"
             "EXECUTE {say}\n"
             "FUNCTION {bib} { \"\\begin{thebibliography}{1}\" write$ newline$\n"
             "  \"\\bibitem{k} An entry.\" write$ newline$\n"
             "  \"\\end{thebibliography}\" write$ newline$ }\n"
             "EXECUTE {bib}\n");
  fs::create_directories(folder);
  for (int i = 1; i <= count; ++i) write_text(folder / ("f" + std::to_string(i)), "");
}

// The size of a database that is recorded by its identity rather than its content (over 16 MiB).
inline constexpr size_t kLargeDatabaseBytes = 17u << 20;

// A document citing the one entry of the 17 MiB refs.bib, whose title is `title`.
inline void large_database_project(const fs::path& project, const std::string& title) {
  write_text(project / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
             "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n");
  std::string bib = "@book{k, author={Ann Author}, title={" + title +
                    "}, publisher={P}, year=2000}\n";
  const std::string filler = "% filler line outside every entry, which BibTeX skips.........\n";
  while (bib.size() + filler.size() <= kLargeDatabaseBytes) bib += filler;
  bib.append(kLargeDatabaseBytes - bib.size(), '\n');
  write_text(project / "refs.bib", bib);
}

// Writes `now` over `was` in the file `path` in place (same size, same inode) and sets its access
// and modification times back to what they were, as an edit followed by `touch -r` does. The
// change time moves, as no program can set it back.
inline void rewrite_keeping_times(const fs::path& path, const std::string& was,
                                  const std::string& now) {
  ASSERT_EQ(was.size(), now.size());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string text = read_text(path);
  const size_t at = text.find(was);
  ASSERT_NE(at, std::string::npos);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, now.data(), now.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(now.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace quor_test
