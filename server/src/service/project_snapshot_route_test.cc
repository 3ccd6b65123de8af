/*
 * Checks which compile job a snapshot would be taken from, using small job tables built by hand,
 * with no project or request involved.
 */
#include "service/project_snapshot_route.h"

#include <gtest/gtest.h>

#include "compile/jobs.h"

namespace quor {
namespace {

TEST(ProjectSnapshotJob, PicksTheNewestSuccessfulJobElseTheNewest) {
  // Ids are appended in the order given, so the last pair is the newest job.
  auto table = [](std::vector<std::pair<std::string, bool>> jobs) {
    JobTable t;
    for (const auto& [id, ok] : jobs) {
      auto job = std::make_shared<Job>();
      job->ok = ok;
      t.by_id[id] = job;
      t.order.push_back(id);
    }
    return t;
  };
  JobTable mixed = table({{"j1", true}, {"j2", true}, {"j3", false}});
  EXPECT_EQ(newest_job_id(mixed, true), "j2");
  EXPECT_EQ(newest_job_id(mixed, false), "j3");
  JobTable failed = table({{"j1", false}, {"j2", false}});
  // None here is what sends the route to its second lookup.
  EXPECT_EQ(newest_job_id(failed, true), std::nullopt);
  EXPECT_EQ(newest_job_id(failed, false), "j2");
  // An id whose job is no longer stored does not count.
  mixed.by_id.erase("j3");
  EXPECT_EQ(newest_job_id(mixed, false), "j2");
  EXPECT_EQ(newest_job_id(JobTable{}, false), std::nullopt);
}

}  // namespace
}  // namespace quor
