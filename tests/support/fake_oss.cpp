// Stand-in OSS sound device.
#include "support/fake_oss.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

namespace {

// Imitates a sound card that plays at the speed of a clock: what a program writes is captured,
// counted as queued, and counted as played while time passes. Nothing runs in the background; each
// call works out from the clock how much has been played since the stream started, and from that
// the free space, pointers and waiting times. Open, ioctl, write, fcntl, poll and close first look
// the descriptor up under one mutex and hand foreign ones to the host. Test controls inject
// errors, move a manual clock and read back events and captured bytes under the same mutex.
// Waiting releases the mutex, so streams are looked up afresh afterwards.
int libc_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int libc_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t libc_write(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int libc_close(int fd) { return ::close(fd); }
int libc_fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int libc_poll(pollfd *fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

// Seconds since an arbitrary start, unaffected by changes to the wall clock.
double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string flags_text(int flags)
{
    int access = flags & O_ACCMODE;
    std::string s = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    if (flags & O_NONBLOCK)
        s += "|O_NONBLOCK";
    return s;
}

std::string hex(int v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", unsigned(v));
    return b;
}

// hex_arg is for arguments made of packed fields, which read better in hexadecimal in the log.
struct request_name {
    unsigned long request;
    const char *name;
    bool hex_arg;
};

// This table decides which requests the dsp knows as well as how they are logged; ioctl refuses
// one that is not listed with EINVAL.
const request_name dsp_requests[] = {
    {SNDCTL_DSP_RESET, "SNDCTL_DSP_RESET", false},
    {SNDCTL_DSP_SETFRAGMENT, "SNDCTL_DSP_SETFRAGMENT", true},
    {SNDCTL_DSP_GETOSPACE, "SNDCTL_DSP_GETOSPACE", false},
    {SNDCTL_DSP_GETOPTR, "SNDCTL_DSP_GETOPTR", false},
    {SNDCTL_DSP_GETCAPS, "SNDCTL_DSP_GETCAPS", false},
    {SNDCTL_DSP_SETTRIGGER, "SNDCTL_DSP_SETTRIGGER", false},
    {SNDCTL_DSP_SAMPLESIZE, "SNDCTL_DSP_SAMPLESIZE", false},
    {SNDCTL_DSP_STEREO, "SNDCTL_DSP_STEREO", false},
    {SNDCTL_DSP_SPEED, "SNDCTL_DSP_SPEED", false},
};

const request_name *find_request(unsigned long request)
{
    for (const auto &r : dsp_requests)
        if (r.request == request)
            return &r;
    return nullptr;
}

// Requests whose argument is one int going in.
bool int_argument(unsigned long request)
{
    // The four left out either take no input or only fill in an answer. Their argument must not be
    // read beforehand: it may be null or uninitialised.
    return request != SNDCTL_DSP_RESET && request != SNDCTL_DSP_GETOSPACE && request != SNDCTL_DSP_GETOPTR &&
           request != SNDCTL_DSP_GETCAPS;
}

// A write request has both direction bits set because the driver hands a value back, so only a
// pure read is named MIXER_READ.
std::string mixer_name(unsigned long request)
{
    int channel = int(_IOC_NR(request));
    const char *dir = _IOC_DIR(request) == _IOC_READ ? "MIXER_READ" : "MIXER_WRITE";
    std::string ch = channel == SOUND_MIXER_VOLUME ? "SOUND_MIXER_VOLUME"
                     : channel == SOUND_MIXER_PCM  ? "SOUND_MIXER_PCM"
                                                   : std::to_string(channel);
    return std::string(dir) + "(" + ch + ")";
}

// Accepts single-int level requests only, and bounds the channel number that mixer_ioctl uses as
// an index.
bool mixer_request(unsigned long request)
{
    return _IOC_TYPE(request) == 'M' && _IOC_SIZE(request) == sizeof(int) &&
           (_IOC_DIR(request) == _IOC_READ || _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE)) &&
           _IOC_NR(request) < SOUND_MIXER_NRDEVICES;
}

} // namespace

const fake_oss_host fake_oss_libc = {libc_open, libc_ioctl, libc_write, libc_close, libc_fcntl, libc_poll};

fake_oss_config fake_oss_config_from_env()
{
    fake_oss_config c;
    if (const char *v = getenv("SK_FAKE_OSS_TRIGGER"))
        c.trigger = atoi(v) != 0;
    if (const char *v = getenv("SK_FAKE_OSS_SPEED"))
        c.speed = atoi(v);
    // A comma-separated list of errno values, one for each coming write; 0 lets that write
    // through. With "5,0,11" the first write fails with 5, the second works and the third fails
    // with 11. Parsing stops at the first thing that is not a number.
    if (const char *v = getenv("SK_FAKE_OSS_WRITE_ERRORS")) {
        for (const char *p = v; *p;) {
            char *end;
            long e = strtol(p, &end, 10);
            if (end == p)
                break;
            c.write_errors.push_back(int(e));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const char *v = getenv("SK_FAKE_OSS_CAPTURE"))
        c.capture_path = v;
    if (const char *v = getenv("SK_FAKE_OSS_LOG"))
        c.log_path = v;
    if (const char *v = getenv("SK_FAKE_OSS_TIMELINE"))
        c.timeline_path = v;
    return c;
}

// Stream times count from origin_, so they begin near 0. The output files are truncated and are
// opened through the host's calls, not through this object's own open.
fake_oss::fake_oss(fake_oss_config config, const fake_oss_host &host)
    : config_(std::move(config)), host_(host), write_errors_(config_.write_errors.begin(), config_.write_errors.end())
{
    origin_ = monotonic();
    mixer_levels_[SOUND_MIXER_VOLUME] = config_.mixer_volume;
    mixer_levels_[SOUND_MIXER_PCM] = config_.mixer_pcm;
    if (!config_.capture_path.empty())
        capture_fd_ = host_.open(config_.capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!config_.log_path.empty())
        log_fd_ = host_.open(config_.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!config_.timeline_path.empty())
        timeline_fd_ = host_.open(config_.timeline_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

fake_oss::~fake_oss()
{
    // After the last call of another thread (one that ended after closing the device).
    std::lock_guard lock(mutex_);
    for (auto &[fd, d] : devices_)
        host_.close(fd);
    if (capture_fd_ >= 0)
        host_.close(capture_fd_);
    if (log_fd_ >= 0)
        host_.close(log_fd_);
    if (timeline_fd_ >= 0)
        host_.close(timeline_fd_);
}

bool fake_oss::is_device(const char *path) const
{
    return path && (config_.dsp_path == path || config_.audio_path == path || config_.mixer_path == path);
}

// The counter lets calls on foreign descriptors skip the mutex while no device is open. It takes
// the mutex otherwise, so a caller must not hold it.
bool fake_oss::owns(int fd)
{
    if (open_count_.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lock(mutex_);
    return devices_.count(fd) != 0;
}

// The caller holds mutex_. With a manual clock, time stands still except for advance and the waits
// in sleep_unlocked.
double fake_oss::now_locked()
{
    return config_.manual_clock ? clock_ : monotonic() - origin_;
}

// The mutex is released while really sleeping, so another thread may close the device meanwhile:
// after this call, iterators and stream references must be looked up again. With a manual clock it
// returns at once, having moved the clock on by the whole wait.
void fake_oss::sleep_unlocked(std::unique_lock<std::mutex> &lock, double seconds)
{
    if (seconds <= 0)
        return;
    if (config_.manual_clock) {
        clock_ += seconds;
        return;
    }
    lock.unlock();
    timespec ts{time_t(seconds), long((seconds - std::floor(seconds)) * 1e9)};
    nanosleep(&ts, nullptr);
    lock.lock();
}

// Bytes a second: 44100 Hz, 2 channels and 16 bits give 176400. The waits divide by this, so it
// must not be 0.
double fake_oss::byte_rate(const stream &s)
{
    return double(s.speed) * s.channels * (s.bits / 8);
}

// Bytes played since the stream was opened. A stream at 176400 bytes a second that started half a
// second ago has played 88200 more than played_base. The result never passes accepted, because a
// card cannot play what it has not been given.
uint64_t fake_oss::played(const stream &s, double now)
{
    if (!s.running)
        return s.played_base;
    double elapsed = std::max(0.0, now - s.t0);
    uint64_t p = s.played_base + uint64_t(elapsed * byte_rate(s));
    return std::min(p, s.accepted);
}

// Keeps the play clock anchored while the queue is empty, so new data plays from its arrival.
void fake_oss::settle(stream &s, double now)
{
    // Say all data was played by 0.02 s and the next write comes at 1 s. Without moving t0 to the
    // present, the idle time would count as playing time and the new data would seem played the
    // moment it arrived.
    if (s.running && played(s, now) >= s.accepted) {
        s.played_base = s.accepted;
        s.t0 = now;
    }
}

// Total buffer less what is queued: 4 fragments of 4096 bytes with 10000 queued leave 6384. A
// buffer made smaller after data was queued gives 0, not a wrapped number.
uint64_t fake_oss::free_bytes(stream &s, double now)
{
    settle(s, now);
    uint64_t total = uint64_t(s.fragsize) * s.fragstotal;
    uint64_t queued = s.accepted - played(s, now);
    return queued >= total ? 0 : total - queued;
}

// Playing begins only when output is enabled and unplayed data exists, so a write must add to
// accepted before it calls this. A stream already running is left alone, which keeps its t0.
void fake_oss::maybe_start(stream &s, double now)
{
    if (s.output_enabled && !s.running && s.accepted > s.played_base) {
        s.running = true;
        s.t0 = now;
        char line[96];
        // Adding origin_ turns the stream's time into plain monotonic time. The second number is
        // the place of the first byte to play within the whole capture, across earlier opens.
        snprintf(line, sizeof line, "start %.6f %llu", now + origin_,
                 static_cast<unsigned long long>(s.capture_base + s.played_base));
        timeline(line);
    }
}

void fake_oss::timeline(const std::string &line)
{
    if (timeline_fd_ >= 0) {
        std::string l = line + "\n";
        host_.write(timeline_fd_, l.data(), l.size());
    }
}

void fake_oss::stop(stream &s, double now)
{
    // Must come before running is cleared, since played returns only the old base for a stopped
    // stream.
    s.played_base = played(s, now);
    s.running = false;
}

// The caller holds mutex_. Writing the log can change errno, so callers set or restore errno
// afterwards.
void fake_oss::event(const std::string &line)
{
    events_.push_back(line);
    if (log_fd_ >= 0) {
        std::string l = line + "\n";
        host_.write(log_fd_, l.data(), l.size());
    }
}

// Mixer entries carry an unused stream as well and have to be skipped. Null when no sound device
// is open; the caller holds mutex_.
fake_oss::stream *fake_oss::open_stream()
{
    for (auto &[fd, d] : devices_)
        if (!d.mixer)
            return &d.pcm;
    return nullptr;
}

// Handles the three device paths; a fault set for the path is logged and returned before any
// descriptor is made. An entry of 0 means no fault.
int fake_oss::open(const char *path, int flags, mode_t mode)
{
    if (!is_device(path))
        return host_.open(path, flags, mode);
    std::lock_guard lock(mutex_);
    auto err = config_.open_errors.find(path);
    if (err != config_.open_errors.end() && err->second) {
        event("open " + std::string(path) + " failed " + std::to_string(err->second));
        errno = err->second;
        return -1;
    }
    // A real descriptor keeps the number from clashing with the program's own.
    int fd = host_.open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    device d;
    d.path = path;
    d.mixer = config_.mixer_path == path;
    // Only the bits that F_GETFL reports and write consults are kept.
    d.flags = flags & (O_ACCMODE | O_NONBLOCK);
    if (config_.audio_path == path)
        d.pcm.ulaw = true;
    // Captured data piles up over successive opens, while a stream counts from 0; this offset
    // links the two.
    d.pcm.capture_base = pcm_.size();
    devices_[fd] = d;
    open_count_.fetch_add(1, std::memory_order_release);
    event("open " + std::string(path) + " " + flags_text(flags));
    return fd;
}

int fake_oss::close(int fd)
{
    std::unique_lock lock(mutex_);
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        lock.unlock();
        return host_.close(fd);
    }
    event("close " + it->second.path);
    // Erased under the mutex before the host frees the number, so a reused descriptor is not
    // mistaken for a device. A writer that was asleep finds its entry gone and stops.
    devices_.erase(it);
    open_count_.fetch_sub(1, std::memory_order_release);
    return host_.close(fd);
}

int fake_oss::fcntl(int fd, int cmd, long arg)
{
    std::unique_lock lock(mutex_);
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        lock.unlock();
        return host_.fcntl(fd, cmd, arg);
    }
    // The flags are kept here because the real descriptor is /dev/null opened for reading and
    // writing, and its own flags would say something else.
    device &d = it->second;
    if (cmd == F_GETFL) {
        event("fcntl F_GETFL");
        return d.flags;
    }
    if (cmd == F_SETFL) {
        // As with a real descriptor, F_SETFL cannot change the access mode; of the other flags
        // only O_NONBLOCK is taken over.
        d.flags = (d.flags & O_ACCMODE) | (int(arg) & O_NONBLOCK);
        event("fcntl F_SETFL " + flags_text(int(arg)));
        return 0;
    }
    return host_.fcntl(fd, cmd, arg);
}

// Reads or stores one channel's level. ioctl has already checked the request, so the channel is
// within range.
int fake_oss::mixer_ioctl(unsigned long request, void *arg, std::string &line)
{
    int *value = static_cast<int *>(arg);
    int channel = int(_IOC_NR(request));
    line = "ioctl " + mixer_name(request);
    if (_IOC_DIR(request) == _IOC_READ) {
        *value = mixer_levels_[channel];
    } else {
        line += " " + hex(*value);
        mixer_levels_[channel] = *value;
    }
    return 0;
}

// The request must be in the table, since name is used without a check; ioctl sees to that.
// Returns 0, or -1 with errno set. Cases that return early have no changed value to log, while
// those that break go on to the comparison at the end.
int fake_oss::dsp_ioctl(device &d, unsigned long request, void *arg, std::string &line)
{
    stream &s = d.pcm;
    double now = now_locked();
    int *value = static_cast<int *>(arg);
    const request_name *name = find_request(request);
    line = "ioctl " + std::string(name->name);
    if (int_argument(request))
        line += " " + (name->hex_arg ? hex(*value) : std::to_string(*value));
    // Kept because the format requests overwrite the caller's value with what was granted.
    int before = int_argument(request) ? *value : 0;
    switch (request) {
    case SNDCTL_DSP_RESET:
        stop(s, now);
        // Drops the queue by counting everything accepted as played. The next write then starts
        // the stream again if output is enabled.
        s.played_base = s.accepted;
        return 0;
    case SNDCTL_DSP_SETFRAGMENT: {
        // The low half of the argument is the fragment size as a power of two, held between 16 and
        // 65536 bytes. It is then reduced until two fragments fit the buffer: with 65536 bytes, a
        // request for 16 ends at 15.
        int n = std::clamp(*value & 0xffff, 4, 16);
        while (n > 4 && (1 << n) * 2 > config_.buffer_bytes)
            --n;
        // The high half is the most fragments wanted, at least 2. For 0x0004000c and a buffer of
        // 65536 bytes, the size is 4096 and 16 would fit, but the limit of 4 holds.
        int most = std::max(2, (*value >> 16) & 0x7fff);
        s.fragsize = 1 << n;
        s.fragstotal = std::clamp(config_.buffer_bytes / s.fragsize, 2, most);
        return 0;
    }
    case SNDCTL_DSP_GETOSPACE: {
        auto *info = static_cast<audio_buf_info *>(arg);
        uint64_t free = free_bytes(s, now);
        // Counts whole free fragments of the real size. reported_fragsize alters only the size the
        // program is told.
        info->fragments = int(free / uint64_t(s.fragsize));
        info->fragstotal = s.fragstotal;
        info->fragsize = config_.reported_fragsize ? config_.reported_fragsize : s.fragsize;
        info->bytes = int(free);
        return 0;
    }
    case SNDCTL_DSP_GETOPTR: {
        auto *info = static_cast<count_info *>(arg);
        uint64_t p = played(s, now);
        // With fragments of 4096 bytes, 4 of them, and 20000 bytes played, blocks is 4 and ptr is
        // 20000 modulo 16384, or 3616. The blocks answer counts only those finished since the
        // previous call, hence blocks_reported.
        uint64_t blocks = p / uint64_t(s.fragsize);
        info->bytes = int(uint32_t(p));
        info->blocks = int(blocks - s.blocks_reported);
        info->ptr = int(p % (uint64_t(s.fragsize) * s.fragstotal));
        s.blocks_reported = blocks;
        return 0;
    }
    case SNDCTL_DSP_GETCAPS:
        *value = 1 | (config_.trigger ? DSP_CAP_TRIGGER : 0);
        return 0;
    case SNDCTL_DSP_SETTRIGGER:
        if (!config_.trigger) {
            errno = EINVAL;
            return -1;
        }
        // Turning output off pauses: stop keeps the position and the queue, and turning it on
        // again resumes from there. With nothing queued, the start waits for the first write.
        s.output_enabled = (*value & PCM_ENABLE_OUTPUT) != 0;
        if (s.output_enabled)
            maybe_start(s, now);
        else if (s.running)
            stop(s, now);
        return 0;
    case SNDCTL_DSP_SAMPLESIZE:
        if (*value != 8 && *value != 16)
            *value = 8;
        // A stream opened on the audio path stays at 8 bits, one channel and 8000 Hz whatever is
        // asked.
        s.bits = s.ulaw ? 8 : *value;
        break;
    case SNDCTL_DSP_STEREO:
        *value = std::clamp(*value, 0, config_.max_channels - 1);
        // The argument is a flag, not a count: 0 gives one channel, 1 gives two.
        s.channels = s.ulaw ? 1 : *value + 1;
        break;
    case SNDCTL_DSP_SPEED:
        // A configured speed stands for a card that supports one rate only: the program asks for
        // any rate and gets this one back.
        if (config_.speed)
            *value = config_.speed;
        // Refused because the rate is a divisor in the waiting times.
        if (*value <= 0) {
            errno = EINVAL;
            return -1;
        }
        s.speed = s.ulaw ? 8000 : *value;
        break;
    }
    // Shows in the log that the device granted something else than was asked, such as 44100
    // becoming 48000.
    if (*value != before)
        line += " -> " + std::to_string(*value);
    return 0;
}

// An unknown request fails with EINVAL even if a fault is set for it. A fault skips the handler,
// so neither the stream nor the caller's argument changes.
int fake_oss::ioctl(int fd, unsigned long request, void *arg)
{
    std::unique_lock lock(mutex_);
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        lock.unlock();
        return host_.ioctl(fd, request, arg);
    }
    device &d = it->second;
    std::string line;
    int r;
    auto fault = config_.ioctl_errors.find(request);
    bool known = d.mixer ? mixer_request(request) : find_request(request) != nullptr;
    if (!known) {
        line = "ioctl " + hex(int(request));
        errno = EINVAL;
        r = -1;
    } else if (fault != config_.ioctl_errors.end() && fault->second) {
        line = "ioctl " + (d.mixer ? mixer_name(request) : std::string(find_request(request)->name));
        errno = fault->second;
        r = -1;
    } else {
        r = d.mixer ? mixer_ioctl(request, arg, line) : dsp_ioctl(d, request, arg, line);
    }
    if (r == -1)
        line += " failed " + std::to_string(errno);
    // Logging may overwrite errno, so the handler's value is put back for the caller.
    int e = errno;
    event(line);
    errno = e;
    return r;
}

// Takes as much as fits, then waits for room and repeats if the stream is blocking and playing.
// Returns the number of bytes taken, which can be less than n, or -1 with errno.
ssize_t fake_oss::write(int fd, const void *buf, size_t n)
{
    std::unique_lock lock(mutex_);
    auto it = devices_.find(fd);
    if (it == devices_.end()) {
        lock.unlock();
        return host_.write(fd, buf, n);
    }
    if (it->second.mixer) {
        errno = EBADF;
        return -1;
    }
    // Each write call uses up one entry, and no data is captured by a call that fails this way.
    if (!write_errors_.empty()) {
        int e = write_errors_.front();
        write_errors_.pop_front();
        if (e) {
            event("write " + std::to_string(n) + " failed " + std::to_string(e));
            errno = e;
            return -1;
        }
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    for (;;) {
        // The descriptor may be closed by another thread while this one sleeps.
        it = devices_.find(fd);
        if (it == devices_.end())
            break;
        stream &s = it->second.pcm;
        double now = now_locked();
        size_t take = std::min<uint64_t>(n - done, free_bytes(s, now));
        // Two positions of the same byte: at counts in the whole capture, first in this stream.
        // Both are read before the data is added.
        const uint64_t at = pcm_.size(), first = s.accepted;
        pcm_.insert(pcm_.end(), p + done, p + done + take);
        if (capture_fd_ >= 0 && take > 0)
            host_.write(capture_fd_, p + done, take);
        s.accepted += take;
        done += take;
        // Must follow the update of accepted, as a stream with nothing queued does not start. The
        // timeline entry below needs the resulting t0.
        maybe_start(s, now);
        // Each entry holds the time of the write, the capture position, the byte count and when
        // the first byte plays, or -1 while stopped. With t0 at 2.0, no base and 17640 bytes ahead
        // at 176400 a second, it plays at 2.1 plus origin_.
        if (take > 0 && timeline_fd_ >= 0) {
            // Once playing, the byte at index k of the stream plays at t0 + (k - played_base) / rate.
            double plays = s.running ? origin_ + s.t0 + double(first - s.played_base) / byte_rate(s) : -1;
            char line[128];
            snprintf(line, sizeof line, "%.6f %llu %zu %.6f", now + origin_, static_cast<unsigned long long>(at), take,
                     plays);
            timeline(line);
        }
        // A stopped stream ends the loop even in blocking mode, since its queue never drains and
        // the wait would have no end.
        if (done == n || (it->second.flags & O_NONBLOCK) || !s.running)
            break;
        // Blocking and playing: wait until a fragment (or the rest) fits.
        uint64_t want = std::min<uint64_t>(n - done, uint64_t(s.fragsize));
        uint64_t have = free_bytes(s, now);
        // Sleeps for just the missing bytes. Wanting 4096 with 1024 free at 176400 bytes a second
        // takes about 17.4 ms; the extra half millisecond keeps rounding from waking it a little
        // too early.
        sleep_unlocked(lock, double(want - std::min(want, have)) / byte_rate(s) + 0.0005);
    }
    if (done == 0 && n > 0) {
        event("write " + std::to_string(n) + " failed " + std::to_string(EAGAIN));
        errno = EAGAIN;
        return -1;
    }
    // A short write is logged with both counts, as in "write 8192 -> 4096".
    event(done == n ? "write " + std::to_string(n) : "write " + std::to_string(n) + " -> " + std::to_string(done));
    return ssize_t(done);
}

// If none of the descriptors is a device, the host polls them all. Otherwise the answer comes from
// here alone, and entries that are not devices get revents of 0.
int fake_oss::poll(pollfd *fds, nfds_t n, int timeout_ms)
{
    std::unique_lock lock(mutex_);
    bool any = false;
    for (nfds_t i = 0; i < n; ++i)
        any = any || devices_.count(fds[i].fd);
    if (!any) {
        lock.unlock();
        return host_.poll(fds, n, timeout_ms);
    }
    // Polls handed to the host are not counted.
    ++poll_calls_;
    // Writable when a whole fragment is free; a device that is not playing never frees one.
    auto ready = [&](double now) {
        int count = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = 0;
            auto it = devices_.find(fds[i].fd);
            if (it == devices_.end())
                continue;
            stream &s = it->second.pcm;
            bool writable = it->second.mixer || free_bytes(s, now) >= uint64_t(s.fragsize);
            if (writable && (fds[i].events & POLLOUT)) {
                fds[i].revents = POLLOUT;
                ++count;
            }
        }
        return count;
    };
    double now = now_locked();
    if (int c = ready(now))
        return c;
    double wait = timeout_ms < 0 ? 1.0 : timeout_ms / 1000.0;
    // While playing, the time until a whole fragment is free can be computed, so the wait ends
    // there if that comes before the timeout. A stopped stream just waits the timeout out.
    if (stream *s = open_stream(); s && s->running) {
        uint64_t need = uint64_t(s->fragsize) - std::min<uint64_t>(uint64_t(s->fragsize), free_bytes(*s, now));
        wait = std::min(wait, double(need) / byte_rate(*s) + 0.0005);
    }
    sleep_unlocked(lock, wait);
    // Looks every descriptor up again, since one may have been closed, or more data written,
    // during the sleep.
    return ready(now_locked());
}

// Holds for every later call of the request until it is changed; an error of 0 removes the fault.
void fake_oss::fail_ioctl(unsigned long request, int error)
{
    std::lock_guard lock(mutex_);
    config_.ioctl_errors[request] = error;
}

// The path must be spelled as the program opens it, because the lookup compares the text.
void fake_oss::fail_open(const std::string &path, int error)
{
    std::lock_guard lock(mutex_);
    config_.open_errors[path] = error;
}

// Joins the end of the queue, so errors still waiting from the configuration or an earlier call
// are used first.
void fake_oss::inject_write_errors(const std::vector<int> &errors)
{
    std::lock_guard lock(mutex_);
    write_errors_.insert(write_errors_.end(), errors.begin(), errors.end());
}

// Changes the level without an event, as if another program had moved the control.
void fake_oss::set_mixer(int channel, int value)
{
    std::lock_guard lock(mutex_);
    mixer_levels_[channel] = value;
}

// Has an effect only with a manual clock; otherwise now_locked does not look at clock_.
void fake_oss::advance(double seconds)
{
    std::lock_guard lock(mutex_);
    clock_ += seconds;
}

std::vector<std::string> fake_oss::events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

// Every byte accepted over all opens, in order, including those a reset dropped before they were
// played.
std::vector<uint8_t> fake_oss::pcm()
{
    std::lock_guard lock(mutex_);
    return pcm_;
}

int fake_oss::mixer(int channel)
{
    std::lock_guard lock(mutex_);
    return mixer_levels_[channel];
}

// Bytes accepted but not yet played at this moment, or 0 with no sound device open.
uint64_t fake_oss::queued()
{
    std::lock_guard lock(mutex_);
    stream *s = open_stream();
    return s ? s->accepted - played(*s, now_locked()) : 0;
}

// The stream's own flag stays set after the queue runs dry, so unplayed data is required as well.
bool fake_oss::running()
{
    std::lock_guard lock(mutex_);
    stream *s = open_stream();
    return s && s->running && played(*s, now_locked()) < s->accepted;
}

int fake_oss::poll_calls()
{
    std::lock_guard lock(mutex_);
    return poll_calls_;
}
