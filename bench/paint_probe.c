// Starts a program and waits for the first painted frame of its window: the first capture of its
// largest top-level window that shows more than a few colours (a flat colour is not painted).
//   paint-probe TIMEOUT_S PROGRAM [ARGS...]
// Prints "SECONDS PID" and leaves the program running (its output goes to the null device);
// prints "timeout PID" and exits 1 when nothing was painted in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kPaintedColours = 16 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static long window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    pid = (long)*(unsigned long*)data;
  if (data) XFree(data);
  return pid;
}

// Distinct pixel values in a sample of the window, up to the limit.
static int colours(Display* d, Window w, int width, int height) {
  XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long seen[kPaintedColours];
  int n = 0;
  for (int y = 0; y < height && n < kPaintedColours; y += 3) {
    for (int x = 0; x < width && n < kPaintedColours; x += 3) {
      unsigned long p = XGetPixel(img, x, y);
      int i = 0;
      while (i < n && seen[i] != p) ++i;
      if (i == n) seen[n++] = p;
    }
  }
  XDestroyImage(img);
  return n;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: paint-probe TIMEOUT_S PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paint-probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);  // windows come and go while we look
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const double timeout = atof(argv[1]);
  const double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    // Its output must not hold the caller's pipe open.
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  while (now() - start < timeout) {
    Window root_ret, parent, *children = NULL;
    unsigned int count = 0;
    Window best = 0;
    int best_w = 0, best_h = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.width < 200 || a.height < 200 || a.width * a.height <= best_w * best_h) continue;
        if (window_pid(d, children[i], pid_atom) != pid) continue;
        best = children[i], best_w = a.width, best_h = a.height;
      }
      if (children) XFree(children);
    }
    if (best && colours(d, best, best_w, best_h) >= kPaintedColours) {
      printf("%.3f %d\n", now() - start, (int)pid);
      return 0;
    }
    usleep(5000);
  }
  printf("timeout %d\n", (int)pid);
  return 1;
}
