/*
 * Tables of sample output check how the two maintenance tools' runs are judged, without starting a
 * tool. One test gives text straight to the MiKTeX classifier; the other builds TlmgrRun values by
 * hand and compares the flags of the report made from them.
 */
#include "tex/miktex.h"

#include <gtest/gtest.h>

#include <string>

#include "tex/tlmgr_routes.h"

namespace quor {
namespace {

// The first matching group decides, whatever the order of the phrases in the output.
TEST(MiktexFailureClass, FirstGroupWins) {
  struct Case {
    const char* output;
    const char* kind;
  };
  // Upper case in the rows shows that matching ignores case. The third row has "proxy" first in
  // the text, yet "unsupported" wins.
  const Case cases[] = {
      {"please upgrade; run as Administrator", "admin"},
      {"needs ELEVATION", "admin"},
      {"proxy error: this version is UNSUPPORTED", "tooOld"},
      {"Connection Refused by the proxy", "offline"},
      {"operation TIMEOUT", "offline"},
      {"package foo: checksum mismatch", "failed"},
      {"", "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_miktex_failure(c.output), c.kind) << c.output;
  }
}

TEST(TlmgrSelfUpdateReport, FlagsFromTheRun) {
  struct Case {
    const char* name;
    TlmgrRun run;
    bool ok, cancelled, offline, updated;
  };
  auto run = [](std::string output, bool success) {
    TlmgrRun r;
    r.output = std::move(output);
    r.success = success;
    return r;
  };
  // The text names no network trouble, so the expected offline flag can come from timed_out alone.
  TlmgrRun deadline = run("tlmgr: still working", false);
  deadline.timed_out = true;
  // Reads like a failed download, but the year in repo_year has to keep the report from being
  // offline.
  TlmgrRun mismatch = run("tlmgr: Could not download the local release 2024", false);
  mismatch.repo_year = 2025;
  TlmgrRun dismissed = run("connection refused", false);
  dismissed.elevated = true;
  dismissed.cancelled = true;
  const Case cases[] = {
      {"past the deadline", deadline, false, false, true, false},
      {"release mismatch is not offline", mismatch, false, false, false, false},
      {"dismissed prompt is not offline", dismissed, false, true, false, false},
      {"success", run("done", true), true, false, false, true},
      {"nothing to update", run("no self-updates for tlmgr available", true), true, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallReport report = self_update_report(c.run);
    EXPECT_EQ(report.ok, c.ok);
    EXPECT_EQ(report.cancelled, c.cancelled);
    EXPECT_EQ(report.offline, c.offline);
    EXPECT_EQ(report.tlmgrUpdated, c.updated);
    // These two are expected to pass through from the run unchanged, so the table has no columns
    // for them.
    EXPECT_EQ(report.admin, c.run.elevated);
    EXPECT_EQ(report.repoYear, c.run.repo_year);
  }
}

}  // namespace
}  // namespace quor
