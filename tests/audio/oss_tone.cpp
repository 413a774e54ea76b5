// Plays a test tone through the OSS driver, as the decoder would, and writes a note to OUT
// (an ordinary file, to show that other files are untouched by a preloaded stand-in device).
//
//   sk_oss_tone RATE CHANNELS SECONDS OUT
//
// Frames of 1152 samples go to the driver; playback starts once 0.2 s are queued; a write
// that finds the device closed reopens it and goes on with the next frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "audio/mad.h"
#include "test_tone.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: sk_oss_tone RATE CHANNELS SECONDS OUT\n");
        return 2;
    }
    audio_format f{};
    f.rate = uint32_t(atoi(argv[1]));
    f.period = 1.0 / f.rate;
    f.channels = uint32_t(atoi(argv[2]));
    f.bytes_per_sample = 2;
    f.frame_shift = f.channels == 2 ? 2 : 1;
    std::vector<uint8_t> pcm = test_tone(f.rate, f.channels, atof(argv[3]));

    msg_context msg{MSG_GENERAL | MSG_ERRORS, "sk_oss_tone", nullptr};
    mad_ops ops{};
    if (mad_register(&ops, MAD_API_VERSION) != MAD_API_VERSION)
        return 1;
    void *driver = nullptr;
    uint32_t caps = 0;
    if (ops.mad_init(&driver, &msg, &caps) != 0)
        return 1;
    int opens = 0, dropped = 0;
    bool open = false, started = false;
    size_t frame = 1152 * f.channels * 2;
    for (size_t at = 0; at < pcm.size(); at += frame) {
        if (!open) {
            if (int s = ops.mad_open(driver, &f)) {
                printf("open failed: %d\n", s);
                return 1;
            }
            open = true;
            started = false;
            ++opens;
        }
        size_t n = std::min(frame, pcm.size() - at);
        uint8_t *buf = nullptr;
        ops.mad_get_buffer(driver, uint32_t(n), &buf);
        memcpy(buf, pcm.data() + at, n);
        int s = ops.mad_write(driver, buf, uint32_t(n), nullptr);
        if (s == SK_ERR_NO_DEVICE) {
            open = false;
            ++dropped;
            continue;
        }
        if (s != 0) {
            printf("write failed: %d\n", s);
            return 1;
        }
        if (!started && ops.mad_get_delay(driver) >= 0.2) {
            ops.mad_start(driver);
            started = true;
        }
    }
    if (!started)
        ops.mad_start(driver);
    while (ops.mad_get_delay(driver) > 0)
        usleep(10000);
    double volume = -1, balance = -1;
    int vs = ops.mad_get_volume_and_balance(driver, &volume, &balance, 1);
    ops.mad_close(driver);
    ops.mad_free(driver);

    char note[128];
    int len = snprintf(note, sizeof note, "caps %u opens %d dropped %d volume %d %.2f %.2f\n", caps, opens,
                       dropped, vs, volume, balance);
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, note, size_t(len)) != len || ::close(fd) != 0)
        return 1;
    return 0;
}
