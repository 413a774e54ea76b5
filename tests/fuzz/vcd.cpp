// Fuzz target of the Video CD handler's table of contents, on a stand-in drive whose answers
// come from the input:
//   first and last track (CDROMREADTOCHDR, which the handler asks twice; missing: the drive is
//   not ready),
//   for each CDROMREADTOCENTRY asked, 4 bytes: control nibble, minute, second, frame
//   (missing: the request fails),
//   the relative track of the URL opened,
//   then operations until the input ends: a byte with its low bit clear reads one sector, with
//   it set seeks to the position in the next 4 bytes.
// Every sector the handler asks for must lie in the track opened, and a read after a seek must
// ask for the sector that holds the position.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/cdrom.h>
#include <string>
#include <vector>

#include "input/sih.h"
#include "input/sih_vcd.h"

namespace {

constexpr int DEVICE_FD = 1000;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "vcd fuzz: %s\n", what);
    abort();
}

struct cursor {
    const uint8_t *p;
    size_t left;
    bool take(void *out, size_t n)
    {
        if (left < n)
            return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

cursor In;
// What the drive answered: the table's entries by track number, the lead-out's as 0xAA.
cdrom_tocentry Entries[256];
unsigned First, Last;
bool Asked_raw;
uint32_t Raw_lba;

uint32_t lba_of(const cdrom_msf0 &m)
{
    return (uint32_t(m.minute) * 60 + m.second) * 75 + m.frame - 150;
}

int drive_open(const char *, int)
{
    return DEVICE_FD;
}
int drive_close(int)
{
    return 0;
}
int drive_stat(const char *, struct stat *)
{
    errno = ENOENT;
    return -1;
}
unsigned drive_sleep(unsigned)
{
    return 0;
}

int drive_ioctl(int fd, unsigned long request, void *arg)
{
    if (fd != DEVICE_FD)
        fail("an ioctl on a descriptor that is not the drive's");
    switch (request) {
    case CDROMREADTOCHDR: {
        auto *h = static_cast<cdrom_tochdr *>(arg);
        if (In.take(&h->cdth_trk0, 1) && In.take(&h->cdth_trk1, 1)) {
            First = h->cdth_trk0;
            Last = h->cdth_trk1;
            return 0;
        }
        errno = ENOMEDIUM;
        return -1;
    }
    case CDROMREADTOCENTRY: {
        auto *e = static_cast<cdrom_tocentry *>(arg);
        uint8_t b[4];
        if (e->cdte_format != CDROM_MSF || !In.take(b, sizeof b)) {
            errno = EIO;
            return -1;
        }
        e->cdte_adr = 1;
        e->cdte_ctrl = b[0] & 15;
        e->cdte_addr.msf = {b[1], b[2], b[3]};
        e->cdte_datamode = 0;
        Entries[e->cdte_track] = *e;
        return 0;
    }
    case CDROMREADRAW: {
        cdrom_msf address;
        memcpy(&address, arg, sizeof address);
        Raw_lba = lba_of({address.cdmsf_min0, address.cdmsf_sec0, address.cdmsf_frame0});
        Asked_raw = true;
        memset(arg, 0x5a, VCD_SECTOR_SIZE);
        return 0;
    }
    case CDROMEJECT_SW:
    case CDROMCLOSETRAY:
    case CDROMSTOP:
    case CDROMEJECT: return 0;
    default: fail("an ioctl the drive does not know");
    }
}

const vcd_syscalls Drive = {drive_open, drive_ioctl, drive_close, drive_stat, drive_sleep};

int ignore_feedback(input_services *, const void *, uint32_t)
{
    return 0;
}

sih_api Api;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vcd_register(&Api, SIH_API_VERSION);
    vcd_set_syscalls(&Drive);
    setenv("SKPLAY_VCD_DEVICE", "/dev/sk-fuzz-cdrom", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    In = {data, size};
    memset(Entries, 0, sizeof Entries);
    input_services services{&Msg_dummy, nullptr, SIH_ID_VCD, ignore_feedback};
    void *instance = nullptr;
    if (Api.SIH_init(&services, "", &instance) != 0)
        return 0;
    uint8_t relative = 0;
    In.take(&relative, 1);
    std::string url = "vcd:" + std::to_string(relative);
    void *stream = nullptr;
    if (Api.SIH_open_url(instance, url.c_str(), &stream) == 0) {
        // The track the handler opened: the one asked for, or the last.
        unsigned track = std::min(First + relative, Last);
        const cdrom_tocentry &next = track == Last ? Entries[CDROM_LEADOUT] : Entries[track + 1];
        uint32_t start = lba_of(Entries[track].cdte_addr.msf), end = lba_of(next.cdte_addr.msf);
        std::vector<uint8_t> block(VCD_SECTOR_SIZE);
        int64_t expected = start; // the sector the next read must ask for, -1 when unknown
        uint8_t op;
        while (In.take(&op, 1)) {
            if (op & 1) {
                uint32_t position = 0;
                In.take(&position, sizeof position);
                if (Api.SIH_seek(stream, int32_t(position)) != 0)
                    fail("a seek failed");
                expected = std::min<uint64_t>(uint64_t(start) + position / VCD_PAYLOAD_SIZE, end);
                continue;
            }
            Asked_raw = false;
            uint32_t count = 0;
            int st = Api.SIH_read(stream, block.data() + VCD_PAYLOAD_OFFSET, VCD_PAYLOAD_SIZE, &count);
            if (st != 0)
                fail("a read failed on a drive that reads every sector");
            if (!Asked_raw) {
                if (count != 0)
                    fail("a sector given without reading it");
                expected = -1; // the end of the track: only a seek reads again
                continue;
            }
            if (Raw_lba < start || Raw_lba >= end)
                fail("a sector read outside the track");
            if (expected >= 0 && Raw_lba != uint64_t(expected))
                fail("a read asked for another sector than the one that holds the position");
            expected = int64_t(Raw_lba) + 1;
        }
        Api.SIH_close(stream);
    }
    Api.SIH_free(instance);
    return 0;
}
