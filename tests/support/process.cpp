/*
 * Runs a child program with its output captured through two pipes and a deadline on reading them.
 * Spawning forks, wires the descriptors and environment, and hands back a handle; finishing polls
 * both pipes until they end or time runs out, then reaps the child and clears the handle. The
 * pipe-fed variant adds a writer thread between those two steps.
 */
#include "support/process.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <thread>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now()
{
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

std::string test_display()
{
    std::string path = std::string(SK_BUILD_DIR) + "/xvfb/xvfb.display";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);
    std::string d = buf;
    while (!d.empty() && (d.back() == '\n' || d.back() == ' '))
        d.pop_back();
    return d;
}

std::string build_program(const std::string &name)
{
    return std::string(SK_BUILD_DIR) + "/" + name;
}

spawned_program spawn_program(const std::vector<std::string> &argv, const run_options &opt)
{
    int out[2], err[2];
    // Close-on-exec keeps these ends out of the program; the copies dup2 makes on 1 and 2 lack the
    // flag and survive execv.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (int fd : opt.keep_fds) {
            int flags = fcntl(fd, F_GETFD);
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // Removal comes first, so a name in both lists ends up set to its env value.
        for (const auto &n : opt.unset)
            unsetenv(n.c_str());
        for (const auto &e : opt.env) {
            // Splits at the first '=', so A=b=c sets A to "b=c".
            auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path; a failed exec shows up as exit
        // status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held these writing ends, its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    spawned_program p;
    p.pid = pid;
    p.out_fd = out[0];
    p.err_fd = err[0];
    p.deadline = now() + opt.timeout_seconds;
    return p;
}

run_result finish_program(spawned_program &p)
{
    run_result r;
    pid_t pid = p.pid;
    double deadline = p.deadline;
    pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // Whole milliseconds, truncated: 0.4 ms left becomes 0 and counts as timed out.
        int left = int((deadline - now()) * 1000);
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    // After a kill at the deadline this normally yields signal 9, with exit_code still -1.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    p = spawned_program{};
    return r;
}

run_result run_program(const std::vector<std::string> &argv, const run_options &opt)
{
    auto p = spawn_program(argv, opt);
    return finish_program(p);
}

run_result run_reading_pipe(std::vector<std::string> argv, const std::string &bytes, run_options opt)
{
    int p[2];
    // Only the reading end reaches the program: the writing end's close is its end of input.
    if (pipe2(p, O_CLOEXEC) != 0)
        return {};
    // The child inherits the descriptor under the same number, so the parent's number is valid in
    // its arguments.
    for (auto &a : argv)
        if (a == "fd:PIPE")
            a = "fd:" + std::to_string(p[0]);
    opt.keep_fds.push_back(p[0]);
    spawned_program prog = spawn_program(argv, opt);
    close(p[0]);
    // Writing on its own thread lets finish_program drain output meanwhile; 1500 bytes go as 700,
    // 700 and 100.
    std::thread writer([&] {
        for (size_t off = 0; off < bytes.size(); off += 700) {
            size_t k = std::min<size_t>(700, bytes.size() - off);
            usleep(500);
            if (write(p[1], bytes.data() + off, k) != ssize_t(k))
                break;
        }
        close(p[1]);
    });
    run_result r = finish_program(prog);
    writer.join();
    return r;
}
