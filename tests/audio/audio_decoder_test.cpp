// The decoder's input ring, time stamps, output device handling and recovery from damaged
// streams, through the real decoding path into the memory sink driver.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "audio/audio_test_util.h"
#include "support/text_match.h"

namespace {

// ---------------------------------------------------------------------------------------
// Input ring
// ---------------------------------------------------------------------------------------

TEST(AudioRing, FreeSpaceKeepsFourBytesUnusedAndWrapsAtTheEnd)
{
    test_decoder t(1000);
    EXPECT_EQ(mal_available_input_bytes(t.dec), 996u);
    EXPECT_EQ(mal_take_buffer(t.dec, nullptr, 0), 0);
    bytes zeros(996, 0);
    t.take(zeros.data(), 996); // exactly the free space: no decoding needed
    EXPECT_EQ(mal_available_input_bytes(t.dec), 0u);
    EXPECT_EQ(t.dec->write_index, 997u);
    EXPECT_TRUE(t.sink.opens.empty());

    // Storing exactly up to the ring's end leaves write_index at 0, not at the ring size.
    test_decoder u(1000);
    u.take(zeros.data(), 996);
    u.dec->read_index = 500; // as if the decoder had taken half of it
    EXPECT_EQ(mal_available_input_bytes(u.dec), 500u);
    u.take(zeros.data(), 3);
    mal_state *d = u.dec;
    EXPECT_EQ(d->write_index, 0u);
}

TEST(AudioRing, FullRingWithAFrameLargerThanTheRingIsSkippedNotLooped)
{
    // 1728-byte frames (384 kbit/s at 32 kHz) can never be held by a ring of 1200 bytes.
    bytes stream = fixture("audio_l2_32_stereo_384.mp2");
    test_decoder t(1200, 1, 2, MSG_WARNINGS);
    testing::internal::CaptureStdout();
    t.feed(stream, 1, 4096);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(has_line(log, "%swarning: no complete audio frame fits in the input buffer (1200 bytes)"));
    EXPECT_TRUE(t.sink.pcm.empty());
}

// The audio thread takes only what the ring has room for and then decodes: a decoding call
// that finds the ring full with no frame it can finish makes room itself, so the thread never
// asks for zero bytes over and over.
TEST(AudioRing, AFullRingWithNoFrameItCanHoldIsSkippedByTheDecodingCall)
{
    bytes stream = fixture("audio_l2_32_stereo_384.mp2");
    test_decoder t(1200);
    size_t pos = 0;
    int stuck = 0, calls = 0;
    while (pos < stream.size() && calls < 100000) {
        uint32_t room = mal_available_input_bytes(t.dec);
        size_t n = std::min<size_t>(room, stream.size() - pos);
        t.take(stream.data() + pos, n);
        pos += n;
        int st = 0;
        int r = mal_decode_something(t.dec, 2, &st);
        calls++;
        EXPECT_NE(r, -1);
        stuck += r == 0 && mal_available_input_bytes(t.dec) == 0;
    }
    EXPECT_EQ(pos, stream.size());
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(t.status, 0);
}

// Feeding the same stream in random chunks into rings of several sizes gives the same PCM.
TEST(AudioRing, RandomChunksIntoRingsOfSeveralSizesGiveIdenticalPcm)
{
    for (const char *name : {"audio_l2_32_stereo_384.mp2", "audio_l2_joint_160.mp2", "audio_l1_44_stereo.mp1"}) {
        SCOPED_TRACE(name);
        bytes stream = fixture(name);
        bytes reference = clean_decode(stream);
        ASSERT_GT(reference.size(), 100000u);
        for (uint32_t ring : {1800u, 2600u, 7001u, 20000u}) {
            for (unsigned seed : {1u, 2u}) {
                test_decoder t(ring);
                t.feed(stream, seed * 100 + ring, 4096);
                EXPECT_EQ(t.status, 0);
                EXPECT_TRUE(t.sink.pcm == reference) << "ring " << ring << " seed " << seed;
            }
        }
    }
}

// A long run without a syncword is searched through to the last byte held, again and again
// across the ring's end: the search never reads the ring's unused byte or what lies beyond the
// written data, so no old frame is decoded twice.
TEST(AudioRing, LongRunWithoutSyncwordNeverRereadsOldData)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    auto frames = stream_frames(stream);
    bytes reference = clean_decode(stream);
    bytes gap = stream;
    gap.insert(gap.begin() + long(frames[10].start), 6000, 0x00);
    for (unsigned seed : {1u, 2u, 3u}) {
        test_decoder t(1800);
        t.feed(gap, seed, 700);
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(t.sink.pcm == reference) << "seed " << seed;
    }
}

// A damaged frame whose data runs past the input held is restored and decoded again when
// more data has come; however the input arrives, the output is the same, so nothing of the
// frame is synthesised twice.
TEST(AudioRing, FramesRestoredAfterRunningOutAreNotSynthesisedTwice)
{
    bytes clean = fixture("audio_l1_44_stereo.mp1");
    auto frames = stream_frames(clean);
    const size_t at = frames[20].start;
    // Frame 20 claims 32 kbit/s (32 or 36 bytes) while its stereo allocations and scale factors
    // alone take about 60: its reading runs out of input before its length can be checked.
    bytes short_frame = clean;
    short_frame[at + 2] = uint8_t((short_frame[at + 2] & 0x0F) | 0x10);
    // Frame 20 keeps its length but allocates 15 bits to every sample: far too long, and
    // nothing resets the filter at the next header.
    bytes long_frame = clean;
    std::fill(long_frame.begin() + long(at + 4), long_frame.begin() + long(at + 36), 0xEE);

    for (const bytes *stream : {&short_frame, &long_frame}) {
        bytes reference;
        {
            test_decoder t;
            t.feed(*stream);
            reference = t.sink.pcm;
        }
        // Decode with the input ending at each byte around the damaged frame, then the rest.
        int restores = 0;
        for (size_t cut = at + 20; cut < at + 500; cut += cut < at + 80 ? 1 : 7) {
            test_decoder t(1800, 1, 2, MSG_WARNINGS);
            testing::internal::CaptureStdout();
            t.take(stream->data(), cut);
            t.drain();
            t.feed(bytes(stream->begin() + long(cut), stream->end()), unsigned(cut), 64);
            std::string log = testing::internal::GetCapturedStdout();
            restores += has_line(log, "%swarning: restoring buffer");
            EXPECT_TRUE(t.sink.pcm == reference) << "input cut at " << cut;
        }
        if (stream == &short_frame) {
            EXPECT_GT(restores, 0) << "the decoder never had to restore the frame";
        }
    }
}

// ---------------------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------------------

TEST(AudioPts, SecondStampBeforeAFrameIsDiscarded)
{
    test_decoder t;
    mal_set_pts(t.dec, 1.0);
    mal_set_pts(t.dec, 2.0);
    EXPECT_EQ(t.dec->pts_entry.pts, 1.0);
    mal_flush_pts_fifo(t.dec);
    mal_set_pts(t.dec, 3.0);
    EXPECT_EQ(t.dec->pts_entry.pts, 3.0);
    EXPECT_EQ(t.dec->pts_current_ptr, &t.dec->pts_entry);
}

// Byte and bit positions are unsigned and compared by difference: a stream whose positions
// pass 2^32 bytes (and so 2^32 bits many times over) decodes and stamps as any other.
TEST(AudioPts, PositionsPassingTheirLimitChangeNothing)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    auto frames = stream_frames(stream);
    bytes reference = clean_decode(stream);
    test_decoder t;
    t.sink.delay = 0.25;
    // As if 4 GiB less 5000 bytes had gone before.
    t.dec->reader.base -= 5000;
    t.dec->bytes_stored -= 5000;
    t.take(stream.data(), frames[12].start);
    t.drain(); // the first header empties the slot (the stream is new)
    mal_set_pts(t.dec, 7.0);
    t.feed(bytes(stream.begin() + long(frames[12].start), stream.end()), 9, 3000);
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(t.sink.pcm == reference);
    size_t stamped = 0, index = 0;
    for (size_t i = 0; i < t.sink.writes.size(); i++)
        if (t.sink.writes[i].stamped) {
            stamped++;
            index = i;
        }
    EXPECT_EQ(stamped, 1u);
    EXPECT_EQ(index, 12u);
}

struct stamped_write {
    int frame = -1; // index of the written frame that carried the stamp
    bool published = false;
    double pts_tod = 0;
};

// Feeds the stream up to byte `at`, decodes all it can, stamps the next byte, feeds the rest.
stamped_write stamp_at(const bytes &stream, size_t at, double delay)
{
    test_decoder t;
    t.sink.delay = delay;
    t.take(stream.data(), at);
    t.drain();
    mal_set_pts(t.dec, 100.0);
    stamped_write r;
    for (size_t pos = at; pos < stream.size(); pos += 500) {
        t.take(stream.data() + pos, std::min<size_t>(500, stream.size() - pos));
        int st;
        while (mal_decode_something(t.dec, 1, &st) == 1) {
            if (mal_public(t.dec)->pts_tod.valid) {
                r.published = true;
                r.pts_tod = mal_public(t.dec)->pts_tod.value;
            }
        }
    }
    t.finish();
    for (size_t i = 0; i < t.sink.writes.size(); i++)
        if (t.sink.writes[i].stamped)
            r.frame = int(i);
    EXPECT_EQ(t.sink.starts, delay >= 0.2 ? 1 : 0);
    return r;
}

TEST(AudioPts, StampGoesToTheFirstFrameStartingAtOrAfterTheStampedByte)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    auto frames = stream_frames(stream);
    size_t j = 10;
    // Stamped byte is frame j's first byte.
    stamped_write a = stamp_at(stream, frames[j].start, 0.25);
    EXPECT_EQ(a.frame, int(j));
    ASSERT_TRUE(a.published);
    double expected = xtime_now() - 100.0 + 0.25 - 1152.0 / 44100;
    EXPECT_NEAR(a.pts_tod, expected, 0.5);
    // Stamped byte inside frame j, whose header was already read when the stamp came.
    stamped_write b = stamp_at(stream, frames[j].start + 20, 0.25);
    EXPECT_EQ(b.frame, int(j + 1));
    // Without a delay that reaches 0.2 s playback is never started and nothing is published.
    stamped_write c = stamp_at(stream, frames[j].start, 0.0);
    EXPECT_EQ(c.frame, int(j));
    EXPECT_FALSE(c.published);
}

// ---------------------------------------------------------------------------------------
// Output device
// ---------------------------------------------------------------------------------------

TEST(AudioDevice, QualityFallsBackToTheFirstRateTheDeviceTakes)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    test_decoder t(20000, 2);
    t.sink.refuse_rates = {22050};
    t.feed(stream);
    ASSERT_FALSE(t.sink.opens.empty());
    EXPECT_EQ(t.sink.opens[0].rate, 14700u);
    EXPECT_EQ(t.dec->quality, 3u);
    EXPECT_EQ(t.sink.refused, std::vector<uint32_t>{22050});
    // Every frame of 1152 samples at a third of the rate: 384 stereo samples.
    EXPECT_EQ(t.sink.pcm.size(), stream_frames(stream).size() * 384 * 4);
}

TEST(AudioDevice, DeviceRefusingEveryRateFailsTheCallAtTheWrite)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    test_decoder t(20000, 2);
    t.sink.refuse_all = true;
    t.take(stream.data(), 5000);
    int st = 0;
    EXPECT_EQ(mal_decode_something(t.dec, 2, &st), -1);
    EXPECT_EQ(st, EINVAL);
    // At the header 2, 3, 4, 5, 1; at the write again.
    std::vector<uint32_t> once = {22050, 14700, 11025, 7350, 44100};
    std::vector<uint32_t> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(t.sink.refused, twice);
}

TEST(AudioDevice, DeviceClosedByAWriteErrorIsReopenedAtTheNextFrame)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    test_decoder t;
    t.sink.write_results = {0, 0, SK_ERR_NO_DEVICE};
    t.feed(stream);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.sink.writes_while_closed, 0);
    ASSERT_EQ(t.sink.opens.size(), 2u);
    // The lost frame is the only one missing.
    EXPECT_EQ(t.sink.writes.size(), stream_frames(stream).size() - 1);
}

TEST(AudioDevice, OtherWriteErrorsFailTheCallAndLoseOnlyThatFrame)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    bytes reference = clean_decode(stream);
    test_decoder t;
    t.sink.write_results = {0, EPIPE};
    t.take(stream.data(), 6000);
    int st = 0, r;
    while ((r = mal_decode_something(t.dec, 2, &st)) == 1)
        ;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(st, EPIPE);
    // Decoding goes on with the next frame, which follows the lost one seamlessly.
    t.feed(bytes(stream.begin() + 6000, stream.end()));
    EXPECT_EQ(t.status, 0);
    bytes expected(reference.begin(), reference.begin() + 4608);
    expected.insert(expected.end(), reference.begin() + 2 * 4608, reference.end());
    EXPECT_TRUE(t.sink.pcm == expected);
}

TEST(AudioDevice, BudgetOfTwoWritesTwoFramesAndChangedHeadersReopen)
{
    bytes a = fixture("audio_l2_44_stereo_192.mp2");
    bytes b = fixture("audio_l2_48_mono_32.mp2");
    test_decoder t;
    t.take(a.data(), 8000);
    int st;
    EXPECT_EQ(mal_decode_something(t.dec, 2, &st), 1);
    EXPECT_EQ(t.sink.writes.size(), 2u);
    EXPECT_EQ(mal_public(t.dec)->changed, 1u);
    mal_public(t.dec)->changed = 0;

    bytes both(a.begin() + 8000, a.end());
    both.insert(both.end(), b.begin(), b.end());
    t.feed(both);
    ASSERT_EQ(t.sink.opens.size(), 2u);
    EXPECT_EQ(t.sink.opens[0].rate, 44100u);
    EXPECT_EQ(t.sink.opens[0].channels, 2u);
    EXPECT_EQ(t.sink.opens[1].rate, 48000u);
    EXPECT_EQ(t.sink.opens[1].channels, 1u);
    EXPECT_EQ(mal_public(t.dec)->changed, 1u);
    EXPECT_EQ(t.sink.writes.size(), stream_frames(a).size() + stream_frames(b).size());
}

TEST(AudioDevice, OneChannelOutputCarriesTheChosenCodedChannelExactly)
{
    for (const char *name : {"audio_l2_44_stereo_192.mp2", "audio_l2_joint_160.mp2"}) {
        SCOPED_TRACE(name);
        bytes stream = fixture(name);
        auto stereo = samples16(clean_decode(stream, 2));
        auto left = samples16(clean_decode(stream, 0));
        auto right = samples16(clean_decode(stream, 1));
        ASSERT_EQ(stereo.size(), 2 * left.size());
        ASSERT_EQ(stereo.size(), 2 * right.size());
        for (size_t i = 0; i < left.size(); i++) {
            ASSERT_EQ(left[i], stereo[2 * i]) << i;
            ASSERT_EQ(right[i], stereo[2 * i + 1]) << i;
        }
        test_decoder t;
        mal_swap_channels(t.dec, 1);
        t.feed(stream);
        auto swapped = samples16(t.sink.pcm);
        ASSERT_EQ(swapped.size(), stereo.size());
        for (size_t i = 0; i < swapped.size(); i += 2) {
            ASSERT_EQ(swapped[i], stereo[i + 1]);
            ASSERT_EQ(swapped[i + 1], stereo[i]);
        }
    }
}

TEST(AudioDevice, LowerQualitiesWriteDecimatedAndMuLawOutput)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    size_t n = stream_frames(stream).size();
    struct expect {
        uint32_t quality, rate, channels, bytes_per_sample;
        size_t bytes;
    };
    for (const expect &e : {expect{2, 22050, 2, 2, n * 576 * 4}, expect{4, 11025, 2, 2, n * 288 * 4},
                            expect{5, 7350, 2, 2, n * 192 * 4}, expect{0, 8018, 1, 1, 0}}) {
        test_decoder t(20000, e.quality);
        t.feed(stream);
        ASSERT_EQ(t.sink.opens.size(), 1u);
        EXPECT_EQ(t.sink.opens[0].rate, e.rate);
        EXPECT_EQ(t.sink.opens[0].channels, e.channels);
        EXPECT_EQ(t.sink.opens[0].bytes_per_sample, e.bytes_per_sample);
        EXPECT_EQ(t.sink.opens[0].frame_shift, e.quality == 0 ? 0u : 2u);
        if (e.bytes)
            EXPECT_EQ(t.sink.pcm.size(), e.bytes);
        else // 1152 samples at 44.1 kHz in steps of 5 and 6: 209 or 210 mu-law bytes a frame
            EXPECT_NEAR(double(t.sink.pcm.size()), n * 1152 / 5.5, 2.0);
        for (uint32_t request : t.sink.buffer_requests)
            EXPECT_EQ(request, e.quality == 0 ? 1152u : 4608u);
    }
}

// ---------------------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------------------

struct recovery_case {
    const char *name;
    const char *file;
    const char *warning; // pattern of the warning line
    bool restarts;       // the decoder restarts with a syncword search (not just skipping data)
    // Damages the stream at frame k; returns the frames that count as lost (removed for the
    // clean comparison): the first one and their number.
    std::function<std::pair<size_t, size_t>(bytes &, const std::vector<frame_info> &, size_t k)> damage;
};

void PrintTo(const recovery_case &c, std::ostream *o) { *o << c.name; }

using lost_frames = std::pair<size_t, size_t>;

// A case that changes bits of frame k's header (or, from byte 4, of its first data byte);
// frame k is the one lost.
recovery_case header_case(const char *name, const char *file, const char *warning, int byte, uint8_t keep,
                          uint8_t set)
{
    return {name, file, warning, true, [=](bytes &s, const std::vector<frame_info> &f, size_t k) {
                uint8_t &b = s[f[k].start + size_t(byte)];
                b = uint8_t((b & keep) | set);
                return lost_frames{k, 1};
            }};
}

const char *const L2 = "audio_l2_44_stereo_192.mp2";

const recovery_case Recovery[] = {
    header_case("id", L2, "illegal audio id: 0 (not MPEG-1 audio)", 1, 0xF7, 0x00),
    header_case("layer0", L2, "illegal MPEG-1 audio layer: 0", 1, 0xF9, 0x00),
    header_case("layer3", L2, "audio Layer 3 not implemented", 1, 0xF9, 0x02),
    header_case("bitrate15", L2, "illegal audio bitrate_index: 15", 2, 0x0F, 0xF0),
    header_case("free_format", L2, "audio free format not implemented", 2, 0x0F, 0x00),
    header_case("sampling3", L2, "illegal audio sampling_frequency_index: 3", 2, 0xF3, 0x0C),
    header_case("emphasis2", L2, "illegal audio emphasis: 2", 3, 0xFC, 0x02),
    header_case("mode_bitrate", L2, "illegal combination of audio mode and bitrate in a layer II stream", 2, 0x0F,
                0x50),
    header_case("l1_allocation15", "audio_l1_44_stereo.mp1", "audio stream contains an illegal allocation (15)", 4,
                0x0F, 0xF0),
    {"overlong", L2, "audio frame is too long: decoded %d bits, expecting %d bits", true,
     [](bytes &s, auto &f, size_t k) {
         std::fill(s.begin() + long(f[k].start + 4), s.begin() + long(f[k].start + 20), 0xEE);
         return lost_frames{k, 1};
     }},
    {"no_syncword", L2, "ancillary data found: %d bits, expecting %d bits", false,
     [](bytes &s, auto &f, size_t k) {
         s[f[k].start] = 0x00;
         return lost_frames{k, 1};
     }},
    {"sync_in_ancillary", L2, "no syncword found after frame data", true,
     [](bytes &s, auto &f, size_t k) {
         // Frame k - 1 claims one byte more than it has: its declared end lies inside frame k's
         // syncword, which is then found in the "ancillary data"; no syncword follows the frame,
         // so it is dropped, and the search that follows passes frame k's header.
         s[f[k - 1].start + 2] |= 0x02;
         return lost_frames{k - 1, 2};
     }},
    {"garbage", L2, "ancillary data found: %d bits, expecting %d bits", false,
     [](bytes &s, auto &f, size_t k) {
         std::mt19937 rng(5);
         bytes junk(300);
         for (uint8_t &b : junk)
             b = uint8_t(rng() % 255); // no 0xFF: nothing in it looks like a syncword
         s.insert(s.begin() + long(f[k].start), junk.begin(), junk.end());
         return lost_frames{k, 0};
     }},
    {"truncated_frame", L2, "ancillary data found: %d bits, expecting %d bits", false,
     [](bytes &s, auto &f, size_t k) {
         s.erase(s.begin() + long(f[k].start + f[k].length / 2), s.begin() + long(f[k + 1].start));
         return lost_frames{k, 1};
     }},
};

class AudioRecovery : public testing::TestWithParam<recovery_case> {};

// The exact warning, and from the second good frame after the damage on the output equals a
// clean decode of the stream without the bad frame.
TEST_P(AudioRecovery, WarnsAndResumesLikeACleanDecodeWithoutTheBadFrame)
{
    const recovery_case &c = GetParam();
    bytes stream = fixture(c.file);
    auto frames = stream_frames(stream);
    ASSERT_GT(frames.size(), 30u);
    // Frame k follows an unpadded frame (the ancillary-data case needs one to pad).
    size_t k = 10;
    while (frames[k - 1].padding)
        k++;
    bytes damaged = stream;
    auto [bad, lost] = c.damage(damaged, frames, k);
    bytes without = stream;
    if (lost)
        without.erase(without.begin() + long(frames[bad].start),
                      without.begin() + long(frames[bad + lost - 1].start + frames[bad + lost - 1].length));

    test_decoder t(20000, 1, 2, MSG_WARNINGS);
    testing::internal::CaptureStdout();
    t.feed(damaged, 3, 4096);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(has_line(log, std::string("%swarning: ") + c.warning)) << log;
    // Every stream start has one (the reader begins before the first byte); damage that is
    // not merely skipped as ancillary data adds its own.
    size_t severe = 0;
    for (size_t p = 0; (p = log.find("a severe error was detected in the bitstream!", p)) != std::string::npos; p++)
        severe++;
    if (c.restarts) {
        EXPECT_GE(severe, 2u);
    } else {
        EXPECT_EQ(severe, 1u);
    }

    bytes clean = clean_decode(without);
    const size_t frame_bytes = frames[0].layer == 2 ? 1152 * 4 : 384 * 4;
    ASSERT_EQ(t.sink.pcm.size(), clean.size());
    size_t differing = 0;
    for (size_t f = 0; f * frame_bytes < clean.size(); f++) {
        bool same = std::equal(clean.begin() + long(f * frame_bytes), clean.begin() + long((f + 1) * frame_bytes),
                               t.sink.pcm.begin() + long(f * frame_bytes));
        differing += !same;
        if (f < bad || f >= bad + 2) {
            EXPECT_TRUE(same) << "frame " << f;
        }
    }
    RecordProperty("differing_frames", int(differing));
}

INSTANTIATE_TEST_SUITE_P(Damage, AudioRecovery, testing::ValuesIn(Recovery),
                         [](const testing::TestParamInfo<recovery_case> &i) { return std::string(i.param.name); });

// Randomly damaged streams, fed in random chunks into a small ring at several qualities and
// channel choices: decoding always ends without a failure, and no write exceeds one frame.
TEST(AudioRecovery, RandomlyDamagedStreamsAlwaysDecodeToTheEnd)
{
    const char *names[] = {"audio_l2_joint_160.mp2", "audio_l1_44_stereo.mp1", "audio_l2_32_stereo_384.mp2",
                           "audio_l2_crc_padding.mp2"};
    for (unsigned n = 0; n < 24; n++) {
        bytes stream = fixture(names[n % 4]);
        std::mt19937 rng(n);
        for (int i = 0; i < 40; i++)
            stream[rng() % stream.size()] = uint8_t(rng());
        size_t a = rng() % stream.size(), b = rng() % stream.size();
        size_t from = std::min(a, b), cut = (std::max(a, b) - from) / 8; // drop a stretch too
        stream.erase(stream.begin() + long(from), stream.begin() + long(from + cut));
        test_decoder t(1800, n % 6, n % 3);
        t.feed(stream, n, 3000);
        EXPECT_EQ(t.status, 0) << "case " << n;
        for (const auto &w : t.sink.writes)
            EXPECT_LE(w.length, 4608u);
    }
}

TEST(AudioRecovery, StreamCutInsideTheLastFrameEndsCleanly)
{
    bytes stream = fixture("audio_l2_44_stereo_192.mp2");
    auto frames = stream_frames(stream);
    bytes clean = clean_decode(stream);
    for (size_t cut : {size_t(5), frames.back().length / 2, frames.back().length - 40}) {
        bytes part(stream.begin(), stream.end() - long(cut));
        test_decoder t;
        t.feed(part, 4, 1000);
        EXPECT_EQ(t.status, 0);
        ASSERT_GE(t.sink.pcm.size(), clean.size() - 4608);
        EXPECT_TRUE(std::equal(clean.begin(), clean.end() - 4608, t.sink.pcm.begin())) << "cut " << cut;
    }
}

} // namespace
