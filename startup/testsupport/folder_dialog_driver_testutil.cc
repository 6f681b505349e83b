/*
 * Plays a list of steps against GTK folder dialogs, from a timer on the main loop. Each tick looks
 * for a visible dialog and moves the current step forward: wait for the expected folder, set a new
 * one and wait for it, wait for readiness, then record the dialog in `seen` and answer it. No wait
 * blocks; a tick returns and the next one resumes from next_, phase_ and phaseStart_.
 */
#include "startup/testsupport/folder_dialog_driver_testutil.h"

namespace velna::startup_testing {
namespace {

// In microseconds, so 30 seconds; each phase gets the full time.
constexpr gint64 kWaitMicros = 30'000'000;  // generous on a loaded machine

}  // namespace

std::string ShownFolder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  std::string text = folder ? folder : "";
  g_free(folder);
  return text;
}

FolderDialogDriver::FolderDialogDriver(std::vector<Step> steps, std::vector<std::string> probes)
    : steps_(std::move(steps)), probes_(std::move(probes)) {
  // The timer keeps a bare pointer to this object, so the destructor has to remove it. The id is
  // still valid then, because Tick() returns G_SOURCE_CONTINUE on every path.
  source_ = g_timeout_add(20, &FolderDialogDriver::Tick, this);
}

FolderDialogDriver::~FolderDialogDriver() { g_source_remove(source_); }

GtkWidget* FolderDialogDriver::FindDialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) found = window;
  }
  // Frees only the list; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

// True when the wait is over: `done`, or the limit passed (noted).
bool FolderDialogDriver::WaitedFor(const std::string& what, bool done) {
  if (done) return true;
  if (g_get_monotonic_time() - phaseStart_ < kWaitMicros) return false;
  // A timeout counts as over, so the step goes on and the dialog still gets its answer instead of
  // staying open.
  problems.push_back("never " + what);
  return true;
}

void FolderDialogDriver::Note(GtkWidget* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  Seen note;
  note.title = gtk_window_get_title(GTK_WINDOW(dialog));
  GtkWidget* accept =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  note.acceptLabel = accept ? gtk_button_get_label(GTK_BUTTON(accept)) : "";
  GtkWidget* cancel =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  note.cancelLabel = cancel ? gtk_button_get_label(GTK_BUTTON(cancel)) : "";
  note.shownFolder = ShownFolder(chooser);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  note.hasFilter = filter != nullptr;
  for (const std::string& probe : probes_) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_FILENAME;
    info.filename = probe.c_str();
    // Without a filter every probe is noted as false.
    note.probesShown.push_back(filter && gtk_file_filter_filter(filter, &info));
  }
  note.transientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  note.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  gtk_window_get_size(GTK_WINDOW(dialog), &note.width, &note.height);
  gtk_window_get_position(GTK_WINDOW(dialog), &note.x, &note.y);
  if (note.transientFor != nullptr) {
    gtk_window_get_position(note.transientFor, &note.parentX, &note.parentY);
    gtk_window_get_size(note.transientFor, &note.parentWidth, &note.parentHeight);
  }
  seen.push_back(note);
}

gboolean FolderDialogDriver::Tick(gpointer data) {
  auto* self = static_cast<FolderDialogDriver*>(data);
  GtkWidget* dialog = FindDialog();
  if (!dialog) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Dialogs beyond the last step are counted and cancelled, so that an unexpected one can't hold
  // up the test.
  if (self->next_ >= self->steps_.size()) {
    ++self->extraRounds;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
  }
  const Step& step = self->steps_[self->next_];
  // Zero means not started: the time before the dialog appears doesn't count against the limit.
  if (self->phaseStart_ == 0) self->phaseStart_ = g_get_monotonic_time();
  if (self->phase_ == 0) {
    if (!step.expectFolder.empty() &&
        !self->WaitedFor(
            "showed " + step.expectFolder + " (showed " + ShownFolder(chooser) + ")",
            ShownFolder(chooser) == step.expectFolder)) {
      return G_SOURCE_CONTINUE;
    }
    self->phase_ = 1;
    self->phaseStart_ = g_get_monotonic_time();
    // The chooser may not report the new folder at once, so phase 1 polls for it.
    if (!step.folder.empty()) gtk_file_chooser_set_current_folder(chooser, step.folder.c_str());
  }
  if (self->phase_ == 1) {
    if (!step.folder.empty() &&
        !self->WaitedFor("showed " + step.folder + " (showed " + ShownFolder(chooser) + ")",
                         ShownFolder(chooser) == step.folder)) {
      return G_SOURCE_CONTINUE;
    }
    self->phase_ = 2;
    self->phaseStart_ = g_get_monotonic_time();
  }
  if (step.ready && !self->WaitedFor("became ready", step.ready(dialog))) {
    return G_SOURCE_CONTINUE;
  }
  self->Note(dialog);
  // Moved on to the next step before responding, since the response runs its signal handlers right
  // away.
  self->phase_ = 0;
  self->phaseStart_ = 0;
  ++self->next_;
  gtk_dialog_response(GTK_DIALOG(dialog), step.response);
  return G_SOURCE_CONTINUE;
}

}  // namespace velna::startup_testing
