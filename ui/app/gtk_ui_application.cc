// The application over GTK 3: the main window with its menu and progress
// strip, the separate sign-in window, and the quit path.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/logging/util_log.h"
#include "startup/platform/error_alert.h"
#include "startup/platform/main_thread.h"
#include "startup/platform/modal_dialogs.h"
#include "ui/app/ui_application.h"
#include "ui/progress/os_bar_progress_control.h"

namespace {

namespace MainThread = VORERaruz::MainThread;
using VORERaruz::UIUtils::ComputeProgressBarGeometry;
using VORERaruz::UIUtils::kProgressStripHeight;

constexpr const char* kComponent = "AppController";
constexpr int kMainWidth = 800;
constexpr int kMainHeight = 600;
constexpr int kSignInWidth = 600;
constexpr int kSignInHeight = 640;
// The menu's titles; the page's dictionary translates them ("Menu" + title).
constexpr const char* kApplicationMenuTitle = "Installer";
constexpr const char* kQuitItemTitle = "Quit";

// Runs `work` on the main thread: at once there, else later without waiting.
void OnMainThreadSoon(std::function<void()> work) {
  if (MainThread::IsMainThread()) {
    work();
  } else {
    MainThread::Post(std::move(work));
  }
}

class GtkUIWindow : public UIWindow {
 public:
  // `window` and `content` belong to the application; so does `quitItem`,
  // the menu item that quits (null: none), which follows the close button.
  GtkUIWindow(GtkWidget* window, GtkWidget* content, GtkWidget* quitItem = nullptr)
      : window_(window), content_(content), quitItem_(quitItem) {}

  void setTitle(const std::string& title) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      title_ = title;
    }
    MainThread::RunAndWait([&] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }
  std::string title() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
  }
  void setCloseButtonEnabled(bool enable) override {
    closeButtonEnabled_ = enable;
    MainThread::RunAndWait([&] {
      gtk_window_set_deletable(GTK_WINDOW(window_), enable);
      // Where closing asks nothing, Quit (and its Ctrl+Q) does not either.
      if (quitItem_) gtk_widget_set_sensitive(quitItem_, enable);
    });
  }
  bool closeButtonEnabled() const override { return closeButtonEnabled_; }
  void makeKeyAndOrderFront() override {
    MainThread::RunAndWait([&] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
    visible_ = true;
  }
  void orderOut() override {
    MainThread::RunAndWait([&] { gtk_widget_hide(window_); });
    visible_ = false;
  }
  bool isVisible() const override { return visible_; }
  void* contentView() override { return content_; }
  void* nativeWindow() override { return window_; }

  GtkWidget* widget() const { return window_; }

 private:
  GtkWidget* const window_;
  GtkWidget* const content_;
  GtkWidget* const quitItem_;
  mutable std::mutex mutex_;
  std::string title_;
  std::atomic<bool> closeButtonEnabled_{true};
  std::atomic<bool> visible_{false};
};

// The strip's colours, whatever the theme: the done part in the system
// green, the rest black.
constexpr GdkRGBA kDoneColor = {52 / 255.0, 199 / 255.0, 89 / 255.0, 1.0};
constexpr GdkRGBA kRestColor = {0, 0, 0, 1.0};

// The strip along the bottom of the main window, in place of a Dock tile.
class GtkProgressStrip : public VORERaruz::UIUtils::ProgressStrip,
                         public std::enable_shared_from_this<GtkProgressStrip> {
 public:
  explicit GtkProgressStrip(GtkWidget* area) : area_(area) {
    g_signal_connect(area_, "draw", G_CALLBACK(Draw), this);
  }

  void setBar(bool visible, double value, double maximum) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      visible_ = visible;
      value_ = value;
      maximum_ = maximum;
    }
    std::weak_ptr<GtkProgressStrip> self = shared_from_this();
    OnMainThreadSoon([self] {
      if (auto strip = self.lock()) strip->apply();
    });
  }

  // Main thread; the window is going.
  void detach() {
    if (area_) g_signal_handlers_disconnect_by_data(area_, this);
    area_ = nullptr;
  }

 private:
  // The strip keeps its place in the window whether the bar shows or not,
  // so that the page above it never moves.
  void apply() {
    if (area_) gtk_widget_queue_draw(area_);
  }

  static gboolean Draw(GtkWidget* widget, cairo_t* cairo, gpointer data) {
    auto* strip = static_cast<GtkProgressStrip*>(data);
    bool visible;
    double value, maximum;
    {
      std::lock_guard<std::mutex> lock(strip->mutex_);
      visible = strip->visible_;
      value = strip->value_;
      maximum = strip->maximum_;
    }
    // Without a bar the window's own background shows.
    if (!visible) return FALSE;
    const auto geometry =
        ComputeProgressBarGeometry(value, maximum, gtk_widget_get_allocated_width(widget),
                                   gtk_widget_get_allocated_height(widget));
    // Two flat rectangles: no bezel, border or animation.
    gdk_cairo_set_source_rgba(cairo, &kDoneColor);
    cairo_rectangle(cairo, geometry.done.x, geometry.done.y, geometry.done.width,
                    geometry.done.height);
    cairo_fill(cairo);
    gdk_cairo_set_source_rgba(cairo, &kRestColor);
    cairo_rectangle(cairo, geometry.rest.x, geometry.rest.y, geometry.rest.width,
                    geometry.rest.height);
    cairo_fill(cairo);
    return TRUE;
  }

  GtkWidget* area_;
  std::mutex mutex_;
  bool visible_ = false;
  double value_ = 0;
  double maximum_ = 0;
};

void LocalizeMenuShell(GtkWidget* shell,
                       const std::function<std::string(const std::string&)>& lookup) {
  if (!shell || !GTK_IS_MENU_SHELL(shell)) return;
  GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* entry = items; entry; entry = entry->next) {
    GtkWidget* item = GTK_WIDGET(entry->data);
    if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    const std::string text = lookup(std::string("Menu") + (label ? label : ""));
    if (!text.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    LocalizeMenuShell(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), lookup);
  }
  g_list_free(items);
}

class GtkUIApplication : public UIApplication {
 public:
  GtkUIApplication() : alive_(std::make_shared<GtkUIApplication*>(this)) {}

  ~GtkUIApplication() override {
    *alive_ = nullptr;
    if (!mainWindow_) return;
    MainThread::RunAndWait([&] {
      strip_->detach();
      gtk_widget_destroy(mainWindow_->widget());
      gtk_widget_destroy(zulWindow_->widget());
    });
  }

  void initViewMediator(UIApplicationClient* client) override { client_ = client; }

  bool run() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      VORERaruz::UtilLog(50, kComponent, "Unable to show the window: no display");
      return false;
    }
    if (!mainWindow_) buildWindows();
    VORERaruz::ModalDialogs::AllowAgain();
    VORERaruz::UIUtils::SetApplicationProgressStrip(strip_);
    // The main window shows when the client has something in it
    // (bringToFront): never black or empty before its page.
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkUIApplication*>(data);
          VORERaruz::UtilLog(30, kComponent, "Application launched");
          if (self->client_) self->client_->onApplicationDidFinishLaunching();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // The loop has ended: an alert that says why the run ends may show now.
    VORERaruz::ModalDialogs::AllowAgain();
    VORERaruz::UIUtils::SetApplicationProgressStrip(nullptr);
    zulWindow_->orderOut();
    mainWindow_->orderOut();
    // No loop draws or sends anything any more: the windows leave the
    // screen now, not when the process ends (the run's clean-up may take a
    // moment, and the window would stand there with its last picture).
    gdk_display_flush(gdk_display_get_default());
    return true;
  }

  UIWindow* window() override { return mainWindow_.get(); }
  UIWindow* zulType3Window() override { return zulWindow_.get(); }
  void* mainView() override { return mainWindow_ ? mainWindow_->contentView() : nullptr; }
  void* zulType3MainView() override { return zulWindow_ ? zulWindow_->contentView() : nullptr; }

  void showZulType3Window() override {
    OnMainThreadSoon(Guarded([](GtkUIApplication& self) {
      self.mainWindow_->orderOut();
      self.zulWindow_->makeKeyAndOrderFront();
    }));
  }

  void hideZulType3Window() override {
    OnMainThreadSoon(Guarded([](GtkUIApplication& self) {
      self.zulWindow_->orderOut();
      self.mainWindow_->makeKeyAndOrderFront();
    }));
  }

  void localizeMenu(const std::function<std::string(const std::string&)>& lookup) override {
    MainThread::RunAndWait([&] {
      if (menuBar_) LocalizeMenuShell(menuBar_, lookup);
    });
  }

  void bringToFront() override {
    MainThread::RunAndWait([&] {
      if (!mainWindow_) return;
      gtk_widget_show(mainWindow_->widget());
      gtk_window_present_with_time(GTK_WINDOW(mainWindow_->widget()), GDK_CURRENT_TIME);
    });
  }

  void terminate() override {
    MainThread::Post(Guarded([](GtkUIApplication& self) { self.requestQuit(); }));
  }

  void closeDialogs() override { VORERaruz::ModalDialogs::CloseAll(); }

  void showErrorDialog(const std::string& message) override {
    MainThread::RunAndWait([&] {
      GtkWindow* parent = mainWindow_ && gtk_widget_get_visible(mainWindow_->widget())
                              ? GTK_WINDOW(mainWindow_->widget())
                              : nullptr;
      if (!NXBSUtilsMac::showErrorDialog(message, parent)) {
        std::printf("%s\n", message.c_str());
        std::fflush(stdout);
      }
    });
  }

 private:
  // Work for the main thread that does nothing once the application is gone.
  std::function<void()> Guarded(void (*work)(GtkUIApplication&)) {
    std::weak_ptr<GtkUIApplication*> alive = alive_;
    return [alive, work] {
      auto self = alive.lock();
      if (self && *self && (*self)->mainWindow_) work(**self);
    };
  }

  // The one quit path of the menu and terminate(): the client
  // decides whether the application ends now.
  void requestQuit() {
    if (!client_ || client_->canQuitNow()) {
      VORERaruz::UtilLog(30, kComponent, "Application terminating");
      // A dialog open now runs a loop of its own inside this one: it goes
      // first, or the application's loop could not end.
      closeDialogs();
      if (loop_) g_main_loop_quit(loop_);
      return;
    }
    client_->handleQuitRequest();
  }

  static gboolean OnMainWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkUIApplication*>(data);
    // The window never closes by itself; the mediator decides what follows,
    // also where its close button is off (it says why nothing closes).
    if (self->client_) self->client_->handleQuitRequest();
    return TRUE;
  }

  static gboolean OnSignInWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkUIApplication*>(data);
    if (self->client_) self->client_->onZulType3WindowClosed();
    return TRUE;
  }

  // A top-level window holding one vertical box, centred, whose close
  // request goes to `onDelete`.
  GtkWidget* NewWindow(int width, int height, GCallback onDelete, GtkWidget** box) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event", onDelete, this);
    *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), *box);
    return window;
  }

  void buildWindows() {
    GtkWidget* layout = nullptr;
    GtkWidget* main =
        NewWindow(kMainWidth, kMainHeight, G_CALLBACK(OnMainWindowDelete), &layout);

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(main), accelerators);
    menuBar_ = gtk_menu_bar_new();
    GtkWidget* applicationItem = gtk_menu_item_new_with_label(kApplicationMenuTitle);
    GtkWidget* applicationMenu = gtk_menu_new();
    GtkWidget* quitItem = gtk_menu_item_new_with_label(kQuitItemTitle);
    gtk_widget_add_accelerator(quitItem, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_object_unref(accelerators);
    g_signal_connect(quitItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* self = static_cast<GtkUIApplication*>(data);
                       // The item follows the close button; this keeps it so.
                       if (self->mainWindow_->closeButtonEnabled()) self->requestQuit();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(applicationMenu), quitItem);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(applicationItem), applicationMenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), applicationItem);
    gtk_box_pack_start(GTK_BOX(layout), menuBar_, FALSE, FALSE, 0);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(layout), content, TRUE, TRUE, 0);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, -1, kProgressStripHeight);
    gtk_box_pack_end(GTK_BOX(layout), area, FALSE, FALSE, 0);
    gtk_widget_show_all(layout);
    strip_ = std::make_shared<GtkProgressStrip>(area);
    mainWindow_ = std::make_unique<GtkUIWindow>(main, content, quitItem);

    GtkWidget* signInContent = nullptr;
    GtkWidget* signIn = NewWindow(kSignInWidth, kSignInHeight, G_CALLBACK(OnSignInWindowDelete),
                                  &signInContent);
    gtk_widget_show(signInContent);
    zulWindow_ = std::make_unique<GtkUIWindow>(signIn, signInContent);
  }

  std::shared_ptr<GtkUIApplication*> alive_;
  UIApplicationClient* client_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  std::shared_ptr<GtkProgressStrip> strip_;
  std::unique_ptr<GtkUIWindow> mainWindow_;
  std::unique_ptr<GtkUIWindow> zulWindow_;
};

}  // namespace

std::unique_ptr<UIApplication> MakeGtkUIApplication() {
  return std::make_unique<GtkUIApplication>();
}
