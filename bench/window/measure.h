/*
 * Prints two measurements of a web view to stdout. WatchFirstPaint hooks the view's load signal, a
 * finished load runs Probe, and Probe's script result stops the clock and starts the timer that
 * prints memory and then calls done. One heap-allocated Watch is passed to each of these
 * callbacks, so they depend on the main loop running.
 */
#pragma once
// Shared by both benchmark programs: first paint = the page has run two animation frames after
// its load finished; memory = VmRSS of this process after 10 s idle.

#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace tw_bench {

inline long RSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // stol skips the padding and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Watch {
  std::chrono::steady_clock::time_point start;
  std::function<void()> done;
  bool reported = false;
};

inline void Probe(WebKitWebView* view, Watch* w) {
  webkit_web_view_call_async_javascript_function(
      view,
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return document.readyState;", -1,
      nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A failed script leaves reported unset, so a later finished load can still report.
        if (v == nullptr) {
          g_clear_error(&err);
          return;
        }
        g_object_unref(v);
        // Several loads may finish before or after the first report; this flag keeps it to one
        // timer and one call of done.
        if (w->reported) return;
        w->reported = true;
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w->start).count();
        std::printf("first_paint_ms %.1f\n", ms);
        // Piped stdout is block-buffered, so flush before the ten-second wait.
        std::fflush(stdout);
        g_timeout_add_seconds(
            10,
            +[](gpointer d) -> gboolean {
              auto* w = static_cast<Watch*>(d);
              std::printf("rss_kib_after_10s %ld\n", RSSKiB());
              std::fflush(stdout);
              w->done();
              return G_SOURCE_REMOVE;
            },
            w);
      },
      w);
}

inline void WatchFirstPaint(WebKitWebView* view, std::chrono::steady_clock::time_point start,
                            std::function<void()> done) {
  auto* w = new Watch{start, std::move(done)};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) Probe(v, static_cast<Watch*>(d));
                   }),
                   w);
}

}  // namespace tw_bench
