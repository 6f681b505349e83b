/*
 * Tests event records from creation to sending, and the helpers that supply their time stamps,
 * GUIDs and workflow id. The event tests check property order and the shape of the XML. The
 * sending test puts a scripted manager in place of the network and runs the real worker thread, so
 * results of queued events may be read only after a drain. The workflow id tests work on real
 * files and look at their content, mode, owner and links.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_event.h"
#include "services/analytics/analytics_framework_manager.h"
#include "services/analytics/asynch_event_processor.h"
#include "services/analytics/ets_event.h"
#include "services/analytics/ets_utils.h"
#include "testing/fake_clock.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using AnalyticsFramework::AnalyticsEvent;
using AnalyticsFramework::ETSEvent;
using velna::testing::ReadFile;

// Lists the names in stored order, which is also the order in which the parameters are written to
// the XML.
std::vector<std::string> Names(const AnalyticsEvent& event) {
  std::vector<std::string> names;
  for (const auto& property : event.properties()) names.push_back(property.first);
  return names;
}

TEST(AnalyticsEventTest, SettingANameAgainMovesItToTheEnd) {
  AnalyticsEvent event;
  EXPECT_TRUE(event.setEventAttribute("A", "1"));
  EXPECT_TRUE(event.setEventAttribute("B", "2"));
  EXPECT_TRUE(event.setEventAttribute("A", "3"));
  // A was set first, but its second value removed the old entry and went in behind B.
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), Names(event));
  EXPECT_EQ("3", event.getEventAttribute("A"));
  EXPECT_FALSE(event.setEventAttribute(nullptr, "x"));
  EXPECT_FALSE(event.setEventAttribute("C", nullptr));
  // The two refused calls added nothing: only B and A are there.
  EXPECT_EQ(2u, event.properties().size());
}

TEST(AnalyticsEventTest, APropertyWithAnEmptyValueIsNotPresent) {
  AnalyticsEvent event;
  event.setEventAttribute("Empty", "");
  event.setEventAttribute("Full", "x");
  // An empty value counts as absent. ETSManager::sendEvent relies on this test of presence, so an
  // event whose workflow id is empty still gets one. Names are compared with their case, as "full"
  // shows.
  EXPECT_FALSE(event.IsEventParamPresent("Empty"));
  EXPECT_TRUE(event.IsEventParamPresent("Full"));
  EXPECT_FALSE(event.IsEventParamPresent("full"));
  EXPECT_FALSE(event.IsEventParamPresent(nullptr));
  std::string text;
  // The base class has no written form of its own; ETSEvent overrides the XML one.
  EXPECT_FALSE(event.toXMLString(text));
  EXPECT_FALSE(event.toJSONString(text));
}

// The element names under the root, in order, and the eventParam names.
struct EventShape {
  std::vector<std::string> fields;
  std::vector<std::string> params;
};

// Reduces a document to its names, so that a test can compare order and omissions without
// depending on white space or escaping. A document that does not parse is reported with its text,
// and the test goes on.
EventShape ShapeOf(const std::string& xml, const std::string& root) {
  EventShape shape;
  VORERaruz::XMLParser parser;
  EXPECT_TRUE(parser.initWithXMLString(xml)) << xml;
  int count = 0;
  void* list = parser.getNodeListForXQuery("/" + root + "/*", &count);
  for (int i = 0; i < count; ++i) {
    std::string tag;
    parser.getNodeTag(parser.getNodeAtIndexFromNodeList(list, i), tag);
    shape.fields.push_back(tag);
  }
  parser.stringValueListForXQuery("/" + root + "/eventParamData/eventParam/@name", shape.params,
                                  nullptr);
  return shape;
}

// A sender whose synchronous send answers each event with the result it was
// made with, and that tells how each record was left.
class ScriptedSender : public AnalyticsFramework::AnalyticsManager {
 public:
  // The worker thread starts inside this statement and may call sendEvent from then on. Making it
  // in the constructor's body means that the mutex and the result table already exist.
  ScriptedSender() {
    worker_ = std::make_unique<AnalyticsFramework::AsynchEventProcessor>(this);
  }
  // Stops the worker while this class's members are still alive, since its sends use them. After
  // drain() this second stop returns at once.
  ~ScriptedSender() override { worker_->stop(10000); }

  using AnalyticsManager::sendEvent;
  // Runs on the test's thread for a synchronous send and on the worker's for a queued one, hence
  // the lock. An event that did not come from newEvent has no result, and at() throws.
  int sendEvent(AnalyticsData* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.at(record->event().eventGuid);
  }

  // Returns the handle made by createEvent. Later calls must pass this very pointer, not a copy of
  // its text.
  const char* newEvent(int result) {
    auto event = std::make_unique<AnalyticsEvent>();
    event->eventGuid = "guid-" + std::to_string(++count_);
    {
      // The result is stored before the event is created, so it is there whenever a send asks for
      // it. The lock is needed because the worker may be reading the table for an earlier event.
      std::lock_guard<std::mutex> lock(mutex_);
      results_[event->eventGuid] = result;
    }
    return createEvent(std::move(event));
  }

  // Lets the worker send everything it was given.
  void drain() { worker_->stop(10000); }

  struct Left {
    bool pending = false;
    bool marked = false;
  };
  // Looks among the pending records first, then among the sent ones; nullopt means that neither
  // map knows the handle.
  std::optional<Left> left(const char* handle) {
    Left left;
    auto read = [&](std::unique_ptr<AnalyticsData>& record) {
      left.marked = record->getIsEventSent();
    };
    if (pendingMap_.with(handle, read)) {
      left.pending = true;
      return left;
    }
    if (sentMap_.with(handle, read)) return left;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> results_;
  int count_ = 0;
};

// Every send attempt marks its record, whatever the POST gave (failures
// included), except one refused for an unregistered CAD key (-8); a
// synchronous send that failed leaves the record pending, to be sent again.
TEST(AnalyticsDataTest, EverySendAttemptButAnUnknownClientMarksTheRecord) {
  struct Case {
    int result;
    bool marked;
    bool pendingAfterASynchronousSend;
  };
  // Result, marked, still pending after a synchronous send. With -1 the attempt marks the record
  // but leaves it pending; with -8 it stays pending and unmarked.
  const Case cases[] = {
      {0, true, false}, {-1, true, true}, {-6, true, true}, {-8, false, true}};
  ScriptedSender sender;
  std::vector<const char*> queued;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const char* now = sender.newEvent(c.result);
    // Mode 0 is not the asynchronous value, so the scripted result comes straight back from this
    // thread's send.
    EXPECT_EQ(sender.sendEvent("cad", now, 0), c.result);
    ASSERT_TRUE(sender.left(now).has_value());
    EXPECT_EQ(sender.left(now)->marked, c.marked);
    EXPECT_EQ(sender.left(now)->pending, c.pendingAfterASynchronousSend);

    const char* later = sender.newEvent(c.result);
    // Queuing answers 0 even when the scripted result is a failure, because the send happens later
    // on the worker.
    EXPECT_EQ(sender.sendEvent("cad", later, AnalyticsFramework::kSendModeAsynchronous), 0);
    queued.push_back(later);
  }
  // The checks below need this: until the worker has been joined, a queued record may not have
  // been sent or marked yet.
  sender.drain();
  for (size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(cases[i].result);
    ASSERT_TRUE(sender.left(queued[i]).has_value());
    EXPECT_EQ(sender.left(queued[i])->marked, cases[i].marked);
    EXPECT_FALSE(sender.left(queued[i])->pending);  // a queued record is handed over
  }
}

TEST(ETSEventTest, XmlHasTheNonEmptyFieldsThenTheParameters) {
  ETSEvent event;
  event.eventGuid = "3f1c2e0a-0000-4000-8000-000000000001";
  event.eventCode = "DOVOZ_INSTALL_START";
  event.eventSubCode = "NULL_SUB_CODE";
  event.eventDts = "2024-01-02T03:04:05.006+00:00";
  // The blob holds markup characters, so reading it back unchanged below shows that they are
  // escaped in the document.
  event.blob = "b<&>";
  event.setEventAttribute("ProductID", "VLNA");
  event.setEventAttribute("Locale", "en_US");
  std::string xml;
  ASSERT_TRUE(event.toXMLString(xml));
  const EventShape shape = ShapeOf(xml, "HostedServicesEvent");
  // The unset eventSource, userGuid, eventReqActionCode and userTID have no element. For the same
  // reason event.user_guid is missing from the parameters.
  EXPECT_EQ((std::vector<std::string>{"eventGuid", "eventDts", "eventCode", "eventSubCode",
                                      "blob", "eventParamData"}),
            shape.fields);
  EXPECT_EQ((std::vector<std::string>{"ProductID", "Locale", "event.guid", "event.dts_end"}),
            shape.params);
  VORERaruz::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(xml));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("/HostedServicesEvent/blob", value));
  EXPECT_EQ("b<&>", value);
  ASSERT_TRUE(parser.stringValueForXQuery(
      "/HostedServicesEvent/eventParamData/eventParam[@name='event.dts_end']", value));
  EXPECT_EQ(event.eventDts, value);

  // Without properties the parameter list is still there.
  ETSEvent bare;
  bare.eventGuid = "g";
  bare.userGuid = "u";
  ASSERT_TRUE(bare.toXMLString(xml));
  const EventShape bareShape = ShapeOf(xml, "HostedServicesEvent");
  EXPECT_EQ((std::vector<std::string>{"eventGuid", "userGuid", "eventParamData"}),
            bareShape.fields);
  EXPECT_EQ((std::vector<std::string>{"event.guid", "event.user_guid"}), bareShape.params);
}

// Checks one instant in three zones. A TZ text counts hours west of UTC as positive, so IST-5:30
// lies ahead of UTC: 22:13:20 plus 5:30 is 03:43:20 on the next day. NST3:30 lies behind and gives
// 18:43:20.
TEST(ETSUtilsTest, TimeStampInTheLocalZone) {
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20.045+00:00"},
      {"IST-5:30", "2023-11-15T03:43:20.045+05:30"},
      {"NST3:30", "2023-11-14T18:43:20.045-03:30"},
  };
  velna::testing::FakeClock clock(1'700'000'000'045);
  for (const Case& c : cases) {
    velna::testing::ScopedEnv zone("TZ", c.zone);
    // Makes the C library take up the zone just set.
    tzset();
    std::string stamp = "old";
    ASSERT_TRUE(AnalyticsFramework::getCurrentTimeStr(stamp, clock)) << c.zone;
    EXPECT_EQ(c.expected, stamp) << c.zone;
    // 23 characters of date and time with milliseconds, plus 6 for the offset.
    EXPECT_EQ(29u, stamp.size());
  }
  // The last zone's scope has ended, so the C library reads TZ again for the tests that follow.
  tzset();
}

TEST(ETSUtilsTest, GuidsAreLowerCaseAndCopiesAreCut) {
  std::string guid;
  ASSERT_TRUE(AnalyticsFramework::getGUIDString(guid));
  ASSERT_EQ(36u, guid.size());
  for (const char c : guid)
    EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f')) << guid;

  char buffer[5];
  // Five bytes hold four characters and the terminator, so "abcdefgh" is cut to "abcd" and the
  // copy still counts as done.
  EXPECT_TRUE(AnalyticsFramework::copyStr(buffer, sizeof buffer, "abcdefgh"));
  EXPECT_STREQ("abcd", buffer);
  // An empty source answers false, yet the buffer is emptied rather than left with the old text.
  EXPECT_FALSE(AnalyticsFramework::copyStr(buffer, sizeof buffer, ""));
  EXPECT_STREQ("", buffer);
  EXPECT_FALSE(AnalyticsFramework::copyStr(nullptr, 4, "x"));
  EXPECT_FALSE(AnalyticsFramework::copyStr(buffer, 4, nullptr));
}

class WorkflowIdTest : public ::testing::Test {
 protected:
  // Derives the folder from the path the library reports, so the tests follow it wherever it
  // points.
  std::string ZiziFolder() const {
    std::string path;
    EXPECT_TRUE(AnalyticsFramework::getWorkflowIDfilePath(path));
    return path.substr(0, path.rfind('/'));
  }
  std::string FilePath() const { return ZiziFolder() + "/temp_lbs_wid"; }

  velna::testing::ScopedSandboxRoot sandbox_;
};

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
// type; -1, for a path that cannot be read, equals no expected mode.
int ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

TEST_F(WorkflowIdTest, ANewIdIsWrittenPrivatelyAndKept) {
  const std::string id = AnalyticsFramework::fetchWorkflowID();
  // A GUID of 36 characters and the two braces.
  ASSERT_EQ(38u, id.size());
  EXPECT_EQ('{', id.front());
  EXPECT_EQ('}', id.back());
  EXPECT_EQ(id, ReadFile(FilePath()));
  EXPECT_EQ(0600, ModeOf(FilePath()));
  EXPECT_EQ(0700, ModeOf(ZiziFolder()));
  // The parent folder must be private as well.
  EXPECT_EQ(0700, ModeOf(ZiziFolder().substr(0, ZiziFolder().rfind('/'))));
  EXPECT_EQ(id, AnalyticsFramework::getWorkflowID());
}

TEST_F(WorkflowIdTest, ShortOrUnprintableFilesAreReplacedLongOnesCut) {
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {std::string(37, 'A'), false},
      {"{ABCDEFGH-1234-5678-9ABC-DEF012345678}XY", true},
      {std::string(38, 'A') + "\n", true},
      {"{ABCDEFGH-1234-5678-9ABC-DEF01234567\x01}", false},
      {"", false},
  };
  AnalyticsFramework::fetchWorkflowID();  // makes the folders
  for (const Case& c : cases) {
    FILE* file = fopen(FilePath().c_str(), "w");
    ASSERT_NE(nullptr, file);
    fwrite(c.content.data(), 1, c.content.size(), file);
    fclose(file);
    const std::string id = AnalyticsFramework::fetchWorkflowID();
    ASSERT_EQ(38u, id.size());
    if (c.kept) {
      EXPECT_EQ(c.content.substr(0, 38), id);
      // A kept file is not rewritten: its extra characters are still there although the id
      // returned is cut.
      EXPECT_EQ(c.content, ReadFile(FilePath()));
    } else {
      EXPECT_NE(c.content.substr(0, 38), id);
      EXPECT_EQ(id, ReadFile(FilePath()));
    }
  }
}

TEST_F(WorkflowIdTest, LinksAreNeverFollowed) {
  AnalyticsFramework::fetchWorkflowID();
  velna::testing::TempDir elsewhere;
  const std::string target =
      elsewhere.WriteFile("target", "{AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA}");
  // The real file has to go first, as symlink fails on a path that exists.
  ASSERT_EQ(0, unlink(FilePath().c_str()));
  ASSERT_EQ(0, symlink(target.c_str(), FilePath().c_str()));
  // The link's target is neither read nor written: the link is replaced.
  const std::string id = AnalyticsFramework::fetchWorkflowID();
  EXPECT_NE("{AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA}", id);
  EXPECT_EQ("{AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA}", ReadFile(target));
  EXPECT_EQ(id, ReadFile(FilePath()));
  // ModeOf does not follow links, so this is the mode of the new file itself.
  EXPECT_EQ(0600, ModeOf(FilePath()));

  // A linked folder is not written through either; the id still comes.
  const std::string zizi = ZiziFolder();
  // The whole folder gives way to a link, so that a file written by path would land in the other
  // folder.
  velna::testing::RemoveTree(zizi);
  ASSERT_EQ(0, symlink(elsewhere.path().c_str(), zizi.c_str()));
  const std::string another = AnalyticsFramework::fetchWorkflowID();
  EXPECT_EQ(38u, another.size());
  // The other folder still holds only its own file, so nothing was written through the link.
  EXPECT_EQ(std::vector<std::string>{"target"},
            velna::testing::FolderEntries(elsewhere.path()));
}

// A root run writes the id into the console user's folder as that user.
TEST_F(WorkflowIdTest, ARootRunWritesTheIdAsTheConsoleUser) {
  const std::string user = velna::testing::TestUserName();
  // Only root can create files owned by another user, so other runs skip the test.
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and the test user";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user);
  const std::string id = AnalyticsFramework::fetchWorkflowID();
  EXPECT_EQ(id, ReadFile(FilePath()));
  // The folder is checked too, as it is created in the same run and must belong to the same user.
  for (const std::string& path : {FilePath(), ZiziFolder()}) {
    struct stat info {};
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_EQ(entry->pw_uid, info.st_uid) << path;
  }
}

}  // namespace
