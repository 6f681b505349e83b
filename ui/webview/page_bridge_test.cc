/*
 * Exercises the part of an HTML view that needs no toolkit: texts, addresses and error numbers go
 * in, and parsed calls, scripts, yes-or-no answers or callback events come out, without a web
 * view. Tests of callbacks pass in data whose four callbacks write one line each to a shared list,
 * then compare the whole list, so a missing, extra or reordered call fails like a wrong one. Log
 * output is checked the same way through a recorder. Most other tests walk a table of cases and
 * print the failing row. No test hands state to another.
 */
#include "ui/webview/page_bridge.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/util_log_recorder.h"

namespace {

namespace PageBridge = VORERaruz::UIUtils::PageBridge;
using VORERaruz::UIUtils::HtmlViewInitData;

// Events in the order the callbacks ran. Its address is the callback context, so it must outlive
// every call made with the data that Recording() built on it.
struct Seen {
  std::vector<std::string> events;
};

// The lambdas capture nothing, so they convert to plain function pointers; they find the list
// through the context, which comes back as their last argument.
HtmlViewInitData Recording(Seen* seen) {
  HtmlViewInitData data;
  data.callbackContext = seen;
  // An empty second text still leaves the separating space: ("documentReady", "") is recorded as
  // "message documentReady ".
  data.messageCallbackFnPtr = [](const char* m, const char* d, void* c) {
    static_cast<Seen*>(c)->events.push_back(std::string("message ") + m + " " + d);
    return true;
  };
  data.loadCompleteCallbackFnPtr = [](const char* url, void* c) {
    static_cast<Seen*>(c)->events.push_back(std::string("complete ") + url);
    return true;
  };
  data.loadErrorCallbackFnPtr = [](int32_t type, const char* url, int32_t code, void* c) {
    static_cast<Seen*>(c)->events.push_back("error " + std::to_string(type) + " " + url + " " +
                                            std::to_string(code));
    return true;
  };
  // A warning carries two addresses, the page's first and the failing one second, where an error
  // line has one.
  data.loadWarningCallbackFnPtr = [](int32_t type, const char* main, const char* failing,
                                     int32_t code, void* c) {
    static_cast<Seen*>(c)->events.push_back("warning " + std::to_string(type) + " " + main +
                                            " " + failing + " " + std::to_string(code));
    return true;
  };
  return data;
}

TEST(PageBridgeTest, PostedCallsParseOnlyInTheirOwnShape) {
  PageBridge::PageCall call;
  ASSERT_TRUE(PageBridge::ParsePageCall(R"({"method":"m","arguments":["a","b"]})", call));
  EXPECT_EQ(call.method, "m");
  EXPECT_EQ(call.arguments, (std::vector<std::string>{"a", "b"}));
  // Each text breaks the shape in its own way: no JSON at all, a top level that is no object,
  // missing fields, or a field of the wrong type. The number in the arguments is refused, not
  // turned into text.
  for (const char* bad :
       {"", "[]", "{}", R"({"method":1,"arguments":[]})", R"({"method":"m","arguments":"x"})",
        R"({"method":"m","arguments":[1]})", "not json"}) {
    EXPECT_FALSE(PageBridge::ParsePageCall(bad, call)) << bad;
  }
  // Nesting past the JSON reader's bound is refused like any other bad call.
  const std::string deep = R"({"method":"m","arguments":[)" + std::string(100000, '[') +
                           std::string(100000, ']') + "]}";
  // The brackets balance, so the text is well-formed JSON and only its depth is wrong. A reader
  // that recursed without a bound could run out of stack here instead of returning false.
  EXPECT_FALSE(PageBridge::ParsePageCall(deep, call));
}

// Only a post with the view's own key is the top frame's: a post without a
// key, with another one or with a part of it is not, and no key at all (the
// random source failed) lets nothing through.
TEST(PageBridgeTest, OnlyPostsWithTheViewsKeyComeFromTheTopFrame) {
  const std::string key = PageBridge::NewPostKey();
  // Ends the test at once when no key came: the rows below are built from it, and the 31-digit
  // prefix needs a full key.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A key belongs to one view. Were it constant or cached, a post of one view would pass for the
  // top frame of another.
  EXPECT_NE(key, PageBridge::NewPostKey());
  // The rows with 31 and 33 digits show that the whole key is compared, not a prefix in either
  // direction. In the last two rows both sides are empty, so a bare equality test would accept
  // them; the empty view key has to be refused by itself.
  const struct {
    std::string posted;
    std::string viewKey;
    bool fromTheTop;
  } cases[] = {
      {R"({"method":"m","arguments":["a","b"],"key":")" + key + "\"}", key, true},
      {R"({"method":"m","arguments":["a","b"]})", key, false},
      {R"({"method":"m","arguments":["a","b"],"key":""})", key, false},
      {R"({"method":"m","arguments":["a","b"],"key":")" + key.substr(0, 31) + "\"}", key,
       false},
      {R"({"method":"m","arguments":["a","b"],"key":")" + key + "0\"}", key, false},
      {R"({"method":"m","arguments":["a","b"],"key":"0123456789abcdef0123456789abcdef"})", key,
       false},
      {R"({"method":"m","arguments":["a","b"],"key":""})", "", false},
      {R"({"method":"m","arguments":["a","b"]})", "", false},
  };
  for (const auto& c : cases) {
    PageBridge::PageCall call;
    // A post without a key still parses, with "" as its key. Refusing it is left to
    // FromTheTopFrame, so a caller has to make both calls.
    ASSERT_TRUE(PageBridge::ParsePageCall(c.posted, call)) << c.posted;
    EXPECT_EQ(PageBridge::FromTheTopFrame(call, c.viewKey), c.fromTheTop) << c.posted;
  }
  PageBridge::PageCall call;
  // A key of the wrong type, unlike an absent one, makes the post malformed.
  EXPECT_FALSE(PageBridge::ParsePageCall(R"({"method":"m","arguments":[],"key":7})", call));
}

// A page's call is never a load report, whatever it names.
TEST(PageBridgeTest, MessagesNeedExactlyTwoArguments) {
  Seen seen;
  HtmlViewInitData data = Recording(&seen);
  // The empty second text counts as an argument, so this call gets through. Its key is empty too:
  // dispatching does not check keys, so the caller must have done so before.
  PageBridge::DispatchPageCall({"m", {"documentReady", ""}, ""}, data, true);
  PageBridge::DispatchPageCall({"m", {"one"}, ""}, data, true);
  PageBridge::DispatchPageCall({"m", {"a", "b", "c"}, ""}, data, true);
  PageBridge::DispatchPageCall({"unknown", {"a", "b"}, ""}, data, true);
  // The load-complete callback is set in this data, so a call taken for a load report would show
  // up as a "complete" line.
  PageBridge::DispatchPageCall(
      {"frameLoaded", {"https://pages.velna.test/?device_token=X"}, ""}, data, true);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"message documentReady "}));
}

// The frame-load script answers only to its own world's handler and to the
// frame's own, real load event.
TEST(PageBridgeTest, TheFrameLoadScriptPostsOnlyTheFramesOwnLoad) {
  // The script is only searched as text, not run: rewording its conditions means changing the
  // strings expected here.
  const std::string script = PageBridge::BuildFrameLoadScript();
  EXPECT_NE(script.find(PageBridge::kFrameLoadHandlerName), std::string::npos);
  EXPECT_EQ(script.find(PageBridge::kScriptHandlerName), std::string::npos);
  // Browsers set isTrusted to false on events that a script dispatches itself, so a made-up load
  // event is not posted.
  EXPECT_NE(script.find("event.isTrusted"), std::string::npos);
  // The window's own load event has the document as its target; the load event of an image or a
  // script has that element.
  EXPECT_NE(script.find("event.target !== document"), std::string::npos);
  EXPECT_NE(std::string(PageBridge::kFrameLoadHandlerName), PageBridge::kScriptHandlerName);
}

// Origins are compared by their parts, not as text: host case does not matter, and https without a
// port equals port 443, while 8443 does not. Two file addresses match although they have no host,
// but two equal about:blank addresses do not. An empty page address, as before a view's first
// page, matches nothing.
TEST(PageBridgeTest, OnlyFramesOfThePagesOwnOriginReportTheirLoads) {
  const struct {
    const char* page;
    const char* frame;
    bool reported;
  } cases[] = {
      {"https://id.velna.test/zul/a", "https://id.velna.test/zul/frame?x=1", true},
      {"https://ID.velna.test/zul/a", "https://id.velna.test:443/frame", true},
      {"file:///tmp/res/framed.html", "file:///tmp/res/frame.html", true},
      {"https://id.velna.test/zul/a", "https://pages.velna.test/?device_token=X", false},
      {"https://id.velna.test/zul/a", "http://id.velna.test/frame", false},
      {"https://id.velna.test:8443/a", "https://id.velna.test/frame", false},
      {"https://id.velna.test/zul/a", "about:blank", false},
      {"https://id.velna.test/zul/a", "data:text/html,x", false},
      {"about:blank", "about:blank", false},
      {"", "https://id.velna.test/frame", false},
      {"https://id.velna.test/zul/a", "not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageBridge::ReportsFrameLoad(c.page, c.frame), c.reported)
        << c.page << " " << c.frame;
  }
}

TEST(PageBridgeTest, LogMethodsWriteAtTheirLevelsWithComponentJs) {
  VORERaruz::testing::UtilLogRecorder log;
  // No callback is set: the log methods depend on the flag passed to each call, not on the message
  // callback in the data.
  HtmlViewInitData data;
  // Lines read level|component|text. The text "50% done" must come out unchanged: used as a
  // printf-style format, its "% d" would be read as a conversion.
  const struct {
    const char* method;
    const char* line;
  } cases[] = {{"logError", "50|JS|e"},
               {"logWarn", "40|JS|w"},
               {"logInfo", "30|JS|50% done"},
               {"logDebug", "20|JS|d"},
               {"logTrace", "10|JS|t"}};
  for (const auto& c : cases) {
    // Skips the level and component: "50|JS|" is six characters, which holds while levels have two
    // digits.
    std::string text = std::string(c.line).substr(6);
    PageBridge::DispatchPageCall({c.method, {text}, ""}, data, true);
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.line);
  EXPECT_EQ(log.Lines(), expected);

  log.Clear();
  PageBridge::DispatchPageCall({"logError", {"from a foreign page"}, ""}, data, false);
  EXPECT_TRUE(log.Lines().empty());

  // 20000 bytes are cut to 8192, and the three dots come on top, so the logged text has 8195
  // bytes.
  PageBridge::DispatchPageCall({"logInfo", {std::string(20000, 'x')}, ""}, data, true);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "30|JS|" + std::string(PageBridge::kMaxPageLogBytes, 'x') + "...");
}

TEST(PageBridgeTest, CappingKeepsWholeCharacters) {
  EXPECT_EQ(PageBridge::CapLogText("short", 10), "short");
  EXPECT_EQ(PageBridge::CapLogText("abcdef", 3), "abc...");
  // "é" is two bytes: a cut inside it backs off before it.
  EXPECT_EQ(PageBridge::CapLogText("ab\xC3\xA9z", 3), "ab...");
  // The character ends at byte 4, so a limit of 4 keeps it whole where a limit of 3 dropped it.
  EXPECT_EQ(PageBridge::CapLogText("ab\xC3\xA9z", 4), "ab\xC3\xA9...");
}

TEST(PageBridgeTest, ScriptsEncodeEveryText) {
  const std::string script = PageBridge::BuildMessageFromNativeScript(
      "messageFromNative", "it's", "{\"a\":\"</x>\n\"}");
  // The exact text matters: quotes and the newline are escaped, since either would end or break
  // the string literal, while the apostrophe and the slash stay as they are. The function is
  // looked up by a quoted name on window, so a page without it is left alone.
  EXPECT_EQ(script,
            "if (typeof window[\"messageFromNative\"] === 'function') "
            "window[\"messageFromNative\"](\"it's\", \"{\\\"a\\\":\\\"</x>\\n\\\"}\");");
  HtmlViewInitData data;
  // A quote in the object's name must not end the literal it is placed in.
  data.jsObjectName = "Bridge\"X";
  const std::string bridge = PageBridge::BuildBridgeScript(data, false, "k");
  EXPECT_NE(bridge.find("\"Bridge\\\"X\""), std::string::npos);
  EXPECT_EQ(bridge.find("logInfo"), std::string::npos);
  EXPECT_NE(PageBridge::BuildBridgeScript(data, true, "k").find("logInfo"), std::string::npos);
}

TEST(PageBridgeTest, LoadErrorsAreNumberedAsTheCallbacksExpect) {
  // Only a refused connection and an unreachable host give type 1. Cancelled loads from three
  // different domains all become -999, and an unknown domain falls back to type 2 with -1.
  const struct {
    const char* domain;
    int code;
    int type;
    int expected;
  } cases[] = {
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, 1, -1004},
      {"g-io-error-quark", G_IO_ERROR_HOST_UNREACHABLE, 1, -1004},
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, 2, -999},
      {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, 2, -1001},
      {"g-resolver-error-quark", 0, 2, -1003},  // no such host
      {"WebKitNetworkError", 302, 2, -999},
      {"WebKitNetworkError", 303, 2, -1100},
      {"WebKitPolicyError", 102, 2, -999},
      {"something-else", 7, 2, -1},
  };
  for (const auto& c : cases) {
    auto failure = PageBridge::ClassifyLoadError(c.domain, c.code);
    EXPECT_EQ(failure.type, c.type) << c.domain << " " << c.code;
    EXPECT_EQ(failure.code, c.expected) << c.domain << " " << c.code;
  }
}

TEST(PageBridgeTest, OnlyALoadTheNetworkLayerCancelledIsStartedAgain) {
  // The decision needs the domain as well as the code: the first, fourth and fifth rows all
  // classify as -999, yet only the first may be retried. With a limit of 2, counts 0 and 1 allow
  // another start and 2 does not, so one load is tried three times at most.
  const struct {
    const char* domain;
    int code;
    int retriesSoFar;
    bool again;
  } cases[] = {
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, 0, true},
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, PageBridge::kCancelledLoadRetries - 1, true},
      {"g-io-error-quark", G_IO_ERROR_CANCELLED, PageBridge::kCancelledLoadRetries, false},
      {"WebKitNetworkError", 302, 0, false},  // replaced by a new navigation
      {"WebKitPolicyError", 102, 0, false},   // stopped by a navigation decision
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, 0, false},
      {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageBridge::MayLoadAgainAfter(c.domain, c.code, c.retriesSoFar), c.again)
        << c.domain << " " << c.code << " after " << c.retriesSoFar;
  }
}

TEST(PageBridgeTest, FailuresAndStatusesReachTheRightCallback) {
  Seen seen;
  HtmlViewInitData data = Recording(&seen);
  PageBridge::ReportLoadFailure(data, "http://h/p", "http://h/p", {1, -1004});
  PageBridge::ReportLoadFailure(data, "http://h/p", "http://h/p", {2, -999});
  PageBridge::ReportLoadFailure(data, "http://h/p", "http://h/img.png", {2, -1003});
  // The two addresses differ, yet this is an error: with an empty page address the failing one is
  // reported by itself.
  PageBridge::ReportLoadFailure(data, "", "http://h/q", {2, -1});
  PageBridge::ReportLoadFailure(data, "http://h/p", "", {2, -1});
  // 400 itself is not reported; 401 is the first status that is.
  PageBridge::ReportHttpStatus(data, "http://h/p", "http://h/p", 400);
  PageBridge::ReportHttpStatus(data, "http://h/p", "http://h/p", 401);
  PageBridge::ReportHttpStatus(data, "http://h/p", "http://h/x.js", 404);
  // Eight calls leave six events: the one without a failing address and the status 400 add
  // nothing.
  EXPECT_EQ(seen.events, (std::vector<std::string>{
                             "error 1 http://h/p -1004",
                             "warning 2 http://h/p http://h/p -999",
                             "warning 2 http://h/p http://h/img.png -1003",
                             "error 2 http://h/q -1",
                             "error 2 http://h/p 401",
                             "warning 2 http://h/p http://h/x.js 404",
                         }));
}

// What a page fetches, even from its own address, never fails the page.
TEST(PageBridgeTest, AFailureOfAnythingButThePageIsAWarning) {
  Seen seen;
  HtmlViewInitData data = Recording(&seen);
  // The same arguments gave an error through ReportLoadFailure; here they must give a warning.
  PageBridge::ReportSubresourceFailure(data, "http://h/p", "http://h/p", {1, -1004});
  PageBridge::ReportSubresourceFailure(data, "http://h/p", "http://h/img.png", {2, -1003});
  PageBridge::ReportSubresourceFailure(data, "http://h/p", "", {2, -1});
  PageBridge::ReportSubresourceStatus(data, "http://h/p", "http://h/p", 401);
  PageBridge::ReportSubresourceStatus(data, "http://h/p", "http://h/x.js", 400);
  PageBridge::ReportSubresourceStatus(data, "http://h/p", "http://other/frame", 500);
  EXPECT_EQ(seen.events, (std::vector<std::string>{
                             "warning 1 http://h/p http://h/p -1004",
                             "warning 2 http://h/p http://h/img.png -1003",
                             "warning 2 http://h/p http://h/p 401",
                             "warning 2 http://h/p http://other/frame 500",
                         }));
}

TEST(PageBridgeTest, UrisAndTheFolderOfALocalPage) {
  EXPECT_EQ(PageBridge::ToUri("/tmp/a b/main.html"), "file:///tmp/a%20b/main.html");
  EXPECT_EQ(PageBridge::ToUri("https://h/p?q=1"), "https://h/p?q=1");
  // A relative path has no base to resolve against, and the empty result makes setUrl refuse it.
  EXPECT_EQ(PageBridge::ToUri("relative/page.html"), "");
  EXPECT_EQ(PageBridge::ConfinementFolder("/tmp/res/main.html"), "/tmp/res");
  EXPECT_EQ(PageBridge::ConfinementFolder("file:///tmp/res/main.html"), "/tmp/res");
  // An empty folder means "not confined", not "nothing allowed": MayShow then accepts every
  // address.
  EXPECT_EQ(PageBridge::ConfinementFolder("https://h/p"), "");
  EXPECT_EQ(PageBridge::ConfinementFolder(""), "");
}

TEST(PageBridgeTest, AConfinedViewShowsOnlyPagesOfItsFolder) {
  // "/tmp/resources-other" begins with the same characters as "/tmp/res", so the match must end at
  // a path separator. "%2E%2E" is ".." once decoded, so the check has to work on the decoded path.
  // A fragment or a query does not change the answer.
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"file:///tmp/res/main.html", true},
      {"file:///tmp/res/content.html#step", true},
      {"file:///tmp/res/carousel/index.html?x=1", true},
      {"about:blank", true},
      {"file:///tmp/resources-other/main.html", false},
      {"file:///tmp/res/../secret.html", false},
      {"file:///tmp/res/%2E%2E/secret.html", false},
      {"file:///etc/passwd", false},
      {"https://evil.example/", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageBridge::MayShow("/tmp/res", c.uri), c.allowed) << c.uri;
  }
  EXPECT_TRUE(PageBridge::MayShow("", "https://anything/"));
}

}  // namespace
