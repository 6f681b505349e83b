/*
 * Finds, reads and operates another process's windows on the X display that GDK has opened in the
 * test. ShownWindowsOf matches windows to a process by the pid they publish, and WaitForWindowOf
 * repeats that search until a window appears. The id it returns is what the title, picture and key
 * functions take. Without an X11 display they report nothing found or false, so GTK has to be
 * initialised first.
 */
#include "app/testsupport/screen_windows_testutil.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace velna::app::testing {
namespace {

Display* TheDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display)
                                                           : nullptr;
}

// The first 32-bit value of property `name` of `window`; false when it has
// none.
bool CardinalProperty(Display* x, Window window, const char* name, unsigned long& value) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit item. A missing property still returns Success, but with format 0 and
  // count 0, so the check below is what detects it.
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) != Success) {
    return false;
  }
  const bool found = data != nullptr && format == 32 && count == 1;
  // Xlib hands out 32-bit property items as an array of long, which is 8 bytes on 64-bit Linux,
  // hence the cast to unsigned long and not to a 32-bit type.
  if (found) value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

std::vector<unsigned long> ShownWindowsOf(pid_t pid) {
  std::vector<unsigned long> found;
  Display* x = TheDisplay();
  if (x == nullptr) return found;
  XSync(x, False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Looks at direct children of the root window. A window manager that puts windows inside frames
  // would move them a level down, out of this search.
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    unsigned long owner = 0;
    // The calls run from left to right, so `owner` is compared after it has been read. A window
    // that is not viewable or publishes no pid is left out.
    if (XGetWindowAttributes(x, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable &&
        CardinalProperty(x, children[i], "_NET_WM_PID", owner) &&
        owner == static_cast<unsigned long>(pid)) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

unsigned long WaitForWindowOf(pid_t pid, int millis) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < limit) {
    const std::vector<unsigned long> windows = ShownWindowsOf(pid);
    if (!windows.empty()) return windows.front();
    // Signal 0 sends nothing and just tests whether the pid exists, which ends the wait early for
    // a process that is gone. A zombie still exists, so for a child nobody has reaped the wait
    // lasts its full time.
    if (kill(pid, 0) != 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::string WindowTitle(unsigned long window) {
  Display* x = TheDisplay();
  if (x == nullptr) return "";
  for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 4096 bytes of the title are read and a longer one is
    // cut.
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
      continue;
    }
    std::string text =
        data != nullptr && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : "";
    if (data != nullptr) XFree(data);
    // A type of None means the property is absent, and the loop goes on to the older WM_NAME. A
    // _NET_WM_NAME that is present but empty counts as the title.
    if (type != None) return text;
  }
  return "";
}

namespace {

// What the window shows now; null when it cannot be read.
GdkPixbuf* Picture(unsigned long window) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, window);
  if (foreign == nullptr) return nullptr;
  // The picture is a new object that the caller must unref. The wrapper around the foreign window
  // is released here on both outcomes.
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                  gdk_window_get_height(foreign));
  g_object_unref(foreign);
  return picture;
}

}  // namespace

// A window counts as drawn once some pixel differs from the top left one, so a window of one plain
// colour is not drawn yet.
bool WindowIsDrawn(unsigned long window) {
  GdkPixbuf* picture = Picture(window);
  if (picture == nullptr) return false;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  bool drawn = false;
  for (int y = 0; y < height && !drawn; ++y) {
    for (int x = 0; x < width && !drawn; ++x) {
      for (int c = 0; c < channels && c < 3 && !drawn; ++c) {
        // Rows may be padded, so they are stepped by the stride. With 5 pixels of 3 channels and a
        // stride of 16, pixel x=1, y=2 starts at 2 * 16 + 3 = 35, not at 33. The limit of 3 leaves
        // out an alpha channel.
        drawn = pixels[y * stride + x * channels + c] != pixels[c];
      }
    }
  }
  g_object_unref(picture);
  return drawn;
}

bool SaveWindowPicture(unsigned long window, const std::string& pngPath) {
  GdkPixbuf* picture = Picture(window);
  if (picture == nullptr) return false;
  const bool saved = gdk_pixbuf_save(picture, pngPath.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

bool PressKeyIn(unsigned long window, const std::string& keyName) {
  Display* x = TheDisplay();
  const guint key = gdk_keyval_from_name(keyName.c_str());
  if (x == nullptr || key == GDK_KEY_VoidSymbol) return false;
  // A keycode is a physical key, and 0 means the keyboard map has none for this symbol. No
  // modifier is pressed along with it, so on a usual layout "A" presses the same key as "a" and
  // types the small letter.
  const KeyCode code = XKeysymToKeycode(x, key);
  if (code == 0) return false;
  // No window manager gives the keyboard on a test display: the test does.
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  XSync(x, False);
  const bool sent = XTestFakeKeyEvent(x, code, True, CurrentTime) != 0 &&
                    XTestFakeKeyEvent(x, code, False, CurrentTime) != 0;
  // Sends the queued events to the server now. True means that both could be sent, not that the
  // window has handled them.
  XFlush(x);
  return sent;
}

}  // namespace velna::app::testing
