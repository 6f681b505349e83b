#pragma once

#include <string>
#include <utility>

typedef struct _GtkWindow GtkWindow;

// The folder chooser: a modal folder dialog on the main thread that lets the
// user pick an install location, with the user interface's install-location
// checks as the panel's delegate.
namespace NXBSUtilsMac {

// What the chooser asks of the panel's delegate. The user interface supplies
// it (its install-location checks); the chooser calls it on the main thread
// only.
class FolderPanelDelegate {
 public:
  virtual ~FolderPanelDelegate() = default;

  // The panel lists `path` only when this is true.
  virtual bool panelShouldShowFilename(const std::string& path) = 0;

  // The panel takes `path` as the user's choice only when this is true;
  // otherwise it stays open.
  virtual bool panelIsValidFilename(const std::string& path) = 0;

  // True when the chosen folder can take an installation; otherwise false
  // with the error number ("1" to "7") in `errorNumStr`, which is left as it
  // was on true.
  virtual bool isInstallableFile(const std::string& path, std::string& errorNumStr) = 0;

  // Called after each validation and at the end of each browse; calling it
  // again changes nothing.
  virtual void finalize() = 0;
};

// Sets where the chooser finds the panel's shared delegate: a function the
// user interface gives once, before its first browse. Without one the panel
// lists every folder and the chosen folder is taken unchecked.
void setFolderPanelDelegateSource(FolderPanelDelegate* (*sharedDelegate)());

// The panel's delegate as the chooser would use it now: what the source
// gives, or null without a source.
FolderPanelDelegate* folderPanelDelegate();

// Shows the folder dialog on the main thread (the process's first thread,
// which runs the toolkit) and waits until the user closes it; a call on the
// main thread runs at once. The dialog opens in `path` when it exists, else
// in the applications folder; `title` is its title and, unless
// `buttonTitle` is given, the text of its choose button; `cancelTitle` is
// the text of its cancel button (the toolkit's own when empty), so that both
// buttons speak the run's language; `parentWindow`
// (may be null) is the window it stays above, centred on it and no larger
// than it (at most kPanelWidth x kPanelHeight).
// True with `path` = the chosen folder when the delegate accepts it; true
// with `path` unchanged and `errorCode` "0" when the user cancels; false with
// `path` = the chosen folder and `errorCode` = the delegate's error number
// when the delegate rejects it; false with "7" when no dialog can be shown.
[[nodiscard]] bool browseForFolder(std::string& path, std::string& errorCode,
                                   const std::string& title, GtkWindow* parentWindow,
                                   const std::string& buttonTitle = "",
                                   const std::string& cancelTitle = "");

// The dialog's size when nothing smaller is needed: room for the places and
// a folder list of some twenty lines.
inline constexpr int kPanelWidth = 640;
inline constexpr int kPanelHeight = 440;
// What it leaves free of its parent window on each side.
inline constexpr int kPanelMargin = 40;

}  // namespace NXBSUtilsMac

// One browse of the folder chooser: runs the dialog on the main thread and
// holds its outcome for the waiting caller, which reads it after browseCall
// has returned.
class BrowseObject {
 public:
  explicit BrowseObject(GtkWindow* parentWindow = nullptr, std::string buttonTitle = "",
                        std::string cancelTitle = "")
      : parentWindow_(parentWindow),
        buttonTitle_(std::move(buttonTitle)),
        cancelTitle_(std::move(cancelTitle)) {}

  // Runs the dialog starting at `startPath` (see browseForFolder). Main
  // thread only; blocks in the dialog's own loop until it is closed.
  void browseCall(const std::string& startPath);

  bool succeeded() const { return succeeded_; }
  void setSucceeded(bool succeeded) { succeeded_ = succeeded; }
  // The chosen path in precomposed Unicode form (NFC), for display.
  const std::string& outDisplayPath() const { return outDisplayPath_; }
  void setOutDisplayPath(const std::string& path) { outDisplayPath_ = path; }
  // The delegate's error number, "0" when there is none.
  const std::string& outErrNumStr() const { return outErrNumStr_; }
  void setOutErrNumStr(const std::string& number) { outErrNumStr_ = number; }
  // The chosen path as the dialog gave it.
  const std::string& outInstallPath() const { return outInstallPath_; }
  void setOutInstallPath(const std::string& path) { outInstallPath_ = path; }

 private:
  GtkWindow* parentWindow_;
  std::string buttonTitle_;  // empty: the panel's title
  std::string cancelTitle_;  // empty: the toolkit's own
  bool succeeded_ = false;
  std::string outDisplayPath_;
  std::string outErrNumStr_;
  std::string outInstallPath_;
};
