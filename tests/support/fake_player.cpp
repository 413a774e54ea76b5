// A stand-in for skplay under remote control, for front-end tests.  It takes the pipes of its
// -r option, speaks the pipe framing with code of its own, answers the start-up, records every
// command it receives and sends scripted notifications.  Everything it does is told by its
// environment (a front end passes it only the player's arguments):
//   FAKE_PLAYER_LOG     file the record is appended to, one line per event (required)
//   FAKE_PLAYER_MARKER  a word recorded as "marker <word>" (tells which copy was started)
//   FAKE_PLAYER_HELLO   the first message: "version:<n>" (default version:18), "type:<t>" (a void
//                       message of that type), "silent" (nothing) or "exit" (ends at once)
//   FAKE_PLAYER_ACK     "<status>,<result>" of every acknowledgement (default 0,0)
//   FAKE_PLAYER_ACKS    "<type>=<status>,<result>;..." the acknowledgements of some command types
//   FAKE_PLAYER_FILES   set: the save and snapshot commands (7, 35, 36) create their file as the
//                       player does, never over an existing one, and answer its errno
//   FAKE_PLAYER_CONTROL a FIFO the test writes lines into while the fake runs: "notify <item>"
//                       (an item as in FAKE_PLAYER_NOTIFY), "ack <type>=<status>,<result>",
//                       "fail <type> <status>" (replies to that type fail), "hold <type>"
//                       (replies to that type wait), "release <type>" (they go out, and later
//                       ones at once); each line is recorded as "control <line>" once done
//   FAKE_PLAYER_DIE_ON  a command type on which it ends without answering
//   FAKE_PLAYER_STAY    set: the exit command and the end of the command pipe are recorded and
//                       otherwise ignored (the fake waits to be terminated)
//   FAKE_PLAYER_NOTIFY  notifications sent after READY, separated by ";": "<t>" (void),
//                       "<t>:i:<int>", "<t>:d:<double>", "<t>:s:<text>", "<t>:x:<hex bytes>"
// Record lines: "pid <n>", "marker <word>", "arg <i> <text>", "fd <n>" (each descriptor open at
// start), "command type=<t> flags=0x<ff> size=<n> payload=<hex>", "exit", "eof",
// "terminated <signal>".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

// The 8 bytes before every payload: sequence, flags and kind, type, size (host order).
struct frame_header {
    uint16_t seq, flags, type, size;
};

constexpr uint16_t FLAG_SYNCHRONOUS = 0x01, FLAG_RETURN_STATUS = 0x10, FLAG_RETURN_ORIGINAL = 0x20;
constexpr uint16_t KIND_CUSTOM = 0, KIND_VOID = 2, KIND_INT = 4, KIND_DOUBLE = 6, KIND_STRING = 8;
constexpr uint16_t COMMAND_EXIT = 2;
constexpr uint16_t NOTIFY_API_VERSION = 1, NOTIFY_REPLY_OK = 2, NOTIFY_REPLY_FAILED = 3, NOTIFY_READY = 4,
                   NOTIFY_EXITING = 5, NOTIFY_STATE = 6, NOTIFY_ACK = 43;

int log_fd = -1;
// Acknowledgements {status, result} and reply failures by command type; replies held back.
std::map<int, std::pair<int32_t, int32_t>> acks;
std::map<int, int32_t> failures;
std::map<int, std::vector<std::vector<char>>> held;
int command_fd = -1, notify_fd = -1, ack_fd = -1;
uint16_t sequence = 0;

void record(const std::string &line)
{
    std::string l = line + "\n";
    ssize_t ignored = write(log_fd, l.data(), l.size());
    (void)ignored;
}

void on_terminate(int sig)
{
    char line[32];
    int n = snprintf(line, sizeof line, "terminated %d\n", sig);
    ssize_t ignored = write(log_fd, line, size_t(n));
    (void)ignored;
    _exit(0);
}

// Moves exactly n bytes with read or write.
template <typename Call> bool transfer(int fd, char *p, size_t n, Call call)
{
    while (n > 0) {
        ssize_t r = call(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool read_exact(int fd, void *buf, size_t n)
{
    return transfer(fd, static_cast<char *>(buf), n, [](int f, char *b, size_t c) { return read(f, b, c); });
}

bool write_exact(int fd, const void *buf, size_t n)
{
    return transfer(fd, const_cast<char *>(static_cast<const char *>(buf)), n,
                    [](int f, char *b, size_t c) { return write(f, b, c); });
}

void send_message(int fd, uint16_t type, uint16_t kind, const void *payload, size_t size)
{
    frame_header h{sequence++, kind, type, uint16_t(size)};
    // Header and payload in one write, as one message.
    const auto *head = reinterpret_cast<const char *>(&h);
    std::vector<char> bytes(head, head + sizeof h);
    if (size)
        bytes.insert(bytes.end(), static_cast<const char *>(payload), static_cast<const char *>(payload) + size);
    write_exact(fd, bytes.data(), bytes.size());
}

void send_int(uint16_t type, int32_t v)
{
    send_message(notify_fd, type, KIND_INT, &v, sizeof v);
}

std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// One scripted notification: "<t>", "<t>:i:<v>", "<t>:d:<v>", "<t>:s:<text>", "<t>:x:<hex>".
void send_scripted(const std::string &item)
{
    size_t c1 = item.find(':');
    auto type = uint16_t(std::stoi(item.substr(0, c1)));
    if (c1 == std::string::npos) {
        send_message(notify_fd, type, KIND_VOID, nullptr, 0);
        return;
    }
    char kind = item[c1 + 1];
    std::string v = item.substr(c1 + 3);
    if (kind == 'i') {
        send_int(type, int32_t(std::stol(v)));
    } else if (kind == 'd') {
        double d = std::stod(v);
        send_message(notify_fd, type, KIND_DOUBLE, &d, sizeof d);
    } else if (kind == 's') {
        send_message(notify_fd, type, KIND_STRING, v.c_str(), v.size() + 1);
    } else {
        auto bytes = unhex(v);
        send_message(notify_fd, type, KIND_CUSTOM, bytes.data(), bytes.size());
    }
}

const char *env(const char *name, const char *fallback = nullptr)
{
    const char *v = getenv(name);
    return v ? v : fallback;
}

void record_open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    int own = dirfd(d);
    std::vector<int> fds;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own && fd != log_fd)
            fds.push_back(fd);
    }
    closedir(d);
    for (int fd : fds)
        record("fd " + std::to_string(fd));
}

// The six descriptors of "-r<a>,<b>,<c>,<d>,<e>,<f>" in the creator's order.
bool pipe_descriptors(int argc, char **argv, int fds[6])
{
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-r", 2) == 0)
            return sscanf(argv[i] + 2, "%d,%d,%d,%d,%d,%d", &fds[0], &fds[1], &fds[2], &fds[3], &fds[4], &fds[5]) ==
                   6;
    return false;
}

void add_acks(const std::string &list)
{
    for (size_t from = 0; from < list.size();) {
        size_t semi = list.find(';', from);
        if (semi == std::string::npos)
            semi = list.size();
        int type = 0;
        int32_t status = 0, result = 0;
        if (sscanf(list.substr(from, semi - from).c_str(), "%d=%d,%d", &type, &status, &result) == 3)
            acks[type] = {status, result};
        from = semi + 1;
    }
}

// The reply to a command with the return-status flag, then the command itself when it asked
// for that: the bytes that go out on the notification pipe, as messages of their own.
void send_reply(const std::vector<char> &command)
{
    frame_header h;
    memcpy(&h, command.data(), sizeof h);
    auto f = failures.find(h.type);
    char reply[12];
    int32_t value = f == failures.end() ? 0 : f->second;
    memcpy(reply, &h, 8);
    memcpy(reply + 8, &value, 4);
    send_message(notify_fd, f == failures.end() ? NOTIFY_REPLY_OK : NOTIFY_REPLY_FAILED, KIND_CUSTOM, reply,
                 sizeof reply);
    if (h.flags & FLAG_RETURN_ORIGINAL)
        send_message(notify_fd, h.type, h.flags & 0x0e, command.data() + sizeof h, command.size() - sizeof h);
}

// A new file with the name a save or snapshot command carries: 0 or the errno.
int32_t create_file(const std::vector<char> &payload)
{
    std::string path(payload.begin(), payload.end());
    path = path.c_str();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno ? errno : -1;
    const char text[] = "written by the fake player\n";
    bool ok = write_exact(fd, text, sizeof text - 1);
    close(fd);
    return ok ? 0 : -1;
}

void answer(const frame_header &h, const std::vector<char> &payload)
{
    if (h.flags & FLAG_SYNCHRONOUS) {
        int32_t status = 0, result = 0;
        sscanf(env("FAKE_PLAYER_ACK", "0,0"), "%d,%d", &status, &result);
        if (auto a = acks.find(h.type); a != acks.end()) {
            status = a->second.first;
            result = a->second.second;
        }
        if (env("FAKE_PLAYER_FILES") && (h.type == 7 || h.type == 35 || h.type == 36))
            status = create_file(payload);
        char ack[16];
        memcpy(ack, &h, 8);
        memcpy(ack + 8, &status, 4);
        memcpy(ack + 12, &result, 4);
        send_message(ack_fd, NOTIFY_ACK, KIND_CUSTOM, ack, sizeof ack);
    }
    if (h.flags & FLAG_RETURN_STATUS) {
        std::vector<char> command(sizeof h + payload.size());
        memcpy(command.data(), &h, sizeof h);
        std::copy(payload.begin(), payload.end(), command.begin() + sizeof h);
        if (auto hold = held.find(h.type); hold != held.end())
            hold->second.push_back(command);
        else
            send_reply(command);
    }
}

void control(const std::string &line)
{
    int type = 0;
    int32_t status = 0;
    if (line.rfind("notify ", 0) == 0) {
        send_scripted(line.substr(7));
    } else if (line.rfind("ack ", 0) == 0) {
        add_acks(line.substr(4));
    } else if (sscanf(line.c_str(), "fail %d %d", &type, &status) == 2) {
        failures[type] = status;
    } else if (sscanf(line.c_str(), "hold %d", &type) == 1) {
        held[type];
    } else if (sscanf(line.c_str(), "release %d", &type) == 1) {
        auto waiting = held[type];
        held.erase(type);
        for (const auto &c : waiting)
            send_reply(c);
    }
    record("control " + line);
}

// Reads what is in the control FIFO and runs its complete lines.
void read_control(int fd, std::string &partial)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return;
    partial.append(buf, size_t(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        if (!line.empty())
            control(line);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *log_path = env("FAKE_PLAYER_LOG");
    if (!log_path)
        return 2;
    log_fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return 2;
    signal(SIGTERM, on_terminate);
    signal(SIGPIPE, SIG_IGN);
    record("pid " + std::to_string(getpid()));
    if (const char *m = env("FAKE_PLAYER_MARKER"))
        record(std::string("marker ") + m);
    for (int i = 0; i < argc; i++)
        record("arg " + std::to_string(i) + " " + argv[i]);
    record_open_descriptors();

    int fds[6];
    if (!pipe_descriptors(argc, argv, fds))
        return 2;
    command_fd = fds[0];
    notify_fd = fds[3];
    ack_fd = fds[5];
    for (int i : {1, 2, 4})
        close(fds[i]);

    add_acks(env("FAKE_PLAYER_ACKS", ""));
    // Opened for writing too, so that it never reads as ended between the test's writes.
    int control_fd = -1;
    if (const char *c = env("FAKE_PLAYER_CONTROL"))
        control_fd = open(c, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::string partial;

    std::string hello = env("FAKE_PLAYER_HELLO", "version:18");
    if (hello == "exit")
        return 3;
    if (hello.rfind("version:", 0) == 0) {
        send_int(NOTIFY_API_VERSION, int32_t(std::stol(hello.substr(8))));
        send_int(NOTIFY_STATE, 0);
        send_message(notify_fd, NOTIFY_READY, KIND_VOID, nullptr, 0);
        std::string script = env("FAKE_PLAYER_NOTIFY", "");
        for (size_t from = 0; from < script.size();) {
            size_t semi = script.find(';', from);
            if (semi == std::string::npos)
                semi = script.size();
            if (semi > from)
                send_scripted(script.substr(from, semi - from));
            from = semi + 1;
        }
    } else if (hello.rfind("type:", 0) == 0) {
        send_message(notify_fd, uint16_t(std::stoi(hello.substr(5))), KIND_VOID, nullptr, 0);
    }

    int die_on = atoi(env("FAKE_PLAYER_DIE_ON", "-1"));
    bool stay = env("FAKE_PLAYER_STAY") != nullptr;
    auto end_of_commands = [&] {
        record("eof");
        while (stay)
            pause();
        return 0;
    };
    for (;;) {
        if (control_fd >= 0) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(command_fd, &r);
            FD_SET(control_fd, &r);
            if (select((command_fd > control_fd ? command_fd : control_fd) + 1, &r, nullptr, nullptr, nullptr) < 0)
                continue;
            if (FD_ISSET(control_fd, &r))
                read_control(control_fd, partial);
            if (!FD_ISSET(command_fd, &r))
                continue;
        }
        frame_header h;
        if (!read_exact(command_fd, &h, sizeof h))
            return end_of_commands();
        std::vector<char> payload(h.size);
        if (h.size && !read_exact(command_fd, payload.data(), h.size))
            return end_of_commands();
        char line[96];
        snprintf(line, sizeof line, "command type=%u flags=0x%02x size=%u payload=", unsigned(h.type),
                 unsigned(h.flags), unsigned(h.size));
        record(line + hex(payload.data(), payload.size()));
        if (h.type == die_on)
            return 4;
        if (h.type == COMMAND_EXIT && !stay) {
            record("exit");
            send_message(notify_fd, NOTIFY_EXITING, KIND_VOID, nullptr, 0);
            return 0;
        }
        answer(h, payload);
    }
}
