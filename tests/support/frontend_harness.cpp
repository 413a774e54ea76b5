/*
 * Runs a player process as a front end would and lets a test wait on what it sends back. The
 * constructor makes the pipes, spawns the program and starts one reader thread, which cuts the two
 * message pipes into messages and gathers the printed text. Commands are written straight from the
 * calling thread, while the waiting methods scan the recorded lists under m_ and sleep on changed_
 * until the reader adds something, the deadline passes or reading ends. Replies are paired with
 * commands by the header that send returns, so keep it for wait_reply or wait_ack.
 */
#include "support/frontend_harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "skplay/g2a_api.h"
#include "support/files.h"
#include "support/process.h"

namespace {

constexpr size_t HEADER = 8;

// Loops because a pipe may take only part of the data in one write, and a signal may interrupt it
// before any is taken.
void write_all(int fd, const void *data, size_t n)
{
    auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // the player has gone; the test sees it in what comes back
        p += w;
        n -= size_t(w);
    }
}

// Cuts the complete messages off the front of bytes.
void take_messages(std::vector<uint8_t> &bytes, std::vector<fe_message> &out)
{
    size_t used = 0;
    while (bytes.size() - used >= HEADER) {
        fe_message m;
        memcpy(&m.seq, &bytes[used], 2);
        memcpy(&m.flags, &bytes[used + 2], 2);
        memcpy(&m.type, &bytes[used + 4], 2);
        memcpy(&m.size, &bytes[used + 6], 2);
        // The header has arrived but its payload has not, so nothing of this message is consumed.
        // With 20 bytes and a first size of 4, 12 are used; if the second header also announces 4,
        // its 8 bytes stay for the next read.
        if (bytes.size() - used - HEADER < m.size)
            break;
        m.payload.assign(bytes.begin() + long(used + HEADER), bytes.begin() + long(used + HEADER + m.size));
        m.at = fe_now();
        used += HEADER + m.size;
        out.push_back(std::move(m));
    }
    bytes.erase(bytes.begin(), bytes.begin() + long(used));
}

// Whether a reply's first eight bytes are the header of the command sent.
bool answers(const fe_message &m, const pmp_header &sent)
{
    // Sequence number and type must both match. The size check matters because u16 yields 0 for a
    // short payload, which could pass for sequence number 0.
    return m.payload.size() >= HEADER && m.u16(0) == sent.seq && m.u16(4) == sent.type;
}

} // namespace

double fe_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

frontend_harness::frontend_harness(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // A player that goes away must not end the test through a write to its pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int forward[2], back[2], ack[2];
    if (pipe2(forward, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0)
        abort();
    // The creator's layout: forward read, forward write, return read, return write, ack read, ack write.
    const int fds[6] = {forward[0], forward[1], back[0], back[1], ack[0], ack[1]};
    // Descriptors 3 to 8 would give "-r3,4,5,6,7,8"; the order is that of fds.
    std::string option = "-r";
    for (int i = 0; i < 6; i++)
        option += std::to_string(fds[i]) + (i < 5 ? "," : "");

    std::vector<std::string> argv = {build_program("skplay"), option};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options opt;
    opt.env = env;
    opt.env.push_back("DISPLAY=" + test_display());
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_DISPLAY_THREAD_MODE"};
    // The pipes were made close-on-exec, so the six descriptors named in the option are listed
    // here to stay open in the player.
    opt.keep_fds.assign(fds, fds + 6);
    opt.timeout_seconds = 3600; // the harness bounds every wait itself
    spawned_program p = spawn_program(argv, opt);
    pid_ = p.pid;
    out_fd_ = p.out_fd;
    err_fd_ = p.err_fd;
    // The front end keeps its own ends only.
    close(forward[0]);
    // While this process held a write end of back or ack, the reader would never see end of file
    // there and wait_exit would run into its timeout.
    close(back[1]);
    close(ack[1]);
    command_fd_ = forward[1];
    notify_fd_ = back[0];
    ack_fd_ = ack[0];
    // Started last, because the reader copies the descriptors once at its start.
    thread_ = std::thread(&frontend_harness::reader, this);
}

frontend_harness::~frontend_harness()
{
    // Ending the player closes its pipe ends, which lets the reader finish; otherwise the join
    // below could block forever.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait_exit(10);
    }
    // The reader closes the four descriptors it polls, so the command pipe is the only one left to
    // close here.
    if (command_fd_ >= 0)
        close(command_fd_);
    thread_.join();
}

void frontend_harness::reader()
{
    pollfd fds[4] = {{notify_fd_, POLLIN, 0}, {ack_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Bytes of an unfinished message, kept apart for notifications and acknowledgements, since a
    // read can end anywhere.
    std::vector<uint8_t> pending[2];
    int open = 4;
    while (open > 0) {
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 4; i++) {
            // A hang-up is handled by reading too: data may still be in the pipe, and only a read
            // of 0 shows that it is drained.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream no longer wakes the loop
                // while the others go on.
                fds[i].fd = -1;
                open--;
                continue;
            }
            std::lock_guard<std::mutex> lock(m_);
            // Index 0 is the notification pipe and 1 the acknowledgement pipe; the two text
            // streams share out_ in the order they were read.
            if (i < 2) {
                pending[i].insert(pending[i].end(), buf, buf + n);
                take_messages(pending[i], i == 0 ? notes_ : acks_);
            } else {
                out_.append(reinterpret_cast<char *>(buf), size_t(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    // Set under the lock so that a waiter cannot miss it between its check and its sleep. From
    // here on the lists no longer change.
    reading_ = false;
    changed_.notify_all();
}

// The payload may be null only when size is 0. seq_ and the command pipe are not guarded by m_, so
// send from one thread at a time.
pmp_header frontend_harness::send(uint16_t type, uint16_t flags, uint16_t kind, const void *payload, uint16_t size)
{
    // The kind replaces whatever kind bits the caller left in flags. The sequence number wraps
    // from 65535 to 0.
    pmp_header h{seq_++, uint16_t((flags & ~SKPLAY_PMP_KIND_MASK) | kind), type, size};
    uint8_t bytes[HEADER];
    memcpy(bytes, &h.seq, 2);
    memcpy(bytes + 2, &h.flags, 2);
    memcpy(bytes + 4, &h.type, 2);
    memcpy(bytes + 6, &h.size, 2);
    std::vector<uint8_t> message(bytes, bytes + HEADER);
    auto *p = static_cast<const uint8_t *>(payload);
    if (size)
        message.insert(message.end(), p, p + size);
    write_all(command_fd_, message.data(), message.size());
    return h;
}

pmp_header frontend_harness::send_void(uint16_t type, uint16_t flags)
{
    return send(type, flags, SKPLAY_PMP_KIND_VOID, nullptr, 0);
}

pmp_header frontend_harness::send_int(uint16_t type, int32_t value, uint16_t flags)
{
    return send(type, flags, SKPLAY_PMP_KIND_INT, &value, 4);
}

pmp_header frontend_harness::send_double(uint16_t type, double value, uint16_t flags)
{
    return send(type, flags, SKPLAY_PMP_KIND_DOUBLE, &value, 8);
}

pmp_header frontend_harness::send_text(uint16_t type, const std::string &text, uint16_t flags)
{
    // The terminating zero is sent and counted: "abc" has size 4.
    return send(type, flags, SKPLAY_PMP_KIND_STRING, text.c_str(), uint16_t(text.size() + 1));
}

pmp_header frontend_harness::send_bytes(uint16_t type, const std::vector<uint8_t> &bytes, uint16_t flags)
{
    return send(type, flags, SKPLAY_PMP_KIND_CUSTOM, bytes.data(), uint16_t(bytes.size()));
}

std::vector<fe_message> frontend_harness::notifications() const
{
    std::lock_guard<std::mutex> lock(m_);
    return notes_;
}

size_t frontend_harness::count() const
{
    std::lock_guard<std::mutex> lock(m_);
    return notes_.size();
}

// match runs with m_ held, so it must not call harness methods that take the lock.
std::optional<size_t> frontend_harness::wait_index(const std::function<bool(const fe_message &)> &match, size_t from,
                                                   double timeout) const
{
    double end = fe_now() + timeout;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        for (size_t i = from; i < notes_.size(); i++)
            if (match(notes_[i]))
                return i;
        // Messages already rejected are not tested again after a wake-up.
        from = notes_.size();
        double left = end - fe_now();
        // Checked after the scan, so a timeout of 0 still finds what has already arrived, and the
        // last messages before the end are not lost.
        if (left <= 0 || !reading_)
            return std::nullopt;
        changed_.wait_for(lock, std::chrono::duration<double>(left));
    }
}

std::optional<fe_message> frontend_harness::wait_type(uint16_t type, size_t from, double timeout) const
{
    auto i = wait_index([type](const fe_message &m) { return m.type == type; }, from, timeout);
    if (!i)
        return std::nullopt;
    // The index stays good although the lock was released in between, because notes_ only grows.
    std::lock_guard<std::mutex> lock(m_);
    return notes_[*i];
}

std::optional<size_t> frontend_harness::wait_state(int32_t state, size_t from, double timeout) const
{
    return wait_index([state](const fe_message &m) { return m.type == SKPLAY_NOTIFY_STATE && m.i32() == state; },
                      from, timeout);
}

// list is notes_ or acks_, passed by reference and read only under m_. The result is a copy, since
// the reader may reallocate the list later. It searches from the beginning, so a reply that came
// before the call is found.
std::optional<fe_message> frontend_harness::wait_in(const std::vector<fe_message> &list,
                                                    const std::function<bool(const fe_message &)> &match,
                                                    double timeout) const
{
    double end = fe_now() + timeout;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        for (const fe_message &m : list)
            if (match(m))
                return m;
        double left = end - fe_now();
        if (left <= 0 || !reading_)
            return std::nullopt;
        changed_.wait_for(lock, std::chrono::duration<double>(left));
    }
}

std::optional<fe_message> frontend_harness::wait_reply(const pmp_header &sent, double timeout) const
{
    return wait_in(
        notes_,
        [&](const fe_message &m) {
            return (m.type == SKPLAY_NOTIFY_REPLY_OK || m.type == SKPLAY_NOTIFY_REPLY_FAILED) && answers(m, sent);
        },
        timeout);
}

std::optional<fe_message> frontend_harness::wait_ack(const pmp_header &sent, double timeout) const
{
    return wait_in(
        acks_, [&](const fe_message &m) { return m.type == SKPLAY_NOTIFY_ACK && answers(m, sent); }, timeout);
}

std::pair<uint16_t, int32_t> frontend_harness::call_int(uint16_t type, int32_t value, uint16_t kind)
{
    auto r = wait_reply(send(type, SKPLAY_PMP_FLAG_RETURN_STATUS, kind, &value, 4));
    // The reply's payload starts with the command's eight-byte header, so the value is at offset
    // 8. A payload too short for it reads as 0.
    return r ? std::pair{r->type, r->i32(8)} : std::pair<uint16_t, int32_t>{0, 0};
}

std::pair<uint16_t, int32_t> frontend_harness::call_void(uint16_t type)
{
    auto r = wait_reply(send_void(type, SKPLAY_PMP_FLAG_RETURN_STATUS));
    return r ? std::pair{r->type, r->i32(8)} : std::pair<uint16_t, int32_t>{0, 0};
}

std::pair<uint16_t, int32_t> frontend_harness::call_text(uint16_t type, const std::string &text)
{
    auto r = wait_reply(send_text(type, text, SKPLAY_PMP_FLAG_RETURN_STATUS));
    return r ? std::pair{r->type, r->i32(8)} : std::pair<uint16_t, int32_t>{0, 0};
}

std::pair<uint16_t, int32_t> frontend_harness::call_double(uint16_t type, double value)
{
    auto r = wait_reply(send_double(type, value, SKPLAY_PMP_FLAG_RETURN_STATUS));
    return r ? std::pair{r->type, r->i32(8)} : std::pair<uint16_t, int32_t>{0, 0};
}

std::optional<fe_message> frontend_harness::query(uint16_t command, uint16_t answer)
{
    // Taken before sending, so that an older notification of the same type is not mistaken for
    // this answer.
    size_t from = count();
    if (call_void(command).first != SKPLAY_NOTIFY_REPLY_OK)
        return std::nullopt;
    // The answer goes out before the reply.
    return wait_type(answer, from, 0);
}

bool frontend_harness::ready(double timeout) const
{
    return wait_type(SKPLAY_NOTIFY_READY, 0, timeout).has_value();
}

bool frontend_harness::open(const std::string &url, double timeout)
{
    size_t from = count();
    auto [type, id] = call_text(SKPLAY_COMMAND_OPEN_URL, url);
    (void)id;
    // A refused command returns false at once, without waiting for a picture.
    return type == SKPLAY_NOTIFY_REPLY_OK && wait_type(SKPLAY_NOTIFY_DISPLAY_READY, from, timeout).has_value();
}

void frontend_harness::close_commands()
{
    if (command_fd_ >= 0)
        close(command_fd_);
    command_fd_ = -1;
}

void frontend_harness::signal(int sig)
{
    // Once reaped, the process number may belong to another process.
    if (!reaped_)
        kill(pid_, sig);
}

fe_exit frontend_harness::wait_exit(double timeout)
{
    // A process can be waited for only once, so later calls get the stored result.
    if (reaped_)
        return exit_;
    // The player's pipes close when it ends: by then everything it wrote has been read.
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!changed_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return !reading_; })) {
            exit_.timed_out = true;
            kill(pid_, SIGKILL);
        }
    }
    int status = 0;
    // Cannot hang after a timeout, as the player has been sent SIGKILL; timed_out then stays set
    // beside the signal.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status))
        exit_.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit_.signal = WTERMSIG(status);
    return exit_;
}

double frontend_harness::cpu_used_over(double seconds) const
{
    // User and system time, fields 14 and 15 of /proc/pid/stat, after the command's name.
    auto used = [this] {
        std::string s = read_file("/proc/" + std::to_string(pid_) + "/stat");
        // The name may itself contain spaces or parentheses, so the last one marks its end. What
        // follows the blank is field 3, where the count below starts.
        size_t close = s.rfind(')');
        if (close == std::string::npos)
            return 0.0;
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; i++)
            if (i >= 14)
                ticks += std::stol(field);
        // At 100 ticks a second, 25 ticks are 0.25 seconds.
        return double(ticks) / double(sysconf(_SC_CLK_TCK));
    };
    double before = used();
    usleep(useconds_t(seconds * 1e6));
    return used() - before;
}

std::string frontend_harness::output() const
{
    std::lock_guard<std::mutex> lock(m_);
    return out_;
}
