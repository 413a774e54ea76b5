// The skplay command line and environment, run as a program.
#include <gtest/gtest.h>

#include <cctype>

#include "support/process.h"
#include "support/files.h"
#include "support/text_match.h"

namespace {

// Starts the player as a separate process and judges it from outside, by its exit code and printed
// text. The tests go through skplay, which puts the program path first and strips the listed
// variables; they then compare the text that fatal_line picks out, or search the output for a log
// line. Two tables drive one test body each: a bad_case must stop with an exact message, a
// good_case must get as far as the start-up line. Cases that set a listed variable need
// run_program to let opt.env win over opt.unset, because the same name then stands in both.
run_result skplay(std::vector<std::string> args, run_options opt = {})
{
    args.insert(args.begin(), build_program("skplay"));
    // The caller's environment must not change what the player does.
    for (const char *v : {"SKPLAY_SYS_READ_STRATEGY", "SKPLAY_PARSING_CONTROL", "SKPLAY_CACHED_IDCT_MODE",
                          "SKPLAY_DISPLAY_THREAD_MODE", "SKPLAY_SYNC_RATE_FACTOR", "SKPLAY_MATRIX_COEFFICIENTS"})
        opt.unset.push_back(v);
    return run_program(args, opt);
}

// A fatal line: the player's prefix, the level word and the text.
std::string fatal_line(const std::string &out)
{
    // The search text starts at the closing bracket because the two numbers before it may differ
    // between runs. In "[12,34] skplay: fatal: too many parameters" it is found at 6, and 6 + 17
    // gives 23, where the returned text starts.
    const std::string word = "] skplay: fatal: ";
    size_t b = 0;
    while (b < out.size()) {
        size_t e = out.find('\n', b);
        std::string line = out.substr(b, e == std::string::npos ? std::string::npos : e - b);
        // The first fatal line wins; an error line has another level word and is passed over. A
        // match also means that the find below succeeds.
        if (text_match(line, "[%d,%d] skplay: fatal: %s"))
            return line.substr(line.find(word) + word.size());
        // Without this stop a last line that has no newline would make npos + 1 wrap to 0, and the
        // scan would start over for ever.
        if (e == std::string::npos)
            break;
        b = e + 1;
    }
    // Returns the whole output inside a text that equals no expected message, so a failed
    // comparison shows what the player printed instead.
    return "<no fatal line in: " + out + ">";
}

} // namespace

TEST(Cli, HelpPrintsTheUsageTextAndExitsWithOne)
{
    auto r = skplay({"-h"});
    EXPECT_EQ(r.exit_code, 1);
    // The output is compared whole, so a change to the usage text has to be made in usage.txt as
    // well.
    EXPECT_EQ(r.out, read_file(std::string(SK_SOURCE_DIR) + "/tests/player/usage.txt"));
}

TEST(Cli, HelpCombinesWithOtherLetters)
{
    auto r = skplay({"-lzh"});
    EXPECT_EQ(r.exit_code, 1);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(r.out.rfind("Skarn run-time Player - Version 1.2.2\n", 0), 0u);
}

TEST(Cli, StandardInputAndAFileAreTooManyParameters)
{
    auto r = skplay({"-", "movie.mpg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(fatal_line(r.out), "too many parameters");
}

struct bad_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The message without its prefix, in the form fatal_line returns it.
    std::string line;
};

// Test names made of the case's first option or variable.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    const auto &c = info.param;
    // With both lists empty the name falls back to "none", so that indexing the first element
    // stays valid.
    std::string src = !c.args.empty() ? c.args[0] : !c.env.empty() ? c.env[0] : "none";
    std::string name;
    // Test names may hold letters, digits and underscores, so other characters become underscores.
    // The cast matters because isalnum is undefined for a negative char.
    for (char ch : src)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    // The index keeps names apart when two cases clean up to the same text. The option -g0.4,
    // sixth in its table, becomes "_g0_4_5".
    return name + "_" + std::to_string(info.index);
}

class BadInput : public testing::TestWithParam<bad_case> {};

TEST_P(BadInput, StopsWithTheExactFatalLine)
{
    const auto &c = GetParam();
    run_options opt;
    opt.env = c.env;
    auto r = skplay(c.args, opt);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(fatal_line(r.out), c.line);
}

// The messages show how far parsing got. An option letter inside a group is reported by itself, so
// -lq names -q and -aq3 names q3. For -r the rest of the list is quoted from the element that
// failed: "2;3,4,5,6" is the second one, and a list of five numbers is refused at its last,
// because a sixth must follow.
INSTANTIATE_TEST_SUITE_P(
    Options, BadInput,
    testing::Values(
        bad_case{{"-d5"}, {}, "bad option d5 (5 out of range [0, 4])"},
        // Range checks happen before narrowing to 32 bits.
        bad_case{{"-d4294967296"}, {}, "bad option d4294967296 (4294967296 out of range [0, 4])"},
        bad_case{{"-dx"}, {}, "bad option -dx"},
        bad_case{{"-s4"}, {}, "bad option s4 (4 out of range [0, 3])"},
        bad_case{{"-sq"}, {}, "bad option sq (number expected)"},
        bad_case{{"-g0.4"}, {}, "bad option g0.40 (0.40 out of range [0.50, 2.00])"},
        // As many decimals as it takes for the value to differ from its bounds.
        bad_case{{"-g0.499"}, {}, "bad option g0.499 (0.499 out of range [0.500, 2.000])"},
        bad_case{{"-gx"}, {}, "bad option gx (floating number expected)"},
        bad_case{{"-w32"}, {}, "bad option w32 (32 out of range [-2147483648, 31])"},
        bad_case{{"-w-2147483649"}, {}, "bad option w-2147483649 (-2147483649 out of range [-2147483648, 31])"},
        bad_case{{"-a2"}, {}, "bad option a2 (2 out of range [0, 1])"},
        bad_case{{"-aq3"}, {}, "bad option q3 (3 out of range [0, 2])"},
        bad_case{{"-ac9"}, {}, "bad option c9 (9 out of range [0, 2])"},
        bad_case{{"-apv1.5"}, {}, "bad option v1.50 (1.50 out of range [-1.00, 1.00])"},
        bad_case{{"-apx"}, {}, "illegal option: -apx"},
        bad_case{{"-amz"}, {}, "illegal option: -amz"},
        bad_case{{"-ax"}, {}, "illegal option: -ax"},
        bad_case{{"-Wx"}, {}, "illegal option: -Wx"},
        bad_case{{"-W2147483648"}, {}, "bad option W2147483648 (2147483648 out of range [0, 2147483647])"},
        bad_case{{"-x"}, {}, "unknown option -x"},
        bad_case{{"-lq"}, {}, "unknown option -q"},
        bad_case{{"-r1,2,3,4,5"}, {}, "bad parameter for option -r: 5 (must be >= 0)"},
        // The player's own ends must be open, each in its direction (standard output only writes).
        bad_case{{"-r900,901,902,903,904,905"}, {}, "bad parameter for option -r: 900 (not a descriptor open for reading)"},
        bad_case{{"-r0,2,2,903,2,2"}, {}, "bad parameter for option -r: 903 (not a descriptor open for writing)"},
        bad_case{{"-r1,2,2,2,2,2"}, {}, "bad parameter for option -r: 1 (not a descriptor open for reading)"},
        bad_case{{"-r1,2;3,4,5,6"}, {}, "bad parameter for option -r: 2;3,4,5,6 (must be >= 0)"},
        bad_case{{"-r1,2,-3,4,5,6"}, {}, "bad parameter for option -r: -3 (must be >= 0)"},
        bad_case{{"-r1,2,3,4,5,x"}, {}, "bad parameter for option -r: x (must be >= 0)"},
        bad_case{{"-f"}, {}, "option -f needs the pipe descriptors of option -r"},
        bad_case{{"-Gfoo"}, {}, "bad option Gfoo (geometry expected)"}),
    case_name<bad_case>);

// These cases pass no arguments, so the variable alone must stop the player. Rate factors are
// printed with enough decimals to tell them from the bound: at four, 0.0333 and the lower bound
// would both read 0.0333, hence 0.03330 against 0.03333. The two spaces before nan and inf belong
// to the expected text.
INSTANTIATE_TEST_SUITE_P(
    Environment, BadInput,
    testing::Values(
        bad_case{{}, {"SKPLAY_SYS_READ_STRATEGY=3"},
                 "illegal systems read strategy: 3 (env variable SKPLAY_SYS_READ_STRATEGY)"},
        bad_case{{}, {"SKPLAY_SYS_READ_STRATEGY=-1"},
                 "illegal systems read strategy: -1 (env variable SKPLAY_SYS_READ_STRATEGY)"},
        bad_case{{}, {"SKPLAY_PARSING_CONTROL=3"}, "env variable SKPLAY_PARSING_CONTROL out of range [0, 2]"},
        bad_case{{}, {"SKPLAY_CACHED_IDCT_MODE=-1"}, "env variable SKPLAY_CACHED_IDCT_MODE out of range [0, 2]"},
        bad_case{{}, {"SKPLAY_DISPLAY_THREAD_MODE=2"}, "env variable SKPLAY_DISPLAY_THREAD_MODE out of range [0, 1]"},
        bad_case{{}, {"SKPLAY_DISPLAY_THREAD_MODE=yes"},
                 "env variable SKPLAY_DISPLAY_THREAD_MODE: bad value \"yes\" (integer expected)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=fast"},
                 "env variable SKPLAY_RATE_FACTOR: bad value (floating number expected)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=0.02"},
                 "playback rate factor 0.02 out of range [0.03, 16.00] (env variable SKPLAY_SYNC_RATE_FACTOR)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=0.0333"},
                 "playback rate factor 0.03330 out of range [0.03333, 16.00000] (env variable SKPLAY_SYNC_RATE_FACTOR)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=16.001"},
                 "playback rate factor 16.001 out of range [0.033, 16.000] (env variable SKPLAY_SYNC_RATE_FACTOR)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=nan"},
                 "playback rate factor  nan out of range [0.03, 16.00] (env variable SKPLAY_SYNC_RATE_FACTOR)"},
        bad_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=inf"},
                 "playback rate factor  inf out of range [0.03, 16.00] (env variable SKPLAY_SYNC_RATE_FACTOR)"},
        bad_case{{}, {"SKPLAY_MATRIX_COEFFICIENTS=8"},
                 "illegal matrix coefficients id for YCrCb to RGB conversion: 8 (env variable "
                 "SKPLAY_MATRIX_COEFFICIENTS)"}),
    case_name<bad_case>);

struct good_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string log; // a line the player logs with -w0
};

// Accepted options and variables share one test body, as the refused ones do in BadInput.
class GoodInput : public testing::TestWithParam<good_case> {};

// Accepted input passes start-up: no fatal line from the parser, the informative line is logged.
TEST_P(GoodInput, IsAcceptedAndLogged)
{
    const auto &c = GetParam();
    run_options opt;
    opt.env = c.env;
    // The copy is needed because the parameter is const. The added -w0 has to come last: a case
    // such as -w-2147483648 replaces the message mask, and an earlier -w0 would be lost with it.
    auto args = c.args;
    args.push_back("-w0");
    auto r = skplay(args, opt);
    // The start-up line is the proof of acceptance. The exit code is not compared, since the cases
    // name no stream to play.
    EXPECT_NE(r.out.find("started, pid = "), std::string::npos) << r.out;
    // An empty log text means that the start-up line is all there is to check. Otherwise the text
    // must fill the rest of its line, from the colon to the newline.
    if (!c.log.empty()) {
        EXPECT_NE(r.out.find(": " + c.log + "\n"), std::string::npos) << r.out;
    }
}

// The first two cases pack many options into one run, so a failure there does not tell which
// option was refused. A rate factor of 0 is accepted as a value of its own, although 0.02 is
// refused as below the range, and 1.0 gets a different message from other factors.
INSTANTIATE_TEST_SUITE_P(
    All, GoodInput,
    testing::Values(good_case{{"-lz", "-ld2", "-d2l", "-e", "-p", "-s3", "-g2.0", "-Wr", "-W0", "-G+10-20"}, {}, ""},
                    good_case{{"-a0", "-aq2", "-ac0", "-aP", "-apv0.5", "-apb-1", "-amv1", "-amb0", "-aw", "-aw-1"}, {}, ""},
                    good_case{{"-w-2147483648"}, {}, ""},
                    good_case{{}, {"SKPLAY_SYS_READ_STRATEGY=2"}, "setting systems read strategy to 2"},
                    good_case{{}, {"SKPLAY_PARSING_CONTROL=1"}, "using only video parsing"},
                    good_case{{}, {"SKPLAY_CACHED_IDCT_MODE=0"}, "idct cache disabled"},
                    good_case{{}, {"SKPLAY_DISPLAY_THREAD_MODE=1"}, "will not use display thread"},
                    good_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=1.0"}, "using nominal framerate"},
                    good_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=0"}, "using playback rate factor = 0.0000"},
                    good_case{{}, {"SKPLAY_SYNC_RATE_FACTOR=0.5"}, "using playback rate factor = 0.5000"},
                    good_case{{}, {"SKPLAY_MATRIX_COEFFICIENTS=1"},
                              "using matrix coefficients id for YCrCb to RGB conversion: 1"}),
    case_name<good_case>);

// -w sets single bits and -w<negative> replaces the mask: bit 12 adds the source position, bit 11 the time.
TEST(Cli, MessageMaskBitsShapeThePrefix)
{
    auto plain = skplay({"-w0"});
    EXPECT_TRUE(has_line(plain.out, "[%d,%d] skplay: started, pid = %d")) << plain.out;

    // Bits 0, 12 and 11 add up to 1 + 4096 + 2048 = 6145. The prefix has a fixed order, position
    // before time.
    auto rich = skplay({"-w0", "-w12", "-w11"});
    EXPECT_TRUE(has_line(rich.out, "[%d,%d] skplay: start.cpp:%d: t=%f: started, pid = %d")) << rich.out;

    // -w-1 clears the mask again: nothing but the unconditional lines.
    auto quiet = skplay({"-w0", "-w-1"});
    EXPECT_EQ(quiet.out.find("started"), std::string::npos) << quiet.out;
}

// An X display that cannot be opened is named, before start-up stops.
TEST(Cli, AnUnusableDisplayIsNamed)
{
    // DISPLAY is to be the variable that decides and that the message names, so SKPLAY_DISPLAY is
    // removed. skplay appends its own names to this list and keeps the entry.
    run_options opt;
    opt.env = {"DISPLAY=:9999"};
    opt.unset = {"SKPLAY_DISPLAY"};
    auto r = skplay({"-a0"}, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.out, "[%d,%d] skplay: error: X: cannot open X11 display \":9999\" (check env variable DISPLAY)"))
        << r.out;
    // Two lines are expected from one failure: the error with the cause, then this fatal line,
    // which ends the start-up.
    EXPECT_EQ(fatal_line(r.out), "disp: cannot select default VOH handler: unknown error (status=-1)");
}
