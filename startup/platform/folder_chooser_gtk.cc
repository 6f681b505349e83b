// The folder chooser over GTK 3: a GtkFileChooserDialog for folders.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "startup/platform/folder_chooser.h"
#include "startup/platform/main_thread.h"
#include "startup/platform/modal_dialogs.h"

namespace {

using VORERaruz::FileUtils;

constexpr const char* kComponent = "NXBSUtilsMac";
constexpr FileUtils::PathType kApplicationsFolder = 0;

std::atomic<NXBSUtilsMac::FolderPanelDelegate* (*)()> delegateSource{nullptr};

// The panel's title, set by browseForFolder before each use and read by the
// browse on the main thread.
std::mutex titleMutex;
std::string panelTitle;

std::string PanelTitle() {
  std::lock_guard<std::mutex> lock(titleMutex);
  return panelTitle;
}

void SetPanelTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(titleMutex);
  panelTitle = title;
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Destroys the dialog when the browse ends, however it ends.
struct DialogDestroy {
  void operator()(GtkWidget* dialog) const { gtk_widget_destroy(dialog); }
};

gboolean ShowOnlyWhatTheDelegateAllows(const GtkFileFilterInfo* info, gpointer delegate) {
  if (!info->filename) return FALSE;
  return static_cast<NXBSUtilsMac::FolderPanelDelegate*>(delegate)->panelShouldShowFilename(
             info->filename)
             ? TRUE
             : FALSE;
}

// The dialog's size: kPanelWidth x kPanelHeight, less where its parent is
// smaller (never below what the dialog itself needs, which the toolkit keeps).
void PanelSize(GtkWindow* parent, int& width, int& height) {
  width = NXBSUtilsMac::kPanelWidth;
  height = NXBSUtilsMac::kPanelHeight;
  if (parent == nullptr) return;
  int parentWidth = 0;
  int parentHeight = 0;
  gtk_window_get_size(parent, &parentWidth, &parentHeight);
  width = std::max(1, std::min(width, parentWidth - 2 * NXBSUtilsMac::kPanelMargin));
  height = std::max(1, std::min(height, parentHeight - 2 * NXBSUtilsMac::kPanelMargin));
}

// Where the dialog stands on its parent: centred on it by the dialog's own
// size, which can grow after it shows (the path bar gets the folder's name
// once the folder is read: a long name makes the dialog wider than the size
// it was centred by). Lives as long as the dialog.
struct Placement {
  GtkWindow* parent = nullptr;
  // The size it was last centred by and where that put it (none yet).
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool placed = false;
};

// The file chooser sizes itself when it is made ready (from the size it
// kept of its last use, or from its font): the size is set again once it is
// realized, so that the toolkit places it centred on its parent at that
// size when it shows.
void ResizeWhenRealized(GtkWidget* dialog, gpointer data) {
  int width = 0;
  int height = 0;
  PanelSize(static_cast<Placement*>(data)->parent, width, height);
  gtk_window_resize(GTK_WINDOW(dialog), width, height);
}

// Centres the dialog of `width` x `height` on its parent, kept on the
// parent's monitor's work area.
void CentreOnParent(GtkWidget* dialog, Placement& placement, int width, int height) {
  GtkWindow* parent = placement.parent;
  int parentX = 0;
  int parentY = 0;
  int parentWidth = 0;
  int parentHeight = 0;
  gtk_window_get_position(parent, &parentX, &parentY);
  gtk_window_get_size(parent, &parentWidth, &parentHeight);
  int x = parentX + (parentWidth - width) / 2;
  int y = parentY + (parentHeight - height) / 2;
  GdkWindow* parentGdk = gtk_widget_get_window(GTK_WIDGET(parent));
  GdkMonitor* monitor = parentGdk ? gdk_display_get_monitor_at_window(
                                        gdk_window_get_display(parentGdk), parentGdk)
                                  : nullptr;
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    x = std::max(area.x, std::min(x, area.x + area.width - width));
    y = std::max(area.y, std::min(y, area.y + area.height - height));
  }
  gtk_window_move(GTK_WINDOW(dialog), x, y);
  placement = {parent, width, height, x, y, true};
}

// ...and once it is mapped, when it sizes itself again, with its place:
// centred on the parent. The toolkit centres it by the size it had while it
// was made ready (the file chooser's own, far larger), which puts it at the
// screen's top left, partly off the screen, and a window manager takes that
// for a place of its own choosing.
void ResizeAndCentreWhenShown(GtkWidget* dialog, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  int width = 0;
  int height = 0;
  PanelSize(placement->parent, width, height);
  gtk_window_resize(GTK_WINDOW(dialog), width, height);
  if (placement->parent == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(placement->parent)))
    return;
  // The size it gets: never below what it needs.
  GtkRequisition minimum{};
  gtk_widget_get_preferred_size(dialog, &minimum, nullptr);
  CentreOnParent(dialog, *placement, std::max(width, minimum.width),
                 std::max(height, minimum.height));
}

// Each size it takes later is centred again, unless it has been moved from
// where it was put (by the user, through a window manager).
gboolean CentreAgainWhenResized(GtkWidget* dialog, GdkEventConfigure* event, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  if (!placement->placed ||
      (event->width == placement->width && event->height == placement->height))
    return FALSE;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
  if (x == placement->x && y == placement->y) {
    CentreOnParent(dialog, *placement, event->width, event->height);
  }
  return FALSE;
}

std::string Precomposed(const std::string& path) {
  GText normal(g_utf8_normalize(path.c_str(), -1, G_NORMALIZE_NFC));
  return normal ? std::string(normal.get()) : path;
}

}  // namespace

namespace NXBSUtilsMac {

void setFolderPanelDelegateSource(FolderPanelDelegate* (*sharedDelegate)()) {
  delegateSource.store(sharedDelegate);
}

FolderPanelDelegate* folderPanelDelegate() {
  auto source = delegateSource.load();
  return source ? source() : nullptr;
}

bool browseForFolder(std::string& path, std::string& errorCode, const std::string& title,
                     GtkWindow* parentWindow, const std::string& buttonTitle,
                     const std::string& cancelTitle) {
  BrowseObject browse(parentWindow, buttonTitle, cancelTitle);
  SetPanelTitle(title);
  const std::string startPath = path;
  VORERaruz::MainThread::RunAndWait([&browse, &startPath] { browse.browseCall(startPath); });
  path = browse.outInstallPath();
  errorCode = browse.outErrNumStr();
  return browse.succeeded();
}

}  // namespace NXBSUtilsMac

void BrowseObject::browseCall(const std::string& startPath) {
  setSucceeded(true);
  setOutErrNumStr("0");
  setOutDisplayPath(startPath);
  setOutInstallPath(startPath);
  if (!gtk_init_check(nullptr, nullptr)) {
    VORERaruz::UtilLog(50, kComponent, "Unable to show the folder chooser: no display");
    setSucceeded(false);
    setOutErrNumStr("7");
    return;
  }
  // The run is ending: the chooser does not open over it (as if cancelled).
  if (!VORERaruz::ModalDialogs::MayOpen()) {
    VORERaruz::UtilLog(30, kComponent, "Not showing the folder chooser: the run ends");
    return;
  }
  const std::string title = PanelTitle();
  const std::string button = buttonTitle_.empty() ? title : buttonTitle_;
  // The toolkit translates its own label by the process's locale, which need
  // not be the run's language.
  const std::string cancel = cancelTitle_.empty() ? "_Cancel" : cancelTitle_;
  // Declared first: the dialog, which calls back with it, goes before it.
  Placement placement;
  placement.parent = parentWindow_;
  std::unique_ptr<GtkWidget, DialogDestroy> dialog(gtk_file_chooser_dialog_new(
      title.c_str(), parentWindow_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, cancel.c_str(),
      GTK_RESPONSE_CANCEL, button.c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  int width = 0;
  int height = 0;
  PanelSize(parentWindow_, width, height);
  gtk_window_set_default_size(GTK_WINDOW(dialog.get()), width, height);
  g_signal_connect_after(dialog.get(), "realize", G_CALLBACK(ResizeWhenRealized), &placement);
  g_signal_connect_after(dialog.get(), "map", G_CALLBACK(ResizeAndCentreWhenShown), &placement);
  g_signal_connect(dialog.get(), "configure-event", G_CALLBACK(CentreAgainWhenResized),
                   &placement);
  if (parentWindow_ != nullptr) {
    gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  NXBSUtilsMac::FolderPanelDelegate* delegate = NXBSUtilsMac::folderPanelDelegate();
  if (delegate) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, ShowOnlyWhatTheDelegateAllows,
                               delegate, nullptr);
    gtk_file_chooser_set_filter(chooser, filter);  // the chooser takes the filter
  }
  bool isFolder = false;
  std::string folder = startPath;
  if (!FileUtils::PathExists(startPath, isFolder) || !isFolder) {
    (void)FileUtils::GetDirectoryPath(kApplicationsFolder, folder);
  }
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());

  GText chosen;
  gint response = GTK_RESPONSE_NONE;
  // The end of the run closes it as a cancel.
  const VORERaruz::ModalDialogs::Scope modal(dialog.get());
  while (true) {
    response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
    chosen.reset(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser)
                                                 : nullptr);
    // The panel accepts only what it may list: a refused choice leaves it open.
    if (!chosen || !delegate || delegate->panelIsValidFilename(chosen.get())) break;
    VORERaruz::UtilLog(30, kComponent, "Folder chooser refused %s", chosen.get());
  }
  if (chosen) {
    setOutInstallPath(chosen.get());
    setOutDisplayPath(Precomposed(chosen.get()));
    if (!outInstallPath().empty() && delegate) {
      std::string errorNumber = outErrNumStr();
      bool installable = delegate->isInstallableFile(outInstallPath(), errorNumber);
      setOutErrNumStr(errorNumber);
      delegate->finalize();
      if (!installable) setSucceeded(false);
    }
  }
  if (delegate) delegate->finalize();
}
