// Runs a fuzz target's function over files, without libFuzzer: the ordinary test build replays
// every input a fuzzer ever failed on, and the seeds, through it.
//
//   fuzz_TARGET_replay FILE-OR-DIRECTORY...
//
// Each input must come back within a few seconds; the sanitizers of the build report the rest.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

constexpr unsigned SECONDS_PER_INPUT = 10;

const char *Current = "";

void on_alarm(int)
{
    static const char text[] = "fuzz replay: an input did not come back within 10 s: ";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    (void)!write(STDERR_FILENO, Current, strlen(Current));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

std::vector<uint8_t> read_all(const std::string &path)
{
    std::vector<uint8_t> bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        fclose(f);
    } else {
        fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        exit(1);
    }
    return bytes;
}

// The files named, and those of the directories named (not below them), sorted.
std::vector<std::string> inputs(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue; // a target with no kept failures has no folder
        if (!S_ISDIR(st.st_mode)) {
            files.push_back(argv[i]);
            continue;
        }
        DIR *d = opendir(argv[i]);
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string path = std::string(argv[i]) + "/" + e->d_name;
            if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(path);
        }
        if (d)
            closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    signal(SIGALRM, on_alarm);
    std::vector<std::string> files = inputs(argc, argv);
    for (const std::string &path : files) {
        std::vector<uint8_t> bytes = read_all(path);
        Current = path.c_str();
        fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        alarm(SECONDS_PER_INPUT);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        alarm(0);
    }
    fprintf(stderr, "fuzz replay: %zu inputs passed\n", files.size());
    return 0;
}
