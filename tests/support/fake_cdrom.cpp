// Stand-in CD-ROM drive.
#include "support/fake_cdrom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/cdrom.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Answers a program's open, ioctl, close and stat calls for one pretend drive, while paths and
// descriptors that are not the drive's go on to the host's calls. A configuration, filled in by
// hand, from a cue sheet or from the environment, fixes the table of contents, the image file and
// the faults. An ioctl picks a configured error or an answer, adds details to its log line on the
// way, records that line, and only then sets errno. The set of open descriptors, the count of
// not-ready answers and the event list are shared between threads and guarded by one mutex.
int libc_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int libc_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int libc_close(int fd) { return ::close(fd); }

// The parts of a sector add up: 12 sync bytes, 4 of header, 8 of subheader, 2324 of payload and 4
// of error detection make 2352.
constexpr uint32_t SECTOR = 2352;
constexpr uint32_t PAYLOAD = 2324;

// Disc addresses run 150 frames (two seconds) ahead of the lba, at 75 frames a second. For lba 16,
// x is 166, which gives 0:02:16. read_raw does the reverse.
void msf_of(uint32_t lba, uint8_t *m, uint8_t *s, uint8_t *f)
{
    uint32_t x = lba + 150;
    *m = uint8_t(x / 4500);
    *s = uint8_t(x % 4500 / 75);
    *f = uint8_t(x % 75);
}

// Packs two decimal digits into one byte, so 45 becomes 0x45. Values must stay below 100, or the
// tens digit no longer fits its four bits.
uint8_t bcd(uint8_t v)
{
    return uint8_t((v / 10) << 4 | (v % 10));
}

// Null means a request the drive does not know; ioctl then logs its number instead.
const char *request_name(unsigned long request)
{
    switch (request) {
    case CDROMREADTOCHDR: return "CDROMREADTOCHDR";
    case CDROMREADTOCENTRY: return "CDROMREADTOCENTRY";
    case CDROMREADRAW: return "CDROMREADRAW";
    case CDROMEJECT: return "CDROMEJECT";
    case CDROMEJECT_SW: return "CDROMEJECT_SW";
    case CDROMCLOSETRAY: return "CDROMCLOSETRAY";
    case CDROMSTOP: return "CDROMSTOP";
    default: return nullptr;
    }
}

} // namespace

const fake_cdrom_host fake_cdrom_libc = {libc_open, libc_ioctl, libc_close};

// Reads the sheet line by line, with t pointing at the track that later FLAGS and INDEX lines
// belong to. Such lines are ignored before the first TRACK. A missing sheet yields no tracks.
fake_cdrom_config fake_cdrom_from_cue(const std::string &cue_path, const std::string &image_path)
{
    fake_cdrom_config c;
    c.image_path = image_path;
    std::ifstream in(cue_path);
    std::string line;
    fake_cdrom_track *t = nullptr;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "TRACK") {
            unsigned n = 0;
            std::string type;
            words >> n >> type;
            c.tracks.push_back({n, type == "AUDIO" ? 0u : 4u, 0});
            // Taken again after each push_back, because growing the vector may move the tracks and
            // leave an older pointer dangling.
            t = &c.tracks.back();
        } else if (word == "FLAGS" && t) {
            while (words >> word)
                if (word == "DCP")
                    t->ctrl |= 2;
        } else if (word == "INDEX" && t) {
            unsigned index = 0, m = 0, s = 0, f = 0;
            char colon;
            words >> index >> m >> colon >> s >> colon >> f;
            // Only index 1 sets the start; a pregap's index 0 is passed over. The sheet counts
            // from the start of the image, so no 150 is taken off: 00:04:00 gives lba 300.
            if (index == 1)
                t->lba = (m * 60 + s) * 75 + f;
        }
    }
    // Without tracks, first and last keep their defaults of 1 and 0, an empty range.
    if (!c.tracks.empty()) {
        c.first = c.tracks.front().number;
        c.last = c.tracks.back().number;
    }
    // Opened at its end, so that tellg is the file's size. A partial sector at the end is not
    // counted.
    std::ifstream image(image_path, std::ios::binary | std::ios::ate);
    c.leadout_lba = image ? uint32_t(uint64_t(image.tellg()) / SECTOR) : 0;
    return c;
}

fake_cdrom_config fake_cdrom_config_from_env()
{
    fake_cdrom_config c;
    const char *image = getenv("SK_FAKE_CDROM_IMAGE");
    if (const char *cue = getenv("SK_FAKE_CDROM_CUE"))
        c = fake_cdrom_from_cue(cue, image ? image : "");
    // The device and log paths must be set after the cue sheet is read, since that assigns the
    // whole configuration and would wipe them out.
    if (const char *device = getenv("SK_FAKE_CDROM_DEVICE"))
        c.device_path = device;
    if (const char *log = getenv("SK_FAKE_CDROM_LOG"))
        c.log_path = log;
    return c;
}

// Starts from 2352 zero bytes, so the outer two sync bytes, the padding of a short payload and the
// last four bytes need no writing.
std::string fake_cdrom_sector(uint32_t lba, const std::string &payload)
{
    std::string s(SECTOR, '\0');
    memset(&s[1], 0xff, 10);
    uint8_t m, sec, f;
    msf_of(lba, &m, &sec, &f);
    s[12] = char(bcd(m));
    s[13] = char(bcd(sec));
    s[14] = char(bcd(f));
    s[15] = 2; // mode 2
    // Subheader, twice: file 1, channel 1, submode form 2 with real-time video, coding 0x0f.
    const char sub[4] = {1, 1, 0x62, 0x0f};
    memcpy(&s[16], sub, 4);
    memcpy(&s[20], sub, 4);
    // A payload longer than 2324 bytes is cut there, which keeps the copy inside the sector.
    memcpy(&s[24], payload.data(), std::min<size_t>(payload.size(), PAYLOAD));
    return s;
}

// The image and the log are opened through the host's calls, never through this object's own open.
// When the image cannot be opened, image_fd_ stays negative and each raw read without a configured
// error fails with EIO.
fake_cdrom::fake_cdrom(fake_cdrom_config config, const fake_cdrom_host &host)
    : config_(std::move(config)), host_(host), not_ready_left_(config_.not_ready)
{
    if (!config_.image_path.empty()) {
        image_fd_ = host_.open(config_.image_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (image_fd_ >= 0)
            image_sectors_ = uint32_t(lseek(image_fd_, 0, SEEK_END) / SECTOR);
    }
    if (!config_.log_path.empty())
        log_fd_ = host_.open(config_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

fake_cdrom::~fake_cdrom()
{
    // Descriptors the program never closed are still real ones and have to be given back.
    for (auto &[fd, open] : open_)
        host_.close(fd);
    if (image_fd_ >= 0)
        host_.close(image_fd_);
    if (log_fd_ >= 0)
        host_.close(log_fd_);
}

bool fake_cdrom::is_device(const char *path) const
{
    return path && config_.device_path == path;
}

// Takes the mutex itself, so it must not be called by a method that already holds it.
bool fake_cdrom::owns(int fd)
{
    std::lock_guard lock(mutex_);
    return open_.count(fd) != 0;
}

// The caller holds mutex_, which keeps lines whole and in call order. The write can change errno,
// so a caller sets errno after this.
void fake_cdrom::event(const std::string &line)
{
    events_.push_back(line);
    if (log_fd_ >= 0) {
        std::string l = line + "\n";
        (void)!::write(log_fd_, l.data(), l.size());
    }
}

std::vector<std::string> fake_cdrom::events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

int fake_cdrom::open(const char *path, int flags, mode_t mode)
{
    if (!is_device(path))
        return host_.open(path, flags, mode);
    std::lock_guard lock(mutex_);
    // A real descriptor keeps the number from clashing with the program's own.
    int fd = host_.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    // A failure of the host's open is passed on without an event, with errno as the host left it.
    if (fd < 0)
        return fd;
    open_[fd] = true;
    std::string how = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY" : "O_RDWR";
    if (flags & O_NONBLOCK)
        how += "|O_NONBLOCK";
    event("open " + how);
    return fd;
}

int fake_cdrom::close(int fd)
{
    std::unique_lock lock(mutex_);
    // The number leaves the map before the host frees it; otherwise the system could hand it out
    // again while it still counted as the drive's.
    if (!open_.erase(fd)) {
        lock.unlock();
        return host_.close(fd);
    }
    event("close");
    return host_.close(fd);
}

int fake_cdrom::stat(const char *path, struct stat *st)
{
    if (!is_device(path))
        return ::stat(path, st);
    *st = {};
    st->st_mode = S_IFBLK | 0660;
    return 0;
}

// Fills in the caller's entry and returns 0 or an errno value, which ioctl turns into -1 and
// errno. The track number is added to the log line first, so a failed lookup shows it too.
int fake_cdrom::toc_entry(void *arg, std::string &line)
{
    auto *e = static_cast<cdrom_tocentry *>(arg);
    uint32_t lba;
    unsigned ctrl;
    line += " " + std::to_string(e->cdte_track);
    if (e->cdte_track == CDROM_LEADOUT) {
        lba = config_.leadout_lba;
        ctrl = 4;
    } else {
        const fake_cdrom_track *t = nullptr;
        for (const auto &c : config_.tracks)
            if (c.number == e->cdte_track)
                t = &c;
        if (!t)
            return EIO;
        lba = t->lba;
        ctrl = t->ctrl;
    }
    e->cdte_adr = 1;
    e->cdte_ctrl = uint8_t(ctrl);
    // Bit 2 of the control nibble marks data, so both 4 and 6 report mode 2 and audio reports 0.
    e->cdte_datamode = uint8_t(ctrl & 4 ? 2 : 0);
    if (e->cdte_format == CDROM_MSF)
        msf_of(lba, &e->cdte_addr.msf.minute, &e->cdte_addr.msf.second, &e->cdte_addr.msf.frame);
    else
        e->cdte_addr.lba = int(lba);
    return 0;
}

// The one buffer brings the address in and takes the sector out, hence the copy of the address
// before anything is written to it.
int fake_cdrom::read_raw(void *arg, std::string &line)
{
    cdrom_msf m;
    memcpy(&m, arg, sizeof m);
    // Address 0:08:00 is 600 frames, less 150 is lba 450. An address under two seconds wraps to a
    // huge number: it fails the bounds check below, and the log shows it as negative.
    uint32_t lba = (uint32_t(m.cdmsf_min0) * 60 + m.cdmsf_sec0) * 75 + m.cdmsf_frame0 - 150;
    line += " " + std::to_string(int32_t(lba));
    if (auto it = config_.read_errors.find(lba); it != config_.read_errors.end())
        return it->second;
    if (image_fd_ < 0 || lba >= image_sectors_)
        return EIO;
    if (pread(image_fd_, arg, SECTOR, off_t(lba) * SECTOR) != ssize_t(SECTOR))
        return EIO;
    return 0;
}

// Every call on an open descriptor of the drive leaves one event line, whether it succeeds or not.
int fake_cdrom::ioctl(int fd, unsigned long request, void *arg)
{
    std::unique_lock lock(mutex_);
    if (!open_.count(fd)) {
        lock.unlock();
        return host_.ioctl(fd, request, arg);
    }
    const char *name = request_name(request);
    std::string line = name ? name : "ioctl " + std::to_string(request);
    int err = 0;
    // A configured error comes before any answer, so such a call does not use up a not-ready count
    // either. An entry of 0 means no fault.
    if (auto it = config_.ioctl_errors.find(request); it != config_.ioctl_errors.end() && it->second) {
        err = it->second;
    } else {
        switch (request) {
        case CDROMREADTOCHDR:
            if (not_ready_left_ > 0) {
                not_ready_left_--;
                err = ENOMEDIUM;
            } else {
                auto *h = static_cast<cdrom_tochdr *>(arg);
                h->cdth_trk0 = uint8_t(config_.first);
                h->cdth_trk1 = uint8_t(config_.last);
            }
            break;
        case CDROMREADTOCENTRY: err = toc_entry(arg, line); break;
        case CDROMREADRAW: err = read_raw(arg, line); break;
        // This request carries its argument by value in the pointer, so it is printed and not
        // dereferenced.
        case CDROMEJECT_SW: line += " " + std::to_string(reinterpret_cast<uintptr_t>(arg)); break;
        case CDROMEJECT:
        case CDROMCLOSETRAY:
        case CDROMSTOP: break;
        default: err = EINVAL;
        }
    }
    if (err)
        line += " failed " + std::to_string(err);
    event(line);
    // errno is set last, after the log write that might have changed it.
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}
