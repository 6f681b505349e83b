/*
 * Drives DownloadErrorPolicy with error records and checks the decided action, code, wait, message
 * and resumable flag. The main test runs a table of sequences: helper functions build steps, and
 * each sequence plays them in order against one policy, whose counters carry over from step to
 * step. Random draws come from a scripted source there, so the back-off waits are repeatable. The
 * other tests pin the longest back-off waits, the resumable and fatal classifications, and the
 * mapping of file error codes to client errors.
 */
#include "download_engine/errors/download_error_policy.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Hands out the queued numbers, one per Fill, low byte first.
class ScriptedRandom : public velna::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint64_t> values) : values_(std::move(values)) {}
  bool Fill(void* out, size_t length) override {
    // An exhausted queue yields zeros instead of failing, so a test need only queue the draws it
    // cares about.
    uint64_t value = values_.empty() ? 0 : values_.front();
    if (!values_.empty()) values_.pop_front();
    auto* bytes = static_cast<uint8_t*>(out);
    // The eight value bytes come first and the rest are zero; the `i < 8` test also keeps the
    // shift below 64 bits, beyond which it would be undefined.
    for (size_t i = 0; i < length; ++i) bytes[i] = i < 8 ? (value >> (8 * i)) & 0xff : 0;
    return true;
  }

 private:
  std::deque<uint64_t> values_;
};

// One step of a sequence: an error record (or a reset) and what the policy
// must decide.
struct Step {
  // For the two reset kinds the runner reads no other field of the step.
  enum Kind { kError, kResetIntermittent, kResetAll } kind = kError;
  int32_t type = 0;
  uint64_t segment = 0;
  uint64_t retryAfter = 0;
  int32_t action = 0;
  int32_t code = 0;
  int repeat = 1;
  // A negative waitMin means the wait is not checked, which is the default for every step not
  // built with an explicit range.
  int64_t waitMin = -1;  // expected wait range for action 5
  int64_t waitMax = -1;
};

// Leaves segment and retryAfter at 0 and the wait unchecked. `repeat` feeds the same record that
// many times, and each one must give the same action and code.
Step E(int32_t type, int32_t action, int32_t code, int repeat = 1) {
  Step step;
  step.type = type;
  step.action = action;
  step.code = code;
  step.repeat = repeat;
  return step;
}
// The expected code is -60 whether the refusal is retried or fatal; only the action differs.
Step Seg(uint64_t segment, int32_t action, int repeat = 1) {
  Step step = E(kErrSegmentValidation, action, -60, repeat);
  step.segment = segment;
  return step;
}
// Without a range the wait goes unchecked, as for the third back-off, which must pause (action 0)
// and not wait.
Step Backoff(uint64_t retryAfter, int32_t action, int64_t waitMin = -1, int64_t waitMax = -1) {
  Step step = E(kErrBackoff, action, -40);
  step.retryAfter = retryAfter;
  step.waitMin = waitMin;
  step.waitMax = waitMax;
  return step;
}
Step Reset(Step::Kind kind) {
  Step step;
  step.kind = kind;
  return step;
}

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

// Covers where each counter trips, what restarts it and which reset clears it.
TEST(DownloadErrorPolicyTest, SequenceTable) {
  // Type 8 retries 12 times, pauses on the 13th and then retries again, as its count has
  // restarted; type 7 keeps pausing until resetCounters, since the intermittent reset does not
  // touch it. For type 12, ten errors, a reset and twelve more are all retried, whereas without
  // the reset 10 + 2 use up the retries and the next one pauses. A Retry-After of 45 beats the
  // first drawn wait of 10 to 14 seconds, and 50 beats the second of 30 to 39.
  const std::vector<Sequence> sequences = {
      {"connection: 12 retries, pause on the 13th, counter restarts",
       {E(8, 1, -45, 12), E(8, 0, -45), E(8, 1, -45)}},
      {"timeout behaves as connection", {E(9, 1, -45, 12), E(9, 0, -45), E(9, 1, -45)}},
      {"unreachable: pause on the 13th and on every further one",
       {E(7, 1, -50, 12), E(7, 0, -50), E(7, 0, -50), Reset(Step::kResetIntermittent),
        E(7, 0, -50), Reset(Step::kResetAll), E(7, 1, -50)}},
      {"intermittent and parse", {E(12, 1, -40, 12), E(12, 0, -40), E(14, 1, -40, 12),
                                  E(14, 0, -40)}},
      {"progress resets the intermittent counters",
       {E(12, 1, -40, 10), Reset(Step::kResetIntermittent), E(12, 1, -40, 12), E(12, 0, -40)}},
      {"without progress the counter keeps counting",
       {E(12, 1, -40, 10), E(12, 1, -40, 2), E(12, 0, -40)}},
      {"back-off: server's wait when longer, drawn waits, pause on the third",
       {Backoff(45, 5, 45, 45), Backoff(0, 5, 30, 39), Backoff(0, 0), Backoff(0, 5, 10, 14)}},
      {"back-off without Retry-After", {Backoff(0, 5, 10, 14), Backoff(50, 5, 50, 50)}},
      {"segment refusals: fatal on the 11th of one segment",
       {Seg(3, 1, 10), Seg(3, 2), Seg(3, 1)}},
      {"refusals spread over segments never fatal",
       {Seg(1, 1, 10), Seg(2, 1, 10), Seg(4, 1, 10), Seg(1, 2)}},
      {"fatal and pausing types",
       {E(6, 2, -4), E(10, 2, -7), E(11, 0, -8), E(16, 0, -45), E(2, 0, -20), E(3, 0, -30),
        E(4, 2, -40), E(5, 2, -40), E(15, 2, -40), E(17, 2, -40), E(19, 2, -40),
        E(25, 2, -40), E(0, 7, 0)}},
  };
  for (const Sequence& sequence : sequences) {
    // A new source and policy for each sequence keep counts from leaking between rows. The source
    // is declared first because the policy holds a reference to it and must be destroyed before
    // it.
    ScriptedRandom random({0, 0, 0, 0, 0, 0});
    DownloadErrorPolicy policy(random);
    int index = 0;
    for (const Step& step : sequence.steps) {
      if (step.kind == Step::kResetIntermittent) {
        policy.resetIntermittentCounters();
        continue;
      }
      if (step.kind == Step::kResetAll) {
        policy.resetCounters();
        continue;
      }
      // `index` advances only for error records, so the record number in a failure message skips
      // resets and counts repeats one by one.
      for (int i = 0; i < step.repeat; ++i, ++index) {
        DownloadErrorInfo info;
        info.type = step.type;
        info.segmentIndex = step.segment;
        info.retryAfterSeconds = step.retryAfter;
        info.extendedCode = 500;
        info.message = "m";
        // Stops the test on a mismatch, because after one wrong decision the counters would make
        // the later expectations meaningless.
        ASSERT_EQ(policy.handleError(info), step.action)
            << sequence.name << " at record " << index;
        DLEErrorStruct error;
        policy.getError(error);
        EXPECT_EQ(error.errorCode, step.code) << sequence.name << " at record " << index;
        EXPECT_EQ(error.action, step.action);
        // The record's own text must reach the client unchanged for the types in this table; file
        // system errors, tested below, get fixed texts instead.
        EXPECT_EQ(error.message, "m");
        if (step.waitMin >= 0) {
          EXPECT_GE(static_cast<int64_t>(error.waitSeconds), step.waitMin) << sequence.name;
          EXPECT_LE(static_cast<int64_t>(error.waitSeconds), step.waitMax) << sequence.name;
        }
      }
    }
  }
}

TEST(DownloadErrorPolicyTest, BackoffWaitsComeFromTheRandomSource) {
  // Below(5) of 4 gives 4, Below(10) of 9 gives 9: the longest waits.
  ScriptedRandom random({4, 9});
  DownloadErrorPolicy policy(random);
  DownloadErrorInfo info;
  info.type = kErrBackoff;
  ASSERT_EQ(policy.handleError(info), kDleActionWaitAndRetry);
  // 14 is the top of the first range, 10 to 14: a base of 10 plus the drawn 4.
  EXPECT_EQ(policy.error().waitSeconds, 14u);
  // Sending the same record again counts as the second occurrence, which moves to the range 30 to
  // 39: 30 plus the drawn 9.
  ASSERT_EQ(policy.handleError(info), kDleActionWaitAndRetry);
  EXPECT_EQ(policy.error().waitSeconds, 39u);
}

TEST(DownloadErrorPolicyTest, ResumableAndFatalTypes) {
  DownloadErrorPolicy policy;
  DownloadErrorInfo info;
  info.type = kErrNotFound;
  policy.handleError(info);
  EXPECT_EQ(policy.error().resumable, 0);
  // Reusing the policy that has just decided a non-resumable error shows that the flag is set anew
  // for each record and does not stick at 0.
  info.type = kErrConnection;
  policy.handleError(info);
  EXPECT_EQ(policy.error().resumable, 1);
  for (int32_t type : {4, 5, 6, 10}) EXPECT_TRUE(DownloadErrorPolicy::isFatalType(type));
  // Types 15, 17 and 19 get action 2 in the sequence table and still are not fatal here, so the
  // action alone does not tell whether isFatalType holds.
  for (int32_t type : {0, 1, 7, 8, 11, 15, 17, 19}) {
    EXPECT_FALSE(DownloadErrorPolicy::isFatalType(type));
  }
}

// One file error code and the client error expected for it. The access, path and disk messages end
// where setFileSystemError appends the path, so these rows expect an empty one.
struct FileCase {
  int64_t code;
  int32_t dleCode;
  uint64_t extended;
  const char* message;
  uint8_t resumable;
};

// 13 and 513 share the client code -20 but keep their own extended codes. 28 is none of the file
// error codes, so it is treated like 10030: client code -70, its own value as the extended code,
// not resumable.
TEST(DownloadErrorPolicyTest, FileSystemErrors) {
  const FileCase cases[] = {
      {13, -20, 13,
       "Access is denied to read or write the file (or directory) at the given location: ", 1},
      {513, -20, 513,
       "Access is denied to read or write the file (or directory) at the given location: ", 1},
      {514, -80, 514,
       "The path used is invalid or unavailable and hence operation is not permitted at this "
       "path:",
       1},
      {10020, -30, 10020, "The disk is full to create file at:", 1},
      {10030, -70, 10030, "There is some error in handling the file system.", 0},
      {28, -70, 28, "There is some error in handling the file system.", 0},
  };
  for (const FileCase& c : cases) {
    DownloadErrorPolicy policy;
    DownloadErrorInfo info;
    info.type = kErrFileSystem;
    info.extendedCode = c.code;
    // Every file error pauses the download, including those marked as not resumable.
    EXPECT_EQ(policy.handleError(info), kDleActionPauseAndNotify);
    EXPECT_EQ(policy.error().errorCode, c.dleCode) << c.code;
    EXPECT_EQ(policy.error().extendedCode, c.extended) << c.code;
    EXPECT_EQ(policy.error().message, c.message) << c.code;
    EXPECT_EQ(policy.error().resumable, c.resumable) << c.code;
  }
}

}  // namespace
