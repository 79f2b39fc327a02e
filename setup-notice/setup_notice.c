// setup-notice: the package launcher runs this instead of Tarnwick when the web-view runtime
// Tarnwick needs is missing. It shows one alert that says so and, on request, opens the page
// with the setup instructions in the desktop's default handler for its address.
//
// It runs on GTK 4.8 (Debian 12) with a message dialog that behaves as the alert dialog and URI
// launcher of GTK 4.10 do; built against 4.10 or later it uses those directly.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>

#ifndef SETUP_NOTICE_APP_ID
#error "SETUP_NOTICE_APP_ID must be set by the build"
#endif

// The buttons, in their order in the dialog; each one's index is its choice.
enum { kChoiceClose = 0, kChoiceShow = 1 };

static const char kMessage[] = "Almost there. One quick step before Tarnwick opens.";
static const char kDetail[] =
    "Open the instructions, run the command shown for your Linux distribution, then try again.";
static const char kCloseLabel[] = "Close";
static const char kShowLabel[] = "Show me what to do";

// The one pending choice: the application, held while the dialog shows, and the URL to open.
typedef struct {
  GtkApplication* app;
  char* url;
} Pending;

static void release_pending(Pending* pending) {
  g_application_release(G_APPLICATION(pending->app));
  g_free(pending->url);
  g_free(pending);
}

#if GTK_CHECK_VERSION(4, 10, 0)

// The launch runs asynchronously here, so the hold lasts until it has finished: releasing
// earlier would end the run, and the process, before the handler was started.
static void handle_launch(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = NULL;
  if (!gtk_uri_launcher_launch_finish(GTK_URI_LAUNCHER(source), result, &error)) {
    g_warning("open setup instructions: %s", error->message);
    g_error_free(error);
  }
  release_pending(data);
}

static void handle_choice(GObject* source, GAsyncResult* result, gpointer data) {
  Pending* pending = data;
  GError* error = NULL;
  int choice = gtk_alert_dialog_choose_finish(GTK_ALERT_DIALOG(source), result, &error);
  if (error != NULL) {
    g_warning("show setup dialog: %s", error->message);
    g_error_free(error);
    release_pending(pending);
    return;
  }
  if (choice != kChoiceShow) {
    release_pending(pending);
    return;
  }
  GtkUriLauncher* launcher = gtk_uri_launcher_new(pending->url);
  gtk_uri_launcher_launch(launcher, NULL, NULL, handle_launch, pending);
  g_object_unref(launcher);
}

static void show_dialog(GtkApplication* app, gpointer data) {
  GtkAlertDialog* dialog = gtk_alert_dialog_new("%s", kMessage);
  Pending* pending = g_new0(Pending, 1);
  pending->app = app;
  pending->url = g_strdup(data);
  const char* const buttons[] = {kCloseLabel, kShowLabel, NULL};
  gtk_alert_dialog_set_detail(dialog, kDetail);
  gtk_alert_dialog_set_buttons(dialog, buttons);
  gtk_alert_dialog_set_cancel_button(dialog, kChoiceClose);
  gtk_alert_dialog_set_default_button(dialog, kChoiceShow);
  g_application_hold(G_APPLICATION(app));
  gtk_alert_dialog_choose(dialog, NULL, NULL, handle_choice, pending);
  g_object_unref(dialog);
}

#else

static void handle_choice(GtkDialog* dialog, int response, gpointer data) {
  Pending* pending = data;
  // Escape and the window's close control answer GTK_RESPONSE_DELETE_EVENT; like any answer
  // but the default button's, they mean "Close". One answer ends the dialog: destroying the
  // window from inside its close request must not answer a second time.
  g_signal_handlers_disconnect_by_func(dialog, G_CALLBACK(handle_choice), data);
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (response == kChoiceShow) {
    GError* error = NULL;
    if (!g_app_info_launch_default_for_uri(pending->url, NULL, &error)) {
      g_warning("open setup instructions: %s", error->message);
      g_error_free(error);
    }
  }
  release_pending(pending);
}

static void show_dialog(GtkApplication* app, gpointer data) {
  GtkWidget* dialog =
      gtk_message_dialog_new(NULL, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", kMessage);
  Pending* pending = g_new0(Pending, 1);
  pending->app = app;
  pending->url = g_strdup(data);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kDetail);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kCloseLabel, kChoiceClose);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kShowLabel, kChoiceShow);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kChoiceShow);
  g_application_hold(G_APPLICATION(app));
  g_signal_connect(dialog, "response", G_CALLBACK(handle_choice), pending);
  // The toolkit keeps the shown window; the dialog is destroyed when it is answered.
  gtk_window_present(GTK_WINDOW(dialog));
}

#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    // An exec with an empty argument list leaves no invocation name to show.
    fprintf(stderr, "usage: %s SETUP_URL\n", argc > 0 ? argv[0] : "setup-notice");
    return 2;
  }
  g_set_application_name("Tarnwick");
  gtk_window_set_default_icon_name("tarnwick");
  GtkApplication* app = gtk_application_new(SETUP_NOTICE_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(show_dialog), argv[1]);
  // The command line is the launcher's, not GTK's: the application sees no arguments.
  int status = g_application_run(G_APPLICATION(app), 0, NULL);
  g_object_unref(app);
  return status;
}
