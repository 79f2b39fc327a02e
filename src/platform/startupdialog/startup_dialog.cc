/*
 * Runs a one-window GTK application on the calling thread until its error dialog is answered.
 * Activation builds the dialog from texts that live on the caller's stack, and the dialog's
 * response quits the application, which lets the blocked run call return its status.
 */
#include "platform/startupdialog/startup_dialog.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "base/format.h"

#ifndef TW_APPLICATION_ID_PREFIX
#define TW_APPLICATION_ID_PREFIX "app.tarnwick"
#endif

namespace platform::startupdialog {

namespace {

struct DialogTexts {
  std::string title;
  std::string message;
};

// Any response ends here, so the response id is ignored. Quitting is what makes g_application_run
// return.
void OnResponse(GtkDialog* dialog, int, gpointer app) {
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_application_quit(G_APPLICATION(app));
}

void OnActivate(GtkApplication* app, gpointer data) {
  auto* texts = static_cast<DialogTexts*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             texts->title.c_str());
  // The text goes through "%s", so a percent sign in an error message is shown as it stands.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts->message.c_str());
  // One button that is both the default and what Escape or the window's close does.
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(dialog), texts->title.c_str());
  // The window keeps the application running; with none attached, the run would end right after
  // activation.
  gtk_window_set_application(GTK_WINDOW(dialog), app);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), app);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

base::Error ShowStartupError(std::string_view title, std::string_view message) {
  if (!gtk_init_check()) return kErrNoDisplay;
  DialogTexts texts{std::string(title), std::string(message)};
  // The "p" keeps the last part from starting with a digit, which an application ID does not
  // allow.
  std::string id = std::string(TW_APPLICATION_ID_PREFIX) + ".startup.p" + std::to_string(::getpid());
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_set_application_name("Tarnwick");
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), &texts);
  char name[] = "tarnwick";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  if (status != 0) return base::Errorf("startup dialog: GUI loop ended with status {}", status);
  return {};
}

}  // namespace platform::startupdialog
