// The error alert over GTK 3: a GtkMessageDialog of the error kind.
#include <gtk/gtk.h>

#include <memory>

#include "foundation/logging/util_log.h"
#include "startup/platform/error_alert.h"
#include "startup/platform/main_thread.h"
#include "startup/platform/modal_dialogs.h"

namespace {

constexpr const char* kComponent = "NXBSUtilsMac";

struct DialogDestroy {
  void operator()(GtkWidget* dialog) const { gtk_widget_destroy(dialog); }
};

// Main thread.
bool ShowOnMainThread(const std::string& message, GtkWindow* parentWindow) {
  if (!gtk_init_check(nullptr, nullptr)) {
    VORERaruz::UtilLog(40, kComponent, "Unable to show the error alert: no display");
    return false;
  }
  if (!VORERaruz::ModalDialogs::MayOpen()) {
    VORERaruz::UtilLog(30, kComponent, "Not showing the error alert: the run ends");
    return true;
  }
  VORERaruz::UtilLog(30, kComponent, "Showing the error alert: %s", message.c_str());
  // The header is the dialog's primary text, the message its secondary text.
  std::unique_ptr<GtkWidget, DialogDestroy> dialog(
      gtk_message_dialog_new(parentWindow, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                             "%s", NXBSUtilsMac::kErrorAlertHeader));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s",
                                           message.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), parentWindow != nullptr
                                                        ? GTK_WIN_POS_CENTER_ON_PARENT
                                                        : GTK_WIN_POS_CENTER);
  // Alone it is the only window of the run: it must not hide from the
  // task bar.
  if (parentWindow == nullptr) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog.get()), FALSE);
  }
  // The end of the run (a signal, the workflow's quit) closes it.
  const VORERaruz::ModalDialogs::Scope modal(dialog.get());
  (void)gtk_dialog_run(GTK_DIALOG(dialog.get()));
  VORERaruz::UtilLog(30, kComponent, "The error alert was closed");
  return true;
}

}  // namespace

namespace NXBSUtilsMac {

bool showErrorDialog(const std::string& message, GtkWindow* parentWindow) {
  bool shown = false;
  VORERaruz::MainThread::RunAndWait([&] { shown = ShowOnMainThread(message, parentWindow); });
  return shown;
}

}  // namespace NXBSUtilsMac
