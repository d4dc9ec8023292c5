/*
 * Each call opens its own X connection, counts the pointer image's pixels with nonzero alpha and
 * closes it again.
 */
#include "x_cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace lumaphore::whole_app {

std::optional<int> x_pointer_visible_pixels() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<int> visible;
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(display, &event_base, &error_base)) {
    if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
      int count = 0;
      const int pixels = image->width * image->height;
      // One ARGB pixel in each unsigned long.
      for (int i = 0; i < pixels; ++i) {
        // Alpha is bits 24 to 31; the mask drops anything a 64-bit long holds above them:
        // 0x80FF0000 gives 0x80 and counts.
        if (((image->pixels[i] >> 24) & 0xFF) != 0) ++count;
      }
      visible = count;
      // The pixels share the image's allocation, so this frees both.
      XFree(image);
    }
  }
  XCloseDisplay(display);
  return visible;
}

}  // namespace lumaphore::whole_app
