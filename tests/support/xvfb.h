/*
** A private X server for window tests: Xvfb on a display number nobody
** holds, stopped by process id, plus the window manager's part a test
** needs without one (asking a window to close, as a close button does).
*/
#ifndef LUMANET_TESTS_SUPPORT_XVFB_H
#define LUMANET_TESTS_SUPPORT_XVFB_H

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

struct xvfb {
  std::unique_ptr<child> proc;
  int number = -1;
  std::string display; /* ":N" */

  explicit xvfb(const std::string &log_dir) {
    for (int n = 90 + (int)(getpid() % 400); n < 990 && number < 0; n++) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(sock.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
      std::string d = ":" + std::to_string(n);
      proc.reset(new child({"/usr/bin/Xvfb", d, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                           log_dir + "/xvfb.out", log_dir + "/xvfb.err"));
      if (wait_until([&] { return access(sock.c_str(), F_OK) == 0 || !proc->running(); }, 20000) &&
          proc->running()) {
        number = n, display = d;
      } else {
        proc.reset(); /* that number was taken meanwhile: try the next */
      }
    }
  }
  bool ok() const { return number >= 0; }
  ~xvfb() {
    if (proc && proc->pid > 0) {
      kill(proc->pid, SIGTERM);
      proc->wait(10);
    }
  }
  /* xdotool on this display; its output. */
  std::string xdotool(const std::string &args) const {
    return run_cmd("DISPLAY=" + display + " xdotool " + args).out;
  }
  /* The id of the first window with that exact title ("" when none);
  ** only_visible counts mapped windows only. */
  std::string window(const std::string &title, bool only_visible = false) const {
    std::string out = xdotool(std::string("search ") + (only_visible ? "--onlyvisible " : "") + "--name '^" + title + "$'");
    return out.substr(0, out.find('\n'));
  }
  /* What a close button does: WM_DELETE_WINDOW to the window. */
  bool close_window(const std::string &id) const {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(id.c_str(), nullptr, 10);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    bool ok = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
    XSync(d, False);
    XCloseDisplay(d);
    return ok;
  }
};

#endif
