// Runs a piece of a test in a forked child with its standard output captured, so that
// exits, aborts and lines on stdout can be checked without touching the test process.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
    bool exited = false; // ended by exit(); code in exit_code
    int exit_code = -1;
    int signal = 0;      // the signal that ended it
    std::string out;     // everything written on standard output
};

// The child returns from body with exit status 0 unless body exits itself.  A child that
// runs longer than seconds is killed by SIGALRM.  The child has only the calling thread, and
// any lock another thread held at the fork stays held in it (the sanitizers' allocator has
// no fork handler): start the threads body needs, servers among them, in body.
inline child_result run_in_child(const std::function<void()> &body, unsigned seconds = 10)
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        close(p[1]);
        alarm(seconds);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(p[1]);
    child_result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) != 0) {
        if (n > 0)
            r.out.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}
