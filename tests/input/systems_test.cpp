// The systems parser: hand-made streams through an input in memory that can hold back any
// buffer (so every unit is also cut off and read again), and streams of three muxers through
// the real input layer, against the elementary streams they were made of and what ffprobe
// reports of their packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "input/harness.h"
#include "input/systems_harness.h"
#include "input/seek.h"
#include "input/sib_ipl.h"
#include "input/systems.h"
#include "player/commands.h"
#include "support/corrupt.h"
#include "support/files.h"
#include "support/systems_writer.h"

namespace sw = systems_writer;

namespace {

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

double seconds(uint64_t ticks)
{
    return double(ticks) / 90000.0;
}

// ---------------------------------------------------------------------------
// Hand-made streams

const std::string V1 = payload(300, 1), V2 = payload(1000, 2), V3 = payload(77, 3);
const std::string A1 = payload(400, 4), A2 = payload(250, 5);

struct header_case {
    const char *name;
    std::string stream;
    std::string video, audio;    // what the selected streams get
    std::vector<stamp> stamps;   // id, 0 (not compared), pts, dts
    int warnings;                // when the whole stream is at hand
    std::vector<uint32_t> rates; // mux-rate notifications
    uint32_t audio_mode = 1;
};

std::ostream &operator<<(std::ostream &o, const header_case &c) { return o << c.name; }

time_stamp ts(uint64_t ticks)
{
    return {1, seconds(ticks)};
}
const time_stamp NONE{};

std::vector<header_case> header_cases()
{
    using sw::pack, sw::packet, sw::system_header, sw::end_code;
    const std::string head = pack(0, 1000) + system_header();
    std::vector<header_case> c;
    c.push_back({"stamps",
                 head + packet(0xe0, V1, sw::fields().pts(90000).dts(86400)) + packet(0xc0, A1, sw::fields().pts(45000)) +
                     packet(0xe0, V2) + packet(0xc0, A2, sw::fields().pts(0)) + end_code(),
                 V1 + V2,
                 A1 + A2,
                 {{0xe0, 0, ts(90000), ts(86400)}, {0xc0, 0, ts(45000), NONE}, {0xe0, 0, NONE, NONE},
                  {0xc0, 0, ts(0), NONE}},
                 0,
                 {400000}});
    c.push_back({"largest_time_stamp",
                 head + packet(0xe0, V1, sw::fields().pts((1ull << 33) - 1)) + end_code(),
                 V1,
                 "",
                 {{0xe0, 0, ts((1ull << 33) - 1), NONE}},
                 0,
                 {400000}});
    c.push_back({"std_field_and_sixteen_stuffing_bytes",
                 head + packet(0xe0, V1, sw::fields().stuffing(16).std_buffer().pts(3003)) +
                     packet(0xe0, V2, sw::fields().stuffing(3).std_buffer()) + end_code(),
                 V1 + V2,
                 "",
                 {{0xe0, 0, ts(3003), NONE}, {0xe0, 0, NONE, NONE}},
                 0,
                 {400000}});
    // More stuffing than the standard allows, a length shorter than the header after it, an
    // MPEG-2 header, an unknown field: each packet is passed over, its bytes scanned as garbage.
    c.push_back({"seventeen_stuffing_bytes",
                 head + packet(0xe0, V1, sw::fields().stuffing(17)) + packet(0xe0, V2) + end_code(),
                 V2,
                 "",
                 {{0xe0, 0, NONE, NONE}},
                 2,
                 {400000}});
    c.push_back({"length_shorter_than_its_header",
                 head + packet(0xe0, V1, sw::fields().pts(9000).dts(9000).length_adjust(-int(V1.size()) - 5)) +
                     packet(0xc0, A1) + end_code(),
                 "",
                 A1,
                 {{0xc0, 0, NONE, NONE}},
                 2,
                 {400000}});
    c.push_back({"mpeg2_pes_header",
                 head + packet(0xe0, V1, sw::fields().pts(9000).mpeg2()) + packet(0xe0, V2, sw::fields().pts(18000)) +
                     end_code(),
                 V2,
                 "",
                 {{0xe0, 0, ts(18000), NONE}},
                 2,
                 {400000}});
    c.push_back({"unknown_header_field",
                 head + packet(0xe0, V1).replace(6, 1, "\x05") +
                     packet(0xe0, V2) + end_code(),
                 V2,
                 "",
                 {{0xe0, 0, NONE, NONE}},
                 2,
                 {400000}});
    c.push_back({"marker_bit_zero",
                 head + packet(0xe0, V1, sw::fields().pts(90000).zero_marker(2)) + end_code(),
                 V1,
                 "",
                 {{0xe0, 0, ts(90000), NONE}},
                 1,
                 {400000}});
    // Garbage between packs is skipped with one warning; zeros give none.
    c.push_back({"garbage_between_packs",
                 head + packet(0xe0, V1) + std::string(5000, '\x55') + pack(900, 1000) + packet(0xe0, V2) +
                     std::string(5000, '\0') + pack(1800, 1000) + packet(0xe0, V3) + end_code(),
                 V1 + V2 + V3,
                 "",
                 {{0xe0, 0, NONE, NONE}, {0xe0, 0, NONE, NONE}, {0xe0, 0, NONE, NONE}},
                 1,
                 {400000}});
    c.push_back({"video_start_code_between_packets",
                 head + packet(0xe0, V1) + std::string("\0\0\1\xb3", 4) + packet(0xe0, V2) + end_code(),
                 V1 + V2,
                 "",
                 {{0xe0, 0, NONE, NONE}, {0xe0, 0, NONE, NONE}},
                 1,
                 {400000}});
    // Read as an MPEG-1 pack, an MPEG-2 pack header leaves its last two bytes to the scan.
    c.push_back({"mpeg2_pack_header",
                 sw::mpeg2_pack() + packet(0xe0, V1) + end_code(),
                 V1,
                 "",
                 {{0xe0, 0, NONE, NONE}},
                 4,
                 {32964 * 400}});
    c.push_back({"end_code_inside_the_stream",
                 head + packet(0xe0, V1) + end_code() + pack(900, 1000) + packet(0xe0, V2) + end_code(),
                 V1 + V2,
                 "",
                 {{0xe0, 0, NONE, NONE}, {0xe0, 0, NONE, NONE}},
                 1,
                 {400000}});
    // Only the first video and the first audio stream are selected; padding, private and
    // reserved streams never are; without audio no audio stream is.
    c.push_back({"other_streams_are_passed_over",
                 head + packet(0xbe, std::string(100, '\xff')) + packet(0xbd, V3) + packet(0xe1, V3) +
                     packet(0xe0, V1) + packet(0xc1, A2) + packet(0xc0, A1) + packet(0xe1, V3) + packet(0xbc, V3) +
                     packet(0xf0, V3) + packet(0xe0, V2) + end_code(),
                 V3 + V3,
                 A2,
                 {{0xe1, 0, NONE, NONE}, {0xc1, 0, NONE, NONE}, {0xe1, 0, NONE, NONE}},
                 0,
                 {400000}});
    c.push_back({"audio_off",
                 head + packet(0xc0, A1) + packet(0xe0, V1) + end_code(),
                 V1,
                 "",
                 {{0xe0, 0, NONE, NONE}},
                 0,
                 {400000},
                 0});
    c.push_back({"packet_without_payload_selects_its_stream",
                 head + packet(0xe0, "", sw::fields().pts(900)) + packet(0xe0, V1) + end_code(),
                 V1,
                 "",
                 {{0xe0, 0, NONE, NONE}},
                 0,
                 {400000}});
    // A rate repeated is not notified again; a rate of 0 is refused.
    c.push_back({"mux_rates",
                 pack(0, 1000) + packet(0xe0, V1) + pack(10, 1000) + pack(20, 0) + pack(30, 2000) +
                     packet(0xe0, V2) + end_code(),
                 V1 + V2,
                 "",
                 {{0xe0, 0, NONE, NONE}, {0xe0, 0, NONE, NONE}},
                 1,
                 {400000, 800000}});
    // No video stream at all: the end codes go to stream 0xe0 all the same.
    c.push_back({"audio_only", head + packet(0xc0, A1) + end_code(), "", A1, {{0xc0, 0, NONE, NONE}}, 0, {400000}});
    return c;
}

struct delivery {
    const char *name;
    size_t chunk;
    bool gaps;
};

const delivery Deliveries[] = {{"whole", 65535, false}, {"chunks_of_4096", 4096, false}, {"chunks_of_1_with_gaps", 1, true},
                               {"chunks_of_5_with_gaps", 5, true}, {"chunks_of_64_with_gaps", 64, true}};

class HeaderTable : public testing::TestWithParam<header_case> {};

TEST_P(HeaderTable, PiecesStampsWarningsAndNotificationsAreTheSameHoweverTheInputComes)
{
    const header_case &c = GetParam();
    for (const delivery &d : Deliveries) {
        SCOPED_TRACE(d.name);
        player p;
        front_end fe(p.z);
        p->audio_mode = c.audio_mode;
        msg_set_mask(&p->msg, MSG_WARNINGS);
        mem_input in{c.stream, d.chunk, d.gaps};
        in.attach(p.z);
        fflush(stdout);
        testing::internal::CaptureStdout();
        demuxed got = demux(p.z, 20);
        fflush(stdout);
        std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(got.ended);
        int32_t video = p->video_stream_id, audio = p->audio_stream_id;
        EXPECT_TRUE(got.bytes[uint32_t(video)] == c.video) << got.bytes[uint32_t(video)].size();
        EXPECT_TRUE(got.bytes[uint32_t(audio)] == c.audio) << got.bytes[uint32_t(audio)].size();
        EXPECT_EQ(got.end_bytes.substr(0, 4), std::string("\0\0\1\xb9", 4));
        ASSERT_EQ(got.stamps.size(), c.stamps.size());
        for (size_t i = 0; i < c.stamps.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got.stamps[i].id, c.stamps[i].id);
            EXPECT_EQ(got.stamps[i].pts.valid, c.stamps[i].pts.valid);
            EXPECT_EQ(got.stamps[i].dts.valid, c.stamps[i].dts.valid);
            if (c.stamps[i].pts.valid) {
                EXPECT_DOUBLE_EQ(got.stamps[i].pts.value, c.stamps[i].pts.value);
            }
            if (c.stamps[i].dts.valid) {
                EXPECT_DOUBLE_EQ(got.stamps[i].dts.value, c.stamps[i].dts.value);
            }
        }
        // Warnings come once per parse step of a run of skipped bytes: count them where the
        // whole stream is at hand. The end code that closes each stream is read before the end
        // of the input is known, and is warned about as well.
        if (!d.gaps) {
            EXPECT_EQ(count_of(log, "warning: "), c.warnings + 1) << log;
            EXPECT_EQ(count_of(log, "warning: unexpected systems-end-code (skipping)"),
                      c.name == std::string("end_code_inside_the_stream") ? 2 : 1);
        }
        std::vector<uint32_t> rates;
        for (const auto &n : fe.take())
            if (n.type == SKPLAY_NOTIFY_MUX_RATE)
                rates.push_back(uint32_t(n.value));
        EXPECT_EQ(rates, c.rates);
        expect_pools_full(p.z);
        EXPECT_EQ(in.lent, in.released);
        in.detach(p.z);
    }
}

INSTANTIATE_TEST_SUITE_P(SystemsParser, HeaderTable, testing::ValuesIn(header_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pieces, pools and the end of input

struct parser_fixture : testing::Test {
    player p;
    mem_input in;
    void start(std::string bytes, size_t chunk = 4096, bool gaps = false)
    {
        p->audio_mode = 1;
        in.bytes = std::move(bytes);
        in.chunk = chunk;
        in.gaps = gaps;
        in.attach(p.z);
    }
    void TearDown() override
    {
        if (p->sib)
            in.detach(p.z);
    }
};

using SystemsPieces = parser_fixture;

TEST_F(SystemsPieces, APacketAcrossTwoBuffersGivesOnePieceInEach)
{
    // The 2048 payload bytes begin 100 bytes before the end of the first buffer of 4096.
    std::string lead = sw::pack(0, 1000) + sw::packet(0xbe, std::string(3966, '\xff'));
    std::string data = payload(2048, 9);
    std::string stream = lead + sw::packet(0xe0, data, sw::fields().pts(90000));
    ASSERT_EQ(stream.size() - data.size(), 3996u);
    start(stream + sw::end_code());
    int32_t video = -1;
    while (!(sys_get_spl_packet(p.z, video = p->video_stream_id)))
        ASSERT_EQ(sys_make_one_spl_packet(p.z), 0);
    spl_packet *first = sys_get_spl_packet(p.z, video);
    EXPECT_EQ(first->position, 3996u);
    EXPECT_EQ(first->size, 100u);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(first->bytes_left, 1948u);
    EXPECT_TRUE(first->pts.valid);
    EXPECT_DOUBLE_EQ(first->pts.value, 1.0);
    EXPECT_EQ(first->buffer->position, 0u);
    ASSERT_EQ(sys_make_one_spl_packet(p.z), 0);
    spl_packet *second = static_cast<spl_packet *>(first->next);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->position, 4096u);
    EXPECT_EQ(second->size, 1948u);
    EXPECT_EQ(second->offset, 100u);
    EXPECT_EQ(second->bytes_left, 0u);
    EXPECT_EQ(second->buffer->position, 4096u);
    EXPECT_GT(second->serial, first->serial);
    // The parser lets go of the first buffer; the piece still holds it.
    EXPECT_EQ(first->buffer->refcount, 1u);
    EXPECT_EQ(second->buffer->refcount, 2u);
    std::string got(reinterpret_cast<const char *>(first->payload), first->size);
    got.append(reinterpret_cast<const char *>(second->payload), second->size);
    EXPECT_TRUE(got == data);
    spl_flush(p.z, video);
    EXPECT_EQ(in.released, 1); // the first buffer went back with its last piece
}

TEST_F(SystemsPieces, AHeaderCutOffByMissingInputIsReadAgainFromItsStartCode)
{
    start(sw::pack(0, 1000) + sw::packet(0xe0, V1, sw::fields().stuffing(4).pts(4500).dts(900)) + sw::end_code(), 7,
          true);
    msg_set_mask(&p->msg, MSG_SYSTEMS);
    fflush(stdout);
    testing::internal::CaptureStdout();
    int failed = 0;
    while (!sys_get_spl_packet(p.z, p->video_stream_id)) {
        uint32_t free_pieces = p->spl_free.count;
        if (sys_make_one_spl_packet(p.z) == -1) {
            failed++;
            EXPECT_EQ(p->spl_free.count, free_pieces);
        }
    }
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    // Each of the five buffers of 7 bytes up to the payload was held back once.
    EXPECT_EQ(failed, 5);
    EXPECT_GT(count_of(log, "parsing (restarted): "), 0);
    spl_packet *v = sys_get_spl_packet(p.z, p->video_stream_id);
    EXPECT_EQ(v->position, 12u + 6u + 4u + 10u);
    EXPECT_DOUBLE_EQ(v->pts.value, 0.05);
    EXPECT_DOUBLE_EQ(v->dts.value, 0.01);
}

TEST_F(SystemsPieces, AFullPiecePoolEndsAStepAtOnceWithNothingChanged)
{
    std::string stream = sw::pack(0, 1000);
    for (int i = 0; i < 600; i++)
        stream += sw::packet(0xe0, payload(5, uint8_t(i)));
    start(stream + sw::end_code(), 65535);
    int steps = 0;
    while (sys_make_one_spl_packet(p.z) == 0)
        steps++;
    EXPECT_EQ(steps, int(SPL_PACKET_COUNT));
    EXPECT_EQ(p->spl_free.count, 0u);
    bits before = p->sys_bits;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sys_make_one_spl_packet(p.z), -1);
    EXPECT_EQ(p->sys_bits.cursor, before.cursor);
    EXPECT_EQ(p->sys_streams[0xe0 - SYS_STREAM_FIRST].packets.count, SPL_PACKET_COUNT);
    spl_flush(p.z, 0xe0);
    demuxed rest = demux(p.z);
    EXPECT_EQ(rest.stamps.size(), 600u - SPL_PACKET_COUNT);
    expect_pools_full(p.z);
}

TEST_F(SystemsPieces, AfterTheEndTheVideoStreamGetsEndCodesOnEveryRefill)
{
    start(sw::pack(0, 1000) + sw::packet(0xc0, A1));
    demuxed d = demux(p.z);
    ASSERT_TRUE(d.ended);
    EXPECT_EQ(p->video_stream_id, 0xe0);
    std::string more;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(sys_make_one_spl_packet(p.z), 0);
        while (spl_packet *e = sys_get_spl_packet(p.z, 0xe0)) {
            EXPECT_EQ(e->buffer, nullptr);
            more.append(reinterpret_cast<const char *>(e->payload), e->size);
            spl_packet_return(p.z, sys_stream_of(p.z, 0xe0), e);
        }
    }
    ASSERT_FALSE(more.empty());
    ASSERT_EQ(more.size() % 4, 0u);
    for (size_t i = 0; i < more.size(); i += 4)
        EXPECT_EQ(more.substr(i, 4), std::string("\0\0\1\xb9", 4));
    expect_pools_full(p.z);
}

// A start code that straddles missing input while garbage is skipped is still found.
TEST_F(SystemsPieces, AStartCodeAcrossAGapWhileSkippingGarbageIsFound)
{
    for (size_t chunk : {1, 2, 3, 5}) {
        SCOPED_TRACE(chunk);
        player q;
        q->audio_mode = 1;
        mem_input m{sw::pack(0, 1000) + std::string(41, '\x55') + sw::packet(0xe0, V1) + std::string(3, '\0') +
                        sw::packet(0xe0, V2) + sw::end_code(),
                    chunk, true};
        m.attach(q.z);
        demuxed d = demux(q.z);
        EXPECT_TRUE(d.bytes[0xe0] == V1 + V2);
        expect_pools_full(q.z);
        m.detach(q.z);
    }
}

// The parser holds a few hundred input buffers at once. In buffers of a byte or two a long
// system header, or garbage and the packet after it, spans more: each is passed over in as
// many steps as it takes, never read again from its start for ever.
TEST_F(SystemsPieces, UnitsLongerThanTheBuffersHeldAtOnceArePassedOver)
{
    const std::string long_header = sw::start_code(0xbb) + std::string("\x07\xd0", 2) + std::string(2000, '\xff');
    for (size_t chunk : {1, 2}) {
        for (const std::string &middle : {long_header, std::string(253 * chunk, '\x55')}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", " << middle.size() << " bytes");
            player q;
            q->audio_mode = 1;
            mem_input m{sw::pack(0, 1000) + middle + sw::packet(0xe0, V1) + sw::packet(0xe0, V2) + sw::end_code(),
                        chunk, false};
            m.attach(q.z);
            demuxed d = demux(q.z, 5);
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(d.bytes[0xe0] == V1 + V2);
            expect_pools_full(q.z);
            m.detach(q.z);
        }
    }
}

// With held-back buffers, the first buffer after a seek is refused as well: the flush ends
// without one, and the next step reads from the new position all the same.
TEST(SystemsSeek, HundredsOfSeeksLeaveThePoolsFullAndTheStreamWhole)
{
    std::string stream = sw::pack(0, 1000);
    for (int i = 0; i < 40; i++)
        stream += sw::packet(0xe0, payload(300, uint8_t(i)), sw::fields().pts(uint64_t(i) * 3600)) +
                  sw::packet(0xc0, payload(200, uint8_t(i + 100)));
    stream += sw::end_code();
    for (bool gaps : {false, true}) {
        SCOPED_TRACE(gaps ? "held-back buffers" : "every buffer at once");
        player p;
        p->audio_mode = 1;
        mem_input in{stream, 256, gaps};
        in.attach(p.z);
        demuxed whole = demux(p.z);
        std::mt19937 rng(7);
        for (int i = 0; i < 300; i++) {
            // Some pieces in the lists, a unit half read, then a seek.
            for (int k = int(rng() % 5); k > 0; k--)
                sys_make_one_spl_packet(p.z);
            ASSERT_EQ(seek_stream0(p.z, int32_t(rng() % stream.size())), 0);
            EXPECT_EQ(p->spl_free.count, SPL_PACKET_COUNT);
            EXPECT_EQ(p->parser_sib_free.count + p->parser_sib_used.count, PARSER_SIB_COUNT);
        }
        ASSERT_EQ(seek_stream0(p.z, 0), 0);
        demuxed again = demux(p.z);
        EXPECT_TRUE(again.bytes == whole.bytes);
        EXPECT_EQ(again.stamps.size(), whole.stamps.size());
        expect_pools_full(p.z);
        in.detach(p.z);
    }
}

// Damaged streams of the three muxers end, with every piece and buffer back, however the
// input comes.
TEST(SystemsCorrupt, DamagedStreamsReachTheirEndWithThePoolsFull)
{
    for (const char *muxer : {"ffmpeg", "vcd", "mplex"}) {
        std::string file = read_file(fixture(std::string("sys_") + muxer + ".mpg"));
        std::vector<uint8_t> bytes(file.begin(), file.end());
        ASSERT_FALSE(bytes.empty());
        for (unsigned seed = 1; seed <= 24; seed++) {
            SCOPED_TRACE(std::string(muxer) + " seed " + std::to_string(seed));
            std::vector<uint8_t> damaged = seed <= 12 ? corrupt(bytes, seed) : corrupt_systems(bytes, seed);
            player p;
            p->audio_mode = 1;
            mem_input in{std::string(damaged.begin(), damaged.end()), seed % 3 == 0 ? 7u : 4096u, seed % 2 == 0};
            in.attach(p.z);
            demuxed d = demux(p.z, 20);
            EXPECT_TRUE(d.ended);
            expect_pools_full(p.z);
            EXPECT_EQ(in.lent, in.released);
            in.detach(p.z);
        }
    }
}

// ---------------------------------------------------------------------------
// Streams of real muxers through the real input layer

struct ffprobe_packet {
    int index; // 0 video, 1 audio
    std::optional<int64_t> pts, dts;
    int64_t pos;
};

std::vector<ffprobe_packet> ffprobe_packets(const std::string &path)
{
    std::vector<ffprobe_packet> out;
    for (const std::string &line : lines_of(read_file(path))) {
        std::vector<std::string> f;
        std::stringstream in(line);
        for (std::string s; std::getline(in, s, ',');)
            f.push_back(s);
        if (f.size() != 4 || f[3] == "N/A")
            continue;
        auto number = [](const std::string &s) -> std::optional<int64_t> {
            if (s == "N/A")
                return std::nullopt;
            return std::stoll(s);
        };
        out.push_back({std::stoi(f[0]), number(f[1]), number(f[2]), std::stoll(f[3])});
    }
    return out;
}


// Every input packet back on the input's free list.
void expect_input_packets_free(Z *z)
{
    std::lock_guard<std::mutex> lock(z->sib->free_mutex);
    EXPECT_EQ(z->sib->free_list.count, z->sib->packet_count);
}

// The demultiplexed streams equal the elementary streams the file was made of, and each
// packet that ffprobe places has the time stamps ffprobe reports.
void check_against_sources(const demuxed &d, const std::string &muxer)
{
    ASSERT_TRUE(d.ended);
    EXPECT_TRUE(same_bytes(d.bytes.at(0xe0), read_file(fixture("video_ipb.m1v"))));
    EXPECT_TRUE(same_bytes(d.bytes.at(0xc0), read_file(fixture("tone_mp2.mp2"))));
    std::vector<ffprobe_packet> probed = ffprobe_packets(fixture("sys_" + muxer + ".packets"));
    ASSERT_GT(probed.size(), 10u);
    for (const ffprobe_packet &f : probed) {
        SCOPED_TRACE("ffprobe packet at " + std::to_string(f.pos));
        uint32_t id = f.index == 0 ? 0xe0 : 0xc0;
        // The packet's first piece is the first one after its start code.
        const stamp *ours = nullptr;
        for (const stamp &s : d.stamps)
            if (s.position > uint32_t(f.pos)) {
                ours = &s;
                break;
            }
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->id, id);
        ASSERT_EQ(ours->pts.valid != 0, f.pts.has_value());
        if (f.pts) {
            EXPECT_EQ(std::llround(ours->pts.value * 90000), *f.pts);
        }
        if (ours->dts.valid) {
            EXPECT_EQ(std::llround(ours->dts.value * 90000), f.dts.value_or(-1));
        }
    }
}

struct oracle_case {
    std::string muxer;
    std::string chunk;
};

class SystemsOracle : public testing::TestWithParam<oracle_case> {};

TEST_P(SystemsOracle, DemultiplexedStreamsEqualTheSourcesWithFfprobesTimeStamps)
{
    const oracle_case &c = GetParam();
    // A packet of one byte cannot take a datagram; no datagram is read here.
    scoped_env env({{"SKPLAY_SYS_READ_CHUNK_SIZE", c.chunk.c_str()}, {"SKPLAY_SOCKET_UDP_MAX_SIZE", "1"}});
    player p;
    p->audio_mode = 1;
    ASSERT_EQ(open_stream_url(p.z, fixture("sys_" + c.muxer + ".mpg").c_str(), nullptr), 0);
    p->cur_sib_ops->prefetch_on_underflow(p->sib, 0);
    sys_set_video_parsing(p.z, 0);
    sys_parse_from(p.z, nullptr);
    demuxed d = demux(p.z);
    check_against_sources(d, c.muxer);
    EXPECT_EQ(d.failed_steps, 0u);
    expect_pools_full(p.z);
    expect_input_packets_free(p.z);
}

std::vector<oracle_case> oracle_cases()
{
    std::vector<oracle_case> out;
    for (const char *m : {"ffmpeg", "vcd", "mplex"})
        for (const char *chunk : {"1", "7", "13", "2048", "4096"})
            out.push_back({m, chunk});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Muxers, SystemsOracle, testing::ValuesIn(oracle_cases()),
                         [](const auto &info) { return info.param.muxer + "_chunk_" + info.param.chunk; });

// The same streams through a pipe that trickles bytes in pieces of random sizes.
TEST(SystemsOracleTrickle, APipeThatTricklesGivesTheSameStreams)
{
    for (const char *muxer : {"ffmpeg", "vcd", "mplex"}) {
        for (const char *chunk : {"13", "4096"}) {
            SCOPED_TRACE(std::string(muxer) + " " + chunk);
            scoped_env env({{"SKPLAY_SYS_READ_CHUNK_SIZE", chunk}, {"SKPLAY_SOCKET_UDP_MAX_SIZE", "1"}});
            std::string bytes = read_file(fixture(std::string("sys_") + muxer + ".mpg"));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            std::thread writer([&] {
                std::mt19937 rng(11);
                for (size_t at = 0; at < bytes.size();) {
                    size_t n = std::min<size_t>(1 + rng() % 3000, bytes.size() - at);
                    ssize_t w = write(fds[1], bytes.data() + at, n);
                    if (w <= 0)
                        break;
                    at += size_t(w);
                    if (rng() % 4 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                close(fds[1]);
            });
            player p;
            p->audio_mode = 1;
            std::string url = "fd:" + std::to_string(fds[0]);
            ASSERT_EQ(open_stream_url(p.z, url.c_str(), nullptr), 0);
            sys_set_video_parsing(p.z, 0);
            sys_parse_from(p.z, nullptr);
            demuxed d = demux(p.z);
            writer.join();
            check_against_sources(d, muxer);
            expect_pools_full(p.z);
            expect_input_packets_free(p.z);
            sys_input_close(p.z);
            close(fds[0]);
        }
    }
}

} // namespace
