// The player control client: the player as a child process on the far end of three pipes.
#include "gui/g2a.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <new>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "gui/gui_state.h"
#include "gui/search.h"
#include "skplay/g2a_api.h"
#include "skplay/msg.h"

namespace {

int start_timeout_ms = G2A_DEFAULT_START_TIMEOUT_MS;

// Bytes of an acknowledgement: the command's header, its status and its result.
constexpr unsigned ACK_SIZE = sizeof(pmp_header) + 2 * sizeof(int32_t);

// The directory of the front end's own program: the executable the kernel ran, else the
// directory part of argv[0] when it has one.  Empty when neither is known.
std::string own_directory(const char *argv0)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path;
    if (n > 0)
        path.assign(exe, size_t(n));
    else if (argv0 && strchr(argv0, '/'))
        path = argv0;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the player program is looked for, in order.  A name with a "/" is used as given;
// otherwise the front end's own directory, then each absolute directory of PATH (an empty or
// relative entry would mean the current directory, which is never searched).
std::vector<std::string> program_candidates(const char *name, const char *argv0)
{
    if (strchr(name, '/'))
        return {name};
    std::vector<std::string> found;
    std::string own = own_directory(argv0);
    if (!own.empty())
        found.push_back(own + "/" + name);
    for (const std::string &dir : gui_path_directories())
        found.push_back(dir + "/" + name);
    return found;
}

// In the child: every descriptor but the standard ones and the queue's is closed across exec.
void close_others_on_exec(const int queue_fds[6])
{
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536)
            max = 65536;
        for (int fd = 3; fd < max; fd++) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    for (int i = 0; i < 6; i++) {
        int flags = queue_fds[i] >= 0 ? fcntl(queue_fds[i], F_GETFD) : -1;
        if (flags >= 0)
            fcntl(queue_fds[i], F_SETFD, flags & ~FD_CLOEXEC);
    }
}

[[noreturn]] void exec_player(const std::vector<std::string> &candidates, char *const args[], const int fds[6])
{
    close_others_on_exec(fds);
    int failure = ENOENT;
    for (const auto &c : candidates) {
        execv(c.c_str(), args);
        // A program that is there but cannot run says more than one that is not there.
        if (errno != ENOENT && errno != ENOTDIR)
            failure = errno;
    }
    errno = failure;
    perror(args[0][0] == '/' ? "execvp" : "g2a_init: execvp");
    printf("g2a_init: cannot execvp %s\n", args[0]);
    fflush(stdout);
    _exit(1);
}

// The child has ended (and is reaped) within ms milliseconds.
bool child_gone(pid_t pid, double ms)
{
    double deadline = gui_monotonic_ms() + ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (r < 0 && errno != EINTR)
            return true;
        if (gui_monotonic_ms() >= deadline)
            return false;
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Gives the child grace_ms to end by itself, then terminates it.
void end_child(pid_t pid, double grace_ms)
{
    if (pid <= 0 || child_gone(pid, grace_ms))
        return;
    kill(pid, SIGTERM);
    if (child_gone(pid, 2000))
        return;
    kill(pid, SIGKILL);
    child_gone(pid, 2000);
}

// Waits for the first notification: 0 when one can be read, G2A_STATUS_NOT_STARTED when the
// pipe closed without a byte, SK_ERR_TIMEOUT when nothing came in time.
int wait_for_first_message(int fd)
{
    double deadline = gui_monotonic_ms() + start_timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        double left = deadline - gui_monotonic_ms();
        int r = poll(&p, 1, left > 0 ? int(left) + 1 : 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0) {
            if (gui_monotonic_ms() < deadline)
                continue;
            return SK_ERR_TIMEOUT;
        }
        if (p.revents & POLLIN)
            return 0;
        return G2A_STATUS_NOT_STARTED;
    }
}

// Reads and checks the interface version: 0 or a status.
int check_version(g2a_handle *h, const char *program)
{
    int fd = pmp_get_receive_channel_fd(h->queue);
    int st = wait_for_first_message(fd);
    if (st == SK_ERR_TIMEOUT) {
        printf("g2a_init: %s sent nothing within %g seconds\n", program, start_timeout_ms / 1000.0);
        return st;
    }
    if (st != 0)
        return st;
    pmp_header hd{};
    char buf[SKPLAY_MAX_PAYLOAD];
    if ((st = skplay_read_notification(h, &hd, buf)) != 0) {
        printf("skplay_read_notification: error reading msg on fd %u: %s\n", unsigned(fd), msg_error_string(st));
        return st;
    }
    if (hd.type != SKPLAY_NOTIFY_API_VERSION) {
        char text[SKPLAY_PMP_PRINT_SIZE];
        printf("g2a_init: skplay API version mismatch, expecting SKPLAY_NOTIFY_API_VERSION, got %s\nThe skplay "
               "program found in your PATH is not compatible with this skplay-sdk library\n",
               pmp_print_msg(&hd, buf, text));
        return -1;
    }
    int32_t version = -1;
    if (hd.size >= sizeof version)
        memcpy(&version, buf, sizeof version);
    if (version != SKPLAY_NOTIFY_API_VERSION_VALUE) {
        printf("g2a_init: skplay API version mismatch, expecting %u, got %u. The skplay program found in your "
               "PATH is not compatible with this skplay-sdk library\n",
               unsigned(SKPLAY_NOTIFY_API_VERSION_VALUE), unsigned(version));
        return -1;
    }
    return 0;
}

void bad_command(unsigned type)
{
    printf("skplay_send_command: bad command %u\n", type);
}

// A payload the player could not take in: it would end the player.
bool payload_too_large(unsigned type, unsigned size)
{
    if (size <= SKPLAY_MAX_PAYLOAD)
        return false;
    printf("skplay_send_command: command %u: payload of %u bytes larger than %u\n", type, size,
           unsigned(SKPLAY_MAX_PAYLOAD));
    return true;
}

int send_kind(g2a_handle *h, int type, int flags, int kind, const void *payload, unsigned size)
{
    if (unsigned(type) > G2A_MAX_COMMAND) {
        bad_command(unsigned(type));
        return -1;
    }
    if (payload_too_large(unsigned(type), size))
        return SK_ERR_INVALID_PARAMETERS;
    pmp_header hd{0, uint16_t((unsigned(flags) & G2A_REQUEST_FLAGS) | unsigned(kind)), uint16_t(type),
                  uint16_t(size)};
    return skplay_send_command(h, &hd, payload);
}

} // namespace

void g2a_set_start_timeout(int milliseconds)
{
    start_timeout_ms = milliseconds;
}

int g2a_init(g2a_handle **handle, const char *const argv[], const char *own_argv0, int user_value)
{
    auto *h = static_cast<g2a_handle *>(calloc(1, sizeof(g2a_handle)));
    if (!h)
        return SK_ERR_NO_MEMORY;
    h->user_value = user_value;
    if (int st = pmp_create_queue(&h->queue, SKPLAY_PMP_WITH_ACK); st != 0) {
        free(h);
        return st;
    }
    int fds[6];
    pmp_get_fds(h->queue, fds);

    // Everything the child needs is made here, so that it only has to exec.
    std::vector<std::string> candidates;
    std::vector<char *> args;
    std::string fd_option;
    try {
        char option[96];
        snprintf(option, sizeof option, "-r%d,%d,%d,%d,%d,%d", fds[0], fds[1], fds[2], fds[3], fds[4], fds[5]);
        fd_option = option;
        for (int i = 0; argv[i]; i++)
            args.push_back(const_cast<char *>(argv[i]));
        args.push_back(fd_option.data());
        args.push_back(nullptr);
        candidates = program_candidates(argv[0], own_argv0);
    } catch (const std::bad_alloc &) {
        pmp_delete_queue(h->queue);
        free(h);
        return SK_ERR_NO_MEMORY;
    }

    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        int st = errno ? errno : -1;
        pmp_delete_queue(h->queue);
        free(h);
        return st;
    }
    if (pid == 0)
        exec_player(candidates, args.data(), fds);

    pmp_close_unused_fds_after_fork(h->queue);
    // The front end's own ends reach no later child.
    pmp_get_fds(h->queue, fds);
    for (int fd : fds)
        if (fd >= 0)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    if (int st = check_version(h, argv[0]); st != 0) {
        pmp_delete_queue(h->queue);
        end_child(pid, 0);
        free(h);
        return st;
    }
    h->pid = pid;
    *handle = h;
    return 0;
}

int skplay_send_command(g2a_handle *h, pmp_header *header, const void *payload)
{
    if ((header->flags & SKPLAY_PMP_FLAG_SYNCHRONOUS) &&
        (header->flags & (SKPLAY_PMP_FLAG_RETURN_STATUS | SKPLAY_PMP_FLAG_RETURN_ORIGINAL))) {
        printf("skplay_send_command: bad flags 0x%08x, SKPLAY_PMP_FLAG_SYNCHRONOUS cannot be used with "
               "SKPLAY_PMP_FLAG_RETURN_STATUS or SKPLAY_PMP_FLAG_RETURN_ORIGINAL\n",
               unsigned(header->flags));
        return -1;
    }
    if (header->type > G2A_MAX_COMMAND) {
        bad_command(header->type);
        return -1;
    }
    if (payload_too_large(header->type, header->size))
        return SK_ERR_INVALID_PARAMETERS;
    if (int st = pmp_send_msg(h->queue, header, payload); st != 0)
        return st;
    h->status_valid = 0;
    if (!(header->flags & SKPLAY_PMP_FLAG_SYNCHRONOUS))
        return 0;

    pmp_header ack{};
    char buf[SKPLAY_MAX_PAYLOAD];
    if (int st = pmp_receive_ack(h->queue, &ack, buf, sizeof buf); st != 0)
        return st;
    // A message the player should never send on this pipe is refused, not trusted.
    if (ack.type != SKPLAY_NOTIFY_ACK) {
        printf("msg %d ack bad type %d\n", header->type, ack.type);
        return SK_ERR_INVALID_MESSAGE;
    }
    if (ack.size < ACK_SIZE) {
        printf("msg %d ack of %u bytes, expecting %u\n", header->type, unsigned(ack.size), ACK_SIZE);
        return SK_ERR_INVALID_MESSAGE;
    }
    memcpy(&h->status, buf + sizeof(pmp_header), sizeof h->status);
    memcpy(&h->result, buf + sizeof(pmp_header) + sizeof h->status, sizeof h->result);
    h->status_valid = 1;
    return 0;
}

int g2a_send_void(g2a_handle *h, int type, int flags)
{
    return send_kind(h, type, flags, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

int g2a_send_int(g2a_handle *h, int type, int flags, int32_t value)
{
    return send_kind(h, type, flags, SKPLAY_PMP_KIND_INT, &value, sizeof value);
}

int g2a_send_double(g2a_handle *h, int type, int flags, double value)
{
    return send_kind(h, type, flags, SKPLAY_PMP_KIND_DOUBLE, &value, sizeof value);
}

int g2a_send_string(g2a_handle *h, int type, int flags, const char *text)
{
    return send_kind(h, type, flags, SKPLAY_PMP_KIND_STRING, text, unsigned(strlen(text) + 1));
}

int g2a_send_data(g2a_handle *h, int type, int flags, const void *data, unsigned size)
{
    return send_kind(h, type, flags, SKPLAY_PMP_KIND_CUSTOM, data, size);
}

int skplay_read_notification(g2a_handle *h, pmp_header *header, void *buffer)
{
    return pmp_receive_msg(h->queue, header, buffer, SKPLAY_MAX_PAYLOAD) == 0 ? 0 : -1;
}

int g2a_check(g2a_handle *h)
{
    return pmp_check(h->queue);
}

int g2a_get_notification_fd(g2a_handle *h)
{
    return pmp_get_receive_channel_fd(h->queue);
}

int g2a_get_status(g2a_handle *h, int32_t *status, int32_t *result)
{
    if (!h->status_valid)
        return -1;
    *status = h->status;
    if (result)
        *result = h->result;
    return 0;
}

int g2a_exit(g2a_handle *h)
{
    pmp_delete_queue(h->queue);
    // A player told to exit, or one that sees its pipes close, ends by itself.
    end_child(h->pid, 3000);
    memset(h, 0, sizeof *h);
    free(h);
    return 0;
}
