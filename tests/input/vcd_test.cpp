// The Video CD handler on the stand-in drive: the table of contents and the track feedback,
// whole tracks byte for byte through the input layer, seeks, read failures, the tray, eject
// and the buffer geometry; discs of the tests' own sectors and one mastered by vcdimager.
#include <fstream>
#include <linux/cdrom.h>
#include <memory>
#include <optional>

#include "harness.h"
#include "input/seek.h"
#include "input/sib_ipl.h"
#include "input/sih.h"
#include "input/sih_vcd.h"
#include "player/commands.h"
#include "player/notify.h"
#include "support/child.h"
#include "support/fake_cdrom.h"
#include "support/files.h"

namespace {

constexpr const char *DEVICE = "/dev/cdrom";

fake_cdrom *Drive;
unsigned Slept;
std::vector<sih_vcd_feedback_tracks> Feedback;

int drive_open(const char *path, int flags) { return Drive->open(path, flags); }
// The address the drive gives one track (CDROM_LEADOUT: the lead-out), when set.
std::optional<std::pair<unsigned, cdrom_msf0>> Address_override;
int drive_ioctl(int fd, unsigned long request, void *arg)
{
    int r = Drive->ioctl(fd, request, arg);
    auto *e = static_cast<cdrom_tocentry *>(arg);
    if (r == 0 && request == CDROMREADTOCENTRY && Address_override && e->cdte_track == Address_override->first)
        e->cdte_addr.msf = Address_override->second;
    return r;
}
int drive_close(int fd) { return Drive->close(fd); }
// Only the stand-in's path is a block device: the test never finds a real drive.
int drive_stat(const char *path, struct stat *st)
{
    if (Drive->is_device(path))
        return Drive->stat(path, st);
    errno = ENOENT;
    return -1;
}
unsigned drive_sleep(unsigned seconds)
{
    Slept += seconds;
    return 0;
}

const vcd_syscalls drive_calls = {drive_open, drive_ioctl, drive_close, drive_stat, drive_sleep};

int capture_feedback(input_services *, const void *data, uint32_t size)
{
    EXPECT_EQ(size, sizeof(sih_vcd_feedback_tracks));
    sih_vcd_feedback_tracks f{};
    memcpy(&f, data, std::min<size_t>(size, sizeof f));
    Feedback.push_back(f);
    return 0;
}

// A disc of the tests' own: tracks of the given numbers of sectors, one after the other from
// lba 0, each filled with its own pattern.
struct disc {
    fake_cdrom_config config;
    std::vector<std::string> payloads; // per track: its sectors' payloads in order
};

disc make_disc(const std::string &name, const std::vector<uint32_t> &sectors, const std::vector<unsigned> &ctrls = {},
               unsigned first = 1)
{
    disc d;
    d.config.device_path = DEVICE;
    d.config.image_path = temp_dir() + "/" + name + ".bin";
    d.config.first = first;
    d.config.last = first + unsigned(sectors.size()) - 1;
    std::ofstream out(d.config.image_path, std::ios::binary | std::ios::trunc);
    uint32_t lba = 0;
    for (size_t t = 0; t < sectors.size(); t++) {
        d.config.tracks.push_back({first + unsigned(t), t < ctrls.size() ? ctrls[t] : 4u, lba});
        std::string payload = pattern(sectors[t] * VCD_PAYLOAD_SIZE, uint32_t(first + t));
        for (uint32_t i = 0; i < sectors[t]; i++, lba++)
            out << fake_cdrom_sector(lba, payload.substr(i * VCD_PAYLOAD_SIZE, VCD_PAYLOAD_SIZE));
        d.payloads.push_back(payload);
    }
    d.config.leadout_lba = lba;
    return d;
}

bool has_event(const std::vector<std::string> &events, const std::string &e)
{
    return std::find(events.begin(), events.end(), e) != events.end();
}

class Vcd : public testing::Test {
protected:
    Vcd() : env({{"SKPLAY_VCD_DEVICE", nullptr}, {"SKPLAY_VCD_NO_TRAY", nullptr},
                 {"SKPLAY_VCD_FORCE_DATA_TRACKS", nullptr}, {"SKPLAY_VCD_BUFFER_SIZE", nullptr}})
    {
        Slept = 0;
        Feedback.clear();
        Address_override.reset();
    }
    ~Vcd() override
    {
        if (z)
            free_player(z);
        vcd_set_syscalls(nullptr);
        Drive = nullptr;
    }

    // The player with the drive in place; the handler's feedback is captured.
    void start(const fake_cdrom_config &config)
    {
        drive = std::make_unique<fake_cdrom>(config);
        Drive = drive.get();
        vcd_set_syscalls(&drive_calls);
        z = make_player();
        handler()->services.feedback = capture_feedback;
    }
    sih_handler *handler() { return sih_get_handler_from_id(z, SIH_ID_VCD); }

    // Opens a track straight through the handler; its first sector's payload, or the status.
    int open_track(const char *url, void **stream)
    {
        sih_handler *h = handler();
        if (!h->instance)
            if (int st = sih_handler_init(z, h, url); st != 0)
                return st;
        return h->api.SIH_open_url(h->instance, url, stream);
    }
    std::string first_payload(void *stream)
    {
        std::vector<uint8_t> block(VCD_SECTOR_SIZE);
        uint32_t n = 0;
        EXPECT_EQ(handler()->api.SIH_read(stream, block.data() + VCD_PAYLOAD_OFFSET, VCD_PAYLOAD_SIZE, &n), 0);
        EXPECT_EQ(n, VCD_PAYLOAD_SIZE);
        return std::string(reinterpret_cast<char *>(block.data()) + VCD_PAYLOAD_OFFSET, n);
    }

    scoped_env env;
    std::unique_ptr<fake_cdrom> drive;
    Z *z = nullptr;
};

struct toc_case {
    const char *name;
    unsigned first, last;        // what the drive's header says
    std::vector<unsigned> ctrls; // one per track, numbered from first
    bool force;                  // SKPLAY_VCD_FORCE_DATA_TRACKS
    int init_status;
    sih_vcd_feedback_tracks feedback;
    const char *url;
    int open_status;
    unsigned track; // the track the URL plays, counted from the disc's first
};

class VcdToc : public Vcd, public testing::WithParamInterface<toc_case> {};

TEST_P(VcdToc, FeedbackAndTheTrackAUrlPlays)
{
    const toc_case &c = GetParam();
    disc d = make_disc(c.name, std::vector<uint32_t>(c.ctrls.size(), 3), c.ctrls, c.first);
    d.config.first = c.first;
    d.config.last = c.last;
    scoped_env force({{"SKPLAY_VCD_FORCE_DATA_TRACKS", c.force ? "1" : nullptr}});
    start(d.config);
    ASSERT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:"), c.init_status);
    if (c.init_status != 0) {
        EXPECT_TRUE(Feedback.empty());
        EXPECT_EQ(handler()->instance, nullptr);
        EXPECT_TRUE(has_event(drive->events(), "close"));
        return;
    }
    ASSERT_EQ(Feedback.size(), 1u);
    EXPECT_EQ(Feedback[0].type, uint32_t(SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS));
    EXPECT_EQ(Feedback[0].count, c.feedback.count);
    EXPECT_EQ(Feedback[0].first, c.feedback.first);
    void *s = nullptr;
    ASSERT_EQ(open_track(c.url, &s), c.open_status);
    if (c.open_status == 0) {
        EXPECT_TRUE(same_bytes(first_payload(s), d.payloads[c.track].substr(0, VCD_PAYLOAD_SIZE)));
        handler()->api.SIH_close(s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discs, VcdToc,
    testing::Values(
        toc_case{"data_and_four", 1, 5, {4, 4, 4, 4, 4}, false, 0, {0, 5, 1}, "vcd:1", 0, 1},
        toc_case{"data_itself", 1, 5, {4, 4, 4, 4, 4}, false, 0, {0, 5, 1}, "VCD:0", 0, 0},
        toc_case{"past_the_last", 1, 5, {4, 4, 4, 4, 4}, false, 0, {0, 5, 1}, "vcd:99", 0, 4},
        toc_case{"one_data_track", 1, 1, {4}, false, 0, {0, 1, 0}, "vcd:0", 0, 0},
        toc_case{"audio", 1, 3, {0, 0, 0}, false, 0, {0, 0, 0}, "vcd:1", EINVAL, 0},
        toc_case{"audio_forced", 1, 3, {0, 0, 0}, true, 0, {0, 3, 0}, "vcd:1", 0, 1},
        // Discs burned with copying permitted: data tracks all the same.
        toc_case{"copy_permitted", 1, 3, {6, 6, 6}, false, 0, {0, 3, 1}, "vcd:2", 0, 2},
        toc_case{"starts_at_three", 3, 5, {4, 4, 4}, false, 0, {0, 3, 1}, "vcd:1", 0, 1},
        toc_case{"no_number", 1, 2, {4, 4}, false, 0, {0, 2, 1}, "vcd:x", -1, 0},
        toc_case{"first_after_last", 3, 2, {4, 4}, false, SK_ERR_UNSUPPORTED_FORMAT, {}, "", 0, 0},
        toc_case{"more_than_the_table", 1, 100, {4, 4}, false, SK_ERR_UNSUPPORTED_FORMAT, {}, "", 0, 0},
        // The header promises a track the drive cannot describe.
        toc_case{"missing_entry", 1, 3, {4, 4}, false, EIO, {}, "", 0, 0}),
    [](const testing::TestParamInfo<toc_case> &i) { return std::string(i.param.name); });

// Under remote control the feedback reaches the front end after the handler's id.
TEST_F(Vcd, TheTrackFeedbackReachesTheFrontEnd)
{
    disc d = make_disc("notify", {2, 3, 3});
    start(d.config);
    handler()->services.feedback = sih_feedback_routine;
    front_end fe(z);
    ASSERT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, DEVICE), 0);
    pmp_header h;
    uint8_t payload[64];
    ASSERT_TRUE(pmp_check(fe.queue));
    ASSERT_EQ(pmp_receive_msg(fe.queue, &h, payload, sizeof payload), 0);
    EXPECT_EQ(h.type, SKPLAY_NOTIFY_SIH_FEEDBACK);
    ASSERT_EQ(h.size, 16);
    uint32_t words[4];
    memcpy(words, payload, sizeof words);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4),
              (std::vector<uint32_t>{SIH_ID_VCD, SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS, 3, 1}));
}

TEST_F(Vcd, AWholeTrackIsDeliveredByteForByteAndItsSizeKnown)
{
    disc d = make_disc("whole", {5, 1000, 4});
    start(d.config);
    int32_t id = -1;
    ASSERT_EQ(open_stream_url(z, "vcd:1", &id), 0);
    EXPECT_EQ(id, SIH_ID_VCD);
    EXPECT_EQ(z->stream_size, 2324000);
    EXPECT_EQ(z->stream_seekable, 1u);
    EXPECT_EQ(z->sib->packet_count, 176u); // 409600 bytes of 2324-byte sectors
    EXPECT_TRUE(same_bytes(read_stream(z), d.payloads[1]));
    auto events = drive->events();
    EXPECT_TRUE(has_event(events, "open O_RDONLY|O_NONBLOCK"));
    EXPECT_TRUE(has_event(events, "CDROMEJECT_SW 0"));
    EXPECT_TRUE(has_event(events, "CDROMCLOSETRAY"));
    EXPECT_TRUE(has_event(events, "CDROMREADRAW 1004"));
    EXPECT_FALSE(has_event(events, "CDROMREADRAW 1005")); // the next track's first sector
}

TEST_F(Vcd, ASeekResumesAtTheStartOfItsSector)
{
    disc d = make_disc("seek", {2, 40});
    start(d.config);
    int32_t id;
    ASSERT_EQ(open_stream_url(z, "vcd:1", &id), 0);
    ASSERT_EQ(seek_stream0(z, 2324 * 10 + 5), 0);
    uint32_t first = 0;
    EXPECT_TRUE(same_bytes(read_stream(z, SIZE_MAX, 10, &first), d.payloads[1].substr(2324 * 10)));
    EXPECT_EQ(first, 2324u * 10 + 5);
    // Past the end: the track ends at once; a seek back reads again.
    ASSERT_EQ(seek_stream0(z, 2324 * 40), 0);
    EXPECT_TRUE(same_bytes(read_stream(z), ""));
    ASSERT_EQ(seek_stream0(z, 2324 * 39), 0);
    EXPECT_TRUE(same_bytes(read_stream(z, SIZE_MAX, 10, &first), d.payloads[1].substr(2324 * 39)));
}

TEST_F(Vcd, AReadFailureEndsTheTrackThere)
{
    disc d = make_disc("failure", {2, 20});
    d.config.read_errors[2 + 7] = EIO;
    start(d.config);
    int32_t id;
    ASSERT_EQ(open_stream_url(z, "vcd:1", &id), 0);
    // The failure, not an end, after the sectors before it.
    int end = 0;
    EXPECT_TRUE(same_bytes(read_stream(z, SIZE_MAX, 10, nullptr, &end), d.payloads[1].substr(0, 2324 * 7)));
    EXPECT_EQ(end, EIO);
    close_stream(z);

    // An interrupted read is answered as EINVAL, not as a retry that would never come.
    void *s = nullptr;
    sih_free_handler_from_id(z, SIH_ID_VCD);
    d.config.read_errors = {{2, EINTR}};
    drive = std::make_unique<fake_cdrom>(d.config);
    Drive = drive.get();
    ASSERT_EQ(open_track("vcd:1", &s), 0);
    std::vector<uint8_t> block(VCD_SECTOR_SIZE);
    uint32_t n = 99;
    EXPECT_EQ(handler()->api.SIH_read(s, block.data() + VCD_PAYLOAD_OFFSET, VCD_PAYLOAD_SIZE, &n), EINVAL);
    // A buffer that cannot take a sector's payload is refused before the drive is asked.
    EXPECT_EQ(handler()->api.SIH_read(s, block.data() + VCD_PAYLOAD_OFFSET, VCD_PAYLOAD_SIZE - 1, &n), EINVAL);
    handler()->api.SIH_close(s);
}

TEST_F(Vcd, EjectMovesTheTrayUnlessTheDriveHasNone)
{
    disc d = make_disc("tray", {2, 3});
    start(d.config);
    uint32_t eject[3] = {SIH_ID_VCD, SKPLAY_SIH_VCD_CNTL_EJECT, 0};
    // Before the handler is initialized there is no drive to eject.
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, eject, sizeof eject), -1);
    EXPECT_FALSE(has_event(drive->events(), "CDROMEJECT"));
    ASSERT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, DEVICE), 0);
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, eject, sizeof eject), 0);
    EXPECT_TRUE(has_event(drive->events(), "CDROMEJECT"));
    uint32_t other[3] = {SIH_ID_VCD, 7, 0};
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, other, sizeof other), EINVAL);
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, eject, 4), EINVAL);
    // Releasing stops the drive and closes it.
    EXPECT_EQ(sih_free_handler_from_id(z, SIH_ID_VCD), 0);
    auto events = drive->events();
    EXPECT_EQ(events[events.size() - 2], "CDROMSTOP");
    EXPECT_EQ(events.back(), "close");
}

TEST_F(Vcd, AFailedEjectIsReported)
{
    disc d = make_disc("eject_fails", {2, 3});
    d.config.ioctl_errors[CDROMEJECT] = EIO;
    d.config.ioctl_errors[CDROMCLOSETRAY] = ENOSYS; // only logged
    start(d.config);
    uint32_t eject[3] = {SIH_ID_VCD, SKPLAY_SIH_VCD_CNTL_EJECT, 0};
    ASSERT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, ""), 0);
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, eject, sizeof eject), EIO);
}

TEST_F(Vcd, WithoutATrayNothingMoves)
{
    disc d = make_disc("no_tray", {2, 3});
    scoped_env no_tray({{"SKPLAY_VCD_NO_TRAY", ""}});
    start(d.config);
    ASSERT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:1"), 0);
    uint32_t eject[3] = {SIH_ID_VCD, SKPLAY_SIH_VCD_CNTL_EJECT, 0};
    EXPECT_EQ(sih_handler_cntl(z, SIH_ID_VCD, eject, sizeof eject), 0);
    for (const auto &e : drive->events()) {
        EXPECT_EQ(e.find("CDROMEJECT"), std::string::npos) << e;
        EXPECT_NE(e, "CDROMCLOSETRAY");
    }
}

TEST_F(Vcd, ADriveThatIsNotReadyGetsTenSeconds)
{
    disc d = make_disc("not_ready", {2, 3});
    d.config.not_ready = 4;
    start(d.config);
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, ""), 0);
    EXPECT_EQ(Slept, 4u);
    sih_free_handler_from_id(z, SIH_ID_VCD);

    d.config.not_ready = 100;
    drive = std::make_unique<fake_cdrom>(d.config);
    Drive = drive.get();
    Slept = 0;
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, ""), ENOMEDIUM);
    EXPECT_EQ(Slept, 10u);
    EXPECT_EQ(drive->events().back(), "close");
}

TEST_F(Vcd, TheDeviceIsTheInitTextThenTheVariableThenTheFirstBlockDevice)
{
    disc d = make_disc("device", {2, 3});
    d.config.device_path = "/dev/sk-test-drive";
    start(d.config);
    // No /cdrom, no /dev/cdrom: /dev/cdrom0, which does not exist either.
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:1"), ENOENT);
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "/dev/sk-test-drive"), 0);
    sih_free_handler_from_id(z, SIH_ID_VCD);
    scoped_env device({{"SKPLAY_VCD_DEVICE", "/dev/sk-test-drive"}});
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:1"), 0);
}

TEST_F(Vcd, ATrackThatEndsBeforeItStartsIsRefused)
{
    disc d = make_disc("backwards", {2, 3, 3});
    d.config.tracks[2].lba = 1; // track 3 starts inside track 1
    start(d.config);
    void *s = nullptr;
    EXPECT_EQ(open_track("vcd:1", &s), EINVAL);
}

// Reading counts sectors frame by frame from the addresses of the table: one that no drive
// gives (a second or frame out of its range, a place before the first sector) would have the
// reads leave the track.
TEST_F(Vcd, ATableOfContentsWithAnAddressOutOfRangeIsRefused)
{
    disc d = make_disc("bad_address", {2, 3});
    // A frame and a second out of range, an address before the first sector, a lead-out there.
    const std::vector<std::pair<unsigned, cdrom_msf0>> addresses = {{2, {0, 2, 254}},
                                                                    {2, {0, 60, 0}},
                                                                    {1, {0, 1, 74}},
                                                                    {CDROM_LEADOUT, {0, 0, 0}}};
    for (auto [track, address] : addresses) {
        SCOPED_TRACE(testing::Message() << "track " << track << " at " << int(address.minute) << ":"
                                        << int(address.second) << "." << int(address.frame));
        Feedback.clear();
        Address_override = {track, address};
        start(d.config);
        EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:"), SK_ERR_UNSUPPORTED_FORMAT);
        EXPECT_TRUE(Feedback.empty());
        free_player(z);
        z = nullptr;
    }
    // The first sector itself is a good place to start.
    Address_override = {1, {0, 2, 0}};
    start(d.config);
    EXPECT_EQ(sih_init_handler_from_id(z, SIH_ID_VCD, "vcd:"), 0);
}

// Packets hold one sector each; SKPLAY_VCD_BUFFER_SIZE sets how many.
TEST_F(Vcd, TheBufferSizeGivesTheNumberOfSectors)
{
    disc d = make_disc("buffer", {2, 3});
    start(d.config);
    int32_t id;
    for (auto [value, count] : {std::pair{"1", 176u}, {"5000", 2u}, {"-3", 176u}}) {
        scoped_env size({{"SKPLAY_VCD_BUFFER_SIZE", value}});
        ASSERT_EQ(open_stream_url(z, "vcd:1", &id), 0) << value;
        EXPECT_EQ(z->sib->packet_count, count) << value;
        EXPECT_EQ(z->sib->packet_gross_size, VCD_SECTOR_SIZE);
        EXPECT_EQ(z->sib->packet_offset, VCD_PAYLOAD_OFFSET);
        EXPECT_TRUE(same_bytes(read_stream(z), d.payloads[1])) << value;
    }
    // A size that holds fewer than the two sectors a stream needs stops the player at start.
    for (const char *value : {"2000", "4647"}) {
        scoped_env size({{"SKPLAY_VCD_BUFFER_SIZE", value}});
        child_result r = run_in_child([] { make_player(); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(std::string("fatal: input: VCD buffer size ") + value +
                             " bytes (env variable SKPLAY_VCD_BUFFER_SIZE) holds fewer than two sectors of 2324 bytes"),
                  std::string::npos)
            << r.out;
    }
}

// A disc mastered by vcdimager from ffmpeg's Video CD stream: every sector of the track is
// delivered, and the sectors that carry data are the stream's packs, unchanged.
TEST_F(Vcd, AVcdimagerTrackCarriesTheStreamUnchanged)
{
    std::string dir = SK_FIXTURE_DIR;
    fake_cdrom_config config = fake_cdrom_from_cue(dir + "/vcd_disc.cue", dir + "/vcd_disc.bin");
    ASSERT_EQ(config.tracks.size(), 3u);
    config.device_path = DEVICE;
    start(config);
    int32_t id;
    std::string movie = read_file(dir + "/vcd_movie.mpg");
    ASSERT_FALSE(movie.empty());
    for (const char *url : {"vcd:1", "vcd:2"}) {
        ASSERT_EQ(open_stream_url(z, url, &id), 0);
        ASSERT_EQ(Feedback.size(), 1u);
        EXPECT_EQ(Feedback[0].count, 3u);
        EXPECT_EQ(Feedback[0].first, 1u);
        std::string track = read_stream(z);
        EXPECT_EQ(int32_t(track.size()), z->stream_size);
        std::string packs;
        for (size_t i = 0; i < track.size(); i += VCD_PAYLOAD_SIZE) {
            std::string sector = track.substr(i, VCD_PAYLOAD_SIZE);
            if (sector.find_first_not_of('\0') != std::string::npos)
                packs += sector;
        }
        EXPECT_TRUE(same_bytes(packs, movie)) << url;
    }
}

} // namespace
