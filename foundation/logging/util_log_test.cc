/*
 * Checks which receiver a utility-layer line reaches, and how the logging core files and feeds its
 * targets. Recording targets, recording loggers and a counting function sit at the ends of the
 * route and keep what arrives, so a test can compare whole lines. The hooks and the core are
 * process-wide while the receivers are locals, so a passing test clears the hooks it set and
 * unregisters the targets it registered.
 */
#include "foundation/logging/util_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/logging/logging_core.h"

namespace VORERaruz {
namespace {

// A target that keeps every line it is given, formatted.
class RecordingTarget : public zizi::LogTargetBase {
 public:
  explicit RecordingTarget(const char* id) : LogTargetBase(id) {}
  bool onRegisterTarget() override { return true; }
  bool onUnregisterTarget() override { return true; }
  bool writeLog(int level, const char*, const char*, const char*, const char* component,
                const char* tag, const char* detail, const char* format, va_list* arguments,
                uint64_t, bool) override {
    char buffer[1024];
    // A null list marks a finished message, which is copied as it stands, percent signs included.
    if (arguments) {
      vsnprintf(buffer, sizeof buffer, format, *arguments);
    } else {
      snprintf(buffer, sizeof buffer, "%s", format);
    }
    // The unnamed parameters are left out, so an expected line reads
    // level|component|tag|detail|text.
    lines.push_back(std::to_string(level) + "|" + component + "|" + tag + "|" + detail + "|" +
                    buffer);
    return true;
  }
  std::vector<std::string> lines;
};

TEST(UtilLogTest, LoggerObjectGetsEmptyTagAndComponentAsDetail) {
  RecordingTarget target("UtilLogTest");
  ASSERT_TRUE(zizi::LoggingCore::getInstance().registerTarget(&target));
  zizi::Logger logger("UtilLogTest", "1", "Domain", "Sub", "Comp");
  SetLogger(nullptr, &logger);
  UtilLog(40, "StringUtils", "value %d", 7);
  SetLogger(nullptr, nullptr);
  ASSERT_TRUE(zizi::LoggingCore::getInstance().unregisterTarget(&target));
  ASSERT_EQ(1u, target.lines.size());
  // "Comp" is the logger's own component; the one given to UtilLog turns up in the detail place,
  // after an empty tag.
  EXPECT_EQ("40|Comp||StringUtils|value 7", target.lines[0]);
}

// A logger that refines `log`, as a caller's own logger may.
class RecordingLogger : public zizi::Logger {
 public:
  RecordingLogger() : Logger("RecordingLogger") {}
  // Does not call the base, so a line recorded here goes no further.
  void log(int level, const char* tag, const char* detail, const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    char buffer[256];
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    lines.push_back(std::to_string(level) + "|" + tag + "|" + detail + "|" + buffer);
  }
  std::vector<std::string> lines;
};

int g_hookCalls = 0;
// Must match UtilLogFunction exactly: SetLogger takes a void*, so the compiler cannot check the
// signature.
int CountingHook(int, const char*, const char*, const char*, const char*, const char*, ...) {
  ++g_hookCalls;
  return 0;
}

TEST(UtilLogTest, WithoutHooksNothingIsLogged) {
  // Hooks that were installed and then removed see nothing; nor does a
  // registered target.
  RecordingLogger hooked;
  SetLogger(reinterpret_cast<void*>(&CountingHook), &hooked);
  // The counter is shared by the tests of this file and has to start from zero in each test that
  // reads it.
  g_hookCalls = 0;
  UtilLog(40, "Test", "seen %d", 1);
  // Proves that the hook was live, so an unchanged count further down means it was removed.
  ASSERT_EQ(1, g_hookCalls);
  RecordingTarget target("UtilLogWithoutHooks");
  ASSERT_TRUE(zizi::LoggingCore::getInstance().registerTarget(&target));
  SetLogger(nullptr, nullptr);
  EXPECT_EQ(nullptr, GetLogFunction());
  UtilLog(40, "Test", "dropped %d", 1);
  UtilLogTo(nullptr, 40, "Test", "dropped %d", 2);
  ASSERT_TRUE(zizi::LoggingCore::getInstance().unregisterTarget(&target));
  EXPECT_EQ(1, g_hookCalls);
  EXPECT_TRUE(hooked.lines.empty());
  EXPECT_TRUE(target.lines.empty());
}

TEST(UtilLogTest, LinesReachTheObjectsLogOperation) {
  RecordingLogger hooked;
  SetLogger(nullptr, &hooked);
  UtilLog(30, "NativeLibrary", "n=%d", 3);
  ASSERT_EQ(1u, hooked.lines.size());
  EXPECT_EQ("30||NativeLibrary|n=3", hooked.lines[0]);

  // A logger handed to the call wins over both hooks.
  g_hookCalls = 0;
  SetLogger(reinterpret_cast<void*>(&CountingHook), &hooked);
  EXPECT_EQ(GetLogFunction(), &CountingHook);
  RecordingLogger given;
  UtilLogTo(&given, 40, "StringUtils", "%s", "direct");
  // A null logger falls back to the hooks, where the function wins over the object: the count
  // becomes 1 and `hooked` keeps only its earlier line.
  UtilLogTo(nullptr, 40, "StringUtils", "%s", "hooked");
  SetLogger(nullptr, nullptr);
  EXPECT_EQ(GetLogFunction(), nullptr);
  EXPECT_EQ((std::vector<std::string>{"40||StringUtils|direct"}), given.lines);
  EXPECT_EQ(1, g_hookCalls);
  EXPECT_EQ(1u, hooked.lines.size());
}

TEST(LoggingCoreTest, RegistersOnceAndFeedsEveryTargetOfAnIdentifier) {
  auto& core = zizi::LoggingCore::getInstance();
  RecordingTarget first("Shared"), second("Shared");
  EXPECT_TRUE(core.registerTarget(&first));
  // Registering again succeeds but adds neither a reference nor a second entry, so `first` later
  // receives each line once.
  EXPECT_TRUE(core.registerTarget(&first));
  EXPECT_EQ(1, first.getRefCount());
  EXPECT_TRUE(core.registerTarget(&second));

  zizi::Logger logger("Shared");
  logger.warn(nullptr, "n=%d", 5);
  logger.warn("tag", nullptr);        // no format: nothing
  logger.logWarn("C", nullptr, "x");  // tag required: nothing
  // This argument list selects the overload for a finished message, so "%d" has to arrive
  // unexpanded.
  core.log("Shared", 30, "", "", "", "C", "", "", "kept %d", 0);

  ASSERT_EQ(2u, first.lines.size());
  EXPECT_EQ("40||||n=5", first.lines[0]);
  EXPECT_EQ("30|C|||kept %d", first.lines[1]);
  // Equal lines show that formatting for the first target did not use up the arguments meant for
  // the second.
  EXPECT_EQ(first.lines, second.lines);

  RecordingTarget stranger("Shared");
  // An identifier that has targets, but not this one, gives false; an identifier under which
  // nothing was ever filed gives true.
  EXPECT_FALSE(core.unregisterTarget(&stranger));
  RecordingTarget unknown("NeverFiled");
  EXPECT_TRUE(core.unregisterTarget(&unknown));
  EXPECT_TRUE(core.unregisterTarget(&first));
  EXPECT_EQ(0, first.getRefCount());
  EXPECT_TRUE(core.unregisterTarget(&second));
}

}  // namespace
}  // namespace VORERaruz
