// Audio decoding speed: skaudio (our decoder, full quality) beside mpg123 on the same stream
// in the same run, as multiples of real time, each a single process with one thread writing
// its PCM to /dev/null.
//
// Usage: bench_audio_decode [STREAM]
//   Without STREAM a 60-second stereo 44.1 kHz 192 kbit/s Layer II stream is made with ffmpeg.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs a program with standard output (and, unless err is given, standard error) going to
// /dev/null or the named files; returns its wall time, or -1 when it failed.
double run(const std::vector<std::string> &argv, const char *out = "/dev/null", const char *err = "/dev/null")
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    double t0 = now();
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    double t = now() - t0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

std::string read_text(const std::string &path)
{
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string self = argv[0];
    std::string dir = self.substr(0, self.rfind('/') + 1);
    std::string skaudio = dir + "skaudio";

    char tmpl[] = "/tmp/bench_audio_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string tmp = tmpl;
    std::string stream = argc > 1 ? argv[1] : tmp + "/stream.mp2";
    if (argc <= 1 &&
        run({"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=60", "-f", "lavfi", "-i",
             "anoisesrc=color=pink:seed=1:amplitude=0.3:sample_rate=44100:duration=60", "-filter_complex",
             "[0][1]amerge=inputs=2", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2", stream}) < 0) {
        fprintf(stderr, "bench_audio_decode: ffmpeg could not make the stream\n");
        return 1;
    }

    // Duration from our own decode: PCM bytes over the rate and channels skaudio reports.
    std::string pcm = tmp + "/out.pcm", info = tmp + "/info.txt";
    if (run({skaudio, stream, pcm}, "/dev/null", info.c_str()) < 0) {
        fprintf(stderr, "bench_audio_decode: %s failed on %s\n", skaudio.c_str(), stream.c_str());
        return 1;
    }
    unsigned rate = 0, channels = 0;
    std::string text = read_text(info);
    size_t at = text.find("rate ");
    if (at == std::string::npos || sscanf(text.c_str() + at, "rate %u Hz, channels %u", &rate, &channels) != 2 ||
        rate == 0 || channels == 0) {
        fprintf(stderr, "bench_audio_decode: no stream format from skaudio: %s\n", text.c_str());
        return 1;
    }
    double seconds = double(file_size(pcm)) / (2.0 * rate * channels);

    const int rounds = 5;
    double ours = 1e30, theirs = 1e30;
    for (int i = 0; i < rounds; i++) {
        double a = run({skaudio, stream, "/dev/null"});
        double b = run({"mpg123", "-q", "-s", stream});
        if (a < 0 || b < 0) {
            fprintf(stderr, "bench_audio_decode: a decoder failed (skaudio %.3f, mpg123 %.3f)\n", a, b);
            return 1;
        }
        ours = std::min(ours, a);
        theirs = std::min(theirs, b);
    }
    printf("audio decode, %s: %.1f s of %u Hz, %u channel(s); best of %d runs\n", stream.c_str(), seconds, rate,
           channels, rounds);
    printf("  skaudio: %7.3f s  %7.1f x real time\n", ours, seconds / ours);
    printf("  mpg123:  %7.3f s  %7.1f x real time\n", theirs, seconds / theirs);
    unlink(pcm.c_str());
    unlink(info.c_str());
    if (argc <= 1)
        unlink(stream.c_str());
    rmdir(tmp.c_str());
    return 0;
}
