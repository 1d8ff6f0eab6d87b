#include "DialogWindow.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A window may be gone by the time it is asked about: such errors are
// expected here, and the plug-in draws nothing else on X.
int IgnoreError(Display *, XErrorEvent *) { return 0; }

// The pid Wine gives a window (_NET_WM_PID), 0 when it has none.
pid_t WindowPid(Display *d, Window w) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1)
        pid = (pid_t) * (const unsigned long *)data;
    if (data)
        XFree(data);
    return pid;
}

// Makes the dialog GIMP's and puts its centre on the centre of GIMP's
// window (both in root coordinates).
void Attach(Display *d, Window dialog, Window parent) {
    XWindowAttributes p, w;
    Window child;
    int px = 0, py = 0;
    if (!XGetWindowAttributes(d, parent, &p) || !XGetWindowAttributes(d, dialog, &w) ||
        !XTranslateCoordinates(d, parent, p.root, 0, 0, &px, &py, &child))
        return;
    XSetTransientForHint(d, dialog, parent);
    XMoveWindow(d, dialog, px + (p.width - w.width) / 2, py + (p.height - w.height) / 2);
    XFlush(d);
}

// New top-level windows appear on the root; each is then followed itself
// until it maps (Wine names its process before that).  The first of the
// host's to map is the dialog.
void Watch(DialogWatch *watch) {
    Display *d = (Display *)watch->display;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {watch->stop[0], POLLIN, 0}};
    while (true) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == CreateNotify && !e.xcreatewindow.override_redirect)
                XSelectInput(d, e.xcreatewindow.window, StructureNotifyMask);
            if (e.type == MapNotify && !e.xmap.override_redirect &&
                WindowPid(d, e.xmap.window) == watch->host) {
                Attach(d, e.xmap.window, (Window)watch->parent);
                return;
            }
        }
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
    }
}

}  // namespace

bool StartDialogWatch(uint64_t parent, pid_t host, DialogWatch *watch) {
    if (!parent || host <= 0)
        return false;
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    if (pipe(watch->stop) != 0) {
        XCloseDisplay(d);
        return false;
    }
    XSetErrorHandler(IgnoreError);
    watch->display = d;
    watch->parent = parent;
    watch->host = host;
    watch->thread = std::thread(Watch, watch);
    return true;
}

void StopDialogWatch(DialogWatch *watch) {
    if (!watch->display)
        return;
    const char byte = 0;
    while (write(watch->stop[1], &byte, 1) < 0 && errno == EINTR) {
    }
    watch->thread.join();
    XCloseDisplay((Display *)watch->display);
    close(watch->stop[0]);
    close(watch->stop[1]);
    *watch = DialogWatch();
}
