// The built-in clip buffer, the play state, and opening and closing streams as the front
// end sees them.
#include <poll.h>
#include <unistd.h>

#include "harness.h"
#include "input/seek.h"
#include "input/systems.h"
#include "player/commands.h"
#include "player/notify.h"
#include "skplay/g2a_api.h"
#include "skplay/state_api.h"

TEST(Clip, IsAVideoStreamFromSequenceHeaderToEndCode)
{
    ASSERT_GT(builtin_clip_size, 12u);
    ASSERT_LT(builtin_clip_size, 65536u);
    const uint8_t seq[4] = {0, 0, 1, 0xB3}, end[4] = {0, 0, 1, 0xB7};
    EXPECT_EQ(memcmp(builtin_clip, seq, 4), 0);
    EXPECT_EQ(memcmp(builtin_clip + builtin_clip_size - 4, end, 4), 0);
}

TEST(Clip, SuccessiveBuffersRepeatTheClipAtGrowingPositions)
{
    player p;
    ASSERT_EQ(open_stream_rd(p.z), 0);
    EXPECT_EQ(p->cur_sib_ops, &p->sib_ops_table[1]);
    EXPECT_EQ(p->stream_seekable, 0u);
    EXPECT_EQ(p->stream_size, -1);
    const uint32_t L = builtin_clip_size;
    for (uint32_t i = 0; i < 3; i++) {
        parser_sib ps{};
        // The input event is always readable: a wait for input returns at once.
        pollfd fd{pmp_get_receive_channel_fd(p->input_event_queue), POLLIN, 0};
        EXPECT_EQ(poll(&fd, 1, 0), 1);
        ASSERT_EQ(get_sib(p.z, &ps), 0);
        EXPECT_EQ(ps.position, i * L);
        EXPECT_EQ(ps.size, L);
        EXPECT_EQ(ps.refcount, 1);
        EXPECT_EQ(memcmp(ps.data, builtin_clip, L), 0);
        p->cur_sib_ops->release_buffer(p->sib, &ps);
        EXPECT_EQ(memcmp(ps.data, builtin_clip, L), 0);
    }
    EXPECT_EQ(seek_stream0(p.z, 0), -1);
    EXPECT_EQ(save_stream(p.z, (temp_dir() + "/clip").c_str()), -1);
    EXPECT_EQ(close_stream(p.z), 0);
}

TEST(Clip, TheVideoReaderLoopsThroughIt)
{
    player p;
    ASSERT_EQ(open_stream_rd(p.z), 0);
    sys_set_video_parsing(p.z, 1);
    bits *vb = &p->video_bits;
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 0; i < builtin_clip_size; i++)
            ASSERT_EQ(bits_read(vb, 8), builtin_clip[i]) << "round " << round << " byte " << i;
    EXPECT_EQ(p->found_end_of_input, 0u);
}

TEST(Clip, OpeningFindsTheSequenceHeader)
{
    player p;
    ASSERT_EQ(open_stream_rd(p.z), 0);
    init_after_opening_stream(p.z);
    EXPECT_EQ(p->start_code, 0xB3u);
    EXPECT_EQ(p->state, 1u);
}

TEST(Open, AfterClosingTheReaderFindsOnlyEndCodes)
{
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("closed", pattern(100000, 23)).c_str(), &id), 0);
    sys_set_video_parsing(p.z, 1);
    ASSERT_EQ(close_stream(p.z), 0);
    bits *vb = &p->video_bits;
    // Only the bits already cached remain; the reader holds no buffer of the closed stream.
    EXPECT_EQ(p->parser_sib_current, nullptr);
    EXPECT_EQ(p->parser_sib_free.count, PARSER_SIB_COUNT);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bits_read(vb, 32), 0x000001B9u);
}

TEST(Clip, IsRefusedWithSystemsParsingOnly)
{
    player p;
    p->parsing_control = 2;
    EXPECT_EQ(open_stream_rd(p.z), SK_ERR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(p->sib, nullptr);
}

TEST(State, NotifiesChangesOnlyAndNeverStoresTheEnd)
{
    player p;
    front_end fe(p.z);
    set_state(p.z, SKPLAY_STATE_PLAYING);
    set_state(p.z, SKPLAY_STATE_PLAYING);
    EXPECT_EQ(p->state, 1u);
    set_state(p.z, SKPLAY_STATE_PAUSED);
    set_state(p.z, SKPLAY_STATE_END);
    EXPECT_EQ(p->state, 0u);
    set_state(p.z, SKPLAY_STATE_PLAYING | SKPLAY_STATE_NO_NOTIFY);
    EXPECT_EQ(p->state, 1u);
    auto notes = fe.take();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].type, SKPLAY_NOTIFY_STATE);
    EXPECT_EQ(notes[0].value, 1);
    EXPECT_EQ(notes[1].value, 0);
    EXPECT_EQ(notes[2].value, 2);
}

TEST(State, SyncTypesChooseThePictures)
{
    player p;
    struct row {
        uint32_t type, sync, i, pp, b;
    };
    for (row r : {row{1, 0, 1, 1, 1}, row{2, 0, 1, 1, 0}, row{3, 0, 1, 0, 0}, row{0, 1, 1, 1, 1}}) {
        set_sync(p.z, r.type);
        EXPECT_EQ(p->sync_on, r.sync);
        EXPECT_EQ(p->decode_i, r.i);
        EXPECT_EQ(p->decode_p, r.pp);
        EXPECT_EQ(p->decode_b, r.b);
    }
    // Back to every picture after P pictures were off: B pictures wait for a new I picture.
    set_sync(p.z, 3);
    p->broken_link = p->broken_link_hold = 0;
    set_sync(p.z, 1);
    EXPECT_EQ(p->broken_link, 1u);
    EXPECT_EQ(p->broken_link_hold, 1u);
}

TEST(Open, AFailedSecondOpenKeepsTheFirstStream)
{
    std::string bytes = pattern(50000, 21);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("first", bytes).c_str(), &id), 0);
    sib *first = p->sib;
    EXPECT_NE(open_stream_url(p.z, "/nonexistent/second", &id), 0);
    EXPECT_EQ(p->sib, first);
    EXPECT_EQ(read_stream(p.z), bytes);
    // A second good open replaces it.
    ASSERT_EQ(open_stream_url(p.z, write_file("second", "xyz").c_str(), &id), 0);
    EXPECT_EQ(read_stream(p.z), "xyz");
}

TEST(Open, InitialisingTellsTheSizeAndDropsLoopWhenNotSeekable)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    close(fds[1]);
    player p;
    front_end fe(p.z);
    p->loop = 1;
    p->auto_play = 0;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, ("fd:" + std::to_string(fds[0])).c_str(), &id), 0);
    EXPECT_EQ(p->init_pending, 1u);
    init_after_opening_stream(p.z);
    EXPECT_EQ(p->init_pending, 0u);
    EXPECT_EQ(p->loop, 0u);
    EXPECT_EQ(p->state, 0u);
    auto notes = fe.take();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0].type, SKPLAY_NOTIFY_FILE_SIZE);
    EXPECT_EQ(notes[0].value, -1);
    // The video reader went through the bytes to the first start code: the end codes.
    EXPECT_EQ(p->found_end_of_input, 1u);
    EXPECT_EQ(p->start_code, 0xB9u);
    EXPECT_EQ(close_stream(p.z), 0);
    EXPECT_EQ(close_stream(p.z), -1);
    close(fds[0]);
}

TEST(Open, AudioAvailabilityIsNotifiedOncePerChange)
{
    player p;
    front_end fe(p.z);
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("a", "abc").c_str(), &id), 0);
    audio_available(p.z, 1);
    audio_available(p.z, 1);
    ASSERT_EQ(close_stream(p.z), 0);
    std::vector<uint16_t> types;
    for (auto n : fe.take())
        if (n.type == SKPLAY_NOTIFY_AUDIO_AVAILABLE || n.type == SKPLAY_NOTIFY_AUDIO_UNAVAILABLE)
            types.push_back(n.type);
    EXPECT_EQ(types, (std::vector<uint16_t>{SKPLAY_NOTIFY_AUDIO_AVAILABLE, SKPLAY_NOTIFY_AUDIO_UNAVAILABLE}));
}

TEST(Open, SeekingTheSamePlaceManyTimesKeepsTheDescriptorPoolFull)
{
    std::string bytes = pattern(20000, 22);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("pool", bytes).c_str(), &id), 0);
    init_after_opening_stream(p.z);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(seek_stream0(p.z, 100), 0);
    EXPECT_EQ(p->parser_sib_free.count + (p->parser_sib_current ? 1 : 0), PARSER_SIB_COUNT);
    EXPECT_EQ(bits_read(&p->video_bits, 8), uint8_t(bytes[100]));
}

TEST(Feedback, CarriesTheHandlerIdAndTheData)
{
    player p;
    front_end fe(p.z);
    input_services s{&p->msg, p.z, 252, sih_feedback_routine};
    EXPECT_EQ(s.feedback(&s, "hi", 2), 0);
    pmp_header h;
    uint8_t payload[16];
    ASSERT_TRUE(pmp_check(fe.queue));
    ASSERT_EQ(pmp_receive_msg(fe.queue, &h, payload, sizeof payload), 0);
    EXPECT_EQ(h.type, SKPLAY_NOTIFY_SIH_FEEDBACK);
    ASSERT_EQ(h.size, 6);
    uint32_t id;
    memcpy(&id, payload, 4);
    EXPECT_EQ(id, 252u);
    EXPECT_EQ(memcmp(payload + 4, "hi", 2), 0);
}

TEST(Strings, PackThreeTexts)
{
    char buf[32];
    EXPECT_EQ(pack_3_strings(buf, "ab", "", "c"), 6u);
    EXPECT_EQ(memcmp(buf, "ab\0\0c\0", 6), 0);
}
