// The HTML view tester of the test builds.
//
//   initializeTester(argc, argv)   "--htmlViewTesterDir=<folder>" names the
//                                  folder of requests; without it the tester
//                                  does nothing.
//   registerHTMLView(name, view)   remembers the view under its name.
//
// While the main loop runs, the tester looks every 50 ms for a file
// "<folder>/<name>.request" of a registered view. Its first line is the
// command:
//   "script"              the rest of the file is the script, run in the page;
//                         the answer is its result as text;
//   "snapshot <png path>" a picture of what the view shows: "ok" or "failed";
//   "window <png path>"   a picture of the whole window that is shown (menu,
//                         views and progress strip): "ok" or "failed";
//   "window-state"        the shown window's title, the type of the widget
//                         that has its keyboard focus, whether it offers its
//                         close button, and how many windows are shown, one
//                         "name=value" line each;
//   "key <key name>"      a press and release of the key (a GDK key name:
//                         "Return", "Tab", "Escape"), held with Shift when
//                         the name starts with "Shift+", sent to the shown
//                         window, as the keyboard sends it: "ok" or "failed";
//   "close"               a close request of the shown window, as its close
//                         button (the window manager) sends it: "ok" or
//                         "failed".
// The file is removed, the command runs on the main thread, and the answer
// appears as "<folder>/<name>.response" (written under another name and
// renamed).
//
// A writer on another thread or process than the main loop writes a request
// under another name and renames it into place: a request read while it is
// still being written would be answered "failed" and removed. An empty
// request (the file made but not yet written) is left for the next poll.
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/webview/html_view.h"

namespace {

constexpr const char* kFolderArgument = "--htmlViewTesterDir=";
constexpr guint kPollMilliseconds = 50;

struct Tester {
  std::string folder;
  std::map<std::string, VORERaruz::UIUtils::HtmlView*> views;
  guint poll = 0;
};

Tester& TheTester() {
  static auto* tester = new Tester;  // lives as long as the library
  return *tester;
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

// The shown top-level windows, in the toolkit's order.
std::vector<GtkWindow*> ShownWindows() {
  std::vector<GtkWindow*> shown;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_mapped(GTK_WIDGET(window))) {
      shown.push_back(window);
    }
  }
  g_list_free(all);
  return shown;
}

bool WindowPicture(const std::string& pngPath) {
  const std::vector<GtkWindow*> shown = ShownWindows();
  if (shown.empty()) return false;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shown.front()));
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                  gdk_window_get_height(window));
  if (picture == nullptr) return false;
  const bool saved = gdk_pixbuf_save(picture, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

std::string WindowState() {
  const std::vector<GtkWindow*> shown = ShownWindows();
  std::string state = "shown=" + std::to_string(shown.size()) + "\n";
  if (shown.empty()) return state;
  const gchar* title = gtk_window_get_title(shown.front());
  GtkWidget* focus = gtk_window_get_focus(shown.front());
  state += std::string("title=") + (title != nullptr ? title : "") + "\n";
  state += std::string("focus=") + (focus != nullptr ? G_OBJECT_TYPE_NAME(focus) : "") + "\n";
  state +=
      std::string("deletable=") + (gtk_window_get_deletable(shown.front()) ? "1" : "0") + "\n";
  return state;
}

bool PressKey(const std::string& keyName) {
  const std::string kShift = "Shift+";
  const bool shift = keyName.rfind(kShift, 0) == 0;
  const std::string name = shift ? keyName.substr(kShift.size()) : keyName;
  const std::vector<GtkWindow*> shown = ShownWindows();
  const guint key = gdk_keyval_from_name(name.c_str());
  if (shown.empty() || key == GDK_KEY_VoidSymbol) return false;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shown.front()));
  GdkDisplay* display = gdk_window_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const KeyCode code = XKeysymToKeycode(x, key);  // GDK key values are X key symbols
  if (code == 0) return false;
  // The keyboard types into the window that has the input focus; a window
  // manager gives it to the window the user works in (a test display has
  // none, so the tester gives it). The key then comes from the X server as
  // a real key does (XTest).
  gdk_window_focus(window, GDK_CURRENT_TIME);
  const KeyCode shiftCode = shift ? XKeysymToKeycode(x, GDK_KEY_Shift_L) : 0;
  if (shift && shiftCode == 0) return false;
  bool sent = !shift || XTestFakeKeyEvent(x, shiftCode, True, CurrentTime) != 0;
  sent = sent && XTestFakeKeyEvent(x, code, True, CurrentTime) != 0 &&
         XTestFakeKeyEvent(x, code, False, CurrentTime) != 0;
  if (shift) sent = XTestFakeKeyEvent(x, shiftCode, False, CurrentTime) != 0 && sent;
  XFlush(x);
  return sent;
}

std::string Answer(VORERaruz::UIUtils::HtmlView* view, const std::string& request) {
  VORERaruz::UIUtils::HtmlViewBackend* backend = view->backend();
  if (!backend) return "failed";
  const size_t lineEnd = request.find('\n');
  const std::string command = request.substr(0, lineEnd);
  const std::string rest = lineEnd == std::string::npos ? "" : request.substr(lineEnd + 1);
  if (command == "script") return backend->executeScript(rest, 0);
  if (command.rfind("snapshot ", 0) == 0) {
    return backend->snapshot(command.substr(9)) ? "ok" : "failed";
  }
  if (command.rfind("window ", 0) == 0)
    return WindowPicture(command.substr(7)) ? "ok" : "failed";
  if (command == "window-state") return WindowState();
  if (command.rfind("key ", 0) == 0) return PressKey(command.substr(4)) ? "ok" : "failed";
  if (command == "close") {
    const std::vector<GtkWindow*> shown = ShownWindows();
    if (shown.empty()) return "failed";
    gtk_window_close(shown.front());
    return "ok";
  }
  return "failed";
}

gboolean Poll(gpointer) {
  Tester& tester = TheTester();
  for (const auto& [name, view] : tester.views) {
    const std::string request = tester.folder + "/" + name + ".request";
    gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(request.c_str(), &text, &size, nullptr)) continue;
    std::unique_ptr<gchar, GFree> owned(text);
    if (size == 0) continue;
    g_remove(request.c_str());
    const std::string answer = Answer(view, std::string(text, size));
    const std::string response = tester.folder + "/" + name + ".response";
    const std::string partial = response + ".partial";
    if (g_file_set_contents(partial.c_str(), answer.data(), static_cast<gssize>(answer.size()),
                            nullptr)) {
      g_rename(partial.c_str(), response.c_str());
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initializeTester(int argc, char** argv) {
  Tester& tester = TheTester();
  const std::string prefix = kFolderArgument;
  for (int i = 1; i < argc && argv; ++i) {
    const std::string argument = argv[i] ? argv[i] : "";
    if (argument.rfind(prefix, 0) == 0) tester.folder = argument.substr(prefix.size());
  }
}

extern "C" __attribute__((visibility("default"))) void registerHTMLView(
    const char* name, VORERaruz::UIUtils::HtmlView* view) {
  Tester& tester = TheTester();
  if (!name || !view || tester.folder.empty()) return;
  tester.views[name] = view;
  if (!tester.poll) tester.poll = g_timeout_add(kPollMilliseconds, Poll, nullptr);
}
