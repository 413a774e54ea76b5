// A stand-in CD-ROM drive: the device as a program sees it through open, ioctl and close,
// backed by a disc image of raw 2352-byte sectors (lba 0 first) and a table of contents. It
// answers the table-of-contents, raw-read, tray, eject and stop requests, records every call,
// and can be told to fail. Paths and descriptors that are not its own go to the host's calls.
//
// Tests link it and hand its entry points to the code under test; fake_cdrom_preload.so puts
// the same drive under an unmodified program (LD_PRELOAD, configured by SK_FAKE_CDROM_*).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

struct fake_cdrom_host {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
};

extern const fake_cdrom_host fake_cdrom_libc;

struct fake_cdrom_track {
    unsigned number;
    unsigned ctrl; // control nibble: 4 data, 6 data with copying permitted, 0 audio
    uint32_t lba;  // first sector
};

struct fake_cdrom_config {
    std::string device_path = "/dev/sk-fake-cdrom";
    std::string image_path;                   // raw sectors; a read past its end fails with EIO
    unsigned first = 1, last = 0;             // what CDROMREADTOCHDR answers
    std::vector<fake_cdrom_track> tracks;     // what CDROMREADTOCENTRY answers, by track number
    uint32_t leadout_lba = 0;
    int not_ready = 0;                        // the first n CDROMREADTOCHDR fail with ENOMEDIUM
    std::map<uint32_t, int> read_errors;      // lba -> errno of CDROMREADRAW
    std::map<unsigned long, int> ioctl_errors; // request -> errno of every such call
    std::string log_path;                     // when set, every event line is appended here too
};

// The table of contents of a cue sheet (as vcdimager writes it) for a single image file:
// MODE2 tracks are data tracks (ctrl 4), AUDIO tracks audio (ctrl 0), FLAGS DCP adds the
// copy-permitted bit; a track starts at its INDEX 01; the lead-out follows the image's end.
fake_cdrom_config fake_cdrom_from_cue(const std::string &cue_path, const std::string &image_path);

// SK_FAKE_CDROM_DEVICE (the device path), SK_FAKE_CDROM_IMAGE and SK_FAKE_CDROM_CUE (the disc),
// SK_FAKE_CDROM_LOG (the event log).
fake_cdrom_config fake_cdrom_config_from_env();

// One raw Mode 2 sector as a drive delivers it: sync, header (address in BCD, mode 2),
// subheader, the 2324 payload bytes (padded with zeros), and 4 bytes of error detection.
std::string fake_cdrom_sector(uint32_t lba, const std::string &payload);

class fake_cdrom {
public:
    explicit fake_cdrom(fake_cdrom_config config, const fake_cdrom_host &host = fake_cdrom_libc);
    ~fake_cdrom();
    fake_cdrom(const fake_cdrom &) = delete;
    fake_cdrom &operator=(const fake_cdrom &) = delete;

    int open(const char *path, int flags, mode_t mode = 0);
    int ioctl(int fd, unsigned long request, void *arg);
    int close(int fd);
    // The device path is a block device; other paths are the host's.
    int stat(const char *path, struct stat *st);
    bool owns(int fd);
    bool is_device(const char *path) const;

    // What happened: one line a call ("open O_RDONLY|O_NONBLOCK", "CDROMREADTOCENTRY 2",
    // "CDROMREADRAW 450", "CDROMEJECT failed 5", "close", ...).
    std::vector<std::string> events();

private:
    int toc_entry(void *arg, std::string &line);
    int read_raw(void *arg, std::string &line);
    void event(const std::string &line);

    fake_cdrom_config config_;
    fake_cdrom_host host_;
    std::mutex mutex_;
    std::map<int, bool> open_; // descriptors of the drive
    int image_fd_ = -1;
    uint32_t image_sectors_ = 0;
    int not_ready_left_ = 0;
    int log_fd_ = -1;
    std::vector<std::string> events_;
};
