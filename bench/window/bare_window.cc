// The yardstick: a bare GTK 4 + WebKitGTK program that opens one window on a static page.
// Prints the time from process start to the first painted frame, then (after 10 s idle) the
// main process's resident memory. With --stay it keeps the window open until it is ended (the
// idle measurement reads it from outside).

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "measure.h"

static bool stay = false;
static const char* kPage = "<!doctype html><title>bare</title><h1>Hello</h1><p>A static page.</p>";

int main(int argc, char** argv) {
  stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
  auto start = std::chrono::steady_clock::now();
  GtkApplication* app = gtk_application_new("org.tarnwick.BareBench", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                     auto* start = static_cast<std::chrono::steady_clock::time_point*>(data);
                     GtkWidget* win = gtk_application_window_new(a);
                     gtk_window_set_default_size(GTK_WINDOW(win), 1100, 740);
                     GtkWidget* view = webkit_web_view_new();
                     gtk_window_set_child(GTK_WINDOW(win), view);
                     webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
                     gtk_window_present(GTK_WINDOW(win));
                     tw_bench::WatchFirstPaint(WEBKIT_WEB_VIEW(view), *start, [a] {
                       if (!stay) g_application_quit(G_APPLICATION(a));
                     });
                   }),
                   &start);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
