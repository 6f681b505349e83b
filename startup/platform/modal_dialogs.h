#pragma once

typedef struct _GtkWidget GtkWidget;

// The modal dialogs of the window (the folder chooser, error messages) run
// their own loop on the main thread: while one is open, the application's
// loop cannot end. Each registers itself while it runs, so that the end of
// the run (a signal, the workflow's quit) can close it; once the run ends,
// no new one opens.
namespace VORERaruz::ModalDialogs {

// Registers `dialog` (a GtkDialog) for as long as it lives. Main thread.
class Scope {
 public:
  explicit Scope(GtkWidget* dialog);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  GtkWidget* dialog_;
};

// False once CloseAll has run: a dialog that would open now is not shown
// (its caller acts as if the user cancelled it). Main thread.
bool MayOpen();

// Answers every registered dialog as the user's cancel would
// (GTK_RESPONSE_DELETE_EVENT), so that each one's loop returns, and refuses
// new ones from now on. Main thread; returns at once.
void CloseAll();

// Dialogs may open again: a new loop of the application has started. Main
// thread.
void AllowAgain();

}  // namespace VORERaruz::ModalDialogs
