// The Video CD handler (id 253): plays a track of a Video CD in a Linux CD-ROM drive ("vcd:N",
// N counted from the disc's first track) by reading raw 2352-byte sectors and delivering the
// 2324-byte payload of each, which holds the MPEG-1 systems stream. The table of contents is
// read once, when the handler is initialised, and the front end is told which tracks can hold
// video. The stream's descriptor is a pipe that always holds one byte: every read is one
// blocking raw-sector read.
#include "input/sih_vcd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "input/sih.h"
#include "input/sih_stream.h"

namespace {

// Turns a CD track into a byte stream by stepping through sector addresses. Initialisation opens
// the drive, stores a checked table of contents and primes a pipe; opening a URL then takes the
// track's bounds from that table without touching the disc. Each read fetches the sector named by
// the stream's next_msf and advances it, while a seek merely rewrites it. Streams borrow the
// instance's drive and pipe descriptors, so they have to be closed before the instance is freed.
// Calls on the drive go through a replaceable table of system calls, whereas the pipe uses the
// system directly.
int real_open(const char *path, int flags) { return ::open(path, flags); }
// The system's ioctl is variadic, so its address does not fit a table entry with a fixed argument
// list; this wrapper gives it one.
int real_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int real_close(int fd) { return ::close(fd); }
int real_stat(const char *path, struct stat *st) { return ::stat(path, st); }
unsigned real_sleep(unsigned seconds) { return ::sleep(seconds); }

} // namespace

const vcd_syscalls vcd_system_calls = {real_open, real_ioctl, real_close, real_stat, real_sleep};

namespace {

// Shared by all instances. A swap takes effect at the next sys() call, even for a drive that is
// already open, so a descriptor opened through one table may be closed through another.
std::atomic<const vcd_syscalls *> Sys{&vcd_system_calls};

const vcd_syscalls &sys()
{
    return *Sys.load(std::memory_order_acquire);
}

constexpr uint32_t DEFAULT_BUFFER_SIZE = 409600;
constexpr unsigned TOC_ATTEMPTS = 10;
constexpr unsigned TOC_RETRY_SECONDS = 1;
// The table holds tracks 0 to 99 and the lead-out right after the last.
constexpr unsigned TOC_LAST_TRACK = 99;
// That is 101 slots: when the last track is 99, the lead-out goes into slot 100, the highest
// index.
constexpr unsigned TOC_ENTRIES = TOC_LAST_TRACK + 2;
// The control nibble of a data track, without and with its copy-permitted bit.
constexpr unsigned CTRL_DATA = 4;
constexpr unsigned CTRL_DATA_COPY_PERMITTED = 6;

// Created by vcd_init and torn down by release. The toc array is indexed by absolute track number,
// so slots below the first track stay zeroed and are not to be read as tracks.
struct vcd_instance {
    input_services *services;
    char *device;
    int32_t device_fd;          // -1 when not open
    cdrom_tochdr toc_header;    // first and last track numbers
    cdrom_tocentry toc[TOC_ENTRIES]; // tracks first..last, then the lead-out
    int32_t pipe_fd[2];         // the always-readable pipe
    uint32_t no_tray;           // SKPLAY_VCD_NO_TRAY: the tray is never moved
    uint32_t assume_data_tracks; // SKPLAY_VCD_FORCE_DATA_TRACKS: audio tracks are played as data
};

// The position lives in next_msf, the form the drive wants. The sector number in current_lba is
// recomputed from it at every read, so changing current_lba alone moves nothing.
struct vcd_stream {
    vcd_instance *instance;
    uint32_t track;      // absolute track number
    uint32_t start_lba;  // first sector
    uint32_t end_lba;    // first sector after the track
    uint8_t next_msf[3]; // minute, second, frame of the next sector to read
    uint32_t current_lba;
    uint32_t eof;
};

bool is_data_track(unsigned ctrl)
{
    return ctrl == CTRL_DATA || ctrl == CTRL_DATA_COPY_PERMITTED;
}

// There are 75 frames to a second, and sector 0 sits at 00:02.00, hence the 150: (0 * 60 + 2) * 75
// + 0 - 150 = 0. An earlier address would wrap around to a huge unsigned number, which is why
// check_address refuses it.
uint32_t lba_of(uint8_t minute, uint8_t second, uint8_t frame)
{
    return (uint32_t(minute) * 60 + second) * 75 + frame - 150;
}

uint32_t lba_of(const cdrom_tocentry &e)
{
    return lba_of(e.cdte_addr.msf.minute, e.cdte_addr.msf.second, e.cdte_addr.msf.frame);
}

// The inverse of lba_of, with 4500 frames to a minute. Sector 4350 becomes frame 4500, which is
// 01:00.00.
void msf_of(uint32_t lba, uint8_t *msf)
{
    uint32_t x = (lba + 150) % (1u << 24);
    msf[0] = uint8_t(x / 4500);
    msf[1] = uint8_t(x % 4500 / 75);
    msf[2] = uint8_t(x % 75);
}

msg_context *msg_of(const vcd_instance *v)
{
    return v->services->msg;
}

int vcd_probe(input_services *, const char *url)
{
    return strncasecmp(url, "vcd:", 4) == 0 ? 0 : EINVAL;
}

// The device: a path given as init text, else SKPLAY_VCD_DEVICE, else the first block device
// of /cdrom and /dev/cdrom, else /dev/cdrom0.
std::string device_path(const char *init)
{
    // Init text that is itself a "vcd:" URL names a track and not a device, so it falls through to
    // the other choices.
    if (init && *init && strncasecmp(init, "vcd:", 4) != 0)
        return init;
    if (const char *d = getenv("SKPLAY_VCD_DEVICE"))
        return d;
    for (const char *candidate : {"/cdrom", "/dev/cdrom"}) {
        struct stat st;
        // stat follows symbolic links, so a link to the drive qualifies, while a plain directory
        // such as a mount point does not.
        if (sys().stat(candidate, &st) == 0 && S_ISBLK(st.st_mode))
            return candidate;
    }
    return "/dev/cdrom0";
}

// Closes what is open (stopping the drive when asked) and frees the instance.
void release(vcd_instance *v, bool stop)
{
    // The descriptors start as -1, so this also works on an instance whose initialisation stopped
    // halfway.
    for (int &fd : v->pipe_fd)
        if (fd >= 0)
            close(fd);
    if (v->device_fd >= 0) {
        // The stop request needs the open descriptor and therefore precedes the close. Its failure
        // is logged and does not hold up the rest.
        if (stop && sys().ioctl(v->device_fd, CDROMSTOP, nullptr) != 0)
            MSG_LOG_STATUS(msg_of(v), SIH_ERR, MSG_LEVEL_ERROR, sih_errno(), "VCD: ioctl CDROMSTOP returned %d", -1);
        sys().close(v->device_fd);
    }
    free(v->device);
    free(v);
}

// Which tracks can hold video, told to the front end: with a data track, the tracks after the
// first (which holds the disc's own data), or the only one.
sih_vcd_feedback_tracks video_tracks(const vcd_instance *v, bool data_track)
{
    unsigned first = v->toc_header.cdth_trk0, last = v->toc_header.cdth_trk1;
    // Both ends are inclusive: tracks 1 to 3 make 3. vcd_read_toc has already refused a first
    // track above the last, so this cannot wrap.
    uint32_t tracks = last - first + 1;
    sih_vcd_feedback_tracks f{SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS, 0, 0};
    if (data_track) {
        // The count covers the whole disc, including the track that first skips. With tracks 1 to
        // 3 the result is count 3, first 1, and first counts from 0 just like the number in the
        // URL.
        f.count = tracks;
        f.first = tracks == 1 ? 0 : 1;
    } else {
        MSG_LOG(msg_of(v), SIH_LOG, MSG_LEVEL_PLAIN, "VCD: no data track, this looks like an audio CD");
        // Forced audio discs start at track 0, since no track is set aside for the disc's own
        // data. Without the override the count stays 0.
        if (v->assume_data_tracks)
            f.count = tracks;
    }
    return f;
}

// Slot and track differ for the lead-out, whose track number is the special CDROM_LEADOUT; it is
// stored right behind the last real track. Asking for CDROM_MSF is what makes the msf member of
// the address valid for lba_of.
int read_toc_entry(vcd_instance *v, unsigned slot, unsigned track)
{
    cdrom_tocentry &e = v->toc[slot];
    e = cdrom_tocentry{};
    e.cdte_track = uint8_t(track);
    e.cdte_format = CDROM_MSF;
    return sys().ioctl(v->device_fd, CDROMREADTOCENTRY, &e) == 0 ? 0 : sih_errno();
}

// An address the handler can count sectors from: seconds and frames in their range (reading
// steps through them one frame at a time), and not before the disc's first sector.
int check_address(msg_context *msg, const char *what, unsigned track, const cdrom_tocentry &e)
{
    const cdrom_msf0 &m = e.cdte_addr.msf;
    // The smallest address accepted is 00:02.00, exactly 150 frames; 00:01.74 gives 149 and is
    // refused. The range checks matter because vcd_read carries only when a counter equals 75 or
    // 60, and a frame that started at 80 would already be past that point.
    if (m.second < 60 && m.frame < 75 && (uint32_t(m.minute) * 60 + m.second) * 75 + m.frame >= 150)
        return 0;
    MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, SK_ERR_UNSUPPORTED_FORMAT,
                   "VCD: table of contents gives %s %u the address %02d:%02d.%02d, cannot use it", what, track,
                   m.minute, m.second, m.frame);
    return SK_ERR_UNSUPPORTED_FORMAT;
}

int vcd_read_toc(vcd_instance *v)
{
    msg_context *msg = msg_of(v);
    // A drive that has just closed its tray gets time to become ready.
    for (unsigned attempt = 0; attempt < TOC_ATTEMPTS; attempt++) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: opening device = \"%s\" (attempt #%u)", v->device, attempt);
        if (sys().ioctl(v->device_fd, CDROMREADTOCHDR, &v->toc_header) == 0)
            break;
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: ioctl CDROMREADTOCHDR");
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: will retry in %u seconds", TOC_RETRY_SECONDS);
        // The pause follows the last failed attempt too, so a drive that never answers costs ten
        // seconds before the final try below.
        sys().sleep(TOC_RETRY_SECONDS);
    }
    // This read decides the outcome. It runs after a successful attempt as well, and after ten
    // failures it serves as an eleventh try.
    if (sys().ioctl(v->device_fd, CDROMREADTOCHDR, &v->toc_header) != 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: ioctl CDROMREADTOCHDR");
        return e;
    }
    unsigned first = v->toc_header.cdth_trk0, last = v->toc_header.cdth_trk1;
    // These numbers come from the disc and index the toc array. With last at most 99, slot last +
    // 1 still fits; an unchecked larger value would write past the table.
    if (first > last || last > TOC_LAST_TRACK) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, SK_ERR_UNSUPPORTED_FORMAT,
                       "VCD: table of contents lists tracks %u to %u, cannot use it", first, last);
        return SK_ERR_UNSUPPORTED_FORMAT;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: %u TOC entries:", last - first + 1);
    bool data_track = false;
    for (unsigned t = first; t <= last; t++) {
        if (int e = read_toc_entry(v, t, t); e != 0) {
            MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: ioctl CDROMREADTOCENTRY");
            return e;
        }
        const cdrom_tocentry &e = v->toc[t];
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN,
                "VCD: Track %d: datamode = %u, format = %u, adr = %u, ctrl = %u, start = %02d:%02d.%02d, lba = %u",
                int(t), unsigned(e.cdte_datamode), unsigned(e.cdte_format), unsigned(e.cdte_adr),
                unsigned(e.cdte_ctrl), e.cdte_addr.msf.minute, e.cdte_addr.msf.second, e.cdte_addr.msf.frame,
                lba_of(e));
        // One unusable address rejects the whole disc, so select_track can later use any listed
        // track without checking its address again.
        if (int st = check_address(msg, "track", t, e); st != 0)
            return st;
        data_track = data_track || is_data_track(e.cdte_ctrl);
    }
    // The lead-out supplies the end of the last track, which has no following track to end it.
    if (int e = read_toc_entry(v, last + 1, CDROM_LEADOUT); e != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: lead-out track: ioctl CDROMREADTOCENTRY");
        return e;
    }
    const cdrom_tocentry &out = v->toc[last + 1];
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: LeadOut: start %02d:%02d.%02d, lba = %u", out.cdte_addr.msf.minute,
            out.cdte_addr.msf.second, out.cdte_addr.msf.frame, lba_of(out));
    if (int st = check_address(msg, "the lead-out after track", last, out); st != 0)
        return st;
    sih_vcd_feedback_tracks f = video_tracks(v, data_track);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: feedback: possible video tracks: count: %u, first %u", f.count,
            f.first);
    // The record is a local variable, so the pointer is good only for the duration of this call.
    v->services->feedback(v->services, &f, sizeof f);
    return 0;
}

int vcd_init(input_services *services, const char *init, void **instance)
{
    msg_context *msg = services->msg;
    auto *v = static_cast<vcd_instance *>(calloc(1, sizeof(vcd_instance)));
    if (!v)
        return sih_errno();
    v->services = services;
    // Zero is a valid descriptor, so the zeroed fields must become -1 before the first path that
    // can reach release.
    v->device_fd = v->pipe_fd[0] = v->pipe_fd[1] = -1;
    v->device = strdup(device_path(init).c_str());
    if (!v->device) {
        int e = sih_errno();
        release(v, false);
        return e;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: opening device = \"%s\"", v->device);
    // Without O_NONBLOCK a drive with its tray open or no disc in it could not be opened at all.
    v->device_fd = sys().open(v->device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (v->device_fd < 0) {
        // The error is fetched before logging and releasing, since the calls made there can change
        // errno.
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: cannot open device %s", v->device);
        release(v, false);
        return e;
    }
    // Only the variable's presence counts: "0" or an empty value also keeps the tray still.
    v->no_tray = getenv("SKPLAY_VCD_NO_TRAY") ? 1 : 0;
    if (!v->no_tray) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: calling ioctl CDROMEJECT_SW 0");
        // The null argument is the value 0, which turns off the automatic eject on close. A
        // failure here or in closing the tray is logged and ignored, because the table of contents
        // may still be readable.
        if (sys().ioctl(v->device_fd, CDROMEJECT_SW, nullptr) != 0)
            MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, sih_errno(), "VCD: ioctl CDROMEJECT_SW returned %d", -1);
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: calling ioctl CDROMCLOSETRAY");
        if (sys().ioctl(v->device_fd, CDROMCLOSETRAY, nullptr) != 0)
            MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, sih_errno(), "VCD: ioctl CDROMCLOSETRAY returned %d", -1);
    }
    v->assume_data_tracks = getenv("SKPLAY_VCD_FORCE_DATA_TRACKS") ? 1 : 0;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: assume_data_tracks = %u (env var SKPLAY_VCD_FORCE_DATA_TRACKS)",
            v->assume_data_tracks);
    // The tray has to be closed first, or there would be no disc to read. The failure paths
    // release the instance without stopping the drive.
    if (int st = vcd_read_toc(v); st != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "VCD: cannot read toc");
        release(v, false);
        return st;
    }
    if (pipe2(v->pipe_fd, O_CLOEXEC) != 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: cannot create pipe");
        v->pipe_fd[0] = v->pipe_fd[1] = -1;
        release(v, false);
        return e;
    }
    const uint8_t byte = 0;
    // Nothing in this handler reads the byte back, so the read end stays ready and a caller that
    // polls it goes straight on to vcd_read.
    if (write(v->pipe_fd[1], &byte, 1) != 1) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: cannot write on pipe");
        release(v, false);
        return e;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: handler successfully initialized");
    *instance = v;
    return 0;
}

int vcd_free(void *instance)
{
    auto *v = static_cast<vcd_instance *>(instance);
    MSG_LOG(msg_of(v), SIH_LOG, MSG_LEVEL_PLAIN, "VCD: closing device and freeing all resources");
    release(v, true);
    return 0;
}

// Sets the stream's bounds and its starting address from the stored table. The caller must have
// brought the track into the disc's range, because it is used as an index unchecked.
int select_track(vcd_stream *s)
{
    vcd_instance *v = s->instance;
    msg_context *msg = msg_of(v);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: selecting absolute track %u", s->track);
    const cdrom_tocentry &e = v->toc[s->track];
    if (!is_data_track(e.cdte_ctrl)) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN,
                "VCD: absolute track %u looks like an audio track (tocent[track].cdte_ctrl = %d, should be %d for "
                "data tracks)",
                s->track, int(e.cdte_ctrl), int(CTRL_DATA));
        // The override admits the track as it is; the sectors are then read and cut exactly like
        // those of a data track.
        if (!v->assume_data_tracks)
            return EINVAL;
    }
    s->start_lba = lba_of(e);
    // A track ends where the next slot begins, and for the last track that slot holds the
    // lead-out.
    s->end_lba = lba_of(v->toc[s->track + 1]);
    // Equal bounds are let through: such a track is empty and its first read reports the end.
    if (s->end_lba < s->start_lba) {
        MSG_LOG(msg, SIH_ERR, MSG_LEVEL_ERROR, "VCD: track %u ends (lba %u) before it starts (lba %u)", s->track,
                s->end_lba, s->start_lba);
        return EINVAL;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: selected track %u: lba %u to %u", s->track, s->start_lba,
            s->end_lba);
    s->current_lba = s->start_lba;
    s->next_msf[0] = e.cdte_addr.msf.minute;
    s->next_msf[1] = e.cdte_addr.msf.second;
    s->next_msf[2] = e.cdte_addr.msf.frame;
    return 0;
}

int vcd_open_url(void *instance, const char *url, void **out)
{
    auto *v = static_cast<vcd_instance *>(instance);
    msg_context *msg = msg_of(v);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: opening URL %s", url);
    // Skips "vcd:" without looking at it, so the URL must already have passed vcd_probe.
    const char *number = url + 4;
    // strtoul would also take leading blanks or a sign, so "vcd:-1" has to be stopped here.
    if (!isdigit(static_cast<unsigned char>(*number))) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: cannot find track in URL %s", url);
        return -1;
    }
    // Bounded so that the addition below cannot wrap where long has 64 bits; an absurdly large
    // number then ends up at the last track.
    unsigned long relative = std::min<unsigned long>(strtoul(number, nullptr, 10), UINT_MAX);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: opening relative track %u", unsigned(relative));
    // On a disc with tracks 1 to 3, "vcd:0" is track 1 and "vcd:2" is track 3; "vcd:7" gives 8 and
    // is lowered to 3.
    unsigned long track = relative + v->toc_header.cdth_trk0;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: opening absolute track %lu", track);
    if (track > v->toc_header.cdth_trk1) {
        track = v->toc_header.cdth_trk1;
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: absolute track too large, changed to: %u", unsigned(track));
    }
    auto *s = static_cast<vcd_stream *>(calloc(1, sizeof(vcd_stream)));
    if (!s)
        return sih_errno();
    s->instance = v;
    s->track = uint32_t(track);
    if (int st = select_track(s); st != 0) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, st, "VCD: cannot set track %u", s->track);
        free(s);
        return st;
    }
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: absolute track %u opened", s->track);
    *out = s;
    return 0;
}

int vcd_close(void *stream)
{
    auto *s = static_cast<vcd_stream *>(stream);
    MSG_LOG(msg_of(s->instance), SIH_LOG, MSG_LEVEL_PLAIN, "VCD: closing absolute track %u", s->track);
    free(s);
    return 0;
}

// All streams of an instance share this descriptor, and it stays open when one of them is closed.
int vcd_fd(void *stream, int32_t *fd)
{
    auto *s = static_cast<vcd_stream *>(stream);
    *fd = s->instance->pipe_fd[0];
    MSG_LOG(msg_of(s->instance), SIH_LOG, MSG_LEVEL_PLAIN, "VCD: fd = %d", *fd);
    return 0;
}

// One raw sector into the 24 bytes in front of buffer and the payload area at buffer.
int vcd_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    auto *s = static_cast<vcd_stream *>(stream);
    vcd_instance *v = s->instance;
    msg_context *msg = msg_of(v);
    *count = 0;
    if (s->eof) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: vcd_read: eof was found, returning 0");
        return 0;
    }
    s->current_lba = lba_of(s->next_msf[0], s->next_msf[1], s->next_msf[2]);
    // The end is tested before the buffer size, so a caller with too little room still learns that
    // the track is over. The flag makes later reads return 0 at once until a seek clears it.
    if (s->current_lba >= s->end_lba) {
        MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: vcd_read: reached end-of-track lba = %u, returning 0 (eof)",
                s->current_lba);
        s->eof = 1;
        return 0;
    }
    // A sector is delivered whole or not at all, and the position has not moved yet, so a larger
    // buffer can be tried next.
    if (size < VCD_PAYLOAD_SIZE)
        return EINVAL;
    // The drive takes the sector's address where it puts the sector.
    auto *raw = static_cast<uint8_t *>(buffer) - VCD_PAYLOAD_OFFSET;
    cdrom_msf address{};
    address.cdmsf_min0 = s->next_msf[0];
    address.cdmsf_sec0 = s->next_msf[1];
    address.cdmsf_frame0 = s->next_msf[2];
    memcpy(raw, &address, sizeof address);
    if (sys().ioctl(v->device_fd, CDROMREADRAW, raw) != 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: vcd_read: ioctl CDROMREADRAW returned %d", -1);
        // An interrupted read is passed on as EINVAL, so the caller does not see it as an
        // interruption.
        if (e == EINTR) {
            e = EINVAL;
            MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: vcd_read: ioctl CDROMREADRAW, changed EINTR error to");
        }
        return e;
    }
    // Advanced only after a successful read, so a failed sector is the one tried again. The carry
    // runs from frames to seconds to minutes: after 00:59.74 comes 01:00.00.
    uint8_t *msf = s->next_msf;
    if (++msf[2] == 75) {
        msf[2] = 0;
        if (++msf[1] == 60) {
            msf[1] = 0;
            msf[0]++;
        }
    }
    *count = VCD_PAYLOAD_SIZE;
    return 0;
}

// Reading resumes at the start of the sector that holds the byte.
int vcd_seek(void *stream, int32_t position)
{
    auto *s = static_cast<vcd_stream *>(stream);
    msg_context *msg = msg_of(s->instance);
    s->eof = 0;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: lseek(..., %ld, SEEK_SET)", long(position));
    // Position 5000 lands 2 sectors into the track, so the next byte delivered is number 4648. The
    // sum is made in 64 bits and capped at the track's end, where the next read reports end of
    // file. A negative position turns into a large unsigned one, which can move the stream as far
    // as that cap.
    uint64_t lba = std::min<uint64_t>(uint64_t(s->start_lba) + uint32_t(position) / VCD_PAYLOAD_SIZE, s->end_lba);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: lseek to lba = %u", uint32_t(lba));
    msf_of(uint32_t(lba), s->next_msf);
    return 0;
}

int vcd_size(void *stream, int32_t *size)
{
    auto *s = static_cast<vcd_stream *>(stream);
    *size = int32_t(std::min<uint64_t>(uint64_t(s->end_lba - s->start_lba) * VCD_PAYLOAD_SIZE, INT32_MAX));
    return 0;
}

// Packets of one raw sector each, the payload 24 bytes into it.
void vcd_packet_info(void *stream, sib_packet_info *info)
{
    msg_context *msg = msg_of(static_cast<vcd_stream *>(stream)->instance);
    uint32_t buffer = vcd_buffer_size(msg);
    info->packet_gross_size = VCD_SECTOR_SIZE;
    info->packet_offset = VCD_PAYLOAD_OFFSET;
    info->packet_payload_size = VCD_PAYLOAD_SIZE;
    // The buffer size is divided by the payload and not by the raw sector, so the memory taken is
    // larger than the setting. The default of 409600 gives 176 packets, 409024 payload bytes in
    // 413952 bytes of raw sectors.
    info->packet_count = buffer / VCD_PAYLOAD_SIZE;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: packet_gross_size = %u bytes", info->packet_gross_size);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: packet_offset = %u bytes", info->packet_offset);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: packet_payload_size = %u bytes", info->packet_payload_size);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: packet_count = %u", info->packet_count);
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: total = %u bytes", info->packet_count * VCD_PAYLOAD_SIZE);
}

// Control block {u32 handler id, u32 code, ...}: code 0 ejects the disc.
int vcd_cntl(void *instance, void *block, uint32_t size)
{
    auto *v = static_cast<vcd_instance *>(instance);
    msg_context *msg = msg_of(v);
    uint32_t code;
    if (size < 2 * sizeof code)
        return EINVAL;
    // Copied out because the block need not be aligned for a uint32_t. The handler id in front of
    // the code is not compared.
    memcpy(&code, static_cast<const uint8_t *>(block) + sizeof code, sizeof code);
    if (code != SKPLAY_SIH_VCD_CNTL_EJECT) {
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, EINVAL, "VCD: unknown control code %u", code);
        return EINVAL;
    }
    // With the tray locked by the setting, an eject request counts as done and the caller sees no
    // error.
    if (v->no_tray)
        return 0;
    MSG_LOG(msg, SIH_LOG, MSG_LEVEL_PLAIN, "VCD: calling ioctl CDROMEJECT");
    if (sys().ioctl(v->device_fd, CDROMEJECT, nullptr) != 0) {
        int e = sih_errno();
        MSG_LOG_STATUS(msg, SIH_ERR, MSG_LEVEL_ERROR, e, "VCD: ioctl CDROMEJECT returned %d", -1);
        return e;
    }
    return 0;
}

constexpr sih_api vcd_api = {
    .version = SIH_API_VERSION,
    .SIH_probe = vcd_probe,
    .SIH_init = vcd_init,
    .SIH_free = vcd_free,
    .SIH_open_url = vcd_open_url,
    .SIH_close = vcd_close,
    .SIH_fd = vcd_fd,
    .SIH_read = vcd_read,
    .SIH_seek = vcd_seek,
    .SIH_cntl = vcd_cntl,
    .SIH_size = vcd_size,
    .SIH_packet_info = vcd_packet_info,
    .SIH_notify_free = nullptr,
    .SIH_notify_rate = nullptr,
};

} // namespace

// Returns the table that was in force, so a caller can put it back later; null selects the real
// system calls. The table is not copied and must stay alive for as long as it is installed.
const vcd_syscalls *vcd_set_syscalls(const vcd_syscalls *calls)
{
    return Sys.exchange(calls ? calls : &vcd_system_calls, std::memory_order_acq_rel);
}

// The context may be null, in which case a bad value is replaced by the default without a message.
uint32_t vcd_buffer_size(msg_context *msg)
{
    const char *s = getenv("SKPLAY_VCD_BUFFER_SIZE");
    if (!s)
        return DEFAULT_BUFFER_SIZE;
    long long v = strtoll(s, nullptr, 10);
    // Parsed as long long so that negative and oversized values are seen as such before the
    // narrowing. Text without a number parses as 0 and is rejected here too.
    if (v >= 2 && v <= UINT32_MAX)
        return uint32_t(v);
    if (msg)
        MSG_LOG(msg, SIH_ERR, MSG_LEVEL_ERROR,
                "VCD: env variable SKPLAY_VCD_BUFFER_SIZE has bad value (%u), using default (%u)", uint32_t(v),
                DEFAULT_BUFFER_SIZE);
    return DEFAULT_BUFFER_SIZE;
}

extern "C" uint32_t vcd_register(sih_api *api, uint32_t version)
{
    // The table is filled in only for a matching version, and the handler's own version is
    // returned either way.
    if (version == SIH_API_VERSION)
        *api = vcd_api;
    return SIH_API_VERSION;
}
