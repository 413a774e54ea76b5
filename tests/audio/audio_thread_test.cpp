// The audio thread over its real pipes, driven by the player's own side of the link (start,
// senders, report handling, flush handshake) with the stand-in OSS device under the driver:
// the start-up reports, the credit, a flush while sound plays, a device failure, the mixer
// poll, the ring size, and a thread that cannot start decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/soundcard.h>

#include "audio/audio_com.h"
#include "audio/audio_fork.h"
#include "audio/audio_test_util.h"
#include "display/display_z.h"
#include "runtime/xtime.h"
#include "skplay/g2a_api.h"
#include "support/fake_oss_seam.h"

namespace {

const char *const Audio_env[] = {
    "SKPLAY_AUDIO_BUFFER_SIZE",    "SKPLAY_AUDIO_DELAY",          "SKPLAY_AUDIO_OSS_DELAY_METHOD",
    "SKPLAY_AUDIO_DEVICE_MAIN",    "SKPLAY_AUDIO_DEVICE_ULAW",    "SKPLAY_AUDIO_OSS_FRAG_SPEC",
    "SKPLAY_AUDIO_DEVICE_CONTROL", "SKPLAY_AUDIO_OSS_NO_TRIGGER",
};

// A player context with its audio thread on a stand-in device; the test does the player's part.
class AudioThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the player: a write to a queue whose thread has gone fails instead.
        signal(SIGPIPE, SIG_IGN);
        for (const char *n : Audio_env)
            unsetenv(n);
    }
    void TearDown() override
    {
        stop();
        audio_fork_set_ring_alloc(nullptr);
        for (const char *n : Audio_env)
            unsetenv(n);
    }

    void start(const char *buffer_size = nullptr)
    {
        if (buffer_size)
            setenv("SKPLAY_AUDIO_BUFFER_SIZE", buffer_size, 1);
        dz = std::make_unique<display_z>(false, true);
        z = dz->z;
        z->audio_mode = 1;
        ASSERT_EQ(start_audio(z), 0);
        ASSERT_EQ(z->audio_started, 1u);
    }
    // Ends the thread and waits until it has closed its end of the queue.
    void stop()
    {
        if (!z)
            return;
        if (z->audio_queue) {
            a2s_send_void(z, A2S_COM_QUIT);
            pollfd p{pmp_get_receive_channel_fd(z->audio_queue), POLLIN, 0};
            pmp_header h;
            uint8_t buffer[1024];
            double until = xtime_now() + 20;
            while (xtime_now() < until && poll(&p, 1, 100) >= 0) {
                if (!(p.revents & POLLIN) && (p.revents & POLLHUP))
                    break;
                if (p.revents & POLLIN)
                    pmp_receive_msg(z->audio_queue, &h, buffer, sizeof buffer);
            }
            pmp_delete_queue(z->audio_queue);
            z->audio_queue = nullptr;
        }
        z->audio_mode = 0;
        dz.reset();
        z = nullptr;
    }

    // The reports as they arrive on the queue, read raw (nothing handled).
    pmp_header raw_report(std::vector<uint8_t> *payload = nullptr)
    {
        pollfd p{pmp_get_receive_channel_fd(z->audio_queue), POLLIN, 0};
        pmp_header h{};
        if (poll(&p, 1, 10000) != 1 || !(p.revents & POLLIN)) {
            ADD_FAILURE() << "no report";
            return h;
        }
        uint8_t buffer[1024];
        EXPECT_EQ(pmp_receive_msg(z->audio_queue, &h, buffer, sizeof buffer), 0);
        if (payload)
            payload->assign(buffer, buffer + h.size);
        return h;
    }
    // The notifications the handled reports gave the front end, all so far.
    const std::vector<notification_record> &notes()
    {
        for (auto &n : dz->notifications())
            notes_.push_back(n);
        return notes_;
    }
    std::vector<int> note_types()
    {
        std::vector<int> t;
        for (auto &n : notes())
            t.push_back(n.type);
        return t;
    }

    // The audio feed's part for an elementary stream: handles the reports waiting, then
    // sends what the credit allows, in messages of at most 4096 bytes (over and over with loop).
    void feed_step(bool loop = false)
    {
        while (s2a_check(z))
            s2a_read_command(z);
        while (z->audio_queue && z->audio_bytes_to_deliver > 0 && pos_ < stream_.size()) {
            size_t n = std::min<size_t>({z->audio_bytes_to_deliver, 4096, stream_.size() - pos_});
            a2s_send_data(z, A2S_COM_DATA, stream_.data() + pos_, uint16_t(n));
            z->audio_bytes_to_deliver -= uint32_t(n);
            pos_ += n;
            if (loop && pos_ == stream_.size())
                pos_ = 0;
        }
    }
    void play(bytes stream)
    {
        stream_ = std::move(stream);
        // Silence after the stream lets its last frame through.
        stream_.insert(stream_.end(), 64, 0);
        pos_ = 0;
    }
    // Feeds (and handles reports) until the condition holds; false when it did not within the bound.
    bool feed_until(const std::function<bool()> &done, double seconds = 10, bool loop = false)
    {
        double until = xtime_now() + seconds;
        while (!done()) {
            if (xtime_now() > until)
                return false;
            feed_step(loop);
            pollfd p{z->audio_queue ? pmp_get_receive_channel_fd(z->audio_queue) : -1, POLLIN, 0};
            poll(&p, 1, 10);
        }
        return true;
    }
    bool fed_all() const { return pos_ == stream_.size(); }

    // Synchronised play at the nominal rate of a systems stream: the feed may be enabled.
    void playing()
    {
        z->state = 1;
        z->sync_on = 1;
        z->systems_parsing = 1;
        z->picture_rate = z->effective_rate = 25;
    }

    fake_oss dev{};
    fake_oss_seam seam{dev};
    std::unique_ptr<display_z> dz;
    Z *z = nullptr;
    bytes stream_;
    size_t pos_ = 0;
    std::vector<notification_record> notes_;
};

// Power of a tone in 16-bit mono PCM (Goertzel), relative to the signal's whole power.
double tone_share(const std::vector<int16_t> &x, double hz, double rate)
{
    double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
        total += double(v) * v;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (double(x.size()) * total) : 0;
}

} // namespace

// Right after start the thread tells its process, its mixer's settings and asks for the whole
// ring; it takes data while stopped but plays nothing before a restart.
TEST_F(AudioThread, StartUpReportsComeInOrderAndNothingPlaysBeforeARestart)
{
    start();
    std::vector<uint8_t> p;
    pmp_header h = raw_report(&p);
    EXPECT_EQ(h.type, S2A_COM_PID);
    int32_t pid;
    memcpy(&pid, p.data(), 4);
    EXPECT_EQ(pid, getpid());
    // The stand-in's PCM level 0x4b4b: 0.75 on both sides, centred.
    h = raw_report(&p);
    ASSERT_EQ(h.type, S2A_COM_VOLUME);
    double v;
    memcpy(&v, p.data(), 8);
    EXPECT_DOUBLE_EQ(v, 0.75);
    h = raw_report(&p);
    ASSERT_EQ(h.type, S2A_COM_BALANCE);
    memcpy(&v, p.data(), 8);
    EXPECT_DOUBLE_EQ(v, 0.5);
    h = raw_report(&p);
    ASSERT_EQ(h.type, S2A_COM_DATA_REQUEST);
    int32_t credit;
    memcpy(&credit, p.data(), 4);
    EXPECT_EQ(credit, int32_t(AUDIO_BUFFER_DEFAULT - 4));

    // A whole second of sound sent while stopped is taken, not played: a volume set after it
    // is echoed (so the data has been read) and the device was never opened.
    bytes tone = fixture("tone_mp2.mp2");
    for (size_t at = 0; at < tone.size(); at += 4096)
        a2s_send_data(z, A2S_COM_DATA, tone.data() + at, uint16_t(std::min<size_t>(4096, tone.size() - at)));
    a2s_send_double(z, A2S_COM_VOLUME, 0.5);
    for (;;) {
        h = raw_report();
        if (h.type != S2A_COM_DATA_REQUEST)
            break;
    }
    EXPECT_EQ(h.type, S2A_COM_VOLUME);
    for (const std::string &e : dev.events())
        EXPECT_EQ(e.find("/dev/dsp"), std::string::npos) << e;
    EXPECT_TRUE(dev.pcm().empty());
}

// The thread asks again only when all it asked for has come, each time for its free room,
// and the player's credit is always the last request, never a sum.
TEST_F(AudioThread, ANewDataRequestReplacesTheCredit)
{
    start("1800");
    ASSERT_TRUE(feed_until([&] { return z->audio_bytes_to_deliver == 1796; }));
    bytes tone = fixture("tone_mp2.mp2");
    // All but one byte: no new request while a byte is still on its way.
    a2s_send_data(z, A2S_COM_DATA, tone.data(), 1795);
    a2s_send_double(z, A2S_COM_VOLUME, 0.25); // echoed once what came before is taken
    std::vector<uint16_t> types;
    while (types.empty() || types.back() != S2A_COM_VOLUME)
        types.push_back(raw_report().type);
    EXPECT_EQ(types, std::vector<uint16_t>{S2A_COM_VOLUME});
    // The last byte: a request for the room left (the ring holds 1796 bytes, not played).
    a2s_send_data(z, A2S_COM_DATA, tone.data() + 1795, 1);
    std::vector<uint8_t> p;
    pmp_header h = raw_report(&p);
    ASSERT_EQ(h.type, S2A_COM_DATA_REQUEST);
    int32_t credit;
    memcpy(&credit, p.data(), 4);
    EXPECT_EQ(credit, 0);
    // Restarted, the smallest ring plays the rest of the stream request by request, and the
    // sound is the decoder's for the whole stream (at the decoder's own settings: half the
    // rate, the first channel).
    playing();
    sys_enable_audio(z);
    stream_ = tone;
    stream_.insert(stream_.end(), 64, 0);
    pos_ = 1796;
    z->audio_bytes_to_deliver = 0;
    const bytes want = clean_decode(tone, 1, 2);
    ASSERT_TRUE(feed_until([&] { return fed_all() && dev.pcm().size() >= want.size(); }));
    EXPECT_TRUE(dev.pcm() == want) << dev.pcm().size() << " bytes played, " << want.size() << " expected";
}

// A flush while sound plays and data is in flight both ways: nothing of the first stream is
// heard after the restart, and the second stream plays whole, as the decoder gives it.
TEST_F(AudioThread, AFlushUnderLoadLeavesNoStaleSound)
{
    start();
    a2s_send_void(z, A2S_COM_QUALITY_FULL);
    a2s_send_void(z, A2S_COM_STEREO);
    playing();
    sys_enable_audio(z);
    ASSERT_EQ(z->audio_enabled, 1u);
    play(fixture("tone_mp2.mp2")); // 440 Hz
    ASSERT_TRUE(feed_until([&] { return dev.running() && dev.pcm().size() > 44100; }, 10, true));

    sys_disable_audio(z); // the handshake: stop, drain both ways, empty the ring
    EXPECT_EQ(z->audio_bytes_to_deliver, 0u);
    EXPECT_EQ(z->audio_enabled, 0u);
    size_t before = dev.pcm().size();

    bytes second = fixture("tone_1k_mp2.mp2");
    const bytes want = clean_decode(second);
    sys_enable_audio(z);
    play(second);
    ASSERT_TRUE(feed_until([&] { return fed_all() && dev.pcm().size() - before >= want.size(); }));
    std::vector<uint8_t> all = dev.pcm();
    bytes after(all.begin() + long(before), all.end());
    EXPECT_TRUE(after == want) << after.size() << " bytes after the flush, " << want.size() << " expected";
    std::vector<int16_t> mono = samples16(after); // both tones are one-channel streams
    EXPECT_LT(tone_share(mono, 440, 44100), 1e-4);
    EXPECT_GT(tone_share(mono, 1000, 44100), 0.5);
}

// A device that fails a write: the front end hears of the mute, then of the error, and audio
// stays off (muted) whatever the next sync point would enable.
TEST_F(AudioThread, ADeviceFailureMutesThenReportsTheErrorAndAudioStaysOff)
{
    start();
    playing();
    sys_enable_audio(z);
    play(fixture("tone_mp2.mp2"));
    dev.inject_write_errors({0, 0, ENOSPC});
    ASSERT_TRUE(feed_until([&] { return z->audio_muted == 1; }, 10, true));
    EXPECT_EQ(z->audio_enabled, 0u);
    EXPECT_EQ(z->audio_bytes_to_deliver, 0u);
    std::vector<int> types = note_types();
    auto muted = std::find(types.begin(), types.end(), SKPLAY_NOTIFY_AUDIO_MUTED);
    ASSERT_NE(muted, types.end());
    ASSERT_NE(muted + 1, types.end());
    EXPECT_EQ(*(muted + 1), SKPLAY_NOTIFY_AUDIO_ERROR);
    EXPECT_EQ(notes()[size_t(muted + 1 - types.begin())].as_int(), ENOSPC);
    sys_enable_audio(z);
    EXPECT_EQ(z->audio_enabled, 0u);
    // The thread is waiting for a restart and still answers: unmuting plays again.
    z->audio_muted = 0;
    sys_enable_audio(z);
    size_t before = dev.pcm().size();
    ASSERT_TRUE(feed_until([&] { return dev.pcm().size() > before + 20000; }, 10, true));
}

// A volume changed by another program reaches the front end within the poll interval while
// sound plays.
TEST_F(AudioThread, AMixerChangeIsReportedWithinThePollInterval)
{
    start();
    playing();
    sys_enable_audio(z);
    play(fixture("tone_mp2.mp2"));
    ASSERT_TRUE(feed_until([&] { return dev.running(); }, 10, true));
    notes();
    notes_.clear();
    dev.set_mixer(SOUND_MIXER_PCM, 0x2828); // 40 on both sides
    double changed = xtime_now();
    auto volume = [&] {
        for (auto &n : notes())
            if (n.type == SKPLAY_NOTIFY_VOLUME && n.payload.size() == 8) {
                double v;
                memcpy(&v, n.payload.data(), 8);
                if (std::abs(v - 0.4) < 1e-9)
                    return true;
            }
        return false;
    };
    ASSERT_TRUE(feed_until(volume, 10, true));
    // The poll interval, and the time of a data request on a busy machine.
    EXPECT_LT(xtime_now() - changed, 1.0);
}

// The ring size: the default, the smallest, one below it taken up to it, and values that
// cannot work refused.
TEST_F(AudioThread, TheRingSizeComesFromTheEnvironment)
{
    const struct {
        const char *value;
        uint32_t size;
        const char *message;
    } cases[] = {
        {nullptr, 20000, nullptr},
        {"1800", 1800, nullptr},
        {"1000", 1800,
         "illegal audio_buffer_size: 1000 bytes (env variable SKPLAY_AUDIO_BUFFER_SIZE), must be >= 1800 "
         "(using 1800)"},
        {"65536", 65536, nullptr},
        {"0", 0, "illegal audio_buffer_size: \"0\""},
        {"-5", 0, "illegal audio_buffer_size: \"-5\""},
        {"4294967296", 0, "illegal audio_buffer_size: \"4294967296\""},
        {"16777217", 0, "illegal audio_buffer_size: \"16777217\""},
        {"20k", 0, "illegal audio_buffer_size: \"20k\""},
        {"", 0, "illegal audio_buffer_size: \"\""},
    };
    msg_context msg{MSG_GENERAL, "audio test", nullptr};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("SKPLAY_AUDIO_BUFFER_SIZE", c.value, 1);
        else
            unsetenv("SKPLAY_AUDIO_BUFFER_SIZE");
        testing::internal::CaptureStdout();
        EXPECT_EQ(audio_buffer_size(&msg), c.size);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        if (!c.size) {
            EXPECT_NE(out.find("fatal: "), std::string::npos) << out;
        }
    }
    // The thread's first request is for the ring less the four bytes it keeps unused.
    start("1000");
    ASSERT_TRUE(feed_until([&] { return z->audio_bytes_to_deliver > 0; }));
    EXPECT_EQ(z->audio_bytes_to_deliver, 1796u);
}

// A thread that cannot get its ring reports that before it ends: the player mutes audio and
// tells the front end once, finds the link closed, and no later wait for the thread hangs.
TEST_F(AudioThread, AThreadThatCannotStartDecodingReportsAndThePlayerGoesOn)
{
    audio_fork_set_ring_alloc([](size_t, size_t) -> void * { return nullptr; });
    start();
    playing();
    ASSERT_TRUE(feed_until([&] { return z->audio_queue == nullptr; }));
    EXPECT_EQ(note_types(),
              (std::vector<int>{SKPLAY_NOTIFY_AUDIO_PID, SKPLAY_NOTIFY_AUDIO_MUTED, SKPLAY_NOTIFY_AUDIO_ERROR}));
    EXPECT_EQ(notes().back().as_int(), SK_ERR_NO_MEMORY);
    EXPECT_EQ(z->audio_muted, 1u);
    EXPECT_EQ(z->audio_started, 0u);
    // Unmuted, nothing enables audio again, and nothing waits for the thread.
    z->audio_muted = 0;
    sys_enable_audio(z);
    EXPECT_EQ(z->audio_enabled, 0u);
    flush_audio_player(z);
    EXPECT_EQ(a2s_send_void(z, A2S_COM_RESTART), 0);
    EXPECT_EQ(s2a_read_command(z), 0);
    EXPECT_EQ(notes().size(), 3u);
}

// A thread that has gone unnoticed is found gone by the next drain of the link, at once: the
// front end hears of the mute and the closed link, and the player goes on.
TEST_F(AudioThread, TheDrainFindsAThreadThatHasGoneAtOnce)
{
    audio_fork_set_ring_alloc([](size_t, size_t) -> void * { return nullptr; });
    start();
    EXPECT_EQ(raw_report().type, S2A_COM_PID);
    EXPECT_EQ(raw_report().type, S2A_COM_ERROR); // not handled: the player has not seen it
    z->audio_enabled = 1;
    double t0 = xtime_now();
    sys_disable_audio(z);
    EXPECT_LT(xtime_now() - t0, 1.0);
    EXPECT_EQ(z->audio_queue, nullptr);
    EXPECT_EQ(z->audio_enabled, 0u);
    EXPECT_EQ(note_types(), (std::vector<int>{SKPLAY_NOTIFY_AUDIO_MUTED, SKPLAY_NOTIFY_AUDIO_ERROR}));
    EXPECT_EQ(notes().back().as_int(), SK_ERR_PIPE_CLOSED);
}
