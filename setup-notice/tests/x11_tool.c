// What the dialog tests need of the X display beyond xdotool:
//   x11_tool shot WINDOW FILE   saves the window's picture as a PNG, once it shows more than one colour
//   x11_tool close WINDOW       asks the window to close as its title bar's close control would
//   x11_tool box FILE COLOUR    prints "left top right bottom" (right and bottom exclusive) of the
//                               pixels of such a PNG that have COLOUR ("#rrggbb", each channel
//                               within 40) or, for "drawn", that differ from its top-left pixel
//                               (the background) by more than that; "none" when no pixel does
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

static int near(const unsigned char* pixel, const unsigned char* colour) {
  for (int c = 0; c < 3; ++c)
    if (abs(pixel[c] - colour[c]) > 40) return 0;
  return 1;
}

static int box(const char* path, const char* colour_text) {
  unsigned char colour[3];
  int drawn_pixels = strcmp(colour_text, "drawn") == 0;
  unsigned int rgb = 0;
  if (!drawn_pixels) {
    if (colour_text[0] != '#' || strlen(colour_text) != 7 || sscanf(colour_text + 1, "%6x", &rgb) != 1) return 0;
    colour[0] = (rgb >> 16) & 0xff;
    colour[1] = (rgb >> 8) & 0xff;
    colour[2] = rgb & 0xff;
  }
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return 0;
  image.format = PNG_FORMAT_RGB;
  unsigned char* pixels = malloc(PNG_IMAGE_SIZE(image));
  if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
    free(pixels);
    png_image_free(&image);
    return 0;
  }
  const int width = (int)image.width, height = (int)image.height;
  int left = width, top = height, right = 0, bottom = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = pixels + ((size_t)y * width + x) * 3;
      if (drawn_pixels ? near(p, pixels) : !near(p, colour)) continue;
      if (x < left) left = x;
      if (y < top) top = y;
      if (x + 1 > right) right = x + 1;
      if (y + 1 > bottom) bottom = y + 1;
    }
  }
  if (right == 0) {
    printf("none\n");
  } else {
    printf("%d %d %d %d\n", left, top, right, bottom);
  }
  free(pixels);
  return 1;
}

int main(int argc, char** argv) {
  int is_shot = argc == 4 && strcmp(argv[1], "shot") == 0;
  int is_close = argc == 3 && strcmp(argv[1], "close") == 0;
  if (argc == 4 && strcmp(argv[1], "box") == 0) {
    if (box(argv[2], argv[3])) return 0;
    fprintf(stderr, "x11_tool: cannot read %s, or %s is no colour\n", argv[2], argv[3]);
    return 1;
  }
  if (!is_shot && !is_close) {
    fprintf(stderr, "usage: %s shot WINDOW FILE | close WINDOW | box FILE COLOUR\n", argv[0]);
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
