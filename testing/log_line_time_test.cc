/*
 * Checks the stamp reader in two ways: against stamps typed in by hand, both well formed and
 * broken, and against lines that the log target formats under each locale found on the machine.
 * Several pairs cross noon or midnight, because that is where a 12-hour reading wraps and a plain
 * subtraction would go negative.
 */
#include "testing/log_line_time.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <ctime>
#include <memory>
#include <string>
#include <type_traits>

#include "foundation/logging/log_target_default.h"

namespace velna::testing {
namespace {

// A run log line with the stamp `stamp`.
std::string Line(const std::string& stamp) {
  // The tail holds further separators and numbers, so a reader that looked past the first " | "
  // would pick up the wrong ones.
  return stamp + " | [INFO] | 42 | Bootstrapper | | Workflow | | | 7 | 0 | Workflow end.";
}

// Two stamps of one run as each locale writes them, and the milliseconds
// between them.
TEST(LogLineTimeTest, ReadsTheStampOfEveryLocaleForm) {
  // Over midnight the later reading is the smaller one: 11:59:59 PM:999 reads as 43199999 and
  // 12:00:00 AM:001 as 1, which must still give 2.
  const struct {
    const char* form;
    std::string earlier;
    std::string later;
    long long millis;
  } cases[] = {
      {"C", "12/14/26 05:43:28:554", "12/14/26 05:43:31:054", 2500},
      {"en_US", "12/14/2026 05:43:28 AM:554", "12/14/2026 05:43:31 AM:054", 2500},
      {"en_US over noon", "12/14/2026 11:59:59 AM:900", "12/14/2026 12:00:01 PM:100", 1200},
      {"en_US over midnight", "12/14/2026 11:59:59 PM:999", "12/15/2026 12:00:00 AM:001", 2},
      {"fr_FR", "14/12/2026 17:43:28:554", "14/12/2026 17:43:28:600", 46},
      {"fr_FR over midnight", "14/12/2026 23:59:59:999", "15/12/2026 00:00:00:001", 2},
      {"de_DE", "14.12.2026 05:43:28:554", "14.12.2026 05:44:28:554", 60000},
      {"ja_JP", "2026\u5e7412\u670814\u65e5 05\u664243\u520628\u79d2:554",
       "2026\u5e7412\u670814\u65e5 05\u664243\u520629\u79d2:000", 446},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(MillisBetweenLogLines(Line(c.earlier), Line(c.later)), c.millis);
  }
}

TEST(LogLineTimeTest, ALineWithoutAStampHasNoTime) {
  // The first three lines have no separator and the fourth has an empty stamp. The others fail one
  // by one on the missing or short milliseconds, on having only two numbers, and on an hour above
  // 23.
  for (const std::string line :
       {"", "a continued message line", "Workflow end.", " | [INFO] | Workflow end.",
        "12/14/26 05:43:28 | [INFO] | no milliseconds", "05:43:28:55 | [INFO] | two digits",
        "05:43:554 | [INFO] | no seconds", "12/14/26 25:43:28:554 | [INFO] | no such hour"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(LogLineHalfDayMillis(line), std::nullopt);
    // One unreadable line is enough for nullopt, even when the other is good.
    EXPECT_EQ(MillisBetweenLogLines(line, Line("12/14/26 05:43:28:554")), std::nullopt);
  }
}

// Lines that the log target itself writes in each locale this machine has
// (C always; en_US.UTF-8 and fr_FR.UTF-8 where installed), at a time of day
// known here.
TEST(LogLineTimeTest, ReadsTheLinesTheLogWritesInEachInstalledLocale) {
  struct tm noon {};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 11;
  noon.tm_mday = 14;
  noon.tm_hour = 11;
  noon.tm_min = 59;
  noon.tm_sec = 59;
  // Lets mktime find out whether daylight saving time applies on that date.
  noon.tm_isdst = -1;
  const time_t before = mktime(&noon);
  ASSERT_NE(before, static_cast<time_t>(-1));
  const uint64_t earlier = static_cast<uint64_t>(before) * 1000 + 900;
  // Lands on 12:00:01:150, so the pair crosses noon in every locale.
  const uint64_t later = earlier + 1250;
  int read = 0;
  for (const char* name : {"C", "C.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<std::remove_pointer_t<locale_t>, void (*)(locale_t)> locale(
        newlocale(LC_ALL_MASK, name, nullptr), freelocale);
    if (!locale) continue;  // not installed here
    // This changes the locale of the calling thread only. It must be put back before `locale` is
    // freed at the end of the pass, since a locale in use may not be freed.
    const locale_t previous = uselocale(locale.get());
    zizi::LogTargetDefault target("LogLineTimeTest");
    std::string first;
    std::string second;
    target.formatLog(earlier, 30, "42", "Bootstrapper", "", "Workflow", "", "", "one", first);
    target.formatLog(later, 30, "42", "Bootstrapper", "", "Workflow", "", "", "two", second);
    uselocale(previous);
    EXPECT_EQ(LogLineHalfDayMillis(first), (11LL * 3600 + 59 * 60 + 59) * 1000 + 900) << first;
    EXPECT_EQ(MillisBetweenLogLines(first, second), 1250) << first << "\n" << second;
    ++read;
  }
  // Without this the test would pass even if every locale had been skipped.
  EXPECT_GE(read, 1);
}

}  // namespace
}  // namespace velna::testing
