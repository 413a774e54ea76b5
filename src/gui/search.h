// Help pages in a web browser: a running Netscape-compatible browser is asked through its X
// remote-control properties, else the browser program is started (or the address shown).
#pragma once

#include <string>
#include <vector>

// Shows one help page.
void gui_show_url(const char *url);

// Results of the remote operations.
constexpr int BROWSER_DONE = 0;
constexpr int BROWSER_FAILED = 6;  // the window went away, or no usable answer came
constexpr int BROWSER_ABSENT = -1; // no display, no browser window, or the lock was not had
// "openURL(<url>,new-window)" sent to a running browser: BROWSER_DONE, the class digit 3, 4 or
// 5 of an error answer, BROWSER_FAILED or BROWSER_ABSENT.
int browser_open_url(const char *url);
int browser_remote(const char *command);
// Bounds each wait for the browser's lock and for its answer (tests shorten it).
void browser_set_timeout(int milliseconds);

// The absolute directories of PATH ("/bin:/usr/bin" without one): relative and empty entries,
// which would mean the current directory, are left out.
std::vector<std::string> gui_path_directories();
// The first regular file named program in those directories that may be executed; empty when none.
std::string search_path(const char *program);
// Starts program (a path) with url as its only argument, without the front end's descriptors;
// the child is reaped.  0, or -1 when it cannot be started.
int browser_start(const char *program, const char *url);
