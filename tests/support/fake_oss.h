// A stand-in OSS sound device: the PCM device, the mu-law device and the mixer as a program
// sees them through open, ioctl, write, close, fcntl and poll. It answers the OSS requests,
// plays what is written in real time at the configured rate once output runs (computed from
// the elapsed time, no thread), records every accepted byte and every call, and can be told
// to fail. Paths and descriptors that are not its own go to the host's real calls.
//
// Tests link it and hand its entry points to the code under test; fake_oss_preload.so puts the
// same device under an unmodified program (LD_PRELOAD, configured by SK_FAKE_OSS_* variables).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The real calls everything else goes to.
struct fake_oss_host {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    int (*close)(int fd);
    int (*fcntl)(int fd, int cmd, long arg);
    int (*poll)(pollfd *fds, nfds_t n, int timeout_ms);
};

// The C library's own calls.
extern const fake_oss_host fake_oss_libc;

struct fake_oss_config {
    std::string dsp_path = "/dev/dsp";     // 16-bit PCM (8 kHz, 8-bit mono until configured)
    std::string audio_path = "/dev/audio"; // mu-law, 8 kHz mono, one byte a sample
    std::string mixer_path = "/dev/mixer";
    bool trigger = true;       // GETCAPS reports DSP_CAP_TRIGGER and SETTRIGGER works
    int speed = 0;             // the rate SPEED answers; 0: the rate asked for
    int max_channels = 2;      // STEREO answers at most this many channels, less one
    int buffer_bytes = 65536;  // device buffer, cut into fragments by SETFRAGMENT
    int reported_fragsize = 0; // GETOSPACE reports this fragment size; 0: the real one
    bool manual_clock = false; // time moves only by advance() and by waits, never by itself
    int mixer_volume = 0x4b4b;
    int mixer_pcm = 0x4b4b;
    std::vector<int> write_errors;         // errno of successive writes, 0 for a normal write
    std::map<std::string, int> open_errors; // path -> errno of every open
    std::map<unsigned long, int> ioctl_errors; // request -> errno of every call
    std::string capture_path; // when set, every accepted PCM byte is appended here too
    std::string log_path;     // when set, every event line is appended here too
    // When set, when the PCM plays: a line "<time> <offset> <bytes> <plays>" for every write
    // (the monotonic clock's seconds, where the write's first byte lies in the captured PCM,
    // the bytes taken, and when that byte reaches the output, -1 while output is stopped) and
    // "start <time> <offset>" when output starts with the byte at that offset.
    std::string timeline_path;
};

// SK_FAKE_OSS_TRIGGER=0 (no trigger capability), SK_FAKE_OSS_SPEED=<rate answered>,
// SK_FAKE_OSS_WRITE_ERRORS=<errno,...>, SK_FAKE_OSS_CAPTURE=<file>, SK_FAKE_OSS_LOG=<file>,
// SK_FAKE_OSS_TIMELINE=<file>.
fake_oss_config fake_oss_config_from_env();

class fake_oss {
public:
    explicit fake_oss(fake_oss_config config = {}, const fake_oss_host &host = fake_oss_libc);
    ~fake_oss();
    fake_oss(const fake_oss &) = delete;
    fake_oss &operator=(const fake_oss &) = delete;

    // The calls. A device path opens a stand-in descriptor; other paths and descriptors pass on.
    int open(const char *path, int flags, mode_t mode = 0);
    int ioctl(int fd, unsigned long request, void *arg);
    ssize_t write(int fd, const void *buf, size_t n);
    int close(int fd);
    int fcntl(int fd, int cmd, long arg);
    int poll(pollfd *fds, nfds_t n, int timeout_ms);
    bool owns(int fd);
    bool is_device(const char *path) const;

    // Faults, from now on.
    void fail_ioctl(unsigned long request, int error); // 0 clears
    void fail_open(const std::string &path, int error); // 0 clears
    void inject_write_errors(const std::vector<int> &errors);

    // Sets a mixer level as another program (a mixer application) would.
    void set_mixer(int channel, int value);

    // Moves the manual clock on (and lets that much audio play).
    void advance(double seconds);

    // What happened: one line a call ("open /dev/dsp O_WRONLY|O_NONBLOCK",
    // "ioctl SNDCTL_DSP_SPEED 44100 -> 22050", "write 4608", "close /dev/dsp", ...).
    std::vector<std::string> events();
    std::vector<uint8_t> pcm();  // every byte the PCM devices accepted, in order
    int mixer(int channel);      // the mixer level as last written
    uint64_t queued();           // bytes of the open PCM device not played yet
    bool running();              // the open PCM device is playing
    int poll_calls();

private:
    struct stream {
        bool ulaw = false;
        int speed = 8000, channels = 1, bits = 8;
        int fragsize = 4096, fragstotal = 16;
        bool output_enabled = true; // trigger state
        bool running = false;
        uint64_t accepted = 0, played_base = 0, blocks_reported = 0;
        uint64_t capture_base = 0; // where the stream's first byte lies in the captured PCM
        double t0 = 0;
    };
    struct device {
        std::string path;
        bool mixer = false;
        int flags = 0;
        stream pcm;
    };

    double now_locked();
    void sleep_unlocked(std::unique_lock<std::mutex> &lock, double seconds);
    static double byte_rate(const stream &s);
    uint64_t played(const stream &s, double now);
    void settle(stream &s, double now);
    uint64_t free_bytes(stream &s, double now);
    void maybe_start(stream &s, double now);
    void stop(stream &s, double now);
    int dsp_ioctl(device &d, unsigned long request, void *arg, std::string &line);
    int mixer_ioctl(unsigned long request, void *arg, std::string &line);
    void event(const std::string &line);
    stream *open_stream();

    fake_oss_config config_;
    fake_oss_host host_;
    std::mutex mutex_;
    std::atomic<int> open_count_{0};
    std::map<int, device> devices_;
    std::deque<int> write_errors_;
    std::map<int, int> mixer_levels_;
    std::vector<std::string> events_;
    std::vector<uint8_t> pcm_;
    double clock_ = 0, origin_ = 0;
    int poll_calls_ = 0;
    int capture_fd_ = -1, log_fd_ = -1, timeline_fd_ = -1;
    void timeline(const std::string &line);
};
