// Video decoding speed: skframes (our decoder, every picture of a stream with I, P and B
// pictures, played so that B pictures go through the IDCT cache) beside ffmpeg's
// single-threaded decode of the same stream in the same run, as pictures per second, each a
// whole program writing raw I420 to /dev/null. skframes also runs with the cache off
// (SKPLAY_CACHED_IDCT_MODE=0), and on an intra-only stream.
//
// Usage: bench_video_decode [STREAM]
//   Without STREAM two 20-second 352x288 streams at quantiser scale 4 are made with ffmpeg: one
//   with P and B pictures (-g 12 -bf 2) and one of I pictures only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Wall time of one shell command, or a negative value when it failed.
double timed(const std::string &command)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    return rc == 0 ? t.count() : -1.0;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool make_stream(const std::string &path, const char *gop)
{
    std::string make = "ffmpeg -nostdin -loglevel error -y -threads 1 -f lavfi -i testsrc2=size=352x288:rate=25:"
                       "duration=20 -c:v mpeg1video " +
                       std::string(gop) + " -q:v 4 -f mpeg1video " + path;
    return std::system(make.c_str()) == 0;
}

struct figures {
    double ours, ours_straight, theirs;
};

bool measure(const std::string &frames, const std::string &stream, figures *f)
{
    f->ours = timed(frames + " " + stream + " /dev/null 2>/dev/null");
    f->ours_straight = timed("SKPLAY_CACHED_IDCT_MODE=0 " + frames + " " + stream + " /dev/null 2>/dev/null");
    f->theirs = timed("ffmpeg -nostdin -loglevel error -threads 1 -i " + stream +
                      " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y /dev/null");
    return f->ours > 0 && f->ours_straight > 0 && f->theirs > 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string frames = directory_of(argv[0]) + "/../skframes";
    if (access(frames.c_str(), X_OK) != 0)
        frames = directory_of(argv[0]) + "/skframes";
    if (argc > 1) {
        figures f;
        if (!measure(frames, argv[1], &f)) {
            fprintf(stderr, "bench_video_decode: a decoder failed\n");
            return 1;
        }
        printf("skframes %.3f s (cache off %.3f s), ffmpeg (one thread) %.3f s, ratio %.2f\n", f.ours,
               f.ours_straight, f.theirs, f.ours / f.theirs);
        return 0;
    }
    const int pictures = 500;
    struct kind {
        const char *name, *gop;
    } kinds[] = {{"I, P and B pictures", "-g 12 -bf 2"}, {"I pictures only", "-g 1 -bf 0"}};
    for (const kind &k : kinds) {
        std::string stream = "/tmp/bench_video_decode_" + std::to_string(getpid()) + ".m1v";
        if (!make_stream(stream, k.gop)) {
            fprintf(stderr, "bench_video_decode: cannot make the stream with ffmpeg\n");
            return 1;
        }
        figures f;
        bool ok = measure(frames, stream, &f);
        unlink(stream.c_str());
        if (!ok) {
            fprintf(stderr, "bench_video_decode: a decoder failed\n");
            return 1;
        }
        printf("%-20s skframes %.0f pictures/s (cache off %.0f), ffmpeg (one thread) %.0f pictures/s, ratio %.2f\n",
               k.name, pictures / f.ours, pictures / f.ours_straight, pictures / f.theirs, f.ours / f.theirs);
    }
    return 0;
}
