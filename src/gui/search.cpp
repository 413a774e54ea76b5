// The browser's X remote-control protocol as the front end speaks it (the lock, the command and
// the answer are properties of the browser's top-level window), the PATH search and the start
// of a browser program.
#include "gui/search.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xmu/WinUtil.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <forms.h>

#include "gui/actions.h"
#include "gui/gui_state.h"

namespace {

// Shows a URL in a web browser, first by asking one that is already running and otherwise by
// starting a program found on the PATH. browser_remote opens its own X connection, finds the
// browser's window, takes the lock property, writes the command property, waits for the response
// property and then removes the lock. The waits run on that connection's event queue, so the
// window's events must be selected before the lock is tried. gui_show_url ties both ways together
// and asks the user before it starts anything.
constexpr const char *BROWSER_PROGRAM = "netscape";
constexpr size_t COMMAND_MAX = 511;
constexpr size_t HOST_NAME_MAX_KEPT = 100;
// In bytes; XGetWindowProperty counts in units of four, hence the division by 4 where it is used.
constexpr long VERSION_PROPERTY_MAX = 65536;
constexpr int DEFAULT_TIMEOUT_MS = 5000;

int timeout_ms = DEFAULT_TIMEOUT_MS;

// X errors on the browser's window (it may go away at any time) are noted, not fatal.
bool X_error_seen = false;
// Xlib's default handler would end the program. Requests are answered later than they are sent, so
// the flag is meaningful only after a round trip to the server.
int note_X_error(Display *, XErrorEvent *)
{
    X_error_seen = true;
    return 0;
}

// One remote-control exchange on a connection of its own, closed at the end.
struct remote {
    Display *d = nullptr;
    Atom version = 0, lock = 0, command = 0, response = 0;
    Window window = 0;
    // Set by next_event when the window's DestroyNotify arrives; the waiting loops and the release
    // of the lock look at it.
    bool destroyed = false;
    int (*saved_handler)(Display *, XErrorEvent *) = nullptr;

    // Without a display d stays null and no handler is installed; callers must check d before
    // using the other methods.
    remote()
    {
        d = XOpenDisplay(nullptr);
        if (!d)
            return;
        saved_handler = XSetErrorHandler(note_X_error);
        version = XInternAtom(d, "_MOZILLA_VERSION", False);
        lock = XInternAtom(d, "_MOZILLA_LOCK", False);
        command = XInternAtom(d, "_MOZILLA_COMMAND", False);
        response = XInternAtom(d, "_MOZILLA_RESPONSE", False);
    }
    ~remote()
    {
        if (!d)
            return;
        // Closing still sends and syncs outstanding requests, so the noting handler must stay in
        // place until it is done. The handler is global to the process and has to be put back for
        // the program's other connection.
        XCloseDisplay(d);
        XSetErrorHandler(saved_handler);
    }
    // A copy would close the same display twice.
    remote(const remote &) = delete;
    remote &operator=(const remote &) = delete;

    // A STRING property of w; false when it cannot be read or is absent.
    bool read_string(Window w, Atom property, bool remove, std::string *text)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        X_error_seen = false;
        // With remove set, the server deletes the property in the same request that reads it,
        // which is also how the lock is released.
        int st = XGetWindowProperty(d, w, property, 0, VERSION_PROPERTY_MAX / 4, remove ? True : False, XA_STRING,
                                    &type, &format, &items, &after, &data);
        // Brings in any error of the request before the flag is tested. False keeps queued events,
        // which the waits for the lock and the answer depend on.
        XSync(d, False);
        bool ok = st == Success && !X_error_seen && type != None && data;
        // A null text turns the call into a plain test for the property.
        if (ok && text)
            text->assign(reinterpret_cast<const char *>(data), items);
        if (data)
            XFree(data);
        return ok;
    }

    // The first child of the root that names the virtual root, else the root itself.
    Window virtual_root()
    {
        Window root = DefaultRootWindow(d), parent, *children = nullptr;
        unsigned count = 0;
        Window found = root;
        Atom vroot = XInternAtom(d, "__SWM_VROOT", False);
        if (XQueryTree(d, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && found == DefaultRootWindow(d); i++) {
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char *data = nullptr;
                // Xlib hands out 32-bit property items as longs, the size of a Window, which is
                // why the data can be read through a Window pointer.
                if (XGetWindowProperty(d, children[i], vroot, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                       &data) == Success &&
                    type == XA_WINDOW && items == 1 && data)
                    found = *reinterpret_cast<Window *>(data);
                if (data)
                    XFree(data);
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    // The top-most top-level window that carries the version property.
    Window browser_window()
    {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, virtual_root(), &root, &parent, &children, &count))
            return 0;
        Window found = 0;
        // XQueryTree lists children from bottom to top, so the walk runs backwards: with three
        // children it visits 2, 1, 0 and stops at the first match.
        for (unsigned i = count; i-- > 0 && !found;) {
            // A window manager usually puts its frame around a client; the version property is on
            // the client inside, so the frame itself would not match.
            Window client = XmuClientWindow(d, children[i]);
            if (read_string(client, version, false, nullptr))
                found = client;
        }
        if (children)
            XFree(children);
        return found;
    }

    // The next event within the deadline; false when none came.
    bool next_event(double deadline, XEvent *e)
    {
        // Events already queued are taken even when the deadline has passed. XPending also sends
        // buffered requests, so the wait cannot stall on an unsent one.
        while (!XPending(d)) {
            double left = deadline - gui_monotonic_ms();
            if (left <= 0)
                return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0.
            // A signal just leads to another round with the time that remains.
            if (poll(&p, 1, int(left) + 1) < 0 && errno != EINTR)
                return false;
        }
        XNextEvent(d, e);
        if (e->type == DestroyNotify && e->xdestroywindow.window == window)
            destroyed = true;
        return true;
    }

    bool property_event(const XEvent &e, Atom property, int state) const
    {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
               e.xproperty.state == state;
    }

    // Takes the lock, waiting (bounded) while another client holds it.
    int take_lock(const std::string &text)
    {
        for (;;) {
            // The grab makes test and set one step: without it two clients could both see no lock
            // and both write theirs.
            XGrabServer(d);
            bool taken = false;
            if (!read_string(window, lock, false, nullptr)) {
                XChangeProperty(d, window, lock, XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
                taken = true;
            }
            XUngrabServer(d);
            // Pushes the ungrab out at once; left in the buffer, it would keep all other clients
            // frozen during the wait below.
            XSync(d, False);
            if (taken)
                return BROWSER_DONE;
            double deadline = gui_monotonic_ms() + timeout_ms;
            XEvent e;
            for (;;) {
                if (!next_event(deadline, &e))
                    return BROWSER_ABSENT;
                if (destroyed)
                    return BROWSER_FAILED;
                // A deleted lock is only a chance to try again, as another client may be quicker;
                // the outer loop repeats the test under a new grab.
                if (property_event(e, lock, PropertyDelete))
                    break;
            }
        }
    }

    // Sends the command and waits (bounded) for the answer that decides.
    int send_command(const char *text)
    {
        XChangeProperty(d, window, command, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(text), int(strlen(text)));
        XFlush(d);
        // Set once for the whole exchange, so interim answers do not extend it.
        double deadline = gui_monotonic_ms() + timeout_ms;
        XEvent e;
        while (next_event(deadline, &e)) {
            if (destroyed)
                return BROWSER_FAILED;
            // Reading the answer deletes the property and so causes an event of its own; asking
            // for a new value filters that one out.
            if (!property_event(e, response, PropertyNewValue))
                continue;
            std::string answer;
            if (!read_string(window, response, true, &answer) || answer.size() < 5)
                return BROWSER_FAILED;
            switch (answer[0]) {
            // The first character decides: "1" is an interim answer, and this continue goes back
            // to the while loop for the next one.
            case '1': continue;
            case '2': return BROWSER_DONE;
            case '3':
            case '4':
            // The digit itself is the result: an answer that starts with "509" returns 5.
            case '5': return answer[0] - '0';
            default: return BROWSER_FAILED;
            }
        }
        return BROWSER_FAILED;
    }
};

// "pid<n>@<host>", made once.
const std::string *lock_text()
{
    static std::string text;
    if (text.empty()) {
        // Zero-filled and one byte longer than gethostname may use, so the name ends in a null
        // byte even when it is cut off.
        char host[HOST_NAME_MAX_KEPT + 1] = {};
        // The text stays empty on failure, so the next call tries again.
        if (gethostname(host, HOST_NAME_MAX_KEPT) != 0)
            return nullptr;
        text = "pid" + std::to_string(getpid()) + "@" + host;
    }
    return &text;
}

} // namespace

// Applies separately to the wait for the lock and to the wait for the answer, from the next wait
// on.
void browser_set_timeout(int milliseconds)
{
    timeout_ms = milliseconds;
}

int browser_remote(const char *command)
{
    const std::string *text = lock_text();
    remote r;
    if (!r.d || !text)
        return BROWSER_ABSENT;
    r.window = r.browser_window();
    if (!r.window)
        return BROWSER_ABSENT;
    // Must precede take_lock: a lock deleted between the failed test and the wait is then already
    // in the queue instead of missed.
    XSelectInput(r.d, r.window, PropertyChangeMask | StructureNotifyMask);
    // Both a timeout and a vanished window count as absent here, since no command has been sent
    // yet; after sending, the same troubles give BROWSER_FAILED.
    if (r.take_lock(*text) != BROWSER_DONE)
        return BROWSER_ABSENT;
    int result = r.send_command(command);
    // The lock is given back whatever the answer, unless the browser has gone.
    if (!r.destroyed)
        r.read_string(r.window, r.lock, true, nullptr);
    return result;
}

int browser_open_url(const char *url)
{
    char command[COMMAND_MAX + 1];
    snprintf(command, sizeof command, "openURL(%s,new-window)", url);
    return browser_remote(command);
}

std::vector<std::string> gui_path_directories()
{
    const char *path = getenv("PATH");
    std::string p = path ? path : "/bin:/usr/bin";
    std::vector<std::string> dirs;
    size_t from = 0;
    while (from <= p.size()) {
        size_t colon = p.find(':', from);
        if (colon == std::string::npos)
            colon = p.size();
        // Keeps absolute directories in their order and drops empty and relative entries:
        // "/bin::lib:/usr/bin" gives "/bin" and "/usr/bin". The length test comes first, so a
        // trailing colon reads no character past the end.
        if (colon > from && p[from] == '/')
            dirs.push_back(p.substr(from, colon - from));
        from = colon + 1;
    }
    return dirs;
}

std::string search_path(const char *program)
{
    for (const std::string &dir : gui_path_directories()) {
        std::string candidate = dir + "/" + program;
        struct stat sb;
        // The regular-file test is needed because access grants X_OK on searchable directories
        // too.
        if (stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Returns 0 once the grandchild has been forked; whether the program could then be executed is not
// reported.
int browser_start(const char *program, const char *url)
{
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The browser runs as a grandchild, which nobody has to wait for.
        pid_t browser = fork();
        // Taken in the middle process, and also when the second fork fails; its exit status is
        // what the caller waits for. _exit leaves the exit handlers and stdio buffers copied from
        // the parent alone.
        if (browser != 0)
            _exit(browser < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            if (null > 2)
                close(null);
        }
        // Keeps the browser from inheriting open files and the X connections. The loop serves
        // kernels without close_range.
        if (close_range(3, ~0u, 0) != 0)
            for (int fd = 3; fd < 65536; fd++)
                close(fd);
        // The program sees this fixed name as its argv[0], whatever path it was found under.
        const char *argv[] = {BROWSER_PROGRAM, url, nullptr};
        execv(program, const_cast<char *const *>(argv));
        _exit(1);
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void gui_show_url(const char *url)
{
    // Any other result, be it no browser, a refusal or a timeout, leads on to starting one.
    if (browser_open_url(url) == BROWSER_DONE)
        return;
    std::string program = search_path(BROWSER_PROGRAM);
    if (program.empty()) {
        fl_show_message("This resource is located at the following URL:\n", url,
                        "\nYou need a Web Browser (e.g. Netscape) to access it.");
        return;
    }
    char question[1024];
    snprintf(question, sizeof question,
             "This resource is located at the following URL:\n\n%s\n\nDo you want skgui to start Netscape to see it ?",
             url);
    // 1 is the Yes answer; -1 asks for no preselected button.
    if (fl_show_question(question, -1) != 1)
        return;
    gui_alert("Please wait...", "skgui is starting your Netscape Browser", "This may take a few seconds");
    browser_start(program.c_str(), url);
}
