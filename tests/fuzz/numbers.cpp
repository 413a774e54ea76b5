// Fuzz target of the start-up parsers: the command line's options and numbers and the
// environment variables that start-up reads. The input is lines: "-word" is one command-line
// word, "SKPLAY_NAME=value" one environment variable; the words are parsed in order, then the
// environment is read, as start-up does.
//
// A bad word or value ends the player with a fatal line and exit status 1; here the exit (linked
// with --wrap=exit) comes back as an exception. Whatever is accepted must be in its range:
// nothing is corrected silently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_context.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

struct fatal_exit {
    int status;
};

bool Parsing = false;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "numbers fuzz: %s\n", what);
    abort();
}

void check_ranges(const Z *z, const options &o)
{
    if (o.dither_type > 4 || o.sync_type > 3 || !(o.gamma >= 0.5 && o.gamma <= 2.0))
        fail("accepted a display mode, sync type or gamma out of range");
    if (o.audio_quality > 2 || o.audio_channel > 2 || o.audio_mode > 1)
        fail("accepted an audio option out of range");
    for (double v : {o.pcm_volume, o.pcm_balance, o.master_volume, o.master_balance})
        if (!(v >= -1.0 && v <= 1.0))
            fail("accepted a volume or balance out of range");
    if (o.pipes_given)
        for (int32_t fd : o.pipe_fds)
            if (fd < 0)
                fail("accepted a negative descriptor");
    if (o.window_id < -1)
        fail("accepted a negative window");
    if (z->sys_read_strategy > 2 || z->parsing_control > 2 || z->cached_idct_mode > 2 || z->matrix_coefficients > 7)
        fail("accepted an environment choice out of range");
    if (!(z->rate_factor == 0 || (z->rate_factor >= 1.0 / 30 && z->rate_factor <= 16.0)))
        fail("accepted a rate factor out of range");
}

} // namespace

// Every exit of the program goes through here; only the parsers' is turned into an exception.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (Parsing)
        throw fatal_exit{status};
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words, names;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > 1 && line[0] == '-' && line.find('\0') == std::string::npos) {
            words.push_back(line.substr(1));
        } else if (line.rfind("SKPLAY_", 0) == 0 && line.find('=') != std::string::npos &&
                   line.find('\0') == std::string::npos) {
            std::string name = line.substr(0, line.find('='));
            setenv(name.c_str(), line.c_str() + name.size() + 1, 1);
            names.push_back(name);
        }
    }

    options o;
    Z *z = make_test_context(&o);
    msg_set_mask(&z->msg, 0);
    Parsing = true;
    try {
        for (const std::string &w : words)
            parse_options(z, &o, w.c_str());
        read_environment(z, &o);
        Parsing = false;
        check_ranges(z, o);
    } catch (const fatal_exit &e) {
        if (e.status != 1)
            fail("a bad word or value ended start-up with a status other than 1");
    }
    Parsing = false;
    for (const std::string &name : names)
        unsetenv(name.c_str());
    free_test_context(z);
    return 0;
}
