#include "download_engine/engine/adaptive_thread_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory_resource>
#include <new>
#include <thread>
#include <vector>

#include "download_engine/engine/base_job.h"
#include "download_engine/engine/download_segment.h"
#include "download_engine/engine/segment_memory.h"
#include "testing/fake_clock.h"

namespace {

using velna::testing::FakeClock;

class TestJob : public BaseJob {
 public:
  using BaseJob::BaseJob;
  int run(uint32_t) override { return kJobFinished; }
};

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

// Memory that runs short on demand: every allocation throws std::bad_alloc
// while `runsShort` is set, as operator new does when the system has none left.
class ShortMemory : public std::pmr::memory_resource {
 public:
  bool runsShort = false;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (runsShort) throw std::bad_alloc();
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* memory, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(memory, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// A pool whose memory runs short fails the call that needed it, and keeps
// what it had: the table that could not grow keeps its slots and count, a
// slot whose new segment could not be made keeps its segment.
TEST(SegmentPoolTest, MemoryThatRunsShortFailsTheCall) {
  ShortMemory memory;
  SegmentPool pool(&memory);
  ASSERT_TRUE(pool.initializePool(2));
  SegmentRef first, second;
  ASSERT_TRUE(pool.createNextSegmentInPool(0, &first));
  ASSERT_TRUE(pool.createNextSegmentInPool(1, &second));

  memory.runsShort = true;
  SegmentRef segment;
  EXPECT_FALSE(pool.createNextSegmentInPool(2, &segment));  // the table cannot grow
  EXPECT_EQ(segment, nullptr);
  EXPECT_EQ(pool.count(), 2u);
  EXPECT_EQ(pool.segment(0), first);
  EXPECT_EQ(pool.segment(1), second);
  EXPECT_FALSE(pool.createNextSegmentInPool(1, &segment));  // no segment record
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, &segment));
  EXPECT_EQ(segment, nullptr);
  EXPECT_EQ(pool.segment(0), first);
  EXPECT_EQ(pool.segment(1), second);
  EXPECT_FALSE(pool.initializePool(64));

  memory.runsShort = false;
  ASSERT_TRUE(pool.initializePool(2));
  ASSERT_TRUE(pool.createNextSegmentInPool(2, &segment));
  EXPECT_EQ(pool.count(), 4u);
  EXPECT_EQ(pool.segment(2), segment);
}

TEST(SegmentPoolTest, WrittenSegmentsLendTheirBuffersToTheNextOnes) {
  SegmentPool pool;
  ASSERT_TRUE(pool.initializePool(2));
  SegmentRef first;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(0, &first));
  first->setSegment(0, 4096, 0);
  ASSERT_TRUE(first->allocateBuffer());
  const uint8_t* memory = first->buffer.get();
  EXPECT_TRUE(pool.freeSegmentInPool(0));
  first.reset();
  EXPECT_EQ(pool.bufferCache().idleCount(), 1u);
  SegmentRef second;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &second));
  second->setSegment(4096, 4000, 1);
  ASSERT_TRUE(second->allocateBuffer());
  EXPECT_EQ(second->buffer.get(), memory);
  pool.clearPool();
  EXPECT_EQ(pool.bufferCache().idleCount(), 0u);
}

TEST(SegmentBufferCacheTest, KeepsAtMostItsCapAndFreesBuffersThatOutliveIt) {
  auto cache = std::make_shared<SegmentBufferCache>();
  const uint8_t* small = nullptr;
  {
    SegmentBuffer buffer = cache->acquire(4096);
    small = buffer.get();
  }
  SegmentBuffer larger = cache->acquire(8192);  // the idle one is too short
  EXPECT_NE(larger.get(), small);
  EXPECT_EQ(cache->idleCount(), 1u);
  std::vector<SegmentBuffer> many;
  for (size_t i = 0; i < SegmentBufferCache::kMaxCached + 4; ++i) {
    many.push_back(cache->acquire(64));
  }
  EXPECT_EQ(cache->idleCount(), 0u);
  many.clear();
  EXPECT_EQ(cache->idleCount(), SegmentBufferCache::kMaxCached);
  cache->clear();
  EXPECT_EQ(cache->idleCount(), 0u);
  // Released after the cache went away: freed, neither leaked nor given back.
  SegmentBuffer orphan = cache->acquire(64);
  cache.reset();
  orphan.reset();
  larger.reset();
}

TEST(SegmentMemoryTest, LargeBuffersStartOnAHugePageAndAreWhollyUsable) {
  constexpr uint64_t kHuge = 2 * 1024 * 1024;
  SegmentMemory large(AllocateSegmentMemory(kHuge + 1));
  ASSERT_TRUE(large);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large.get()) % kHuge, 0u);
  large[0] = 1;
  large[kHuge] = 2;
  SegmentMemory small(AllocateSegmentMemory(100));
  ASSERT_TRUE(small);
  small[99] = 3;
  EXPECT_TRUE(SegmentMemory(AllocateSegmentMemory(0)));
}

TEST(JobPoolContainerTest, AWaitingThreadTakesAJobAsSoonAsItIsQueued) {
  JobPoolContainer pool;
  EXPECT_FALSE(pool.waitForNextJob(JobPoolContainer::kSerializationQueue, 1));
  std::thread producer([&pool] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)pool.enqueueJob(std::make_unique<TestJob>(7), JobPoolContainer::kSerializationQueue);
  });
  const auto started = std::chrono::steady_clock::now();
  // A bound far beyond the test's own time-out: only a wake-up ends the wait
  // early.
  std::unique_ptr<BaseJob> job =
      pool.waitForNextJob(JobPoolContainer::kSerializationQueue, int64_t{600} * 1000);
  const auto waited = std::chrono::steady_clock::now() - started;
  producer.join();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->jobId(), 7u);
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_FALSE(pool.waitForNextJob(JobPoolContainer::kDownloadQueue, 1));

  // A wake-up ends both kinds of wait early; one seen before the wait
  // started is not slept through.
  const uint64_t seen = pool.wakeCount(JobPoolContainer::kDownloadQueue);
  pool.wakeWaiters(JobPoolContainer::kDownloadQueue);
  const auto before = std::chrono::steady_clock::now();
  pool.waitForWake(JobPoolContainer::kDownloadQueue, seen, int64_t{600} * 1000);
  EXPECT_FALSE(
      pool.waitForNextJob(JobPoolContainer::kDownloadQueue, int64_t{600} * 1000, seen));
  const uint64_t later = pool.wakeCount(JobPoolContainer::kDownloadQueue);
  std::thread waker([&pool] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.wakeWaiters(JobPoolContainer::kDownloadQueue);
  });
  pool.waitForWake(JobPoolContainer::kDownloadQueue, later, int64_t{600} * 1000);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
}

TEST(JobPoolContainerTest, QueuesAndStates) {
  JobPoolContainer pool;
  EXPECT_FALSE(pool.enqueueJob(nullptr, 0));
  ASSERT_TRUE(pool.enqueueJob(std::make_unique<TestJob>(1), 0));
  ASSERT_TRUE(pool.enqueueJobAtFront(std::make_unique<TestJob>(2), 0));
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
