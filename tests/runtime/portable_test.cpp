// The portable file layer, rounding, termination signals and shared-object loading.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/portable.h"
#include "support/child.h"

namespace {

// A scratch directory of its own for each test.
struct scratch {
    std::string dir;
    scratch()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // not a string literal.
        char t[] = "/tmp/portable_test_XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { std::system(("rm -rf " + dir).c_str()); }
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string p = dir + "/" + name;
        // Binary mode and an explicit length store the content byte for byte, and fclose flushes
        // it before a test opens the path again.
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return p;
    }
};

// Reads through a stream of its own, so the offset of a descriptor that a test holds on the same
// file does not move.
std::string contents(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    // An int, not a char, so that a 0xFF byte is not taken for EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        s += char(c);
    fclose(f);
    return s;
}

// The lowest free descriptor: it does not grow when nothing is left open.
int lowest_free_fd()
{
    // dup returns the lowest unused number, and closing it at once leaves the table as it was.
    // Descriptor 0 has to be open for this.
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(PortableFile, SizeLeavesTheOffsetWhereItWas)
{
    scratch s;
    std::string p = s.file("a", "hello world");
    int fd = open(p.c_str(), O_RDONLY);
    // A start in the middle of the file shows up a size taken by seeking that forgets to go back:
    // offset 0 or 11 would be left instead of 3.
    ASSERT_GE(lseek(fd, 3, SEEK_SET), 0);
    EXPECT_EQ(portable_size(fd), 11);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    // The stream takes over the descriptor, so the fclose below closes fd as well.
    FILE *f = fdopen(fd, "rb");
    fseek(f, 5, SEEK_SET);
    EXPECT_EQ(portable_fsize(f), 11);
    EXPECT_EQ(ftell(f), 5);
    fclose(f);
    // A pipe has no offset to seek, which gives the failure case on a valid descriptor.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(portable_size(pipefd[0]), -1);
    EXPECT_EQ(errno, ESPIPE);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(portable_size(-1), -1);
}

TEST(PortableFile, TruncateGrowsWithAZeroByteAndCuts)
{
    scratch s;
    std::string p = s.file("a", "hello");
    int fd = open(p.c_str(), O_RDWR);
    // Growing from 5 to 12 bytes leaves a gap of seven, which has to read back as zeros.
    ASSERT_EQ(portable_ftruncate(fd, 12), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12); // behind the byte written
    EXPECT_EQ(contents(p), std::string("hello") + std::string(7, '\0'));
    ASSERT_EQ(portable_ftruncate(fd, 13), 0); // one byte more: written too
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 13);
    ASSERT_EQ(portable_ftruncate(fd, 12), 0);
    ASSERT_EQ(portable_ftruncate(fd, 12), 0); // same size: nothing changes
    EXPECT_EQ(contents(p).size(), 12u);
    ASSERT_EQ(portable_ftruncate(fd, 3), 0);
    EXPECT_EQ(contents(p), "hel");
    ASSERT_EQ(portable_ftruncate(fd, 0), 0);
    EXPECT_EQ(contents(p), "");
    close(fd);
    int ro = open(p.c_str(), O_RDONLY);
    EXPECT_EQ(portable_ftruncate(ro, 4), -1);
    close(ro);

    std::string q = s.file("b", "0123456789");
    ASSERT_EQ(portable_truncate(q.c_str(), 4), 0);
    EXPECT_EQ(contents(q), "0123");
    ASSERT_EQ(portable_truncate(q.c_str(), 6), 0);
    // The length is passed because the literal holds null bytes; without it the string would end
    // after "0123".
    EXPECT_EQ(contents(q), std::string("0123\0\0", 6));
}

TEST(PortableFile, TruncateFailuresCloseTheFile)
{
    scratch s;
    // Taken before the failing calls and compared at the end: one descriptor left open by any of
    // them would raise the number.
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(portable_truncate((s.dir + "/missing").c_str(), 4), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(portable_truncate(s.dir.c_str(), 4), -1); // a directory cannot be opened read-write
    EXPECT_EQ(errno, EISDIR);
    std::string p = s.file("a", "hello");
    EXPECT_EQ(portable_truncate(p.c_str(), -1), -1); // opened, but the size cannot be set
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(contents(p), "hello");
    EXPECT_EQ(lowest_free_fd(), free_fd);
}

TEST(PortableFile, PositionedTransfers)
{
    scratch s;
    std::string p = s.file("a", "..........");
    int fd = open(p.c_str(), O_RDWR);
    // Three bytes at offset 4 replace positions 4 to 6 of the ten dots. The wait comes before the
    // file is read back.
    EXPECT_EQ(portable_aiowrite(fd, "abc", 3, 4), 0);
    EXPECT_EQ(portable_aiowait(), 0);
    EXPECT_EQ(contents(p), "....abc...");
    // Zero-filled and longer than the four bytes read, so the result is a terminated string for
    // EXPECT_STREQ.
    char buf[8] = {};
    EXPECT_EQ(portable_aioread(fd, buf, 4, 3), 0);
    EXPECT_STREQ(buf, ".abc");
    EXPECT_EQ(portable_aioread(fd, buf, 4, 8), -1); // only two bytes there
    EXPECT_EQ(portable_aioread(fd, buf, 4, -1), -1);
    close(fd);
}

TEST(PortableRounding, HalvesRoundAwayFromZero)
{
    // Each row is an input and its expected result. 1.4999 lies just under a half, and
    // 2147483646.4 is close to the upper limit but must still round normally, not saturate.
    const std::pair<double, double> rows[] = {
        {2.5, 3.0},   {-2.5, -3.0}, {1.4999, 1.0}, {-0.4, 0.0},       {0.0, 0.0},
        {0.5, 1.0},   {-0.5, -1.0}, {7.0, 7.0},    {-1e-300, 0.0},    {2147483646.4, 2147483646.0},
        // Beyond the 32-bit range the result saturates; a NaN gives 0.
        {1e12, 2147483647.0}, {-1e12, -2147483648.0}, {INFINITY, 2147483647.0}, {-INFINITY, -2147483648.0},
        {NAN, 0.0},
    };
    for (auto [x, want] : rows)
        EXPECT_EQ(portable_nint(x), want) << x;
}

// Does nothing when called; the test only compares its address with the installed handler.
void on_signal(int) {}

TEST(PortableSignals, TerminationSignalsGetTheHandler)
{
    // Handlers belong to the whole process, so they are installed in a child and the test runner
    // keeps its own.
    auto r = run_in_child([] {
        portable_catch_termination_signals(on_signal);
        for (int s : {SIGABRT, SIGINT, SIGTERM, SIGILL, SIGFPE, SIGSEGV, SIGHUP, SIGPIPE, SIGQUIT, SIGBUS, SIGUSR1}) {
            struct sigaction sa {};
            // A null new action only queries the current one.
            sigaction(s, nullptr, &sa);
            printf("%d", sa.sa_handler == on_signal);
        }
    });
    // One digit per signal in list order: ten ones for the signals that are caught, then a zero
    // for SIGUSR1, which must be left alone.
    EXPECT_EQ(r.out, "11111111110");
}

TEST(DynamicLoading, OpensLooksUpAndCloses)
{
    void *h = nullptr;
    const char *error = nullptr;
    ASSERT_EQ(dl_open(SK_DL_MODULE, &h, &error), 0) << error;
    ASSERT_NE(h, nullptr);
    // A non-null start value shows that the lookup really stores its result.
    void *a = reinterpret_cast<void *>(1);
    ASSERT_EQ(dl_sym(h, "dl_test_value", &a, &error), 0);
    EXPECT_EQ(*static_cast<int *>(a), 42);
    ASSERT_EQ(dl_sym(h, "dl_test_function", &a, &error), 0);
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(a)(5), 15);
    // A symbol whose value is null is found all the same.
    a = reinterpret_cast<void *>(1);
    // Success has to be read from the return code, since the address itself is null here.
    EXPECT_EQ(dl_sym(h, "dl_null_symbol", &a, &error), 0);
    EXPECT_EQ(a, nullptr);

    // Cleared so that a non-null text afterwards must come from the failing lookup.
    error = nullptr;
    EXPECT_NE(dl_sym(h, "no_such_symbol", &a, &error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("no_such_symbol"), std::string::npos) << error;
    EXPECT_EQ(dl_close(h, &error), 0);
}

TEST(DynamicLoading, MissingFileGivesTheLoadersTextNamingIt)
{
    // A marker value: a failed open must leave the caller's handle as it was.
    void *h = reinterpret_cast<void *>(1);
    const char *error = nullptr;
    const char *path = "/nonexistent/dir/skplay_missing_module.so";
    EXPECT_NE(dl_open(path, &h, &error), 0);
    EXPECT_EQ(h, reinterpret_cast<void *>(1));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(path), std::string::npos) << error;
    scratch s;
    // This file exists but is no shared object, so loading fails for another reason, and the text
    // must still name the path.
    std::string junk = s.file("junk.so", "not an object");
    EXPECT_NE(dl_open(junk.c_str(), &h, &error), 0);
    EXPECT_NE(std::string(error).find(junk), std::string::npos) << error;
}

} // namespace
