#include "startup/platform/error_alert.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "startup/platform/modal_dialogs.h"
#include "startup/platform/startup_platform.h"
#include "testing/child_process.h"
#include "testing/xvfb_display.h"

namespace {

// What the user sees of the alert, read while it is open.
struct Seen {
  bool found = false;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string header;
  std::string text;
  std::string title;
  bool modal = false;
  GtkWindow* transientFor = nullptr;
  std::vector<std::string> buttons;
  std::string defaultButton;
};

GtkWidget* OpenMessageDialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* entry = windows; entry; entry = entry->next) {
    if (GTK_IS_MESSAGE_DIALOG(entry->data) && gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
      found = GTK_WIDGET(entry->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Every shown button below `widget`, with the default one.
void CollectButtons(GtkWidget* widget, Seen& seen) {
  if (GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget)) {
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget));
    seen.buttons.push_back(label ? label : "");
    if (gtk_widget_has_default(widget)) seen.defaultButton = label ? label : "";
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* entry = children; entry; entry = entry->next) {
    CollectButtons(GTK_WIDGET(entry->data), seen);
  }
  g_list_free(children);
}

// Reads the open alert into `seen` and presses its default button (Return),
// as the user would.
gboolean ReadAndAnswer(gpointer data) {
  GtkWidget* dialog = OpenMessageDialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  Seen& seen = *static_cast<Seen*>(data);
  seen.found = true;
  gchar* header = nullptr;
  gchar* text = nullptr;
  g_object_get(dialog, "message-type", &seen.type, "text", &header, "secondary-text", &text,
               nullptr);
  seen.header = header ? header : "";
  seen.text = text ? text : "";
  g_free(header);
  g_free(text);
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  seen.title = title ? title : "";
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  seen.transientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  CollectButtons(dialog, seen);
  // Return activates the default button.
  gtk_window_activate_default(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

class ErrorAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
    if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "GTK cannot open " << display.display();
  }
};

// The alert in a process of its own, whose desktop language is the
// argument: its one button, answered.
VELNA_TEST_CHILD(AlertButtonInTheDesktopsLanguage) {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANGUAGE");
  setenv("LANG", args.at(0).c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  Seen seen;
  g_timeout_add(20, ReadAndAnswer, &seen);
  if (!NXBSUtilsMac::showErrorDialog("Not enough room.", nullptr) || !seen.found) return 4;
  std::printf("%s|%zu|%s", seen.defaultButton.c_str(), seen.buttons.size(),
              seen.buttons.empty() ? "" : seen.buttons.front().c_str());
  return 0;
}

// The alert: the error kind, the header "Error", the message as its text, no
// title, modal, one button (the default one) with the toolkit's own OK;
// above the parent window when there is one. It returns once the button is
// pressed.
TEST_F(ErrorAlertTest, OneErrorAlertWithItsOneButton) {
  const std::string message =
      "The installation cannot continue as the installer file may be damaged. Download the "
      "installer file again.";
  for (const bool withParent : {false, true}) {
    SCOPED_TRACE(withParent ? "over a window" : "alone");
    GtkWidget* parent = withParent ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr;
    if (parent) gtk_widget_show(parent);
    Seen seen;
    const guint source = g_timeout_add(20, ReadAndAnswer, &seen);
    EXPECT_TRUE(NXBSUtilsMac::showErrorDialog(message, parent ? GTK_WINDOW(parent) : nullptr));
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(GTK_MESSAGE_ERROR, seen.type);
    EXPECT_EQ("Error", seen.header);
    EXPECT_EQ(message, seen.text);
    EXPECT_EQ("", seen.title);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(parent ? GTK_WINDOW(parent) : nullptr, seen.transientFor);
    ASSERT_EQ(1u, seen.buttons.size());
    EXPECT_EQ(seen.buttons.front(), seen.defaultButton);
    EXPECT_EQ(nullptr, OpenMessageDialog()) << "the alert is gone once answered";
    if (!seen.found) g_source_remove(source);
    if (parent) gtk_widget_destroy(parent);
  }
}

// The one button is the toolkit's own OK, in the desktop's language where
// the toolkit has it (French: "Valider").
TEST_F(ErrorAlertTest, TheButtonIsTheToolkitsOwnOkInTheDesktopsLanguage) {
  struct Case {
    const char* lang;
    const char* button;
  } cases[] = {{"en_US.UTF-8", "_OK"}, {"fr_FR.UTF-8", "_Valider"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const auto result = velna::testing::RunChild("AlertButtonInTheDesktopsLanguage", {c.lang});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(std::string(c.button) + "|1|" + c.button, result.out);
  }
}

// Once the run ends no alert opens (the call returns at once); the end of the
// run closes one that is open.
TEST_F(ErrorAlertTest, TheEndOfTheRunClosesItAndOpensNoOther) {
  int shown = 0;
  const guint source = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        if (OpenMessageDialog() == nullptr) return G_SOURCE_CONTINUE;
        ++*static_cast<int*>(data);
        VORERaruz::ModalDialogs::CloseAll();
        return G_SOURCE_CONTINUE;
      },
      &shown);
  EXPECT_TRUE(NXBSUtilsMac::showErrorDialog("The first message.", nullptr));
  EXPECT_TRUE(NXBSUtilsMac::showErrorDialog("A message after the end.", nullptr));
  EXPECT_EQ(1, shown);
  g_source_remove(source);
  VORERaruz::ModalDialogs::AllowAgain();
}

// The start-up alert with a display and not silent is the alert, and
// nothing is printed.
VELNA_TEST_CHILD(StartupAlertWithDisplay) {
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  Seen seen;
  g_timeout_add(20, ReadAndAnswer, &seen);
  NXBSUtilsMac::showErrorAlert(args.at(0) == "silent", "Not enough room.", "Velna Installer");
  std::fflush(stdout);
  std::fprintf(stderr, "\nalert: %s\n", seen.found ? "shown" : "not shown");
  return 0;
}

// Silent, or without a display: the message and a newline on standard
// output, and nothing shown.
VELNA_TEST_CHILD(StartupAlertWithoutDisplay) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  NXBSUtilsMac::showErrorAlert(false, "Not enough room.", "Velna Installer");
  return 0;
}

TEST_F(ErrorAlertTest, TheStartupAlertIsShownOrPrinted) {
  struct Case {
    const char* child;
    const char* mode;
    std::string out;
    std::string err;
  } cases[] = {
      {"StartupAlertWithDisplay", "window", "", "\nalert: shown\n"},
      {"StartupAlertWithDisplay", "silent", "Not enough room.\n", "\nalert: not shown\n"},
      {"StartupAlertWithoutDisplay", "window", "Not enough room.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.child) + " " + c.mode);
    const auto result = velna::testing::RunChild(c.child, {c.mode});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(c.out, result.out);
    if (!c.err.empty()) {
      EXPECT_NE(std::string::npos, result.err.find(c.err)) << result.err;
    }
  }
}

}  // namespace
