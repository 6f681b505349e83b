// The WebKitGTK view in a real window under Xvfb.
#include "ui/webview/webkit_html_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "ui/testsupport/page_forgery_testutil.h"
#include "ui/testsupport/toolkit_display_testutil.h"
#include "ui/testsupport/x_input_testutil.h"
#include "ui/webview/html_view.h"
#include "ui/webview/html_view_proxy_manager.h"

namespace {

using VORERaruz::UIUtils::HtmlView;
using VORERaruz::UIUtils::HtmlViewInitData;

// What the view's callbacks saw, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string& message, const std::string& data)> onMessage;

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  bool has(const std::string& line) {
    for (const std::string& seen : snapshot()) {
      if (seen == line) return true;
    }
    return false;
  }
  bool hasPrefix(const std::string& prefix) {
    for (const std::string& seen : snapshot()) {
      if (seen.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

HtmlViewInitData InitFor(Events* events, void* parent, bool withMessages) {
  HtmlViewInitData data;
  data.parentViewPtr = parent;
  data.callbackContext = events;
  if (withMessages) {
    data.messageCallbackFnPtr = [](const char* m, const char* d, void* c) {
      auto* events = static_cast<Events*>(c);
      events->add(std::string("message ") + m + " " + d);
      if (events->onMessage) events->onMessage(m, d);
      return true;
    };
  }
  data.loadCompleteCallbackFnPtr = [](const char* url, void* c) {
    static_cast<Events*>(c)->add(std::string("complete ") + url);
    return true;
  };
  data.loadErrorCallbackFnPtr = [](int32_t type, const char* url, int32_t code, void* c) {
    static_cast<Events*>(c)->add("error " + std::to_string(type) + " " + url + " " +
                                 std::to_string(code));
    return true;
  };
  data.loadWarningCallbackFnPtr = [](int32_t type, const char* main, const char* failing,
                                     int32_t code, void* c) {
    static_cast<Events*>(c)->add("warning " + std::to_string(type) + " " + main + " " +
                                 failing + " " + std::to_string(code));
    return true;
  };
  return data;
}

// Runs the main loop until `done` holds, with a generous limit.
bool IterateUntil(const std::function<bool()>& done, int seconds = 90) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets the loop run for a while, for checks that something does not happen.
void IterateFor(int milliseconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  IterateUntil([&] { return std::chrono::steady_clock::now() > limit; });
}

std::string FileUri(const std::string& path) { return "file://" + path; }

velna::testing::HttpResponse HtmlPage(const std::string& body) {
  return velna::testing::HttpResponse::Text(200, body).Header("Content-Type", "text/html");
}

// A loopback port with nobody listening.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

const char* kMainPage = R"(<!DOCTYPE html><html><body>
<p id="text">main</p>
<a id="external" target="_blank" href="https://voxr-packages.objects.velna.test/notes.html"
   style="display:block;position:absolute;left:0;top:0;width:200px;height:100px">notes</a>
<script>
function messageFromNative(message, data) {
  JSObject.messageFromHtml("echo:" + message, data);
}
window.addEventListener("load", function () {
  JSObject.logInfo("50% done");
  JSObject.logError("bad thing");
  JSObject.messageFromHtml("only one argument");
  JSObject.messageFromHtml("documentReady", "");
});
</script></body></html>)";

class WebKitHtmlViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = velna::testing::ToolkitDisplayUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    resources_ = pages_.path() + "/resources";
    mainPage_ = pages_.WriteFile("resources/main.html", kMainPage);
  }
  void TearDown() override {
    view_ = HtmlView();
    if (window_) gtk_widget_destroy(window_);
    VORERaruz::UIUtils::SetNewWindowOpener(nullptr);
  }

  // The main view on our own page, with messages and log methods.
  void OpenMainView() {
    HtmlViewInitData data = InitFor(&events_, box_, true);
    data.initUrl = mainPage_;
    ASSERT_TRUE(view_.createHtmlView(data));
    ASSERT_TRUE(IterateUntil([&] { return events_.has("message documentReady "); }))
        << testing::PrintToString(events_.snapshot());
  }

  // A sign-in view: no message callback, no initial page.
  void OpenForeignView() { ASSERT_TRUE(view_.createHtmlView(InitFor(&events_, box_, false))); }

  // Loads an https page from a server of each certificate case in turn.
  void LoadThroughTheCertificateCases(bool oneViewForAll);

  GtkWidget* WebViewWidget() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    GtkWidget* widget = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return widget;
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::TempDir pages_;
  std::string resources_;
  std::string mainPage_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  Events events_;
  HtmlView view_;
};

TEST_F(WebKitHtmlViewTest, ThePageTalksBothWaysAndLogsWithComponentJs) {
  VORERaruz::testing::UtilLogRecorder log;
  OpenMainView();
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + FileUri(mainPage_)); }));
  EXPECT_FALSE(events_.hasPrefix("message only one argument"));
  EXPECT_TRUE(log.Contains("30|JS|50% done"));
  EXPECT_TRUE(log.Contains("50|JS|bad thing"));

  const std::string data = R"({"text":"it's \"quoted\"\n</script>"})";
  ASSERT_TRUE(view_.sendMessageToView("initialize", data));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("message echo:initialize " + data); }));
}

TEST_F(WebKitHtmlViewTest, MessagesFromAWorkerThreadArriveInOrder) {
  OpenMainView();
  constexpr int kCount = 40;
  std::thread worker([this] {
    for (int i = 0; i < kCount; ++i) view_.sendMessageToView("step", std::to_string(i));
  });
  worker.join();
  ASSERT_TRUE(IterateUntil(
      [&] { return events_.has("message echo:step " + std::to_string(kCount - 1)); }));
  std::vector<std::string> steps;
  for (const std::string& line : events_.snapshot()) {
    if (line.rfind("message echo:step ", 0) == 0) steps.push_back(line.substr(18));
  }
  ASSERT_EQ(steps.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(steps[i], std::to_string(i));
}

// Work handed over after messages runs once the page has run them: the page
// answers each message before the work starts.
TEST_F(WebKitHtmlViewTest, WorkAfterThePageMessagesWaitsForThePage) {
  OpenMainView();
  constexpr int kCount = 20;
  std::atomic<bool> ran{false};
  std::vector<std::string> answeredBefore;
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) view_.sendMessageToView("step", std::to_string(i));
    ASSERT_TRUE(view_.afterPageMessages([&] {
      for (const std::string& line : events_.snapshot()) {
        if (line.rfind("message echo:step ", 0) == 0) answeredBefore.push_back(line.substr(18));
      }
      ran = true;
    }));
  });
  worker.join();
  ASSERT_TRUE(IterateUntil([&] { return ran.load(); }));
  EXPECT_EQ(answeredBefore.size(), static_cast<size_t>(kCount));

  // Without a page (an empty view) nothing is handed over.
  HtmlView empty;
  EXPECT_FALSE(empty.afterPageMessages([] { ADD_FAILURE() << "ran without a view"; }));
}

// The colour the view shows at its centre: what the toolkit draws for it
// on the window's next frame (its copy of the page's last drawn frame).
std::string ShownColour(GtkWidget* view) {
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cairo = cairo_create(surface);
  gtk_widget_draw(view, cairo);
  cairo_destroy(cairo);
  cairo_surface_flush(surface);
  const unsigned char* pixel = cairo_image_surface_get_data(surface) +
                               (height / 2) * cairo_image_surface_get_stride(surface) +
                               (width / 2) * 4;
  char text[32];
  std::snprintf(text, sizeof text, "rgb(%d, %d, %d)", pixel[2], pixel[1], pixel[0]);
  cairo_surface_destroy(surface);
  return text;
}

// Work handed over after messages that change what the page shows runs once
// the view shows the change: a strip beside it that the work changes is
// drawn with the page as changed, never with the page as it was.
TEST_F(WebKitHtmlViewTest, WorkAfterThePageMessagesSeesTheirChangeShown) {
  OpenMainView();
  ASSERT_EQ(view_.executeScript("window.messageFromNative = (message, data) => {"
                                " document.body.style.background = data; }; 'set'"),
            "set");
  GtkWidget* webView = WebViewWidget();
  // The strip: what the view shows when it is drawn after the work.
  struct Strip {
    GtkWidget* webView;
    bool changed = false;
    std::string shownWith;
  } strip{webView, false, ""};
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, -1, 10);
  gtk_box_pack_end(GTK_BOX(box_), area, FALSE, FALSE, 0);
  g_signal_connect(area, "draw",
                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                     auto* strip = static_cast<Strip*>(data);
                     if (strip->changed && strip->shownWith.empty())
                       strip->shownWith = ShownColour(strip->webView);
                     return FALSE;
                   }),
                   &strip);
  gtk_widget_show(area);
  for (const char* colour : {"rgb(200, 30, 40)", "rgb(20, 160, 60)", "rgb(40, 70, 210)",
                             "rgb(250, 250, 20)", "rgb(10, 10, 10)"}) {
    SCOPED_TRACE(colour);
    strip.changed = false;
    strip.shownWith.clear();
    view_.sendMessageToView("paint", colour);
    ASSERT_TRUE(view_.afterPageMessages([&] {
      strip.changed = true;
      gtk_widget_queue_draw(area);
    }));
    ASSERT_TRUE(IterateUntil([&] { return !strip.shownWith.empty(); }));
    EXPECT_EQ(strip.shownWith, colour);
  }
}

TEST_F(WebKitHtmlViewTest, ScriptsRunAndSnapshotsAreWritten) {
  OpenMainView();
  EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"), "main");
  EXPECT_EQ(view_.executeScript("1 + 2"), "3");
  EXPECT_EQ(view_.executeScript("undefined"), "");
  EXPECT_EQ(view_.executeScript("typeof JSObject.logTrace"), "function");
  const std::string png = pages_.path() + "/view.png";
  ASSERT_TRUE(view_.snapshot(png));
  std::ifstream file(png, std::ios::binary);
  std::string head(8, '\0');
  file.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(WebKitHtmlViewTest, TheMainViewStaysOnItsOwnPages) {
  OpenMainView();
  pages_.WriteFile("outside.html", "<p>outside</p>");
  pages_.WriteFile("resources/content.html", "<p>content</p>");
  EXPECT_FALSE(view_.setUrl(pages_.path() + "/outside.html"));
  EXPECT_FALSE(view_.setUrl("https://voxr-packages.objects.velna.test/"));
  view_.executeScript("window.location.href = " + std::string("'") +
                      FileUri(pages_.path() + "/outside.html") + "'");
  IterateFor(500);
  EXPECT_EQ(view_.executeScript("location.href"), FileUri(mainPage_));
  EXPECT_TRUE(view_.setUrl(resources_ + "/content.html"));
  ASSERT_TRUE(IterateUntil(
      [&] { return events_.has("complete " + FileUri(resources_ + "/content.html")); }));
}

TEST_F(WebKitHtmlViewTest, ChildFramesReportTheirLoads) {
  pages_.WriteFile("resources/frame.html", "<p>inner</p>");
  pages_.WriteFile("resources/framed.html",
                   "<html><body><iframe src=\"frame.html\"></iframe></body></html>");
  HtmlViewInitData data = InitFor(&events_, box_, true);
  data.initUrl = resources_ + "/framed.html";
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("complete " + FileUri(resources_ + "/frame.html"));
  })) << testing::PrintToString(events_.snapshot());
  ASSERT_TRUE(IterateUntil(
      [&] { return events_.has("complete " + FileUri(resources_ + "/framed.html")); }));
}

TEST_F(WebKitHtmlViewTest, ARefusedConnectionAndHttpStatusesGiveTheirLoadErrors) {
  velna::testing::TestHttpServer server;
  server.SetRoute("/denied", velna::testing::HttpResponse::Text(401, "denied"));
  server.SetRoute("/bad", velna::testing::HttpResponse::Text(400, "bad"));
  server.SetRoute("/page", HtmlPage("<html><body><img src=\"/missing.png\"></body></html>"));
  server.SetRoute("/missing.png", velna::testing::HttpResponse::Text(404, "none"));
  server.SetRoute("/moves", HtmlPage("<script>location.href = '/gone';</script>"));
  server.SetRoute("/gone", velna::testing::HttpResponse::Text(404, "gone"));
  OpenForeignView();

  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  ASSERT_TRUE(view_.setUrl(refused));
  ASSERT_TRUE(IterateUntil([&] { return events_.hasPrefix("error "); }))
      << testing::PrintToString(events_.snapshot());
  EXPECT_TRUE(events_.has("error 1 " + refused + " -1004"))
      << testing::PrintToString(events_.snapshot());

  ASSERT_TRUE(view_.setUrl(server.Url("/denied")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("error 2 " + server.Url("/denied") + " 401");
  })) << testing::PrintToString(events_.snapshot());

  ASSERT_TRUE(view_.setUrl(server.Url("/bad")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + server.Url("/bad")); }));
  EXPECT_FALSE(events_.hasPrefix("error 2 " + server.Url("/bad")));

  ASSERT_TRUE(view_.setUrl(server.Url("/page")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("warning 2 " + server.Url("/page") + " " + server.Url("/missing.png") +
                       " 404");
  })) << testing::PrintToString(events_.snapshot());

  // A page that the page itself goes to fails as the page, not as a part
  // of the one before.
  ASSERT_TRUE(view_.setUrl(server.Url("/moves")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("error 2 " + server.Url("/gone") + " 404");
  })) << testing::PrintToString(events_.snapshot());
  EXPECT_FALSE(events_.hasPrefix("warning 2 " + server.Url("/moves")))
      << testing::PrintToString(events_.snapshot());
}

// The type of window.webkit.messageHandlers[name] as the page sees it.
std::string HandlerType(HtmlView& view, const std::string& name) {
  return view.executeScript(
      "(function () { var h = window.webkit && window.webkit.messageHandlers; "
      "return typeof (h && h['" +
      name + "']); })()");
}

TEST_F(WebKitHtmlViewTest, AViewOfForeignPagesHasNoLogMethods) {
  velna::testing::TestHttpServer server;
  server.SetRoute("/signin", HtmlPage("<p>sign in</p>"));
  OpenForeignView();
  ASSERT_TRUE(view_.setUrl(server.Url("/signin")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + server.Url("/signin")); }));
  EXPECT_EQ(view_.executeScript("typeof JSObject.messageFromHtml"), "function");
  EXPECT_EQ(view_.executeScript("JSObject.messageFromHtml('a', 'b'); 'called'"), "called");
  EXPECT_EQ(view_.executeScript("typeof JSObject.logInfo"), "undefined");
  // Nothing that the page could post to.
  EXPECT_EQ(HandlerType(view_, "velnaPageBridge"), "undefined");
  EXPECT_EQ(HandlerType(view_, "velnaFrameLoads"), "undefined");
}

// What led to each page: nothing for a page the view was asked for, the
// address that redirected to a page, else the page before it (whose script
// went on, also before that page had finished loading). A frame's load is
// led to by its page.
TEST_F(WebKitHtmlViewTest, EachLoadSaysWhatLedToIt) {
  velna::testing::TestHttpServer server;
  server.SetRoute("/first", HtmlPage("<p>first</p>"));
  server.SetRoute("/moves", velna::testing::HttpResponse::Text(302, "").Header(
                                "Location", server.Url("/second")));
  server.SetRoute("/second", HtmlPage("<iframe src=\"/frame\"></iframe>"));
  server.SetRoute("/frame", HtmlPage("<p>frame</p>"));
  server.SetRoute("/hurries", HtmlPage("<script>location.replace('/third');</script>"));
  server.SetRoute("/third", HtmlPage("<p>third</p>"));
  HtmlViewInitData data = InitFor(&events_, box_, false);
  data.loadCompleteCallbackFnPtr = nullptr;
  data.loadCompleteFromCallbackFnPtr = [](const char* url, const char* from, void* c) {
    static_cast<Events*>(c)->add(std::string("complete ") + url + " from " + from);
    return true;
  };
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(view_.setUrl(server.Url("/first")));
  ASSERT_TRUE(
      IterateUntil([&] { return events_.hasPrefix("complete " + server.Url("/first")); }));
  view_.executeScript("location.href = '/moves'");
  ASSERT_TRUE(
      IterateUntil([&] { return events_.hasPrefix("complete " + server.Url("/frame")); }));
  view_.executeScript("location.href = '/hurries'");
  ASSERT_TRUE(
      IterateUntil([&] { return events_.hasPrefix("complete " + server.Url("/third")); }));
  std::vector<std::string> seen;
  for (const std::string& line : events_.snapshot()) {
    if (line.rfind("complete ", 0) == 0) seen.push_back(line);
  }
  std::vector<std::string> expected = {
      "complete " + server.Url("/first") + " from ",
      "complete " + server.Url("/second") + " from " + server.Url("/moves"),
      "complete " + server.Url("/frame") + " from " + server.Url("/second"),
      "complete " + server.Url("/third") + " from " + server.Url("/hurries"),
  };
  // The page that hurried on may or may not have finished its own load.
  seen.erase(
      std::remove(seen.begin(), seen.end(),
                  "complete " + server.Url("/hurries") + " from " + server.Url("/second")),
      seen.end());
  // A frame's load and its page's come by different ways, in either order.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// The handler of our own pages' bridge is there in every frame of the
// view (only the top frame's posts count: AFrameOfOurPageCannotPostToTheBridge),
// and a frame of another site never loads in it.
TEST_F(WebKitHtmlViewTest, OurOwnPagesPostOnlyToTheirBridge) {
  velna::testing::TestHttpServer server;
  server.SetRoute("/frame", HtmlPage("<p>remote</p>"));
  pages_.WriteFile("resources/framed.html",
                   "<iframe src=\"" + server.Url("/frame") +
                       "\"></iframe><script>"
                       "window.addEventListener('load', function () {"
                       "  JSObject.messageFromHtml('documentReady', '');"
                       "});</script>");
  HtmlViewInitData data = InitFor(&events_, box_, true);
  data.initUrl = resources_ + "/framed.html";
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("message documentReady "); }));
  EXPECT_EQ(HandlerType(view_, "velnaPageBridge"), "object");
  EXPECT_EQ(HandlerType(view_, "velnaFrameLoads"), "undefined");
  EXPECT_EQ(server.RequestCount(), 0);
}

// A carousel of the media in the content frame of our page, sandboxed as
// the page's own frame is: what its script tries on the bridge. The handler
// is there in every frame of the view; the frame posts to it in every shape
// (with no key, an empty one, a guessed one), and calls the page's bridge
// object through its parent and its top window. Then it tells the page,
// which says so through its own bridge.
const char* kCarouselFrame = R"(<!DOCTYPE html><html><body><p>slides</p><script>
var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.velnaPageBridge;
var forged = [{method: "m", arguments: ["uninstallButtonClicked", ""]},
              {method: "m", arguments: ["launchButtonClicked", ""], key: ""},
              {method: "m", arguments: ["loadFileBrowser", "{}"],
               key: "0123456789abcdef0123456789abcdef"},
              {method: "logError", arguments: ["from the carousel"]}];
forged.forEach(function (call) {
  try { handler.postMessage(JSON.stringify(call)); } catch (e) {}
});
[function () { return parent; }, function () { return top; }].forEach(function (get) {
  try { get().JSObject.messageFromHtml("quitConfirmationYesClicked", ""); } catch (e) {}
  try { get().webkit.messageHandlers.velnaPageBridge.postMessage(
            JSON.stringify(forged[0])); } catch (e) {}
});
parent.postMessage("carousel-done", "*");
</script></body></html>)";

const char* kPageWithCarousel = R"(<!DOCTYPE html><html><body>
<iframe sandbox="allow-scripts allow-same-origin" src="carousel/index.html"></iframe>
<script>
window.addEventListener("message", function (event) {
  if (event.data === "carousel-done") JSObject.messageFromHtml("carouselTried", "");
});
window.addEventListener("load", function () {
  JSObject.messageFromHtml("documentReady", "");
});
</script></body></html>)";

// Only the top frame of our own page reaches native code through the
// bridge: whatever a child frame posts is refused, and its load is still
// reported (the page's own frame).
TEST_F(WebKitHtmlViewTest, AFrameOfOurPageCannotPostToTheBridge) {
  VORERaruz::testing::UtilLogRecorder log;
  pages_.WriteFile("resources/carousel/index.html", kCarouselFrame);
  pages_.WriteFile("resources/carousel.html", kPageWithCarousel);
  HtmlViewInitData data = InitFor(&events_, box_, true);
  data.initUrl = resources_ + "/carousel.html";
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("message carouselTried "); }))
      << testing::PrintToString(events_.snapshot());
  // One more round trip through the page after everything the frame sent.
  view_.executeScript("JSObject.messageFromHtml('last', '')");
  ASSERT_TRUE(IterateUntil([&] { return events_.has("message last "); }));
  std::vector<std::string> messages;
  for (const std::string& line : events_.snapshot()) {
    if (line.rfind("message ", 0) == 0) messages.push_back(line);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"message documentReady ",
                                                "message carouselTried ", "message last "}));
  EXPECT_TRUE(events_.has("complete " + FileUri(resources_ + "/carousel/index.html")))
      << testing::PrintToString(events_.snapshot());
  EXPECT_EQ(log.Count("from the carousel"), 0);
  EXPECT_GE(log.Count("Refused a post to the page's bridge from a frame that is not our "
                      "page's top frame"),
            4);
}

// What a page and its frames try, in the page's world: load reports of
// their own making, of another site's address and of their own origin's.
const std::string kForgingScript = velna::ui_testing::PageForgeryScript(
    "[\"https://pages.velna.test/?device_token=FORGED\", "
    "location.origin + \"/forged?device_token=FORGED\"]");

// Load reports come from the view's own load events: the page's with the
// address it was loaded from, a frame's of the page's origin with the
// address it was loaded from, a frame of another origin's not at all, and
// none of the page's making.
TEST_F(WebKitHtmlViewTest, APageAndItsFramesCannotForgeALoadReport) {
  velna::testing::TestHttpServer server;
  velna::testing::TestHttpServer otherSite;
  otherSite.SetRoute("/frame", HtmlPage("<p>other</p>" + kForgingScript));
  server.SetRouteSequence("/page",
                          {HtmlPage("<iframe src=\"/frame\"></iframe><iframe src=\"" +
                                    otherSite.Url("/frame") + "\"></iframe>" + kForgingScript),
                           velna::testing::HttpResponse::Text(500, "gone")});
  server.SetRouteSequence("/frame", {HtmlPage("<p>inner</p>" + kForgingScript),
                                     velna::testing::HttpResponse::Text(500, "gone")});
  OpenForeignView();
  ASSERT_TRUE(view_.setUrl(server.Url("/page")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.hasPrefix("complete " + server.Url("/page"));
  })) << testing::PrintToString(events_.snapshot());
  ASSERT_TRUE(IterateUntil([&] { return server.RequestCount("/page") >= 2; }));
  ASSERT_TRUE(IterateUntil([&] { return otherSite.RequestCount("/frame") >= 2; }));
  // One more round trip through the page after everything it sent.
  EXPECT_EQ(view_.executeScript("forge(); location.search"), "?device_token=FORGED");
  IterateFor(300);
  const std::vector<std::string> seen = events_.snapshot();
  EXPECT_TRUE(events_.has("complete " + server.Url("/frame"))) << testing::PrintToString(seen);
  for (const std::string& line : seen) {
    const bool complete = line.rfind("complete ", 0) == 0;
    EXPECT_FALSE(complete && line.find("FORGED") != std::string::npos) << line;
    EXPECT_FALSE(complete && line.find(otherSite.Url()) != std::string::npos) << line;
    EXPECT_NE(line.rfind("error ", 0), 0u) << line;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete " + server.Url("/page")), 1)
      << testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete " + server.Url("/frame")), 1)
      << testing::PrintToString(seen);
}

// Whether a load of `url` was reported as cancelled.
bool Cancelled(Events& events, const std::string& url) {
  for (const std::string& line : events.snapshot()) {
    if (line.rfind("warning ", 0) == 0 && line.find(" " + url + " ") != std::string::npos &&
        line.size() > 5 && line.compare(line.size() - 5, 5, " -999") == 0) {
      return true;
    }
  }
  return false;
}

// Loads an https page from a server of each certificate case in turn: the
// authority that VELNA_CA_FILE names (the stand-in services') is trusted
// beside the system's store, for certificates that name the host; nothing
// else gets past a certificate error. `oneViewForAll` reuses the view that
// failed the case before, and no load may then be cancelled.
void WebKitHtmlViewTest::LoadThroughTheCertificateCases(bool oneViewForAll) {
  velna::testing::TempDir folder;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::TestCertificateAuthority unknown("Unknown Test CA");
  // Set once: the toolkit's threads read the environment.
  velna::testing::ScopedEnv trust("VELNA_CA_FILE", ca.WriteCertificate(folder.Path("ca.pem")));
  struct Case {
    const char* what;
    velna::testing::TlsIdentity identity;
    bool loads;
  };
  const Case cases[] = {
      {"an authority the CA file does not hold", unknown.ValidServer(), false},
      {"a certificate for another name", ca.WrongNameServer(), false},
      {"the authority of the CA file", ca.ValidServer(), true},
  };
  // Every server stays up to the end of the test: a TLS server going away
  // while the toolkit's network layer still holds its failed connection can
  // cancel the next load of the session, which is not what is tested here.
  std::vector<std::unique_ptr<velna::testing::TestHttpServer>> servers;
  if (oneViewForAll) OpenForeignView();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!oneViewForAll) {
      view_ = HtmlView();
      OpenForeignView();
    }
    servers.push_back(std::make_unique<velna::testing::TestHttpServer>(
        velna::testing::MakeTlsStreamFactory(c.identity)));
    servers.back()->SetRoute("/signin", HtmlPage("<p id=\"text\">sign in</p>"));
    const std::string url = servers.back()->Url("/signin");
    ASSERT_TRUE(view_.setUrl(url));
    // A failure ends the wait; with one view, a cancel too.
    auto ended = [&] {
      for (const std::string& line : events_.snapshot()) {
        const bool failure =
            line.rfind("error ", 0) == 0 || (oneViewForAll && line.rfind("warning ", 0) == 0);
        if (failure && line.find(" " + url + " ") != std::string::npos) return true;
      }
      return events_.has("complete " + url);
    };
    ASSERT_TRUE(IterateUntil(ended)) << testing::PrintToString(events_.snapshot());
    if (oneViewForAll) {
      EXPECT_FALSE(Cancelled(events_, url)) << testing::PrintToString(events_.snapshot());
    }
    EXPECT_EQ(events_.has("complete " + url), c.loads)
        << testing::PrintToString(events_.snapshot());
    if (c.loads) {
      EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"), "sign in");
    }
  }
}

TEST_F(WebKitHtmlViewTest, HttpsPagesLoadWhenTheCaFileVouchesForTheirHost) {
  LoadThroughTheCertificateCases(false);
}

// A failed load of the case before does not cancel the next, and the page
// that the CA file vouches for loads in the view that failed before.
TEST_F(WebKitHtmlViewTest, AViewThatFailedATlsLoadLoadsTheNextHttpsPage) {
  LoadThroughTheCertificateCases(true);
}

// A page asked for while the view still reloads an https page after trusting
// its certificate is the page that loads; the reload does not take its place.
TEST_F(WebKitHtmlViewTest, ANewPageIsNotReplacedByTheReloadOfAnEarlierOne) {
  velna::testing::TempDir folder;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::ScopedEnv trust("VELNA_CA_FILE", ca.WriteCertificate(folder.Path("ca.pem")));
  velna::testing::TestHttpServer secure(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  secure.SetRoute("/first", HtmlPage("<p id=\"text\">first</p>"));
  velna::testing::TestHttpServer plain;
  plain.SetRoute("/next", HtmlPage("<p id=\"text\">next</p>"));
  VORERaruz::testing::UtilLogRecorder log;
  OpenForeignView();
  ASSERT_TRUE(view_.setUrl(secure.Url("/first")));
  ASSERT_TRUE(IterateUntil(
      [&] { return log.Text().find("Trusting the certificate") != std::string::npos; }));
  ASSERT_TRUE(view_.setUrl(plain.Url("/next")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + plain.Url("/next")); }))
      << testing::PrintToString(events_.snapshot());
  IterateFor(1000);
  EXPECT_FALSE(Cancelled(events_, plain.Url("/next")))
      << testing::PrintToString(events_.snapshot());
  EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"), "next");
  EXPECT_EQ(secure.RequestCount("/first"), 0);
}

// A TLS server that presents the next of `identities` after each handshake
// its client refused; the last one stays.
velna::testing::StreamFactory ChangingCertificates(
    const std::vector<velna::testing::TlsIdentity>& identities) {
  auto factories = std::make_shared<std::vector<velna::testing::StreamFactory>>();
  for (const auto& identity : identities)
    factories->push_back(velna::testing::MakeTlsStreamFactory(identity));
  auto current = std::make_shared<std::atomic<size_t>>(0);
  return [factories, current](int fd) {
    const size_t index = std::min(current->load(), factories->size() - 1);
    auto stream = (*factories)[index](fd);
    if (!stream) ++*current;
    return stream;
  };
}

// The toolkit's network process can take the reload before the certificate
// accepted for its host: a host whose certificate still fails is trusted a
// second time (not more, so that a page never reloads without end). Here the
// server answers each refused handshake with another certificate of the CA
// file, then with the first one again. The network layer sometimes makes a
// second handshake of its own after a refused one, and then meets the first
// certificate without asking; either way the page loads.
TEST_F(WebKitHtmlViewTest, AHostWhoseCertificateStillFailsIsTrustedASecondTime) {
  velna::testing::TempDir folder;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::ScopedEnv trust("VELNA_CA_FILE", ca.WriteCertificate(folder.Path("ca.pem")));
  const velna::testing::TlsIdentity first = ca.ValidServer();
  velna::testing::TestHttpServer server(ChangingCertificates({first, ca.ValidServer(), first}));
  server.SetRoute("/signin", HtmlPage("<p id=\"text\">sign in</p>"));
  VORERaruz::testing::UtilLogRecorder log;
  OpenForeignView();
  const std::string url = server.Url("/signin");
  ASSERT_TRUE(view_.setUrl(url));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("complete " + url) || events_.hasPrefix("error 2 " + url);
  })) << testing::PrintToString(events_.snapshot());
  EXPECT_TRUE(events_.has("complete " + url)) << testing::PrintToString(events_.snapshot());
  EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"), "sign in");
  const int trusted = log.Count("Trusting the certificate of 127.0.0.1");
  EXPECT_TRUE(trusted == 1 || trusted == 2) << trusted;
  EXPECT_EQ(log.Count("(again)"), trusted - 1);
  EXPECT_EQ(server.RequestCount("/signin"), 1);
}

TEST_F(WebKitHtmlViewTest, ALinkForANewWindowGoesToTheOpener) {
  std::vector<std::string> opened;
  VORERaruz::UIUtils::SetNewWindowOpener(
      [&opened](const std::string& url) { opened.push_back(url); });
  OpenMainView();
  GtkWidget* web = WebViewWidget();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(IterateUntil([&] { return gtk_widget_get_mapped(web); }));
  GdkWindow* target = gtk_widget_get_window(web);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 20;
    event->button.y = 20;
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  ASSERT_TRUE(IterateUntil([&] { return !opened.empty(); }, 30));
  EXPECT_EQ(opened,
            std::vector<std::string>{"https://voxr-packages.objects.velna.test/notes.html"});
  EXPECT_EQ(view_.executeScript("location.href"), FileUri(mainPage_));
}

// Only a link the user follows opens the browser: a page's script cannot,
// in any way it might ask for a new window.
TEST_F(WebKitHtmlViewTest, APageScriptCannotOpenTheBrowser) {
  std::vector<std::string> opened;
  VORERaruz::UIUtils::SetNewWindowOpener(
      [&opened](const std::string& url) { opened.push_back(url); });
  velna::testing::TestHttpServer server;
  server.SetRoute("/page", HtmlPage(R"(<form id="f" target="_blank"
    action="https://evil.velna.test/form"></form><script>
window.addEventListener("load", function () {
  try { window.open("https://evil.velna.test/open"); } catch (e) {}
  var link = document.createElement("a");
  link.href = "https://evil.velna.test/link";
  link.target = "_blank";
  document.body.appendChild(link);
  link.click();
  link.dispatchEvent(new MouseEvent("click", {bubbles: true, cancelable: true}));
  document.getElementById("f").submit();
});
</script>)"));
  OpenForeignView();
  ASSERT_TRUE(view_.setUrl(server.Url("/page")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + server.Url("/page")); }));
  EXPECT_EQ(view_.executeScript("location.pathname"), "/page");
  IterateFor(500);
  EXPECT_TRUE(opened.empty()) << testing::PrintToString(opened);
}

// The second page of the history tests: it notes the input it gets.
const char* kNotingPage = R"(<p id="text">second</p><script>
window.seen = [];
document.addEventListener("keydown", function (e) { seen.push(e.key); });
document.addEventListener("mouseup", function () { seen.push("mouseup"); });
</script>)";

// The views keep no history: whether a view shows our own pages or the
// sign-in's, nothing takes it back to the page it showed before. The page's
// own history.back() (what a Back link of a sign-in page does) is refused;
// the mouse's back button and Alt+Left, sent as a user sends them, reach the
// page and leave it where it is.
TEST_F(WebKitHtmlViewTest, NoViewGoesBackToAnEarlierPage) {
  velna::testing::TestHttpServer server;
  server.SetRoute("/first", HtmlPage("<p id=\"text\">first</p>"));
  server.SetRoute("/second", HtmlPage(kNotingPage));
  pages_.WriteFile("resources/second.html", kNotingPage);
  struct Case {
    const char* what;
    bool ownPages;
  };
  for (const Case& c : {Case{"the main view", true}, Case{"a sign-in view", false}}) {
    SCOPED_TRACE(c.what);
    view_ = HtmlView();
    Events& events = events_;
    events.clear();
    HtmlViewInitData data = InitFor(&events, box_, c.ownPages);
    if (c.ownPages) data.initUrl = mainPage_;
    ASSERT_TRUE(view_.createHtmlView(data));
    const std::string first = c.ownPages ? FileUri(mainPage_) : server.Url("/first");
    const std::string second =
        c.ownPages ? FileUri(resources_ + "/second.html") : server.Url("/second");
    if (!c.ownPages) {
      ASSERT_TRUE(view_.setUrl(first));
    }
    ASSERT_TRUE(IterateUntil([&] { return events.has("complete " + first); }))
        << testing::PrintToString(events.snapshot());
    ASSERT_TRUE(view_.setUrl(second));
    ASSERT_TRUE(IterateUntil([&] { return events.has("complete " + second); }))
        << testing::PrintToString(events.snapshot());
    GtkWidget* web = WebViewWidget();
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(IterateUntil([&] { return gtk_widget_get_mapped(web); }));

    VORERaruz::testing::UtilLogRecorder log;
    const auto firstLoads = [&] {
      const std::vector<std::string> seen = events.snapshot();
      return std::count(seen.begin(), seen.end(), "complete " + first);
    };
    const auto before = firstLoads();
    const auto stays = [&] {
      EXPECT_EQ(firstLoads(), before) << testing::PrintToString(events.snapshot());
      EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"), "second");
    };
    // Sent through the X server; once the page has it, the view has had
    // its chance to act on it.
    const auto pageSaw = [&](const std::string& input) {
      return IterateUntil([&] {
        return view_.executeScript("seen.indexOf(\"" + input + "\") >= 0") == "true";
      });
    };
    ASSERT_TRUE(velna::ui_testing::ClickOver(web, 8));
    ASSERT_TRUE(pageSaw("mouseup"));
    IterateFor(500);
    stays();
    ASSERT_TRUE(velna::ui_testing::PressKeys(web, {GDK_KEY_Alt_L, GDK_KEY_Left}));
    ASSERT_TRUE(pageSaw("ArrowLeft"));
    IterateFor(500);
    stays();

    view_.executeScript("history.back()");
    ASSERT_TRUE(IterateUntil([&] {
      return log.Count("Refused to go back or forward") > 0 || firstLoads() > before;
    })) << testing::PrintToString(events.snapshot());
    stays();

    // The view goes on to the pages it is asked for.
    ASSERT_TRUE(view_.setUrl(first));
    ASSERT_TRUE(IterateUntil([&] { return firstLoads() > before; }))
        << testing::PrintToString(events.snapshot());
    EXPECT_EQ(view_.executeScript("document.getElementById('text').textContent"),
              c.ownPages ? "main" : "first");
  }
}

TEST_F(WebKitHtmlViewTest, AProxyAskingForBasicCredentialsGetsThem) {
  velna::testing::TestHttpServer origin;
  origin.SetRoute("/signin", HtmlPage("<p>signed</p>"));
  velna::testing::TestProxyServer proxy("proxyuser", "pa:ss");
  velna::testing::ScopedEnv httpProxy("http_proxy", proxy.Url());
  OpenForeignView();
  view_.setAuthProxy("proxyuser", "pa:ss");
  ASSERT_TRUE(view_.setUrl(origin.Url("/signin")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + origin.Url("/signin")); }))
      << testing::PrintToString(events_.snapshot());
  EXPECT_GE(proxy.ForwardedCount(), 1) << testing::PrintToString(events_.snapshot());
  EXPECT_EQ(origin.RequestCount("/signin"), 1);
}

TEST_F(WebKitHtmlViewTest, WithoutAProxyTheCredentialsGoNowhere) {
  velna::testing::TestHttpServer origin;
  origin.SetRoute("/signin", HtmlPage("<p>signed</p>"));
  OpenForeignView();
  view_.setAuthProxy("proxyuser", "secret");
  ASSERT_TRUE(view_.setUrl(origin.Url("/signin")));
  ASSERT_TRUE(IterateUntil([&] { return events_.has("complete " + origin.Url("/signin")); }));
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_FALSE(origin.Requests()[0].HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(origin.Requests()[0].HasHeader("Authorization"));
}

TEST_F(WebKitHtmlViewTest, AProxyRefusingTheCredentialsEndsAsALoadError) {
  velna::testing::TestHttpServer origin;
  origin.SetRoute("/signin", velna::testing::HttpResponse::Text(200, "<p>signed</p>"));
  velna::testing::TestProxyServer proxy("proxyuser", "right");
  velna::testing::ScopedEnv httpProxy("http_proxy", proxy.Url());
  HtmlViewInitData data = InitFor(&events_, box_, false);
  data.proxyUserName = "proxyuser";
  data.proxyPassword = "wrong";
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(view_.setUrl(origin.Url("/signin")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.hasPrefix("error 2 " + origin.Url("/signin"));
  })) << testing::PrintToString(events_.snapshot());
  EXPECT_EQ(origin.RequestCount("/signin"), 0);
  EXPECT_LE(proxy.AttemptCount(), 3);  // no endless retries

  // New credentials (as typed into the proxy alert) work in the same session.
  view_.setAuthProxy("proxyuser", "right");
  ASSERT_TRUE(view_.setUrl(origin.Url("/signin")));
  ASSERT_TRUE(IterateUntil([&] { return origin.RequestCount("/signin") == 1; }))
      << testing::PrintToString(events_.snapshot());
}

TEST_F(WebKitHtmlViewTest, ASiteAskingForProxyCredentialsGetsNone) {
  velna::testing::TestHttpServer origin;
  origin.SetRoute("/phish", velna::testing::HttpResponse::Text(407, "who are you")
                                .Header("Proxy-Authenticate", "Basic realm=\"x\""));
  HtmlViewInitData data = InitFor(&events_, box_, false);
  data.proxyUserName = "proxyuser";
  data.proxyPassword = "secret";
  ASSERT_TRUE(view_.createHtmlView(data));
  ASSERT_TRUE(view_.setUrl(origin.Url("/phish")));
  ASSERT_TRUE(IterateUntil([&] {
    return events_.has("error 2 " + origin.Url("/phish") + " 407");
  })) << testing::PrintToString(events_.snapshot());
  for (const auto& request : origin.Requests()) {
    EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
  }
}

TEST_F(WebKitHtmlViewTest, TheLastViewGoingForgetsTheCredentials) {
  HtmlViewInitData data = InitFor(&events_, box_, false);
  data.proxyUserName = "first";
  ASSERT_TRUE(view_.createHtmlView(data));
  view_.setAuthProxy("later", "secret");
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().userName, "later");
  EXPECT_EQ(HTMLViewProxyManager::webViewCount(), 1u);
  view_ = HtmlView();
  EXPECT_EQ(HTMLViewProxyManager::webViewCount(), 0u);
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().userName, "");
}

}  // namespace
