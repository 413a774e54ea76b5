// Feeding the demultiplexed streams: the audio feed within the audio thread's credit (time
// stamps ahead of their packet's first byte, messages of at most 4096 bytes, the time-stamp
// jump rule), the video reader pulling pieces while a thread of the tests plays the audio
// thread with random credits, commands that arrive while the input is awaited, and the wait
// while queued audio holds every buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "audio/audio_com.h"
#include "input/harness.h"
#include "input/seek.h"
#include "input/systems_harness.h"
#include "player/commands.h"
#include "skplay/state_api.h"
#include "support/audio_endpoint.h"
#include "support/audio_thread_stand_in.h"
#include "support/files.h"
#include "support/systems_writer.h"
#include "video/fault.h"

namespace sw = systems_writer;

namespace {

// ---------------------------------------------------------------------------
// The audio feed, one step at a time against the audio thread's end of the queue

// A message to the audio thread as "P<seconds>" or "D<bytes>".
std::vector<std::string> trace_of(const std::vector<audio_thread_stand_in::message> &messages)
{
    std::vector<std::string> out;
    for (const auto &m : messages) {
        if (m.type == A2S_COM_DATA) {
            out.push_back("D" + std::to_string(m.payload.size()));
        } else if (m.type == A2S_COM_PTS) {
            double v;
            memcpy(&v, m.payload.data(), sizeof v);
            char text[32];
            snprintf(text, sizeof text, "P%g", v);
            out.push_back(text);
        } else {
            out.push_back("?" + std::to_string(m.type));
        }
    }
    return out;
}

struct feed_fixture : testing::Test {
    player p;
    mem_input in;
    std::unique_ptr<audio_thread_stand_in> thread;

    // Audio packets of the sizes given, stamped 1.0 s and every 0.1 s after, in one buffer.
    void start(const std::vector<size_t> &sizes, std::vector<double> stamps = {})
    {
        std::string s = sw::pack(0, 1000);
        for (size_t i = 0; i < sizes.size(); i++) {
            double t = i < stamps.size() ? stamps[i] : 1.0 + 0.1 * double(i);
            s += sw::packet(0xc0, payload(sizes[i], uint8_t(i)), sw::fields().pts(uint64_t(std::llround(t * 90000))));
        }
        in.bytes = s + sw::end_code();
        in.chunk = 65535;
        thread = std::make_unique<audio_thread_stand_in>(p.z);
        in.attach(p.z);
        p->audio_enabled = 1;
    }
    void grant(uint32_t credit) { thread->report_int(S2A_COM_DATA_REQUEST, int32_t(credit)); }
    std::vector<std::string> feed()
    {
        feed_audio_if_possible(p.z);
        return trace_of(thread->received());
    }
    void TearDown() override
    {
        in.detach(p.z);
        thread.reset();
    }
};

using AudioFeed = feed_fixture;

TEST_F(AudioFeed, ACreditAcrossPiecesSendsEachStampAheadOfItsPacketsFirstByte)
{
    start({2048, 2048, 2048, 2048, 2048});
    grant(10000);
    EXPECT_EQ(feed(), (std::vector<std::string>{"P1", "D2048", "P1.1", "D2048", "P1.2", "D2048", "P1.3", "D2048",
                                                "P1.4", "D1808"}));
    EXPECT_EQ(p->audio_bytes_to_deliver, 0u);
    EXPECT_EQ(p->audio_packet_delivered, 1808u);
    spl_packet *head = sys_get_spl_packet(p.z, 0xc0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->size, 2048u);
    // Its rest, to the last byte: the piece stays until the next request, which sends nothing
    // of it and goes on to the end.
    grant(240);
    EXPECT_EQ(feed(), (std::vector<std::string>{"D240"}));
    EXPECT_EQ(sys_get_spl_packet(p.z, 0xc0), head);
    grant(100);
    EXPECT_EQ(feed(), std::vector<std::string>{});
    EXPECT_EQ(sys_get_spl_packet(p.z, 0xc0), nullptr);
    EXPECT_EQ(p->audio_bytes_to_deliver, 100u);
    EXPECT_TRUE(p->found_end_of_input);
}

TEST_F(AudioFeed, DataGoesInMessagesOfAtMost4096BytesAndTheStampOnce)
{
    start({8000});
    grant(4097);
    EXPECT_EQ(feed(), (std::vector<std::string>{"P1", "D4096", "D1"}));
    EXPECT_EQ(p->audio_packet_delivered, 4097u);
    grant(9000);
    EXPECT_EQ(feed(), (std::vector<std::string>{"D3903"}));
    EXPECT_EQ(p->audio_packet_delivered, 0u);
}

TEST_F(AudioFeed, NothingIsSentWithoutCreditAndANewRequestReplacesTheOld)
{
    start({500, 500});
    EXPECT_EQ(feed(), std::vector<std::string>{});
    grant(0);
    EXPECT_EQ(feed(), std::vector<std::string>{});
    grant(100);
    grant(300);
    EXPECT_EQ(feed(), (std::vector<std::string>{"P1", "D300"}));
    EXPECT_EQ(p->audio_bytes_to_deliver, 0u);
}

TEST_F(AudioFeed, AStampThatJumpsAheadOrBackDropsTheAudioClockOffset)
{
    // 0.5 s on keeps it; 0.8 s on and 0.3 s back drop it.
    start({100, 100, 100, 100}, {1.0, 1.5, 2.3, 2.0});
    const bool kept[] = {true, true, false, false};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        p->sync_actual_pts_minus_coded_pts = {1, 0.25};
        grant(100);
        feed();
        EXPECT_EQ(p->sync_actual_pts_minus_coded_pts.valid != 0, kept[i]);
    }
}

TEST_F(AudioFeed, WhileDisabledOnlyTheAudioTheVideoHasPassedIsDropped)
{
    std::string s = sw::pack(0, 1000) + sw::packet(0xc0, payload(100, 1)) + sw::packet(0xc0, payload(100, 2)) +
                    sw::packet(0xe0, payload(100, 3)) + sw::packet(0xc0, payload(100, 4)) +
                    sw::packet(0xe0, payload(100, 5)) + sw::end_code();
    in.bytes = s;
    in.chunk = 65535;
    thread = std::make_unique<audio_thread_stand_in>(p.z);
    in.attach(p.z);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(sys_make_one_spl_packet(p.z), 0);
    EXPECT_EQ(feed_audio_if_possible(p.z), 1u);
    EXPECT_EQ(p->sys_streams[0xc0 - SYS_STREAM_FIRST].packets.count, 1u);
    EXPECT_TRUE(thread->received().empty());
    spl_flush(p.z, 0xe0);
    feed_audio_if_possible(p.z);
    EXPECT_EQ(p->sys_streams[0xc0 - SYS_STREAM_FIRST].packets.count, 0u);
}

// ---------------------------------------------------------------------------
// The video reader pulls the video through the demultiplexer

// The player's state while it plays a systems stream in sync: the stream opened from url, the
// video reader started, then switched to systems parsing (which runs the flush handshake and
// enables audio when audio is on).
void start_systems_play(Z *z, const std::string &url)
{
    ASSERT_EQ(open_stream_url(z, url.c_str(), nullptr), 0);
    // Completed here, not by the next command.
    z->init_pending = 0;
    z->cur_sib_ops->prefetch_on_underflow(z->sib, 0);
    z->state = SKPLAY_STATE_PLAYING;
    z->sync_on = 1;
    sys_set_video_parsing(z, 1);
    sys_set_systems_parsing(z);
}

bool in_end_bytes(const bits &b)
{
    return b.start >= sys_end_bytes && b.start < sys_end_bytes + sizeof sys_end_bytes;
}

// The video reader's chunks, one after the other, appended to video up to the end codes after
// the end of input.
void pull_video(Z *z, std::string &video)
{
    bits *b = &z->video_bits;
    while (!in_end_bytes(*b)) {
        video.append(reinterpret_cast<const char *>(b->cursor), size_t(b->end - b->cursor));
        b->cursor = b->end;
        _bits_next_chunk(b);
    }
}

// The audio stamps of a systems stream as the parser finds them, each with the audio bytes
// before its packet.
std::vector<std::pair<size_t, double>> audio_stamps_of(const std::string &path)
{
    player p;
    p->audio_mode = 1;
    mem_input in{read_file(path), 65535, false};
    in.attach(p.z);
    demuxed d = demux(p.z);
    in.detach(p.z);
    std::vector<std::pair<size_t, double>> out;
    for (const stamp &s : d.stamps)
        if (s.id == 0xc0 && s.pts.valid)
            out.push_back({s.before, s.pts.value});
    return out;
}

struct credit_case {
    std::string muxer;
    const char *buffer_size; // of the input, null the default
};

class RandomCredits : public testing::TestWithParam<credit_case> {};

// With an input of two or three packets, queued audio soon holds every one of them and the
// video waits for the audio thread's next request.
TEST_P(RandomCredits, DeliverTheAudioByteForByteWhileTheVideoIsPulled)
{
    std::string path = fixture("sys_" + GetParam().muxer + ".mpg");
    std::string audio_es = read_file(fixture("tone_mp2.mp2"));
    scoped_env env({{"SKPLAY_SYS_BUFFER_SIZE", GetParam().buffer_size}});
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        player p;
        std::mt19937 rng(seed);
        audio_endpoint thread(p.z, [&] {
            // Now and then a credit of a byte or two, else up to 20000.
            return rng() % 8 == 0 ? 1 + rng() % 2 : 1 + rng() % 20000;
        });
        start_systems_play(p.z, path);
        EXPECT_EQ(p->audio_enabled, 1u);
        std::string video;
        pull_video(p.z, video);
        EXPECT_TRUE(same_bytes(video, read_file(fixture("video_ipb.m1v"))));
        // The rest of the audio goes with the refills that find the end.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (thread.snapshot().data.size() < audio_es.size() && std::chrono::steady_clock::now() < deadline) {
            p->video_bits.cursor = p->video_bits.end;
            _bits_next_chunk(&p->video_bits);
        }
        audio_endpoint::record r = thread.snapshot();
        EXPECT_TRUE(same_bytes(r.data, audio_es));
        EXPECT_EQ(r.overruns, 0u);
        EXPECT_EQ(r.flushes, 1u);
        for (uint32_t size : r.message_sizes)
            EXPECT_LE(size, 4096u);
        // Each packet's stamp came right before its first byte.
        EXPECT_EQ(r.stamps, audio_stamps_of(path));
        // Only the end codes that the video reader reads are left.
        EXPECT_LE(p->sys_streams[0xe0 - SYS_STREAM_FIRST].packets.count, 2u);
        spl_flush(p.z, 0xe0);
        expect_pools_full(p.z);
    }
}

std::vector<credit_case> credit_cases()
{
    std::vector<credit_case> out;
    for (const char *m : {"ffmpeg", "vcd", "mplex"})
        for (const char *size : {static_cast<const char *>(nullptr), "12288", "8192"})
            out.push_back({m, size});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Muxers, RandomCredits, testing::ValuesIn(credit_cases()), [](const auto &info) {
    return info.param.muxer + "_buffer_" + (info.param.buffer_size ? info.param.buffer_size : "default");
});

// ---------------------------------------------------------------------------
// Waits of the video reader: commands are served, and those that must interrupt decoding are
// deferred with the parser back at the start of its unit

void send_command(front_end &fe, uint16_t type, const void *payload, uint16_t size, uint16_t flags = 0)
{
    pmp_header h{0, uint16_t(flags | (size ? SKPLAY_PMP_KIND_INT : SKPLAY_PMP_KIND_VOID)), type, size};
    ASSERT_EQ(pmp_send_msg(fe.queue, &h, payload), 0);
}

// Waits for a notification of the type, at most seconds.
bool wait_for_notification(front_end &fe, uint16_t type, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto &n : fe.take())
            if (n.type == type)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(DemuxWait, WhileQueuedAudioHoldsTheInputCommandsAreServedWithoutSpinning)
{
    // Two input packets: the audio that the audio thread has not asked for soon holds both.
    scoped_env env({{"SKPLAY_SYS_BUFFER_SIZE", "8192"}});
    player p;
    front_end fe(p.z);
    audio_thread_stand_in audio(p.z);
    audio.report(S2A_COM_FLUSH_MESSAGES_ACK, SKPLAY_PMP_KIND_VOID, nullptr, 0);
    start_systems_play(p.z, fixture("sys_ffmpeg.mpg"));
    ASSERT_EQ(p->audio_enabled, 1u);
    audio.received();
    std::string video;
    std::thread decoder([&] { pull_video(p.z, video); });
    send_command(fe, SKPLAY_COMMAND_NOP, nullptr, 0, SKPLAY_PMP_FLAG_RETURN_STATUS);
    EXPECT_TRUE(wait_for_notification(fe, SKPLAY_NOTIFY_REPLY_OK, 20));
    double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(cpu_seconds() - before, 0.15) << "the video reader spins while it waits for the audio thread";
    audio.report_int(S2A_COM_DATA_REQUEST, 1 << 24);
    decoder.join();
    EXPECT_TRUE(same_bytes(video, read_file(fixture("video_ipb.m1v"))));
}

// Seeking, resynchronising and re-initialising the stream would reset the reader from inside
// its own refill.
TEST(DemuxWait, ACommandThatMovesOrReadsTheStreamIsDeferredFromTheInputWaitWithTheParserRolledBack)
{
    std::string bytes = read_file(fixture("sys_ffmpeg.mpg"));
    for (uint16_t type : {SKPLAY_COMMAND_SEEK, SKPLAY_COMMAND_RESYNC, SKPLAY_COMMAND_INIT_STREAM}) {
        SCOPED_TRACE(type);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], bytes.data(), 30000), 30000);
        player p;
        front_end fe(p.z);
        p->audio_mode = 0;
        start_systems_play(p.z, "fd:" + std::to_string(fds[0]));
        // A command that changes nothing of the read runs at once; the other must wait for the
        // decode loop.
        int32_t on = 1, position = 4096;
        send_command(fe, SKPLAY_COMMAND_SET_LOOP, &on, sizeof on);
        bool seek = type == SKPLAY_COMMAND_SEEK;
        send_command(fe, type, seek ? &position : nullptr, seek ? sizeof position : 0);
        std::string video;
        int fault = 0;
        try {
            pull_video(p.z, video);
        } catch (const video_fault &f) {
            fault = f.code;
        }
        EXPECT_EQ(fault, FAULT_DEFERRED_COMMAND);
        EXPECT_EQ(p->loop, 1u);
        EXPECT_EQ(p->deferred_command.header.type, type);
        if (seek) {
            int32_t deferred;
            memcpy(&deferred, p->deferred_command.payload, sizeof deferred);
            EXPECT_EQ(deferred, position);
        }
        // Read on from where the parser went back to: not a byte is lost or read twice.
        ASSERT_EQ(write(fds[1], bytes.data() + 30000, bytes.size() - 30000), ssize_t(bytes.size() - 30000));
        close(fds[1]);
        pull_video(p.z, video);
        EXPECT_TRUE(same_bytes(video, read_file(fixture("video_ipb.m1v"))));
        spl_flush(p.z, 0xe0);
        expect_pools_full(p.z);
        sys_input_close(p.z);
        close(fds[0]);
    }
}

} // namespace
