#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace velna::startup_testing {

// Plays the user's part in the folder dialog from inside the dialog's own
// loop. Every 20 ms it looks for the dialog and works through its script: a
// step waits until the dialog shows `expectFolder` (when given), moves to
// `folder` (when given) and waits until it is shown, waits until `ready`
// (when given) holds for the dialog, then answers with `response`. A wait
// that never ends within a generous limit is noted in `problems` and the
// step goes on. A dialog still open after the last step is cancelled and
// counted as an extra round, so a test never hangs on it.
class FolderDialogDriver {
 public:
  struct Step {
    std::string expectFolder;
    std::string folder;
    int response;
    std::function<bool(GtkWidget* dialog)> ready = nullptr;
  };
  // What the dialog showed when a step answered it.
  struct Seen {
    std::string title;
    std::string acceptLabel;
    std::string cancelLabel;
    std::string shownFolder;
    bool hasFilter = false;
    std::vector<bool> probesShown;  // the dialog's filter over the probes
    GtkWindow* transientFor = nullptr;
    bool modal = false;
    int width = 0;
    int height = 0;
    // Where the dialog and its parent (when it has one) stand on the screen.
    int x = 0;
    int y = 0;
    int parentX = 0;
    int parentY = 0;
    int parentWidth = 0;
    int parentHeight = 0;
  };

  explicit FolderDialogDriver(std::vector<Step> steps, std::vector<std::string> probes = {});
  ~FolderDialogDriver();
  FolderDialogDriver(const FolderDialogDriver&) = delete;
  FolderDialogDriver& operator=(const FolderDialogDriver&) = delete;

  std::vector<Seen> seen;
  int extraRounds = 0;
  std::vector<std::string> problems;

 private:
  static gboolean Tick(gpointer data);
  static GtkWidget* FindDialog();
  bool WaitedFor(const std::string& what, bool done);
  void Note(GtkWidget* dialog);

  std::vector<Step> steps_;
  std::vector<std::string> probes_;
  size_t next_ = 0;
  int phase_ = 0;
  gint64 phaseStart_ = 0;
  guint source_ = 0;
};

// The folder a file chooser shows ("" when none).
std::string ShownFolder(GtkFileChooser* chooser);

}  // namespace velna::startup_testing
