// The player's side of the audio-thread link: the reports relayed to the front end byte for
// byte, the credit, the time offset, an audio error, the flush handshake, and the senders that
// send nothing without audio.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/audio_com.h"
#include "display/display_z.h"
#include "runtime/xtime.h"
#include "support/audio_thread_stand_in.h"

namespace {

struct audio_link : testing::Test {
    std::unique_ptr<display_z> dz;
    std::unique_ptr<audio_thread_stand_in> thread;
    // Borrowed from dz, so it must not be used after dz is reset.
    Z *z = nullptr;

    void SetUp() override
    {
        dz = std::make_unique<display_z>(false, true);
        z = dz->z;
        thread = std::make_unique<audio_thread_stand_in>(z);
    }
    void TearDown() override
    {
        thread.reset();
        dz.reset();
    }
};

// Gives the object representation of v in host byte order, so T must be trivially copyable and as
// wide as the expected payload: int32_t(7) yields four bytes, a double eight.
template <typename T> std::vector<uint8_t> bytes_of(T v)
{
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

} // namespace

using AudioLink = audio_link;

TEST_F(AudioLink, DeviceReportsReachTheFrontEndByteForByte)
{
    uint8_t info[32];
    // The values run from 1 to 218 without wrapping and are all different, so a shifted, reordered
    // or shortened payload cannot compare equal.
    for (int i = 0; i < 32; i++)
        info[i] = uint8_t(7 * i + 1);
    thread->report_double(S2A_COM_VOLUME, 0.625);
    thread->report_double(S2A_COM_BALANCE, 0.375);
    thread->report(S2A_COM_STREAM_INFO, SKPLAY_PMP_KIND_CUSTOM, info, sizeof info);
    thread->report_int(S2A_COM_PORTS_AVAILABLE, 0x7);
    thread->report_int(S2A_COM_PORTS_SELECTED, 0x2);
    thread->report_int(S2A_COM_PID, 4242);
    thread->report(S2A_COM_NO_MIXER, SKPLAY_PMP_KIND_VOID, nullptr, 0);
    // Each call handles one queued report, hence seven calls for seven reports.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(s2a_read_command(z), 0);
    auto n = dz->notifications();
    // Must stop the test on a mismatch, because the loop below indexes expected, which has seven
    // entries, by the number of notifications.
    ASSERT_EQ(n.size(), 7u);
    const struct {
        int type;
        std::vector<uint8_t> payload;
    } expected[] = {
        {SKPLAY_NOTIFY_VOLUME, bytes_of(0.625)},
        {SKPLAY_NOTIFY_BALANCE, bytes_of(0.375)},
        {SKPLAY_NOTIFY_AUDIO_INFO, std::vector<uint8_t>(info, info + 32)},
        {SKPLAY_NOTIFY_AUDIO_PORTS_AVAILABLE, bytes_of(int32_t(7))},
        {SKPLAY_NOTIFY_AUDIO_PORTS_SELECTED, bytes_of(int32_t(2))},
        {SKPLAY_NOTIFY_AUDIO_PID, bytes_of(int32_t(4242))},
        {SKPLAY_NOTIFY_NO_MIXER, {}},
    };
    for (size_t i = 0; i < n.size(); i++) {
        EXPECT_EQ(n[i].type, expected[i].type) << i;
        EXPECT_EQ(n[i].payload, expected[i].payload) << i;
    }
}

TEST_F(AudioLink, TheCreditIsReplacedAndTheOffsetTakenOnlyWhileAudioIsFed)
{
    // The later report wins: the credit ends at 1200, not at the sum of 6200.
    thread->report_int(S2A_COM_DATA_REQUEST, 5000);
    thread->report_int(S2A_COM_DATA_REQUEST, 1200);
    s2a_read_command(z);
    s2a_read_command(z);
    EXPECT_EQ(z->audio_bytes_to_deliver, 1200u);

    // With audio_enabled still 0 this offset is read from the queue but not stored; the same
    // report is taken once the flag is set.
    thread->report_double(S2A_COM_PTS_INFO, 0.5);
    s2a_read_command(z);
    EXPECT_FALSE(z->sync_actual_pts_minus_coded_pts.valid);
    z->audio_enabled = 1;
    thread->report_double(S2A_COM_PTS_INFO, 0.5);
    s2a_read_command(z);
    EXPECT_TRUE(z->sync_actual_pts_minus_coded_pts.valid);
    EXPECT_DOUBLE_EQ(z->sync_actual_pts_minus_coded_pts.value, 0.5);
    EXPECT_TRUE(dz->notifications().empty());
}

TEST_F(AudioLink, AnAudioErrorMutesAndIsReportedAfterTheMute)
{
    z->audio_enabled = 1;
    z->audio_bytes_to_deliver = 800;
    thread->report_int(S2A_COM_ERROR, -505);
    // The handshake of the disable: the thread has answered the flush already.
    thread->report(S2A_COM_FLUSH_MESSAGES_ACK, SKPLAY_PMP_KIND_VOID, nullptr, 0);
    // This one call handles the error and also consumes the acknowledgement, which is why both are
    // queued beforehand; the test has no second thread to answer during the call.
    EXPECT_EQ(s2a_read_command(z), -1);
    EXPECT_EQ(z->audio_muted, 1u);
    EXPECT_EQ(z->audio_enabled, 0u);
    EXPECT_EQ(z->audio_bytes_to_deliver, 0u);
    auto n = dz->notifications();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].type, SKPLAY_NOTIFY_AUDIO_MUTED);
    EXPECT_TRUE(n[0].payload.empty());
    EXPECT_EQ(n[1].type, SKPLAY_NOTIFY_AUDIO_ERROR);
    EXPECT_EQ(n[1].as_int(), -505);
    // Muted, the feed is not enabled again.
    z->state = 1;
    z->systems_parsing = 1;
    z->effective_rate = z->picture_rate = 25;
    sys_enable_audio(z);
    EXPECT_EQ(z->audio_enabled, 0u);
}

TEST_F(AudioLink, TheFlushDropsDataRequestsButRelaysDeviceReports)
{
    // A nonzero start shows that the flush itself clears the credit: the result is 0, neither the
    // old 300 nor the 9000 requested in the queue.
    z->audio_bytes_to_deliver = 300;
    thread->report_int(S2A_COM_DATA_REQUEST, 9000);
    thread->report_double(S2A_COM_VOLUME, 0.5);
    thread->report(S2A_COM_FLUSH_MESSAGES_ACK, SKPLAY_PMP_KIND_VOID, nullptr, 0);
    flush_audio_player(z);
    EXPECT_EQ(z->audio_bytes_to_deliver, 0u);
    // The order matters as well as the set: stop first, then the message flush, then the buffer
    // flush.
    const std::vector<uint16_t> handshake = {A2S_COM_STOP, A2S_COM_FLUSH_MESSAGES, A2S_COM_FLUSH_BUFFER};
    EXPECT_EQ(thread->received_types(), handshake);
    auto n = dz->notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, SKPLAY_NOTIFY_VOLUME);
}

TEST_F(AudioLink, WithoutAudioNothingIsSent)
{
    z->audio_mode = 0;
    EXPECT_EQ(a2s_send_int(z, A2S_COM_MSG_MASK, 1), 0);
    EXPECT_EQ(a2s_send_double(z, A2S_COM_VOLUME, 0.5), 0);
    flush_audio_player(z);
    // Set by hand so that the disable starts from enabled audio, yet it still must send nothing
    // while audio_mode is 0.
    z->audio_enabled = 1;
    sys_disable_audio(z);
    EXPECT_TRUE(thread->received_types().empty());
}

// A thread that does not answer the flush is given up after the bound, not waited for: audio
// is off for good and the front end is told.
TEST_F(AudioLink, AThreadThatDoesNotAnswerTheFlushIsGivenUpAfterTheBound)
{
    // No acknowledgement is queued here, unlike in the tests above, so the disable has to run into
    // its time limit.
    z->audio_enabled = 1;
    double t0 = xtime_now();
    sys_disable_audio(z);
    double waited = xtime_now() - t0;
    // The limit is in milliseconds and the clock in seconds. The wait may fall 10 ms short to
    // allow for timer granularity, and may run 5 s over so that a loaded machine does not fail the
    // test.
    EXPECT_GE(waited, AUDIO_ANSWER_TIMEOUT_MS / 1000.0 - 0.01);
    EXPECT_LT(waited, AUDIO_ANSWER_TIMEOUT_MS / 1000.0 + 5);
    EXPECT_EQ(z->audio_queue, nullptr);
    EXPECT_EQ(z->audio_started, 0u);
    EXPECT_EQ(z->audio_muted, 1u);
    auto n = dz->notifications();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].type, SKPLAY_NOTIFY_AUDIO_MUTED);
    EXPECT_EQ(n[1].type, SKPLAY_NOTIFY_AUDIO_ERROR);
    EXPECT_EQ(n[1].as_int(), SK_ERR_TIMEOUT);
}
