// Running a program under test: arguments, environment, captured output, a time bound.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int exit_code = -1;   // exit status when the program exited
    int signal = 0;       // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
};

struct run_options {
    std::vector<std::string> env;      // NAME=value entries added to the environment
    std::vector<std::string> unset;    // names removed from the environment
    std::vector<int> keep_fds;         // descriptors the program inherits as they are
    double timeout_seconds = 30;
};

// A program started and not yet waited for.
struct spawned_program {
    int pid = -1;
    int out_fd = -1, err_fd = -1;
    double deadline = 0;
};

spawned_program spawn_program(const std::vector<std::string> &argv, const run_options &opt = {});
// Collects the output until the program ends (killed at its deadline) and reaps it.
run_result finish_program(spawned_program &p);
run_result run_program(const std::vector<std::string> &argv, const run_options &opt = {});

// Runs a program that reads a pipe as its input: every argument "fd:PIPE" becomes "fd:N" of the
// pipe's reading end, and the bytes are written into the pipe in pieces of 700 bytes, each
// after a pause of half a millisecond, so that the reader sees short reads; then it is closed.
run_result run_reading_pipe(std::vector<std::string> argv, const std::string &bytes, run_options opt = {});

// Path of a program at the top of the build tree.
std::string build_program(const std::string &name);

// The display of the tests' own X server ("DISPLAY=:N" for run_options::env), from the xvfb fixture.
std::string test_display();
