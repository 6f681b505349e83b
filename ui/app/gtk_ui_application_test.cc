// The GTK application in a real display under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/config/json_helpers.h"
#include "testing/scoped_env.h"
#include "ui/app/ui_application.h"
#include "ui/progress/os_bar_progress_control.h"
#include "ui/testsupport/toolkit_display_testutil.h"
#include "ui/webview/html_view.h"

namespace {

// A client that records the application's calls and runs a script of steps
// once the application has launched.
class ScriptedClient : public UIApplicationClient {
 public:
  void onApplicationDidFinishLaunching() override {
    ++launches;
    // Runs inside the application's loop on the main thread, so a script may touch widgets
    // directly; whatever has to wait for a later turn of the loop goes through When.
    if (onLaunch) onLaunch();
  }
  bool canQuitNow() override {
    ++quitQuestions;
    return quitAllowed;
  }
  void handleQuitRequest() override { ++quitRequests; }
  void onZulType3WindowClosed() override { ++signInCloses; }

  std::function<void()> onLaunch;
  std::atomic<bool> quitAllowed{false};
  std::atomic<int> launches{0};
  std::atomic<int> quitQuestions{0};
  std::atomic<int> quitRequests{0};
  std::atomic<int> signInCloses{0};
};

// Calls `check` from the loop until it is true, then `then`; fails the test
// after a generous limit and ends the loop through the application.
void When(UIApplication& application, ScriptedClient& client, std::function<bool()> check,
          std::function<void()> then) {
  // The timer fires after When has returned, so all it needs is moved into this heap object.
  struct Step {
    UIApplication* application;
    ScriptedClient* client;
    std::function<bool()> check;
    std::function<void()> then;
    gint64 limit;
  };
  // Ownership passes to GLib as a raw pointer; the destroy callback given with the timer takes it
  // back and deletes it when the source is removed.
  Step* step =
      std::make_unique<Step>(Step{&application, &client, std::move(check), std::move(then),
                                  g_get_monotonic_time() + 60 * G_USEC_PER_SEC})
          .release();
  // The first check comes after 10 ms, not during this call. The step is deleted after the
  // callback has returned, so `then` may itself call When for a following step.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        // Checked before the limit, so a condition that comes true late still passes.
        if (step->check()) {
          step->then();
          return G_SOURCE_REMOVE;
        }
        if (g_get_monotonic_time() > step->limit) {
          ADD_FAILURE() << "a condition never came true";
          // The client has to allow the quit first: otherwise terminate() would just add another
          // quit request and run() would never return.
          step->client->quitAllowed = true;
          step->application->terminate();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      step, [](gpointer data) { std::unique_ptr<Step> owned(static_cast<Step*>(data)); });
}

// Searches depth first and returns the first match, which may be `root` itself; derived types
// match too. Null means nothing was found.
GtkWidget* FindWidget(GtkWidget* root, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* entry = children; entry && !found; entry = entry->next) {
    found = FindWidget(GTK_WIDGET(entry->data), type);
  }
  // Frees just the list; the widgets still belong to their container, so the result stays valid.
  g_list_free(children);
  return found;
}

// Lists an item before the contents of its submenu, so the application's menu gives "Installer",
// then "Quit".
std::vector<std::string> MenuLabels(GtkWidget* shell) {
  std::vector<std::string> labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* entry = items; entry; entry = entry->next) {
    GtkMenuItem* item = GTK_MENU_ITEM(entry->data);
    labels.push_back(gtk_menu_item_get_label(item));
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(item)) {
      for (const std::string& label : MenuLabels(submenu)) labels.push_back(label);
    }
  }
  g_list_free(items);
  return labels;
}

// The menu's last item (Quit) of the window's menu bar.
GtkWidget* QuitItem(GtkWidget* window) {
  GtkWidget* bar = FindWidget(window, GTK_TYPE_MENU_BAR);
  if (!bar) return nullptr;
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  // The top-level item in the bar opens the application menu; an empty bar or an item without a
  // submenu gives null.
  GtkWidget* menu = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data)) : nullptr;
  g_list_free(top);
  if (!menu) return nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* last = items ? GTK_WIDGET(g_list_last(items)->data) : nullptr;
  g_list_free(items);
  return last;
}

// contentView() is a box inside the window, so the way to the window itself leads up through its
// parents.
GtkWidget* Toplevel(UIWindow* window) {
  return gtk_widget_get_toplevel(static_cast<GtkWidget*>(window->contentView()));
}

// Sends the window the delete event that a window manager's close button causes. The window must
// be realized, since the event needs its GdkWindow.
void Close(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  // Delivered synchronously: the delete handler has run when this returns. Had it returned FALSE,
  // GTK would have destroyed the window.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class GtkUIApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = velna::testing::ToolkitDisplayUnavailable();
    // A skip in SetUp also keeps the test body from running, so no test sees a null application_.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    application_ = MakeGtkUIApplication();
    application_->initViewMediator(&client_);
  }

  // Declared before application_ and so destroyed after it: the application keeps a plain pointer
  // to the client.
  ScriptedClient client_;
  std::unique_ptr<UIApplication> application_;
};

TEST_F(GtkUIApplicationTest, ClosingAndQuittingAskTheClientUntilItLetsGo) {
  UIApplication& app = *application_;
  client_.onLaunch = [&] {
    ASSERT_NE(app.window(), nullptr);
    // Nothing shows before the client has something to show.
    EXPECT_FALSE(app.window()->isVisible());
    EXPECT_FALSE(gtk_widget_get_mapped(Toplevel(app.window())));
    EXPECT_FALSE(app.zulType3Window()->isVisible());
    app.window()->setTitle("Install Alpha");
    app.bringToFront();
    EXPECT_TRUE(gtk_widget_get_visible(Toplevel(app.window())));
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(Toplevel(app.window())))),
              "Install Alpha");
    Close(Toplevel(app.window()));  // the close button
    EXPECT_EQ(client_.quitRequests, 1);
    EXPECT_TRUE(gtk_widget_get_visible(Toplevel(app.window())));

    VORERaruz::UIUtils::UpdateWindowCloseButton(app.window(), false);
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(Toplevel(app.window()))));
    // Closing it while disabled still reaches the client, which says why
    // nothing closes; the window stays.
    Close(Toplevel(app.window()));
    EXPECT_EQ(client_.quitRequests, 2);
    EXPECT_TRUE(gtk_widget_get_visible(Toplevel(app.window())));
    // The Quit item (and its Ctrl+Q) follows the close button.
    GtkWidget* quit = QuitItem(Toplevel(app.window()));
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(quit));
    // This emits "activate" even on an insensitive item, so it reaches the handler's own test of
    // the close button. That test stops it before the client is asked, and both counts stay as
    // they were.
    gtk_menu_item_activate(GTK_MENU_ITEM(quit));
    EXPECT_EQ(client_.quitRequests, 2);
    EXPECT_EQ(client_.quitQuestions, 0);
    VORERaruz::UIUtils::UpdateWindowCloseButton(app.window(), true);
    EXPECT_TRUE(gtk_widget_get_sensitive(quit));

    gtk_menu_item_activate(GTK_MENU_ITEM(quit));  // the Quit command
    When(
        app, client_, [&] { return client_.quitRequests == 3; },
        [&] {
          // terminate() posts its work and does not wait for it, so the join cannot deadlock while
          // this thread is blocked. The request arrives on a later turn of the loop, hence the
          // next When.
          std::thread([&] { app.terminate(); }).join();  // from another thread
          When(
              app, client_, [&] { return client_.quitRequests == 4; },
              [&] {
                // With the quit allowed, requestQuit ends the loop and does not call
                // handleQuitRequest, so the request count stays at 4.
                client_.quitAllowed = true;
                app.terminate();
              });
        });
  };
  ASSERT_TRUE(app.run());
  EXPECT_EQ(client_.launches, 1);
  // The three questions come from the Quit item, the terminate() on the other thread and the last
  // terminate(). The four requests are two closes, the Quit item and the refused terminate().
  EXPECT_EQ(client_.quitQuestions, 3);  // the close button does not ask
  EXPECT_EQ(client_.quitRequests, 4);
  EXPECT_FALSE(app.window()->isVisible());
}

// The dictionaries that ship with the pages translate every item of the
// menu ("Menu" + its title), so that no language keeps the English menu.
TEST_F(GtkUIApplicationTest, TheShippedDictionariesTranslateTheWholeMenu) {
  UIApplication& app = *application_;
  client_.onLaunch = [&] {
    GtkWidget* menuBar = FindWidget(Toplevel(app.window()), GTK_TYPE_MENU_BAR);
    ASSERT_NE(menuBar, nullptr);
    // Read before any translation, while the labels are still the built-in titles.
    const std::vector<std::string> english = MenuLabels(menuBar);
    // English first: its titles are the ones the keys are made of.
    const std::pair<std::string, std::vector<std::string>> expected[] = {
        {"en_US", english}, {"fr_FR", {"Installation", "Quitter"}}};
    // localizeMenu makes its keys from the labels now showing: "Quit" is looked up as "MenuQuit".
    // English therefore goes first and must leave the titles unchanged, or the French lookup would
    // ask for other keys. Any further language would need the English titles back first.
    for (const auto& [locale, labels] : expected) {
      SCOPED_TRACE(locale);
      std::string text;
      Json::Value dictionary;
      ASSERT_TRUE(VORERaruz::FileUtils::LoadContentOfFileAtPath(
          std::string(VELNA_WEB_SOURCE_DIR) + "/Dictionary/" + locale + ".json", text));
      ASSERT_TRUE(ParseJson(text, dictionary));
      std::vector<std::string> missing;
      app.localizeMenu([&](const std::string& key) {
        // A key that is absent gives a null value here, which is not a string and so counts as
        // missing.
        const Json::Value& message = dictionary[key]["message"];
        if (!message.isString()) missing.push_back(key);
        return message.isString() ? message.asString() : std::string();
      });
      // Comparing with an empty list, not just its size, makes a failure print the missing keys.
      EXPECT_EQ(std::vector<std::string>{}, missing);
      EXPECT_EQ(labels, MenuLabels(menuBar));
    }
    client_.quitAllowed = true;
    app.terminate();
  };
  ASSERT_TRUE(app.run());
}

TEST_F(GtkUIApplicationTest, TheSignInWindowSwapsWithTheMainWindowAndNeverClosesByItself) {
  UIApplication& app = *application_;
  client_.onLaunch = [&] {
    app.zulType3Window()->setTitle("Sign in");
    app.showZulType3Window();
    // The script is on the main thread, where the swap runs at once, so its result can be checked
    // without waiting.
    EXPECT_TRUE(app.zulType3Window()->isVisible());
    EXPECT_FALSE(app.window()->isVisible());
    Close(Toplevel(app.zulType3Window()));
    EXPECT_EQ(client_.signInCloses, 1);
    EXPECT_TRUE(gtk_widget_get_visible(Toplevel(app.zulType3Window())));
    // From another thread the swap is posted and may not have happened when the join returns.
    std::thread([&] { app.hideZulType3Window(); }).join();
    When(
        app, client_, [&] { return app.window()->isVisible(); },
        [&] {
          // The swap hides the sign-in window before it shows the main one, in a single piece of
          // work, so a visible main window means that both steps are done.
          EXPECT_FALSE(app.zulType3Window()->isVisible());
          client_.quitAllowed = true;
          app.terminate();
        });
  };
  ASSERT_TRUE(app.run());
}

TEST_F(GtkUIApplicationTest, TheMenuIsTranslatedAndTheStripFollowsTheProgress) {
  UIApplication& app = *application_;
  client_.onLaunch = [&] {
    GtkWidget* window = Toplevel(app.window());
    GtkWidget* menuBar = FindWidget(window, GTK_TYPE_MENU_BAR);
    ASSERT_NE(menuBar, nullptr);
    EXPECT_EQ(MenuLabels(menuBar), (std::vector<std::string>{"Installer", "Quit"}));
    // An empty answer leaves a label alone: "MenuInstaller" finds nothing here and "Installer"
    // stays.
    app.localizeMenu([](const std::string& key) {
      return key == "MenuQuit" ? std::string("Beenden") : std::string();
    });
    EXPECT_EQ(MenuLabels(menuBar), (std::vector<std::string>{"Installer", "Beenden"}));

    GtkWidget* strip = FindWidget(window, GTK_TYPE_DRAWING_AREA);
    ASSERT_NE(strip, nullptr);
    // The strip has its place before there is any progress: the page above
    // it never moves when the bar comes or goes.
    EXPECT_TRUE(gtk_widget_get_visible(strip));
    app.bringToFront();
    auto progress = std::make_shared<VORERaruz::UIUtils::OSBarProgressControl>(100);
    // A widget that has not been laid out reports a width of 1, so a width above 10 means the
    // window has its real size. `strip` and `progress` are captured by value because the launch
    // callback has returned by the time the step runs.
    When(
        app, client_, [strip] { return gtk_widget_get_allocated_width(strip) > 10; },
        [&, strip, progress] {
          const int width = gtk_widget_get_allocated_width(strip);
          const int height = gtk_widget_get_allocated_height(strip);
          EXPECT_EQ(height, VORERaruz::UIUtils::kProgressStripHeight);
          GtkAllocation before{};
          gtk_widget_get_allocation(strip, &before);
          // The strip drawn over a colour of neither part; its third row.
          const auto drawn = [strip, width, height] {
            cairo_surface_t* surface =
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            cairo_t* cairo = cairo_create(surface);
            // A pixel the strip leaves alone keeps this colour, 0x123456, so it can be told from
            // both green and black.
            cairo_set_source_rgb(cairo, 0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0);
            cairo_paint(cairo);
            // Calls the strip's draw handler directly on this surface, so the result depends
            // neither on the screen nor on a pending redraw.
            gtk_widget_draw(strip, cairo);
            cairo_destroy(cairo);
            // Drawing still pending must reach the memory before it is read directly.
            cairo_surface_flush(surface);
            std::vector<uint32_t> row(static_cast<size_t>(width));
            const unsigned char* data = cairo_image_surface_get_data(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            for (int x = 0; x < width; ++x) {
              uint32_t value = 0;
              // Row index 2 starts two strides into the data, and a pixel takes 4 bytes.
              std::memcpy(&value, data + stride * 2 + x * 4, sizeof(value));
              // The top byte of an RGB24 pixel is unused and undefined; the mask leaves 0xRRGGBB.
              row[static_cast<size_t>(x)] = value & 0xFFFFFFu;
            }
            cairo_surface_destroy(surface);
            return row;
          };
          constexpr uint32_t kGreen = (52u << 16) | (199u << 8) | 89u;
          auto row = drawn();  // no bar yet
          EXPECT_NE(row.front(), kGreen);
          EXPECT_NE(row.back(), 0u);

          // The new values are stored by the time the join returns. drawn() paints from them
          // itself, so there is no need to wait for the posted redraw.
          std::thread([progress] { progress->setProgress(40); }).join();
          // Whatever the theme: the done part green, the rest black.
          row = drawn();
          // For a width of 333 this is 133 (133.2 rounded down): pixels 0 to 132 are green and 133
          // to 332 black. The checks on both sides of the border catch a bar that is off by one.
          const int done = width * 40 / 100;  // whole pixels, rounded down
          EXPECT_EQ(row[0], kGreen);
          EXPECT_EQ(row[static_cast<size_t>(done - 1)], kGreen);
          EXPECT_EQ(row[static_cast<size_t>(done)], 0u);
          EXPECT_EQ(row.back(), 0u);

          progress->setProgress(0);  // the bar goes, its place stays
          row = drawn();
          EXPECT_NE(row.front(), kGreen);
          EXPECT_NE(row.back(), 0u);
          EXPECT_TRUE(gtk_widget_get_visible(strip));
          GtkAllocation after{};
          gtk_widget_get_allocation(strip, &after);
          EXPECT_EQ(before.y, after.y);
          EXPECT_EQ(before.height, after.height);
          client_.quitAllowed = true;
          app.terminate();
        });
  };
  ASSERT_TRUE(app.run());
  // run() takes the strip out again once its loop has ended, so progress reported later finds
  // none.
  EXPECT_EQ(VORERaruz::UIUtils::ApplicationProgressStrip(), nullptr);
}

TEST_F(GtkUIApplicationTest, AnErrorDialogWaitsForTheUser) {
  UIApplication& app = *application_;
  std::atomic<bool> answered{false};
  client_.onLaunch = [&] {
    // Set up before the dialog opens, because showErrorDialog does not return until it is
    // answered. The dialog's own loop keeps this timer running.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          GList* windows = gtk_window_list_toplevels();
          for (GList* entry = windows; entry; entry = entry->next) {
            if (GTK_IS_MESSAGE_DIALOG(entry->data) &&
                gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
              *static_cast<std::atomic<bool>*>(data) = true;
              gtk_dialog_response(GTK_DIALOG(entry->data), GTK_RESPONSE_OK);
              g_list_free(windows);
              return G_SOURCE_REMOVE;
            }
          }
          g_list_free(windows);
          return G_SOURCE_CONTINUE;
        },
        &answered);
    app.showErrorDialog("The installer's page could not be loaded.");
    // True as soon as the call returns, which shows that it waited for the response.
    EXPECT_TRUE(answered);
    client_.quitAllowed = true;
    app.terminate();
  };
  ASSERT_TRUE(app.run());
}

// A quit that the client lets through while a dialog is open over the
// window (its own loop runs inside the application's) closes the dialog
// and ends the loop; no dialog opens after it, until the next run.
TEST_F(GtkUIApplicationTest, AQuitClosesAnOpenDialogAndOpensNoOther) {
  UIApplication& app = *application_;
  // Static because the timer callback is a plain function pointer and cannot capture; its one data
  // pointer carries the application. The reset below keeps a repeated run in the same process from
  // starting with an old count.
  static int dialogsShown = 0;
  dialogsShown = 0;
  // Quits once a dialog shows (and counts every dialog that ever shows).
  const guint watcher = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* entry = windows; entry; entry = entry->next) {
          if (GTK_IS_MESSAGE_DIALOG(entry->data) &&
              gtk_widget_get_visible(GTK_WIDGET(entry->data)) &&
              !g_object_get_data(G_OBJECT(entry->data), "seen")) {
            // The timer may find the same dialog again before it closes; the mark keeps it from
            // being counted twice.
            g_object_set_data(G_OBJECT(entry->data), "seen", entry->data);
            ++dialogsShown;
            // The posted quit runs in the dialog's own loop: it closes the dialog and marks the
            // outer loop to end, which happens once the launch callback has returned.
            static_cast<UIApplication*>(data)->terminate();
          }
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      &app);
  client_.quitAllowed = true;
  client_.onLaunch = [&] {
    app.showErrorDialog("The first message.");
    // Comes after the quit but still inside the launch callback, so the application has not yet
    // allowed dialogs again.
    app.showErrorDialog("A message after the end.");
  };
  ASSERT_TRUE(app.run());
  EXPECT_EQ(1, dialogsShown);
  // The next run shows its dialogs again.
  client_.onLaunch = [&] { app.showErrorDialog("A new run's message."); };
  // The second run uses the windows already built and allows dialogs again at its start. The
  // watcher is still active, so it counts this dialog and quits once more.
  ASSERT_TRUE(app.run());
  EXPECT_EQ(2, dialogsShown);
  // The watcher holds a pointer to the application, so it must go before the fixture destroys it.
  g_source_remove(watcher);
}

TEST(GtkUIApplicationNoDisplayTest, RunFailsAtOnceWithoutADisplay) {
  // A display opened earlier in the process stays open, and changing the environment would not
  // take it away.
  if (gdk_display_get_default()) GTEST_SKIP() << "this process has a display already";
  velna::testing::ScopedEnv display("DISPLAY", std::nullopt);
  // GDK can connect through Wayland as well as X11, so both variables have to go.
  velna::testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScriptedClient client;
  auto application = MakeGtkUIApplication();
  application->initViewMediator(&client);
  EXPECT_FALSE(application->run());
  // run() returned before it built windows or queued the launch callback.
  EXPECT_EQ(client.launches, 0);
}

}  // namespace
