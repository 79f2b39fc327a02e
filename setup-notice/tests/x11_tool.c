// What the dialog tests need of the X display beyond xdotool:
//   x11_tool shot WINDOW FILE   saves the window's picture as a PNG, once it shows more than one colour
//   x11_tool close WINDOW       asks the window to close as its title bar's close control would
// WINDOW is an X window id in decimal or hexadecimal (as xdotool prints it).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int save_png(XImage* image, const char* path) {
  FILE* file = fopen(path, "wb");
  if (file == NULL) return 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png == NULL ? NULL : png_create_info_struct(png);
  unsigned char* row = malloc((size_t)image->width * 3);
  int ok = 0;
  if (png != NULL && info != NULL && row != NULL && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        row[x * 3] = (pixel & image->red_mask) >> 16;
        row[x * 3 + 1] = (pixel & image->green_mask) >> 8;
        row[x * 3 + 2] = pixel & image->blue_mask;
      }
      png_write_row(png, row);
    }
    png_write_end(png, info);
    ok = 1;
  }
  png_destroy_write_struct(&png, &info);
  free(row);
  return fclose(file) == 0 && ok;
}

// Whether the picture has been drawn: a window that was only just mapped is one flat colour.
static int drawn(XImage* image) {
  unsigned long first = XGetPixel(image, 0, 0);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      if (XGetPixel(image, x, y) != first) return 1;
  return 0;
}

static int shot(Display* display, Window window, const char* path) {
  struct timespec pause = {0, 50 * 1000 * 1000};
  for (int attempt = 0; attempt < 60; ++attempt) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return 0;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image != NULL && (drawn(image) || attempt == 59)) {
      int ok = save_png(image, path);
      XDestroyImage(image);
      return ok;
    }
    if (image != NULL) XDestroyImage(image);
    nanosleep(&pause, NULL);
  }
  return 0;
}

static void close_window(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

int main(int argc, char** argv) {
  int is_shot = argc == 4 && strcmp(argv[1], "shot") == 0;
  int is_close = argc == 3 && strcmp(argv[1], "close") == 0;
  if (!is_shot && !is_close) {
    fprintf(stderr, "usage: %s shot WINDOW FILE | close WINDOW\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x11_tool: cannot open the display\n");
    return 1;
  }
  Window window = (Window)strtoul(argv[2], NULL, 0);
  int status = 0;
  if (is_shot) {
    status = shot(display, window, argv[3]) ? 0 : 1;
    if (status != 0) fprintf(stderr, "x11_tool: cannot save window %s to %s\n", argv[2], argv[3]);
  } else {
    close_window(display, window);
  }
  XCloseDisplay(display);
  return status;
}
