// setup-notice: the package launcher runs this instead of Tarnwick when the web-view runtime
// Tarnwick needs is missing. It shows one alert that says so and, on request, opens the page
// with the setup instructions in the desktop's default handler for its address.
//
// It runs on GTK 4.8 (Debian 12) with an alert window of its own that behaves as the alert dialog
// and URI launcher of GTK 4.10 do; built against 4.10 or later it uses those directly.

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

// GTK 4.8 has no alert dialog, and a GtkDialog without a transient parent warns whenever it is
// shown; the notice has no parent to give it. So the alert is a window of its own: the message
// as its heading, the detail, and the two buttons in its bottom row, the default one marked.

typedef struct {
  Pending* pending;
  GtkWindow* window;
  gboolean answered;
} Alert;

static void answer(Alert* alert, int choice) {
  // One answer ends the alert: destroying the window from inside its close request must not
  // answer a second time.
  if (alert->answered) return;
  alert->answered = TRUE;
  Pending* pending = alert->pending;
  gtk_window_destroy(alert->window);
  if (choice == kChoiceShow) {
    GError* error = NULL;
    if (!g_app_info_launch_default_for_uri(pending->url, NULL, &error)) {
      g_warning("open setup instructions: %s", error->message);
      g_error_free(error);
    }
  }
  release_pending(pending);
}

static void on_close_clicked(GtkButton* button, gpointer data) {
  (void)button;
  answer(data, kChoiceClose);
}

static void on_show_clicked(GtkButton* button, gpointer data) {
  (void)button;
  answer(data, kChoiceShow);
}

// Escape and the window's close control count as "Close".
static gboolean on_close_request(GtkWindow* window, gpointer data) {
  (void)window;
  answer(data, kChoiceClose);
  return TRUE;
}

static gboolean on_escape(GtkWidget* widget, GVariant* args, gpointer data) {
  (void)widget;
  (void)args;
  answer(data, kChoiceClose);
  return TRUE;
}

static GtkWidget* text_label(const char* text, const char* css_class) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 44);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  if (css_class != NULL) gtk_widget_add_css_class(label, css_class);
  return label;
}

static void show_dialog(GtkApplication* app, gpointer data) {
  Pending* pending = g_new0(Pending, 1);
  pending->app = app;
  pending->url = g_strdup(data);
  GtkWidget* window = gtk_window_new();
  Alert* alert = g_new0(Alert, 1);
  alert->pending = pending;
  alert->window = GTK_WINDOW(window);
  // The alert record lives as long as the window.
  g_object_set_data_full(G_OBJECT(window), "setup-notice-alert", alert, g_free);
  gtk_window_set_application(GTK_WINDOW(window), app);
  gtk_window_set_title(GTK_WINDOW(window), "Tarnwick");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_widget_add_css_class(window, "dialog");
  gtk_widget_add_css_class(window, "message");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_margin_top(texts, 28);
  gtk_widget_set_margin_bottom(texts, 24);
  gtk_widget_set_margin_start(texts, 30);
  gtk_widget_set_margin_end(texts, 30);
  gtk_box_append(GTK_BOX(texts), text_label(kMessage, "title-3"));
  gtk_box_append(GTK_BOX(texts), text_label(kDetail, NULL));
  gtk_box_append(GTK_BOX(box), texts);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  gtk_widget_set_margin_start(buttons, 12);
  gtk_widget_set_margin_end(buttons, 12);
  gtk_widget_set_margin_bottom(buttons, 12);
  GtkWidget* close = gtk_button_new_with_label(kCloseLabel);
  GtkWidget* show = gtk_button_new_with_label(kShowLabel);
  gtk_widget_add_css_class(show, "suggested-action");
  gtk_box_append(GTK_BOX(buttons), close);
  gtk_box_append(GTK_BOX(buttons), show);
  gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(GTK_WINDOW(window), box);

  g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked), alert);
  g_signal_connect(show, "clicked", G_CALLBACK(on_show_clicked), alert);
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), alert);
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, 0), gtk_callback_action_new(on_escape, alert, NULL)));
  gtk_widget_add_controller(window, keys);
  // Return on the fresh alert chooses the default button.
  gtk_window_set_default_widget(GTK_WINDOW(window), show);
  gtk_widget_grab_focus(show);

  g_application_hold(G_APPLICATION(app));
  gtk_window_present(GTK_WINDOW(window));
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
