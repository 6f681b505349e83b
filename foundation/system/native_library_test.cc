/*
 * Tests NativeLibrary against a small real library whose path the build supplies as
 * VELNA_TINY_LIBRARY, and the log line of a failed load through a logger hook. The hook writes to
 * a global string that the test then searches.
 */
#include "foundation/system/native_library.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

// A global, because the hook is a plain function and cannot carry a pointer to the test's own
// data.
std::string g_lastLine;

// Formats the message as a logger would, cut at 1023 characters, and puts the component in front,
// so a test can check both in one string.
int RecordLine(int, const char*, const char* component, const char*, const char*,
               const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  g_lastLine = std::string(component) + ": " + buffer;
  return 0;
}

using AnswerFunction = int (*)();

TEST(NativeLibraryTest, LoadsLooksUpAndUnloads) {
  NativeLibrary library;
  // Before any load a look-up gives null and unloading reports false; neither reaches the dl
  // functions.
  EXPECT_EQ(nullptr, library.getMethodHandle("velna_tiny_answer"));
  EXPECT_FALSE(library.unloadLibrary());

  ASSERT_TRUE(library.loadLibraryWithPath(VELNA_TINY_LIBRARY));
  EXPECT_TRUE(library.isLoaded());
  auto answer = reinterpret_cast<AnswerFunction>(library.getMethodHandle("velna_tiny_answer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
  EXPECT_EQ(nullptr, library.getMethodHandle("no_such_symbol"));

  // A second load keeps the first library, whatever the path.
  EXPECT_TRUE(library.loadLibraryWithPath("/nonexistent/other.so"));
  // Still finding the symbol shows that the first handle was kept, as the second path does not
  // exist.
  EXPECT_NE(nullptr, library.getMethodHandle("velna_tiny_answer"));

  EXPECT_TRUE(library.unloadLibrary());
  EXPECT_FALSE(library.isLoaded());
  EXPECT_FALSE(library.unloadLibrary());
}

TEST(NativeLibraryTest, FailedLoadIsLoggedThroughTheHook) {
  SetLogger(reinterpret_cast<void*>(&RecordLine), nullptr);
  NativeLibrary library;
  EXPECT_FALSE(library.loadLibraryWithPath("/nonexistent/library.so"));
  // Only the fixed part is compared; the text after "Error: " comes from the dynamic loader and
  // varies between systems.
  EXPECT_NE(std::string::npos,
            g_lastLine.find("NativeLibrary: Unable to load library at path: "
                            "/nonexistent/library.so. Error: "));
  // Takes the hook out again so that later tests do not log into RecordLine.
  SetLogger(nullptr, nullptr);
}

TEST(ErrorUtilsTest, ListsNewestFirst) {
  std::string list;
  ErrorUtils::AddComponentError("PDM", 3, list);
  EXPECT_EQ("PDM:3", list);
  ErrorUtils::AddComponentError("Net", 12, list);
  EXPECT_EQ("Net:12,PDM:3", list);
}

}  // namespace
}  // namespace VORERaruz
