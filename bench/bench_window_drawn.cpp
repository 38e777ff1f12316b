// Waits until an X window shows a drawn page and prints the seconds since a given moment. A
// window that holds no page, or a page not yet painted, is one flat colour (the launcher's
// background); a drawn page has its picture and texts, so many colours. The window is sampled
// every 10 ms on a grid of every fourth pixel; an unmapped window is waited for.
// Usage: bench_window_drawn <window id> <since: seconds since the epoch> [timeout seconds]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

constexpr int kStep = 4;
constexpr size_t kDrawnColours = 64;

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

size_t coloursOf(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < attributes.height && colours.size() < kDrawnColours; y += kStep)
    for (int x = 0; x < attributes.width; x += kStep) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_window_drawn <window id> <since> [timeout seconds]\n", stderr);
    return 2;
  }
  Window window = std::strtoul(argv[1], nullptr, 0);
  double since = std::strtod(argv[2], nullptr);
  double timeout = argc > 3 ? std::strtod(argv[3], nullptr) : 30;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XSetErrorHandler(ignoreErrors);
  double deadline = now() + timeout;
  while (now() < deadline) {
    if (coloursOf(display, window) >= kDrawnColours) {
      std::printf("%.3f\n", now() - since);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fputs("bench_window_drawn: the window showed no drawn page in time\n", stderr);
  return 1;
}
