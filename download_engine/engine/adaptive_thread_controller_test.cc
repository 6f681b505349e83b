#include "download_engine/engine/adaptive_thread_controller.h"

#include <gtest/gtest.h>

#include "download_engine/engine/base_job.h"
#include "download_engine/engine/download_segment.h"
#include "testing/fake_clock.h"

namespace {

using velna::testing::FakeClock;

// Feeds a steady rate: `rate` bytes per millisecond, one sample every
// `step` milliseconds.
struct Feed {
  FakeClock clock;
  uint64_t bytes = 0;
  AdaptiveThreadController controller{clock, [this] { return bytes; }};
  void Run(int samples, uint64_t rate, int64_t step = 330) {
    for (int i = 0; i < samples; ++i) {
      clock.Advance(step);
      bytes += rate * static_cast<uint64_t>(step);
      controller.tick();
    }
  }
};

TEST(AdaptiveThreadControllerTest, SubSecondSamplesBecomeStableAndAct) {
  Feed feed;
  // 1000 kB/s, three samples a second; both rings fill after 16 samples.
  feed.Run(16, 1000);
  EXPECT_EQ(feed.controller.currentMean(), 1000u);
  EXPECT_EQ(feed.controller.variance(), 0u);
  bool stable = false;
  // Starting in EXCITE, a rise from the reference 0 keeps exciting.
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kAddThread);
  EXPECT_TRUE(stable);
  EXPECT_EQ(feed.controller.statistics().divergence, "Positive Divergence");
  // Flat: EXCITE settles to NOP, then two flat evaluations probe by exciting,
  // and the probe after the next flat stretch damps.
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kNoChange);
  EXPECT_EQ(feed.controller.state(), AdaptiveThreadController::kNop);
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kNoChange);
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kRemoveThread);
  EXPECT_EQ(feed.controller.state(), AdaptiveThreadController::kProbeDamp);
  // A fall after the damping probe adds a thread back.
  feed.Run(16, 500);
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kAddThread);
  EXPECT_EQ(feed.controller.state(), AdaptiveThreadController::kNop);
}

TEST(AdaptiveThreadControllerTest, UnsteadyThroughputDecidesNothing) {
  Feed feed;
  for (int i = 0; i < 8; ++i) feed.Run(1, i % 2 ? 2000 : 10);
  bool stable = true;
  EXPECT_EQ(feed.controller.decide(0, stable), AdaptiveThreadController::kNoChange);
  EXPECT_FALSE(stable);
  EXPECT_EQ(feed.controller.state(), AdaptiveThreadController::kExcite);
}

TEST(AdaptiveThreadControllerTest, SerializerBacklogForcesADecrease) {
  Feed feed;
  feed.Run(3, 1000);
  bool stable = false;
  EXPECT_EQ(feed.controller.decide(501, stable), AdaptiveThreadController::kRemoveThread);
  EXPECT_TRUE(stable);
  EXPECT_EQ(feed.controller.state(), AdaptiveThreadController::kDamp);
  EXPECT_EQ(feed.controller.statistics().serializerFlag, "DAMP");
  feed.controller.decide(500, stable);
  EXPECT_EQ(feed.controller.statistics().serializerFlag, "NOP");
}

TEST(SegmentPoolTest, GrowsOnceAndFreesOnlyTheExpectedSegment) {
  SegmentPool pool;
  ASSERT_TRUE(pool.initializePool(4));
  SegmentRef segment;
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(4, &segment));
  ASSERT_TRUE(pool.createNextSegmentInPool(4, &segment));
  EXPECT_EQ(pool.count(), 8u);
  EXPECT_FALSE(pool.createNextSegmentInPool(17, &segment));
  segment->setSegment(100, 10, 4);
  EXPECT_EQ(segment->endAddress, 109u);
  ASSERT_TRUE(segment->allocateBuffer());
  const SegmentBuffer kept = segment->buffer;  // as a queued write holds it
  SegmentRef replacement;
  ASSERT_TRUE(pool.createNextSegmentInPool(4, &replacement));
  EXPECT_TRUE(pool.freeSegmentInPool(4, segment.get()));  // not the slot's segment
  EXPECT_EQ(pool.segment(4), replacement);
  EXPECT_TRUE(pool.freeSegmentInPool(4));
  EXPECT_EQ(pool.segment(4), nullptr);
  EXPECT_EQ(kept.use_count(), 2);  // the old buffer lives while it is used

  SegmentPool empty;
  EXPECT_FALSE(empty.createNextSegmentInPool(0, &segment));
}

TEST(JobPoolContainerTest, QueuesAndStates) {
  class Job : public BaseJob {
   public:
    using BaseJob::BaseJob;
    int run(uint32_t) override { return kJobFinished; }
  };
  JobPoolContainer pool;
  EXPECT_FALSE(pool.enqueueJob(nullptr, 0));
  ASSERT_TRUE(pool.enqueueJob(std::make_unique<Job>(1), 0));
  ASSERT_TRUE(pool.enqueueJobAtFront(std::make_unique<Job>(2), 0));
  EXPECT_EQ(pool.jobCount(0), 2u);
  std::unique_ptr<BaseJob> job = pool.popNextJob(0);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->jobId(), 2u);
  EXPECT_TRUE(job->pauseJob());
  EXPECT_EQ(job->state(), kJobIdle);
  job->setState(kJobRunning);
  EXPECT_TRUE(job->pauseJob());
  EXPECT_EQ(job->state(), kJobPausedRunning);
  EXPECT_TRUE(job->resumeJob());
  EXPECT_TRUE(job->stop());
  EXPECT_EQ(job->state(), kJobStopping);
  EXPECT_FALSE(job->pauseJob());
  EXPECT_FALSE(job->resumeJob());
  pool.clearAll();
  EXPECT_EQ(pool.jobCount(0), 0u);
  EXPECT_FALSE(pool.popNextJob(1));
}

}  // namespace
