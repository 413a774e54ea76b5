// OSS audio output driver.
#include "audio/audioioctl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

namespace {

// ::open, ::ioctl and ::fcntl are variadic, so these wrappers give the calls the fixed signatures
// that a table of function pointers needs.
int real_open(const char *path, int flags) { return ::open(path, flags); }
int real_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t real_write(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int real_close(int fd) { return ::close(fd); }
int real_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int real_poll(pollfd *fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

} // namespace

// The initialisers are positional, so their order must follow the member order of
// mad_oss_syscalls.
const mad_oss_syscalls mad_oss_system_calls = {real_open, real_ioctl, real_write,
                                               real_close, real_fcntl, real_poll};

namespace {

// One table serves all driver instances. Just the pointer is kept, so an installed table must
// outlive its use.
std::atomic<const mad_oss_syscalls *> Sys{&mad_oss_system_calls};

// Looked up anew for each system call, so a swapped table takes effect at the next call, even for
// a device opened through the previous one. The acquire load makes the contents of a table written
// before its installation visible here.
const mad_oss_syscalls &sys() { return *Sys.load(std::memory_order_acquire); }

// errno as a status: -1 when the call left it at 0.
int errno_status()
{
    // Callers treat status 0 as success, so a failure must not come out as 0.
    return errno ? errno : -1;
}

// How mad_oss_ioctl traces the argument.
enum ioctl_mode { ARG_IN_OUT = 0, ARG_BY_VALUE = 1, ARG_NONE = 2 };

// Every control request goes through here: the ioctl, its trace and its error line.
// errno is kept as the ioctl left it.
int mad_oss_ioctl(mad_oss_state *d, int fd, unsigned long request, const char *name, void *arg,
                  ioctl_mode mode)
{
    // Read before the call, because an in-out request overwrites the argument. With ARG_NONE it is
    // not touched: the callers then pass a struct or a null pointer, not an int.
    int before = mode != ARG_NONE ? *static_cast<int *>(arg) : 0;
    // Cleared first, so that a value left over from an earlier call is not taken for this one's
    // error.
    errno = 0;
    int r = sys().ioctl(fd, request, arg);
    int e = errno;
    if (msg_mask(d->msg) & MAD_MSG_IOCTL) {
        if (mode == ARG_IN_OUT) {
            int after = *static_cast<int *>(arg);
            msg_line(d->msg, MSG_LEVEL_PLAIN, __FILE__, __LINE__, 0, 0,
                     "ioctl(%d, %s, (%d=0x%x) -> (%d=0x%x)) = %d", fd, name, before, unsigned(before),
                     after, unsigned(after), r);
        } else if (mode == ARG_BY_VALUE) {
            msg_line(d->msg, MSG_LEVEL_PLAIN, __FILE__, __LINE__, 0, 0, "ioctl(%d, %s, %d=0x%x) = %d", fd,
                     name, before, unsigned(before), r);
        } else {
            msg_line(d->msg, MSG_LEVEL_PLAIN, __FILE__, __LINE__, 0, 0, "ioctl(%d, %s, ...) = %d", fd, name,
                     r);
        }
    }
    if (r == -1)
        MSG_LOG_STATUS(d->msg, MSG_ERRORS | MAD_MSG_IOCTL, MSG_LEVEL_ERROR, e ? e : -1, "ioctl failed");
    // The trace and error lines above may change errno. Putting it back lets callers use
    // errno_status() after a -1.
    errno = e;
    return r;
}

// An integer request whose answer comes back in *value.
int int_ioctl(mad_oss_state *d, int fd, unsigned long request, const char *name, int *value)
{
    return mad_oss_ioctl(d, fd, request, name, value, ARG_IN_OUT);
}

mad_oss_state *state(void *driver) { return static_cast<mad_oss_state *>(driver); }

// A variable that is set but empty counts as set: the fallback is used just for an unset one.
const char *env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v ? v : fallback;
}

// Runs once, from oss_init, so later changes to these variables do not reach an existing instance.
// Bad values are replaced and logged, and do not fail the init.
void read_environment(mad_oss_state *d)
{
    const char *method = getenv("SKPLAY_AUDIO_OSS_DELAY_METHOD");
    // Text that does not start with a number gives 0, the same as an unset variable.
    long m = method ? strtol(method, nullptr, 10) : 0;
    if (m < 0 || m > 4) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN,
                "illegal oss delay method: %u (env variable SKPLAY_AUDIO_OSS_DELAY_METHOD), will use default",
                unsigned(m));
        m = MAD_OSS_DELAY_AUTO;
    } else if (m == 1) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN,
                "oss delay method not supported: %u (env variable SKPLAY_AUDIO_OSS_DELAY_METHOD), will use "
                "default",
                unsigned(m));
        m = MAD_OSS_DELAY_AUTO;
    }
    d->delay_method = uint32_t(m);
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using oss delay method %d", int(d->delay_method));

    d->main_device = env_or("SKPLAY_AUDIO_DEVICE_MAIN", "/dev/dsp");
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using main device: %s", d->main_device.c_str());
    d->ulaw_device = env_or("SKPLAY_AUDIO_DEVICE_ULAW", "/dev/audio");
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using ulaw device: %s", d->ulaw_device.c_str());

    // This is an exponent: the default 10 stands for 2^10 = 1024 bytes. Its range is not checked
    // here but in set_fragments, after the callers have adjusted it to the format.
    const char *spec = getenv("SKPLAY_AUDIO_OSS_FRAG_SPEC");
    d->frag_spec = spec ? int(strtol(spec, nullptr, 10)) : 10;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using oss frag spec %d", d->frag_spec);
}

// A mixer that cannot be opened does not stop the driver: mixer_fd stays -1, which the volume
// functions test, and playback works without it.
void open_mixer(mad_oss_state *d, uint32_t *caps)
{
    const char *path = env_or("SKPLAY_AUDIO_DEVICE_CONTROL", "/dev/mixer");
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using control device: %s", path);
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "using OSS API");
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "opening %s", path);
    d->mixer_fd = sys().open(path, O_RDONLY);
    if (d->mixer_fd < 0) {
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, errno_status(), "can't open %s", path);
        d->mixer_fd = -1;
        return;
    }
    // The read is a probe: the level itself is dropped, and success sets the capability bit.
    int level = 0;
    if (int_ioctl(d, d->mixer_fd, MIXER_READ(SOUND_MIXER_VOLUME), "MIXER_READ(SOUND_MIXER_VOLUME)", &level) !=
        -1)
        *caps |= 1;
}

// Asks for fragments of 2^n bytes and checks how the delay can be measured.
int set_fragments(mad_oss_state *d, int fd, int n)
{
    // Leaves a method that queued_bytes can handle. The choice is stored in the state, so a later
    // open starts from it.
    if (d->delay_method < MAD_OSS_DELAY_FREE_SPACE)
        d->delay_method = MAD_OSS_DELAY_FREE_SPACE;
    // The clamp keeps fragments between 2^5 = 32 and 2^17 = 131072 bytes.
    if (n < 5) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "oss frag size too small: %d, using %d", n, 5);
        n = 5;
    } else if (n > 17) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "oss frag size too large: %d, using %d", n, 17);
        n = 17;
    }
    d->frag_size = 1u << n;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "setting frag size to %d bytes", int(d->frag_size));

    // The low half of the argument is the size exponent and the high half the largest number of
    // fragments, where 0x7FFF means no limit. For n = 12 the value is 0x7FFF000C, fragments of
    // 4096 bytes.
    int arg = 0x7FFF0000 | n;
    int r = int_ioctl(d, fd, SNDCTL_DSP_SETFRAGMENT, "SNDCTL_DSP_SETFRAGMENT", &arg);
    // Taken before the next log line can disturb errno. On success it holds no useful value and is
    // not used.
    int e = errno_status();
    MSG_LOG(d->msg, MAD_MSG_IOCTL, MSG_LEVEL_PLAIN, "SNDCTL_DSP_SETFRAGMENT (set frag size to %u) returned %d",
            d->frag_size, r);
    if (r == -1) {
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e,
                       "SNDCTL_DSP_SETFRAGMENT failed, could not set frag size to %u", d->frag_size);
        return e;
    }

    // Doubles as a test of the delay measurement. If free space cannot be read, the output pointer
    // is tried, then the fixed estimate, and this replaces even a method chosen by the
    // environment. None of these failures fails the open.
    audio_buf_info space{};
    if (mad_oss_ioctl(d, fd, SNDCTL_DSP_GETOSPACE, "SNDCTL_DSP_GETOSPACE", &space, ARG_NONE) == -1) {
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, errno_status(),
                       "SNDCTL_DSP_GETOSPACE failed (could not check that set frag size worked); will try "
                       "using SNDCTL_DSP_GETOPTR to get audio delay");
        count_info ptr{};
        if (mad_oss_ioctl(d, fd, SNDCTL_DSP_GETOPTR, "SNDCTL_DSP_GETOPTR", &ptr, ARG_NONE) != -1) {
            d->delay_method = MAD_OSS_DELAY_OUTPUT_PTR;
        } else {
            MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, errno_status(),
                           "ioctl SNDCTL_DSP_GETOPTR returned error, will use fixed delay");
            d->delay_method = MAD_OSS_DELAY_FIXED;
        }
    } else if (uint32_t(space.fragsize) != d->frag_size) {
        // A different fragment size is accepted. frag_size keeps the requested value, and
        // queued_bytes compares the two sizes to choose its calculation.
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "could not set frag size (set to %u, now %u)", d->frag_size,
                unsigned(space.fragsize));
    }
    return 0;
}

// Trigger, fragments, sample size, channels and rate of the PCM device. 0 or a status.
int configure_pcm(mad_oss_state *d, int fd, const audio_format *f)
{
    // The presence of the variable is what counts, so even a value of 0 turns triggering off.
    if (getenv("SKPLAY_AUDIO_OSS_NO_TRIGGER")) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "SKPLAY_AUDIO_OSS_NO_TRIGGER set, will not trigger");
        d->can_trigger = 0;
    } else {
        int caps = 0;
        if (int_ioctl(d, fd, SNDCTL_DSP_GETCAPS, "SNDCTL_DSP_GETCAPS", &caps) != -1 && (caps & DSP_CAP_TRIGGER)) {
            MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "device can trigger");
            d->can_trigger = 1;
        } else {
            MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "device cannot trigger");
            d->can_trigger = 0;
        }
    }
    if (d->can_trigger) {
        // Every enable bit but output's: output stays off until mad_start.
        int trigger = ~PCM_ENABLE_OUTPUT;
        // The result is not checked: a failure leaves an error line, and the open continues.
        mad_oss_ioctl(d, fd, SNDCTL_DSP_SETTRIGGER, "SNDCTL_DSP_SETTRIGGER", &trigger, ARG_BY_VALUE);
    }

    // The fragment grows with the data rate, so that its duration stays moderate. With the default
    // 10, 44100 Hz stereo gives 12: 4096 bytes, or 1024 frames of 16-bit stereo, about 23 ms. Mono
    // at 8000 Hz stays at 1024 bytes.
    int n = d->frag_spec + (f->rate >= 32000 ? 1 : 0) + (f->channels == 2 ? 1 : 0);
    if (int status = set_fragments(d, fd, n))
        return status;

    // A device that cannot take the sample size or the channel count would play the PCM
    // wrongly: the open fails so that the decoder can try another quality.
    int bits = 16;
    // The driver writes back what it really chose, so a successful call is not enough: the value
    // must be compared as well. The channel request below works the same way.
    if (int_ioctl(d, fd, SNDCTL_DSP_SAMPLESIZE, "SNDCTL_DSP_SAMPLESIZE", &bits) == -1)
        return errno_status();
    if (bits != 16) {
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, SK_ERR_UNSUPPORTED_FORMAT,
                       "ioctl SNDCTL_DSP_SAMPLESIZE: sample size %d not supported by device (it offers %d)", 16,
                       bits);
        return SK_ERR_UNSUPPORTED_FORMAT;
    }
    // The request takes 0 for mono and 1 for stereo, hence the channel count minus one.
    int stereo = int(f->channels) - 1;
    if (int_ioctl(d, fd, SNDCTL_DSP_STEREO, "SNDCTL_DSP_STEREO", &stereo) == -1)
        return errno_status();
    if (stereo != int(f->channels) - 1) {
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, SK_ERR_UNSUPPORTED_FORMAT,
                       "ioctl SNDCTL_DSP_STEREO: %u channels not supported by device", f->channels);
        return SK_ERR_UNSUPPORTED_FORMAT;
    }
    int speed = int(f->rate);
    if (int_ioctl(d, fd, SNDCTL_DSP_SPEED, "SNDCTL_DSP_SPEED", &speed) == -1)
        return errno_status();
    // Unlike the sample size and the channel count, a differing rate is just logged and the open
    // goes on.
    if (speed != int(f->rate))
        MSG_LOG_STATUS(d->msg, MSG_ERRORS | MAD_MSG_IOCTL, MSG_LEVEL_ERROR, 0,
                       "ioctl SNDCTL_DSP_SPEED: WARNING! sampling rate %u not supported by device, driver will "
                       "use %u instead (ignored)",
                       f->rate, unsigned(speed));
    return 0;
}

// Clears O_NONBLOCK. 0 or a status.
int make_blocking(mad_oss_state *d, int fd)
{
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "fcntl(%d, F_GETFL, 0)", fd);
    // The current flags are read first so that clearing O_NONBLOCK leaves the others as they are.
    int flags = sys().fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        int e = errno_status();
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e, "fcntl: F_GETFL failed");
        return e;
    }
    flags &= ~O_NONBLOCK;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "fcntl(%d, F_SETFL, %d)", fd, flags);
    if (sys().fcntl(fd, F_SETFL, flags) == -1) {
        int e = errno_status();
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e, "fcntl: F_SETFL failed");
        return e;
    }
    return 0;
}

// Opens a device write-only and non-blocking: the descriptor, or -1 with *status set.
int open_device(mad_oss_state *d, const std::string &path, int *status)
{
    // Without O_NONBLOCK the open could wait for as long as another program holds the device.
    // oss_open clears the flag again through make_blocking once the device is configured.
    int fd = sys().open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        *status = errno_status();
        MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, *status, "can't open device %s", path.c_str());
        return -1;
    }
    return fd;
}

bool format_usable(const audio_format *f)
{
    // oss_get_delay relies on these limits: it divides by the rate and shifts by frame_shift, the
    // power of two of the bytes per frame (0 for mu-law, 2 for 16-bit stereo).
    return f->rate > 0 && (f->channels == 1 || f->channels == 2) && f->frame_shift <= 2;
}

// Waits (bounded) until the device may take data again.
void wait_writable(mad_oss_state *d)
{
    pollfd p{d->fd, POLLOUT, 0};
    // The result does not matter: after a timeout or an error the caller simply tries the write
    // again, and its own count of stalls ends the loop.
    sys().poll(&p, 1, MAD_OSS_RETRY_WAIT_MS);
}

// Mixer units of one level: the integer part of level x 100, within 0..127.
int mixer_units(double level)
{
    double units = level * 100.0;
    // Written as a negated comparison so that a NaN also gives 0 and does not reach the conversion
    // to int, which would be undefined for it. A level of 0.5 gives 50, and 1.5 is cut to 127.
    if (!(units > 0.0))
        return 0;
    return units >= 127.0 ? 127 : int(units);
}

// Declared early because functions above their definitions use them: oss_free, oss_open and
// oss_write close the device, and oss_write also starts it.
void oss_close(void *driver);
void oss_start(void *driver);

// Creates the state, reads the settings and opens the mixer. The sound device itself stays closed
// until oss_open. Running out of memory is the one failure, and then neither *driver nor *caps is
// written.
int oss_init(void **driver, msg_context *msg, uint32_t *caps)
{
    mad_oss_state *d = new (std::nothrow) mad_oss_state();
    if (!d)
        return SK_ERR_NO_MEMORY;
    d->msg = msg ? msg : &Msg_dummy;
    *caps = 0;
    // Both descriptors need -1 here, since 0 is a valid descriptor and the other functions take it
    // as open.
    d->fd = -1;
    d->mixer_fd = -1;
    read_environment(d);
    open_mixer(d, caps);
    *driver = d;
    return 0;
}

// Accepts null. An open device is reset and closed first, which still logs, so the message context
// must be alive at this point.
void oss_free(void *driver)
{
    mad_oss_state *d = state(driver);
    if (!d)
        return;
    if (d->fd >= 0)
        oss_close(d);
    if (d->mixer_fd >= 0)
        sys().close(d->mixer_fd);
    delete d;
}

// Opens the device for the format, replacing one that is open. The new descriptor stays in a local
// until each step has succeeded, so after a failure d->fd is -1 and the other calls see a closed
// device.
int oss_open(void *driver, const audio_format *f)
{
    mad_oss_state *d = state(driver);
    // Tested before the old device is closed, so an unusable format leaves current playback alone.
    if (!format_usable(f))
        return SK_ERR_INVALID_PARAMETERS;
    if (d->fd >= 0)
        oss_close(d);
    int status = 0;
    int fd;
    // One byte per frame marks mu-law, and the format's rate and channels are not sent to the
    // device.
    if (f->frame_shift == 0) {
        // The mu-law device plays its own format (8 kHz mono mu-law): no format requests.
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "opening ulaw device %s", d->ulaw_device.c_str());
        fd = open_device(d, d->ulaw_device, &status);
        if (fd < 0)
            return status;
        d->can_trigger = 0; // its output runs from the first write
        // Two steps smaller than the PCM base, to suit the low data rate: with the default this is
        // 2^8 = 256 bytes, 32 ms at 8000 bytes per second.
        status = set_fragments(d, fd, d->frag_spec - 2);
    } else {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "opening device %s", d->main_device.c_str());
        fd = open_device(d, d->main_device, &status);
        if (fd < 0)
            return status;
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "configuring device %s", d->main_device.c_str());
        status = configure_pcm(d, fd, f);
    }
    if (status == 0)
        status = make_blocking(d, fd);
    if (status != 0) {
        sys().close(fd);
        return status;
    }
    // The output-pointer delay is the difference between this count and the device's own byte
    // count, so it must restart with each open.
    d->written = 0;
    d->eagain_seen = 0;
    d->format = *f;
    d->fd = fd;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "device opened");
    return 0;
}

// Calling it on a closed device does nothing beyond a log line, so it may be repeated.
void oss_close(void *driver)
{
    mad_oss_state *d = state(driver);
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "closing audio device...");
    if (d->fd < 0)
        return;
    // The reset discards what is still queued, where a plain close could wait for it to play out.
    // The argument is null, so the mode must be ARG_NONE: the other modes would read through it.
    mad_oss_ioctl(d, d->fd, SNDCTL_DSP_RESET, "SNDCTL_DSP_RESET", nullptr, ARG_NONE);
    sys().close(d->fd);
    d->fd = -1;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "audio device closed");
}

// Hands out the one buffer inside the driver state, so each call gives the same memory and new
// data replaces the old. A request that is too large is refused, not shortened. The device need
// not be open.
int oss_get_buffer(void *driver, uint32_t bytes, uint8_t **buffer)
{
    mad_oss_state *d = state(driver);
    if (bytes > sizeof d->pcm_buffer)
        return SK_ERR_INVALID_PARAMETERS;
    *buffer = d->pcm_buffer;
    return 0;
}

// Writes all of bytes. 0; SK_ERR_NO_DEVICE when the device is closed (by a device error in
// this call, or before it); the errno of any other failure.
int oss_write(void *driver, const uint8_t *bytes, uint32_t length, mal_pts_entry *)
{
    mad_oss_state *d = state(driver);
    // The full length is recorded before anything is written. queued_bytes uses it when the device
    // runs with another fragment size than requested.
    d->last_write = length;
    if (d->fd < 0)
        return SK_ERR_NO_DEVICE;
    uint32_t left = length;
    int stalls = 0; // attempts in a row that wrote nothing
    while (left > 0) {
        MSG_LOG(d->msg, MAD_MSG_WRITE, MSG_LEVEL_PLAIN, "writing %u bytes to device", left);
        ssize_t n = sys().write(d->fd, bytes, left);
        int e = 0;
        if (n < 0) {
            e = errno_status();
            if (e == EIO) {
                MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e, "write to device failed, closing device");
                // After this d->fd is -1, so the loop must not go on. Later writes return
                // SK_ERR_NO_DEVICE until the device is opened again.
                oss_close(d);
                return SK_ERR_NO_DEVICE;
            }
            // These three errors are treated as passing and retried. Any other ends the call but
            // leaves the device open.
            if (e != ENOENT && e != EINTR && e != EAGAIN) {
                MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e, "write to device failed");
                return e;
            }
            MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, e, "write to device failed (ignored)");
            if (e == EAGAIN) {
                // The device buffer is full while output is not yet triggered.
                d->eagain_seen = 1;
                // If output is still held back by the trigger, a full buffer would not drain and
                // each retry would fail the same way.
                oss_start(d);
            }
            // From here an ignored error and a write that took nothing follow the same path, with
            // e telling them apart.
            n = 0;
        } else {
            MSG_LOG(d->msg, MAD_MSG_WRITE, MSG_LEVEL_PLAIN, "%u bytes written", unsigned(n));
        }
        if (n == 0) {
            // With a limit of N, N fruitless attempts are each followed by a wait, and the next
            // one in a row gives up. Part of the data may have been written by then, and
            // d->written includes it.
            if (++stalls > MAD_OSS_WRITE_RETRIES) {
                int status = e ? e : SK_ERR_WRITE_FAILED;
                MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, status,
                               "write to device failed (gave up after %d attempts)", stalls);
                return status;
            }
            wait_writable(d);
            continue;
        }
        // Progress of any size clears the count, so a slow device does not run into the limit.
        stalls = 0;
        // Capped so that left cannot wrap below zero if the call reports more than it was given.
        uint32_t done = uint32_t(n) < left ? uint32_t(n) : left;
        d->written += done;
        bytes += done;
        left -= done;
    }
    return 0;
}

// Bytes still queued in the device, or -1 when they cannot be known.
int64_t queued_bytes(mad_oss_state *d)
{
    switch (d->delay_method) {
    case MAD_OSS_DELAY_FREE_SPACE: {
        audio_buf_info space{};
        if (mad_oss_ioctl(d, d->fd, SNDCTL_DSP_GETOSPACE, "SNDCTL_DSP_GETOSPACE", &space, ARG_NONE) == -1) {
            MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, errno_status(), "ioctl SNDCTL_DSP_GETOSPACE failed");
            return -1;
        }
        // Total minus free fragments are those in use, and a partly filled one counts as full.
        // With 16 fragments of 4096 bytes and 12 free, 4 x 4096 = 16384 bytes are queued.
        if (uint32_t(space.fragsize) == d->frag_size)
            return int64_t(space.fragstotal - int64_t(space.fragments)) * space.fragsize;
        // The subtraction is unsigned: with more free bytes than one fragment it wraps to a huge
        // value, and the answer is unknown. With 4096-byte fragments, 1024 bytes free and a last
        // write of 4096, the difference 3072 is below the write, so all fragments but one count as
        // queued.
        if (uint32_t(space.fragsize) - uint32_t(space.bytes) >= d->last_write)
            return -1;
        return (int64_t(space.fragstotal) - 1) * space.fragsize;
    }
    case MAD_OSS_DELAY_OUTPUT_PTR: {
        count_info ptr{};
        if (mad_oss_ioctl(d, d->fd, SNDCTL_DSP_GETOPTR, "SNDCTL_DSP_GETOPTR", &ptr, ARG_NONE) == -1) {
            MSG_LOG_STATUS(d->msg, MSG_ERRORS, MSG_LEVEL_ERROR, errno_status(), "ioctl SNDCTL_DSP_GETOPTR failed");
            return -1;
        }
        return d->written - uint32_t(ptr.bytes); // both counters wrap alike
    }
    case MAD_OSS_DELAY_FIXED:
        // An estimate without asking the device: nothing until a write has met a full buffer, then
        // 64 KiB. For 44100 Hz 16-bit stereo that is 16384 frames, about 0.37 s.
        return d->eagain_seen ? 65536 : 0;
    default:
        SK_INTERNAL_ERROR();
    }
}

// Returns seconds of sound still to be played, or -1.0 when the device is closed or the amount is
// unknown.
double oss_get_delay(void *driver)
{
    mad_oss_state *d = state(driver);
    if (d->fd < 0)
        return -1.0;
    int64_t q = queued_bytes(d);
    if (q < 0)
        return -1.0;
    // The shift turns bytes into frames: 16384 bytes with a shift of 2 are 4096 frames, about
    // 0.093 s at 44100 Hz.
    return double(uint64_t(q) >> d->format.frame_shift) / double(d->format.rate);
}

int oss_set_volume(void *driver, double volume, double balance, uint32_t control)
{
    mad_oss_state *d = state(driver);
    if (d->mixer_fd < 0) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "cannot set volume: mixer closed");
        return 9;
    }
    double left, right;
    // The louder side gets the full volume and the other is scaled down, with both equal at
    // balance 0.5. Volume 0.8 with balance 0.75 gives right 0.8 and left 2 x 0.8 x 0.25 = 0.4.
    if (balance > 0.5) {
        right = volume;
        left = 2 * volume * (1 - balance);
    } else {
        left = volume;
        right = 2 * volume * balance;
    }
    // OSS packs both channels into one integer, left in the low byte and right in the next. Right
    // 80 and left 40 give 80 x 256 + 40 = 20520.
    int value = mixer_units(right) << 8 | mixer_units(left);
    // Control 1 selects the PCM level, and any other value the main volume. Reading below makes
    // the same choice.
    int r = control == 1
                ? int_ioctl(d, d->mixer_fd, MIXER_WRITE(SOUND_MIXER_PCM), "MIXER_WRITE(SOUND_MIXER_PCM)", &value)
                : int_ioctl(d, d->mixer_fd, MIXER_WRITE(SOUND_MIXER_VOLUME), "MIXER_WRITE(SOUND_MIXER_VOLUME)",
                            &value);
    return r == -1 ? errno_status() : 0;
}

// The inverse of oss_set_volume: the louder side is the volume, and the ratio of the two gives the
// balance. On failure neither output is written.
int oss_get_volume_and_balance(void *driver, double *volume, double *balance, uint32_t control)
{
    mad_oss_state *d = state(driver);
    if (d->mixer_fd < 0) {
        MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "cannot get balance: mixer closed");
        return -1;
    }
    int value = 0;
    int r = control == 1
                ? int_ioctl(d, d->mixer_fd, MIXER_READ(SOUND_MIXER_PCM), "MIXER_READ(SOUND_MIXER_PCM)", &value)
                : int_ioctl(d, d->mixer_fd, MIXER_READ(SOUND_MIXER_VOLUME), "MIXER_READ(SOUND_MIXER_VOLUME)",
                            &value);
    if (r == -1)
        return errno_status();
    double right = ((value >> 8) & 0x7F) * 0.01, left = (value & 0x7F) * 0.01;
    // Levels of 101 to 127 read back as full volume.
    right = right < 1 ? right : 1;
    left = left < 1 ? left : 1;
    *volume = right > left ? right : left;
    // Silence on both sides holds no balance, so -1.0 reports it as unknown. The test also keeps
    // the divisions below from dividing by zero. Right 0.8 and left 0.4 give 1 - 0.2 / 0.8 = 0.75.
    if (right == 0 && left == 0)
        *balance = -1.0;
    else if (right < left)
        *balance = (right * 0.5) / left;
    else
        *balance = 1 - (left * 0.5) / right;
    return 0;
}

// Lets held-back output run. Besides the player's own call, oss_write comes here when the buffer
// is full, so it may run several times for one open. Without trigger support no request is sent.
void oss_start(void *driver)
{
    mad_oss_state *d = state(driver);
    if (d->fd < 0)
        return;
    MSG_LOG(d->msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "playback triggered");
    if (d->can_trigger) {
        int trigger = PCM_ENABLE_OUTPUT;
        mad_oss_ioctl(d, d->fd, SNDCTL_DSP_SETTRIGGER, "SNDCTL_DSP_SETTRIGGER", &trigger, ARG_BY_VALUE);
    }
}

// This driver selects no ports.
int oss_ports_not_supported(void *, uint32_t *) { return 4; }
// Accepts any selection and reports success without acting on it.
int oss_set_ports_selected(void *, uint32_t) { return 0; }

// Designated initialisers must follow the order in which mad_ops declares its members.
constexpr mad_ops oss_ops = {
    .version = MAD_API_VERSION,
    .mad_init = oss_init,
    .mad_free = oss_free,
    .mad_open = oss_open,
    .mad_close = oss_close,
    .mad_get_buffer = oss_get_buffer,
    .mad_write = oss_write,
    .mad_get_delay = oss_get_delay,
    .mad_set_volume = oss_set_volume,
    .mad_get_volume_and_balance = oss_get_volume_and_balance,
    .mad_start = oss_start,
    .mad_get_ports_available = oss_ports_not_supported,
    .mad_get_ports_selected = oss_ports_not_supported,
    .mad_set_ports_selected = oss_set_ports_selected,
};

} // namespace

// Returns the previous table so that the caller can put it back, and null restores the system
// calls. Descriptors already open are then used through the new table, so it should be swapped
// while no device or mixer is open.
const mad_oss_syscalls *mad_oss_set_syscalls(const mad_oss_syscalls *calls)
{
    return Sys.exchange(calls ? calls : &mad_oss_system_calls, std::memory_order_acq_rel);
}

// The table is filled in just when the versions match, and otherwise *ops is untouched. The
// driver's own version is returned either way, so the caller must compare it before using *ops.
uint32_t mad_register(mad_ops *ops, uint32_t wanted)
{
    if (wanted == MAD_API_VERSION)
        *ops = oss_ops;
    return MAD_API_VERSION;
}
