#pragma once

#include <functional>
#include <memory>
#include <string>

// The application under the window mediator: its windows, its menu and its
// run loop, as the mediator uses them. The product's is the GTK one
// (MakeGtkUIApplication); tests of the mediator use their own.

// One top-level window.
class UIWindow {
 public:
  virtual ~UIWindow() = default;
  // Any thread; applied on the main thread before the call returns.
  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  // The close button: disabled, the window offers no way to close it. Any
  // thread; applied on the main thread before the call returns.
  virtual void setCloseButtonEnabled(bool enable) = 0;
  virtual bool closeButtonEnabled() const = 0;
  // Shows the window, raises it and gives it the keyboard. Any thread; runs
  // on the main thread and waits.
  virtual void makeKeyAndOrderFront() = 0;
  // Hides the window. Any thread; runs on the main thread and waits.
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  // The container that hosts this window's HTML view: what goes into
  // HtmlViewInitData::parentViewPtr.
  virtual void* contentView() = 0;
  // The toolkit's window itself (a GtkWindow* in the product), for the
  // dialogs that stay above it; null when there is none.
  virtual void* nativeWindow() = 0;
};

// What the application asks of the mediator. Every call comes on the main
// thread from the application's run loop.
class UIApplicationClient {
 public:
  virtual ~UIApplicationClient() = default;
  // Once, when the loop has started and the windows exist.
  virtual void onApplicationDidFinishLaunching() = 0;
  // Asked on every quit request (the Quit menu item or terminate()): true
  // lets the application end now; false keeps it running and the
  // application then calls handleQuitRequest. A client that has no page to
  // ask the user on should answer true. (Termination signals are the
  // client's own business: the application installs no handler for them.)
  virtual bool canQuitNow() = 0;
  // The user asked to quit or closed the main window; the window never
  // closes by itself. While the main window's close button is disabled,
  // the Quit menu item does nothing; closing the window still comes here,
  // so that the client can say why nothing closes.
  virtual void handleQuitRequest() = 0;
  // The user closed the sign-in (type-3) window; it never closes by itself.
  virtual void onZulType3WindowClosed() = 0;
};

class UIApplication {
 public:
  virtual ~UIApplication() = default;

  // Gives the application its client (not owned). Before run().
  virtual void initViewMediator(UIApplicationClient* client) = 0;
  // Main thread. Starts the toolkit, builds the main window and the sign-in
  // window (both hidden: the client shows the main window with
  // bringToFront once it has something to show), calls the client's
  // onApplicationDidFinishLaunching and runs the loop until the application
  // ends (a quit request the client lets through). False at once, with
  // nothing shown, when the toolkit cannot start (no display). When it
  // returns, the windows are hidden but stay until the application is
  // destroyed, so that the views in them can go first.
  [[nodiscard]] virtual bool run() = 0;

  // The main window and the separate sign-in window; null before run().
  virtual UIWindow* window() = 0;
  virtual UIWindow* zulType3Window() = 0;
  // The parents of the HTML views: the content of each window.
  virtual void* mainView() = 0;
  virtual void* zulType3MainView() = 0;

  // Hides the main window and shows the sign-in window in front, or the
  // reverse. Any thread: on the main thread at once, from another thread
  // later on the main thread, without waiting.
  virtual void showZulType3Window() = 0;
  virtual void hideZulType3Window() = 0;
  // Every menu item (separators aside) whose lookup("Menu" + its title) is
  // not empty takes that text as its title; submenus likewise. Any thread;
  // runs on the main thread and waits (`lookup` is called there).
  virtual void localizeMenu(const std::function<std::string(const std::string&)>& lookup) = 0;
  // Raises the main window in front of other applications and gives it the
  // keyboard. Any thread; runs on the main thread and waits.
  virtual void bringToFront() = 0;
  // A quit request through the same path as the Quit menu item: the client's
  // canQuitNow decides. Any thread; returns at once.
  virtual void terminate() = 0;

  // The error alert (startup/platform/error_alert.h): `message` under the
  // header "Error", one button with the toolkit's own OK title, over the
  // main window while it is shown, else alone; returns when
  // the user has closed it. Any thread; runs on the main thread and waits.
  // Without a display the message goes to standard output. Shows nothing
  // from the time closeDialogs runs until the loop has ended; after run()
  // has returned it shows again (why the run ends, the window gone).
  virtual void showErrorDialog(const std::string& message) = 0;
  // The run ends: every modal dialog open over the window (the folder
  // chooser, an error message) closes as its Cancel would, and none opens
  // any more until the loop has ended. Main thread. A quit request the
  // client lets through does this too.
  virtual void closeDialogs() = 0;
};

// The product's application over GTK 3. Cheap to make: nothing touches the
// toolkit before run().
std::unique_ptr<UIApplication> MakeGtkUIApplication();
