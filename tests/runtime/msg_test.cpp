// Status texts, log-line prefixes and whole log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/xtime.h"
#include "skplay/msg.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// Checks the text for both ends of most status groups, where an index slip would show. The
// hundreds digit selects the group and the remainder the entry: -303 is entry 3 of group 3. An
// entry past the end of a known group gives an empty string, while group 0 and groups from 10 up
// give "unknown error".
TEST(StatusText, OwnCodesSystemCodesAndUnknownGroups)
{
    struct row {
        int status;
        const char *text;
    };
    const row rows[] = {
        {0, "unknown error 0"},
        {-100, "not enough memory"},
        {-103, "timeout"},
        {-104, ""}, // beyond the general group
        {-109, ""},
        {-200, "connection timed out"},
        {-214, "ftp error"},
        {-215, "cannot locate server"},
        {-216, ""},
        {-299, ""},
        {-300, "pipe failed"},
        {-308, "post failed"},
        {-309, ""},
        {-400, "unsupported url scheme"},
        {-401, "invalid url syntax"},
        {-402, ""},
        {-500, "open failed"},
        {-505, "no such device"},
        {-507, "plugin module not found"},
        {-512, "no such device"},
        {-513, "no such file"},
        {-514, "input end"},
        {-515, ""},
        {-600, "no codec found for this stream"},
        {-601, ""},
        {-700, "invalid frame"},
        {-800, "library not found"},
        {-801, "symbol not found"},
        {-802, ""},
        {-900, "no such environment variable"},
        {-901, "invalid environment variable type"},
        {-902, ""},
        {-1, "unknown error"}, // group 0
        {-50, "unknown error"},
        {-99, "unknown error"},
        {-1000, "unknown error"},
        {-1001, "unknown error"},
        {INT_MIN, "unknown error"},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(msg_error_string(r.status), r.text) << "status " << r.status;
        // The two functions agree only on negative statuses. For zero and above,
        // tonvex_error_string gives an empty string, whereas msg_error_string gives "unknown error
        // 0" or the system's errno text.
        if (r.status < 0) {
            EXPECT_STREQ(tonvex_error_string(r.status), r.text) << "status " << r.status;
        }
    }
    for (int e : {ENOENT, ENOMEM, EPIPE, EINTR})
        EXPECT_STREQ(msg_error_string(e), strerror(e));
    EXPECT_STREQ(tonvex_error_string(0), "");
    EXPECT_STREQ(tonvex_error_string(7), "");
    EXPECT_STREQ(tonvex_error_string(INT_MAX), "");
    // The texts are constant storage: the same address every time.
    EXPECT_EQ(msg_error_string(-101), msg_error_string(-101));
}

// Pointers are compared, not just text: the result must point into the argument itself. In
// "/a/b/c.cpp" the last slash is at index 4, hence p + 5.
TEST(StatusText, BasenameIsTheTextAfterTheLastSlash)
{
    const char *p = "/a/b/c.cpp";
    EXPECT_EQ(_msg_basename(p), p + 5);
    const char *q = "c.cpp";
    EXPECT_EQ(_msg_basename(q), q);
    EXPECT_STREQ(_msg_basename("dir/"), "");
    EXPECT_STREQ(_msg_basename("a//b"), "b");
}

// The ids the default prefix prints for the calling process and thread.
std::string ids()
{
    return "[" + std::to_string(unsigned(getpid())) + "," + std::to_string(unsigned(gettid())) + "]";
}

// The child prints 11 lines: ids, start time, six plain lines, two status lines and end time. The
// parent finds them by index, so a print added to the child shifts the indexes below.
TEST(LogLine, DefaultPrefixNamesProcessThreadFileLineTimeAndLevel)
{
    auto r = run_in_child([] {
        msg_context m{~0u, "skplay", nullptr};
        printf("%s\n", ids().c_str());
        printf("%.6f\n", xtime_now());
        // Levels 4 and -1 lie outside the named range and must print no level word, just as level
        // 0 does.
        for (int level : {0, 1, 2, 3, 4, -1})
            msg_line(&m, level, "/x/y/some_file.cpp", 123, 0, 0, "level %d", level);
        MSG_LOG_STATUS(&m, MSG_ERRORS, MSG_LEVEL_ERROR, ENOMEM, "alloc of %d bytes", 64);
        MSG_LOG_STATUS(&m, MSG_ERRORS, MSG_LEVEL_ERROR, -303, "read");
        printf("%.6f\n", xtime_now());
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    std::vector<std::string> lines;
    for (size_t b = 0, e; b < r.out.size(); b = e + 1) {
        e = r.out.find('\n', b);
        lines.push_back(r.out.substr(b, e - b));
    }
    ASSERT_EQ(lines.size(), 11u) << r.out;
    const std::string id = lines[0];
    const double t0 = atof(lines[1].c_str()), t1 = atof(lines[10].c_str());
    const char *words[] = {"", "warning: ", "error: ", "fatal: ", "", ""};
    const int levels[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; i++) {
        const std::string &l = lines[2 + i];
        std::string head = id + " skplay: some_file.cpp:123: t=";
        ASSERT_EQ(l.substr(0, head.size()), head) << l;
        size_t colon = l.find(": ", head.size());
        std::string t = l.substr(head.size(), colon - head.size());
        EXPECT_TRUE(text_match(t, "%f")) << l;
        // The difference counts the point as well as the digits: for "12.3456" it is 7 - 2 = 5.
        EXPECT_EQ(t.size() - t.find('.'), 5u) << "four decimals: " << l;
        double tv = atof(t.c_str());
        // The log line rounds to four decimals and the bounds to six, so a line printed right at
        // the start or end could fall slightly outside them without this margin.
        EXPECT_GE(tv, t0 - 0.001);
        EXPECT_LE(tv, t1 + 0.001);
        EXPECT_EQ(l.substr(colon + 2), std::string(words[i]) + "level " + std::to_string(levels[i])) << l;
    }
    EXPECT_TRUE(text_match(lines[8], id + " skplay: msg_test.cpp:%d: t=%f: error: alloc of 64 bytes: " +
                                         strerror(ENOMEM) + " (status=12)"))
        << lines[8];
    EXPECT_TRUE(text_match(lines[9], id + " skplay: msg_test.cpp:%d: t=%f: error: read: pipe closed (status=-303)"))
        << lines[9];
}

TEST(LogLine, NullNamePrintsAnEmptyName)
{
    auto r = run_in_child([] {
        msg_context m{~0u, nullptr, nullptr};
        printf("%s", ids().c_str());
        // Flushing here keeps the ids ahead of the header whichever way the header reaches the
        // output.
        fflush(stdout);
        _msg_header(&m, MSG_LEVEL_WARNING, "f.cpp", 7);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    // The output holds the ids twice, first from printf and then from the header. The first copy,
    // up to and including its bracket, serves as the expected start of the rest.
    size_t b = r.out.find(']') + 1;
    EXPECT_TRUE(text_match(r.out.substr(b), r.out.substr(0, b) + " : f.cpp:7: t=%f: warning: ")) << r.out;
}

struct header_call {
    msg_context *msg;
    int level;
    std::string file;
    int line;
    size_t size;
};
// Written by test_header without a lock and read in the same child process; the parent's copy
// stays untouched.
header_call last_call;

// The file name is copied into a std::string, so the record stays valid after the caller's buffers
// are gone.
void test_header(msg_context *msg, int level, const char *file, int line, char *buf, size_t size)
{
    last_call = {msg, level, file, line, size};
    snprintf(buf, size, "<%d|%s|%d> ", level, file, line);
}

// The same prefix without recording the call: safe from any thread.
void thread_header(msg_context *, int level, const char *file, int line, char *buf, size_t size)
{
    snprintf(buf, size, "<%d|%s|%d> ", level, file, line);
}

void overlong_header(msg_context *, int, const char *, int, char *buf, size_t size)
{
    memset(buf, 'x', size); // no terminator at all
}

TEST(LogLine, HeaderFunctionWritesTheWholePrefix)
{
    auto r = run_in_child([] {
        msg_context m{~0u, "skplay", test_header};
        // The printf below compares the recorded line with __LINE__ - 1, so it must stay directly
        // under this call, with nothing in between.
        MSG_LOG(&m, MSG_GENERAL, MSG_LEVEL_FATAL, "text %s", "here");
        printf("%d %zu %d\n", last_call.msg == &m, last_call.size, last_call.line == __LINE__ - 1);
        msg_context o{~0u, "skplay", overlong_header};
        msg_line(&o, 0, "f", 1, 0, 0, "end");
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    std::string first = r.out.substr(0, r.out.find('\n'));
    // The header function receives the whole __FILE__ path, whereas the default prefix shortens it
    // to the base name. The next two checks show that no time or level word is added around a
    // custom prefix.
    EXPECT_TRUE(text_match(first, "<3|%s/tests/runtime/msg_test.cpp|%d> text here")) << first;
    EXPECT_EQ(first.find("t="), std::string::npos);
    EXPECT_EQ(first.find("fatal: "), std::string::npos);
    EXPECT_TRUE(has_line(r.out, "1 1024 1"));
    // A header function that fills the buffer without a terminator prints at most 1023 bytes.
    EXPECT_TRUE(has_line(r.out, std::string(1023, 'x') + "end")) << r.out.size();
}

TEST(LogLine, MaskGatesEveryClassButFatal)
{
    auto r = run_in_child([] {
        msg_context m{MSG_WARNINGS, "n", test_header};
        MSG_LOG(&m, MSG_ERRORS, MSG_LEVEL_ERROR, "hidden");
        // One shared bit is enough: the mask holds only MSG_WARNINGS, yet a message of both
        // classes is printed.
        MSG_LOG(&m, MSG_ERRORS | MSG_WARNINGS, MSG_LEVEL_WARNING, "shown");
        msg_set_mask(&m, 0);
        MSG_LOG(&m, MSG_WARNINGS, MSG_LEVEL_WARNING, "hidden");
        // Fatal messages pass even with a mask of 0. They do not end the process either: the
        // second one must still appear and the exit code must be 0.
        MSG_FATAL(&m, "fatal %d", 1);
        MSG_FATAL_STATUS(&Msg_dummy, -100, "fatal %d", 2);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    EXPECT_EQ(r.out.find("hidden"), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "<1|%s|%d> shown"));
    EXPECT_TRUE(has_line(r.out, "<3|%s|%d> fatal 1"));
    EXPECT_TRUE(has_line(r.out, "[%d,%d] : msg_test.cpp:%d: t=%f: fatal: fatal 2: not enough memory (status=-100)"))
        << r.out;
}

// Four threads write 300 lines each through one context. Thread t uses t as its line number and
// -100 - t as its status, so a mixture of two threads' lines contradicts itself.
TEST(LogLine, ConcurrentLinesStayWhole)
{
    auto r = run_in_child([] {
        msg_context m{~0u, "skplay", thread_header};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&m, t] {
                for (int i = 0; i < 300; i++)
                    msg_line(&m, 1, "file", t, 1, -100 - t % 4, "thread %d line %d", t, i);
            });
        for (auto &th : threads)
            th.join();
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    std::set<std::string> seen;
    size_t count = 0;
    for (size_t b = 0, e; b < r.out.size(); b = e + 1, count++) {
        e = r.out.find('\n', b);
        std::string l = r.out.substr(b, e - b);
        int file_line = -1, thread = -2, i = -1;
        ASSERT_EQ(sscanf(l.c_str(), "<1|file|%d> thread %d line %d", &file_line, &thread, &i), 3) << l;
        EXPECT_EQ(file_line, thread);
        EXPECT_TRUE(text_match(l, "<1|file|%d> thread %d line %d: " + std::string(msg_error_string(-100 - thread)) +
                                      " (status=-10" + std::to_string(thread) + ")"))
            << l;
        seen.insert(l);
    }
    // The two counts work together: 1200 lines in total rules out lost or extra ones, and 1200
    // distinct lines rules out a repeat hiding a loss.
    EXPECT_EQ(count, 1200u);
    EXPECT_EQ(seen.size(), 1200u);
}

// abort need not flush stdio buffers, so the exact text arriving here shows that the line was
// written out before the process died. It carries no prefix, as the function takes no context.
TEST(LogLine, InternalErrorPrintsPositionAndAborts)
{
    auto r = run_in_child([] { msg_internal_error("src/runtime/x.cpp", 42); });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.out, "\"src/runtime/x.cpp\", line 42: Internal error\n");
}

} // namespace
