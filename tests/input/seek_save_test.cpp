// Seeking the current stream and saving it into a new file.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "input/seek.h"
#include "input/systems.h"
#include "input/sih.h"
#include "player/commands.h"

namespace {

std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const std::string &million()
{
    static const std::string bytes = pattern(1000000, 11);
    return bytes;
}

} // namespace

struct seek_case {
    int32_t target;
    int status;
    uint32_t lands; // stream position of the first byte read afterwards
};

class SeekFile : public testing::TestWithParam<seek_case> {};

TEST_P(SeekFile, LandsWhereExpected)
{
    static const std::string path = write_file("million", million());
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, path.c_str(), &id), 0);
    // Read some first, so that the buffer holds data of the old position.
    read_stream(p.z, 20000);
    ASSERT_EQ(seek_stream0(p.z, GetParam().target), GetParam().status);
    uint32_t first = 0;
    std::string rest = read_stream(p.z, SIZE_MAX, 10, &first);
    if (rest.empty())
        first = uint32_t(million().size());
    EXPECT_EQ(first, GetParam().lands);
    EXPECT_EQ(rest, million().substr(first));
}

INSTANTIATE_TEST_SUITE_P(All, SeekFile,
                         testing::Values(seek_case{0, 0, 0}, seek_case{500000, 0, 500000},
                                         seek_case{999999, 0, 999999}, seek_case{1000000, 0, 1000000},
                                         seek_case{2000000, 0, 1000000}),
                         [](const testing::TestParamInfo<seek_case> &i) {
                             return "To" + std::to_string(i.param.target);
                         });

// A seek past the end goes to the end: the video reader goes on from the stream's size, not
// from the position asked for.
TEST(Seek, PastTheEndTheReaderStandsAtTheEnd)
{
    static const std::string path = write_file("million3", million());
    player p;
    ASSERT_EQ(open_stream_url(p.z, path.c_str(), nullptr), 0);
    sys_set_video_parsing(p.z, 1);
    for (int32_t target : {2000000, 1000001, 1000000}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(seek_stream0(p.z, target), 0);
        EXPECT_EQ(p->video_bits.base, 1000000u);
    }
    ASSERT_EQ(seek_stream0(p.z, 999000), 0);
    EXPECT_EQ(p->video_bits.base, 999000u);
}

// A flush in place drops what was buffered and reads on after it.
TEST(Seek, FlushKeepsThePosition)
{
    static const std::string path = write_file("million2", million());
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, path.c_str(), &id), 0);
    std::string head = read_stream(p.z, 8192);
    ASSERT_EQ(head, million().substr(0, 8192));
    usleep(20000);
    ASSERT_EQ(seek_stream0(p.z, -1), 0);
    uint32_t first = 0;
    std::string rest = read_stream(p.z, SIZE_MAX, 10, &first);
    EXPECT_GE(first, 8192u);
    EXPECT_EQ(rest, million().substr(first));
}

TEST(Seek, AfterTheEndAndBackTheStreamIsReadAgain)
{
    std::string bytes = pattern(30000, 12);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("again", bytes).c_str(), &id), 0);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(read_stream(p.z), bytes);
        ASSERT_EQ(seek_stream0(p.z, 0), 0);
    }
}

TEST(Seek, APipeCannotSeek)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, ("fd:" + std::to_string(fds[0])).c_str(), &id), 0);
    EXPECT_EQ(p->stream_seekable, 0u);
    EXPECT_EQ(seek_stream0(p.z, 0), -1);
    EXPECT_EQ(seek_stream(p.z, 100), -1);
    close_stream(p.z);
    close(fds[0]);
    close(fds[1]);
}

// A refused seek keeps the buffered packets and the end of input that came with them.
TEST(Seek, AFailedSeekKeepsTheEndOfInput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    close(fds[1]);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, ("fd:" + std::to_string(fds[0])).c_str(), &id), 0);
    usleep(50000);
    EXPECT_EQ(p->cur_sib_ops->seek(p->sib, 0), ESPIPE);
    usleep(50000);
    EXPECT_EQ(read_stream(p.z, SIZE_MAX, 2), "abcdef");
    close_stream(p.z);
    close(fds[0]);
}

// Of a seekable stream of unknown size only the start can be reached.
TEST(Seek, UnknownSizeAllowsOnlyTheStart)
{
    player p;
    int32_t id;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    ASSERT_EQ(open_stream_url(p.z, "mem:50000:nosize", &id), 0);
    EXPECT_EQ(p->stream_seekable, 1u);
    EXPECT_EQ(p->stream_size, -1);
    EXPECT_EQ(seek_stream0(p.z, 100), -1);
    ASSERT_EQ(seek_stream0(p.z, 0), 0);
    EXPECT_EQ(read_stream(p.z), pattern_of_plugin(50000));
}

TEST(Seek, WithoutAStreamFails)
{
    player p;
    EXPECT_EQ(seek_stream(p.z, 0), -1);
    EXPECT_EQ(save_stream(p.z, (temp_dir() + "/none").c_str()), -1);
}

// The copy is byte-exact and the consumer goes on where it was, without a gap.
TEST(Save, FileCopyIsExactAndPlaybackContinues)
{
    std::string bytes = pattern(400000, 13);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("tosave", bytes).c_str(), &id), 0);
    std::string head = read_stream(p.z, 40960);
    std::string target = temp_dir() + "/saved";
    ASSERT_EQ(save_stream(p.z, target.c_str()), 0);
    EXPECT_EQ(file_bytes(target), bytes);
    uint32_t first = 0;
    std::string rest = read_stream(p.z, SIZE_MAX, 10, &first);
    EXPECT_EQ(first, head.size());
    EXPECT_EQ(head + rest, bytes);
}

TEST(Save, AnExistingFileIsNeverOverwritten)
{
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, write_file("src", pattern(10000)).c_str(), &id), 0);
    std::string target = write_file("existing", "keep me");
    EXPECT_EQ(save_stream(p.z, target.c_str()), EEXIST);
    EXPECT_EQ(file_bytes(target), "keep me");
    EXPECT_EQ(read_stream(p.z), pattern(10000));
}

TEST(Save, APipeLeavesAnEmptyFileAndFailsWithTheSeekError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, ("fd:" + std::to_string(fds[0])).c_str(), &id), 0);
    std::string target = temp_dir() + "/from_pipe";
    EXPECT_EQ(save_stream(p.z, target.c_str()), ESPIPE);
    EXPECT_TRUE(exists(target));
    EXPECT_EQ(file_bytes(target), "");
    close(fds[1]);
    EXPECT_EQ(read_stream(p.z), "abcdef");
    close_stream(p.z);
    close(fds[0]);
}

TEST(Save, ATcpStreamIsNotSeekable)
{
    std::string bytes = pattern(20000, 14);
    tcp_peer peer(bytes);
    player p;
    int32_t id;
    ASSERT_EQ(open_stream_url(p.z, ("tcp://127.0.0.1:" + std::to_string(peer.port)).c_str(), &id), 0);
    std::string target = temp_dir() + "/from_tcp";
    EXPECT_EQ(save_stream(p.z, target.c_str()), -1);
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(read_stream(p.z), bytes);
}

// A stream that answers "try again" is waited for, not read in a busy loop.
TEST(Save, WaitsForAStreamThatHasNothingYet)
{
    player p;
    int32_t id;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    ASSERT_EQ(open_stream_url(p.z, "mem:100000:slow", &id), 0);
    uint32_t block[3] = {uint32_t(id), 1, 0};
    ASSERT_EQ(sih_handler_cntl(p.z, id, block, sizeof block), 0);
    uint32_t before = block[2];
    std::string target = temp_dir() + "/slow";
    ASSERT_EQ(save_stream(p.z, target.c_str()), 0);
    ASSERT_EQ(sih_handler_cntl(p.z, id, block, sizeof block), 0);
    EXPECT_LT(block[2] - before, 200u);
    EXPECT_EQ(file_bytes(target), pattern_of_plugin(100000));
}
