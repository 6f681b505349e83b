/*
 * Keeps the list of open modal dialogs and a flag that refuses new ones. Scope adds and removes
 * entries, and CloseAll sets the flag before it answers them. There is no lock, so everything
 * stays on the main thread.
 */
#include "startup/platform/modal_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "foundation/logging/util_log.h"

namespace VORERaruz::ModalDialogs {
namespace {

constexpr const char* kComponent = "ModalDialogs";

// Main thread only.
std::vector<GtkWidget*>& Open() {
  // Never deleted, so it remains valid while other statics are destroyed at exit.
  static auto* open = new std::vector<GtkWidget*>;
  return *open;
}
bool closed = false;

}  // namespace

Scope::Scope(GtkWidget* dialog) : dialog_(dialog) { Open().push_back(dialog_); }

Scope::~Scope() {
  std::vector<GtkWidget*>& open = Open();
  open.erase(std::remove(open.begin(), open.end(), dialog_), open.end());
}

bool MayOpen() { return !closed; }

void CloseAll() {
  closed = true;
  // A copy: a dialog answered here may end its scope before the next one.
  const std::vector<GtkWidget*> open = Open();
  for (GtkWidget* dialog : open) {
    UtilLog(30, kComponent, "Closing the dialog \"%s\": the run ends",
            gtk_window_get_title(GTK_WINDOW(dialog)) != nullptr
                ? gtk_window_get_title(GTK_WINDOW(dialog))
                : "");
    // Only emits the response; the dialog's own loop then returns to its caller.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  }
}

void AllowAgain() { closed = false; }

}  // namespace VORERaruz::ModalDialogs
