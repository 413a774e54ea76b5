// Video decoding speed: skframes (our decoder, I pictures of an intra-only stream) beside
// ffmpeg's single-threaded decode of the same stream in the same run, as pictures per second,
// each a whole program writing raw I420 to /dev/null.
//
// Usage: bench_video_decode [STREAM]
//   Without STREAM a 20-second 352x288 intra-only stream at quantiser scale 4 is made with ffmpeg.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv)
{
    std::string frames = directory_of(argv[0]) + "/../skframes";
    if (access(frames.c_str(), X_OK) != 0)
        frames = directory_of(argv[0]) + "/skframes";
    std::string stream;
    const int pictures = 500;
    if (argc > 1) {
        stream = argv[1];
    } else {
        stream = "/tmp/bench_video_decode_" + std::to_string(getpid()) + ".m1v";
        std::string make = "ffmpeg -nostdin -loglevel error -y -threads 1 -f lavfi -i testsrc2=size=352x288:rate=25:"
                           "duration=20 -c:v mpeg1video -g 1 -bf 0 -q:v 4 -f mpeg1video " + stream;
        if (std::system(make.c_str()) != 0) {
            fprintf(stderr, "bench_video_decode: cannot make the stream with ffmpeg\n");
            return 1;
        }
    }
    double ours = timed(frames + " -s3 " + stream + " /dev/null 2>/dev/null");
    double theirs = timed("ffmpeg -nostdin -loglevel error -threads 1 -i " + stream +
                          " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y /dev/null");
    if (argc <= 1)
        unlink(stream.c_str());
    if (ours < 0 || theirs < 0) {
        fprintf(stderr, "bench_video_decode: a decoder failed\n");
        return 1;
    }
    if (argc > 1) {
        printf("skframes %.3f s, ffmpeg (one thread) %.3f s, ratio %.2f\n", ours, theirs, ours / theirs);
    } else {
        printf("skframes %.0f pictures/s, ffmpeg (one thread) %.0f pictures/s, ratio %.2f\n", pictures / ours,
               pictures / theirs, ours / theirs);
    }
    return 0;
}
