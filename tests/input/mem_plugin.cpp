// A test input plug-in serving "mem:<size>[:nosize|:slow|:fail]" streams of the test pattern
// (seed 42) from memory. "nosize": the size is unknown; "slow": nothing can be read for the
// first 200 ms; "fail": after the last byte a read fails with EIO instead of reaching the end. Control code 1 answers the number of reads in the payload's first word.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "pattern.h"
#include "skplay/sih_api.h"

namespace {

// Implements the callbacks that SIH_register hands to the player and generates the bytes on demand
// instead of storing them. Opening parses the URL into a stream object, which the later calls
// receive back as a void pointer until close deletes it. A pipe holding one byte signals
// readiness, and reads poll it before they generate data from the current position. The read
// counter is shared by the streams, not kept per stream.
struct mem_stream {
    size_t size, position;
    bool nosize, slow, fail;
    int fds[2]; // readable once data can be read
    uint32_t reads;
    std::thread opener;
};

uint32_t reads_total;

int mem_probe(input_services *, const char *url)
{
    return strncmp(url, "mem:", 4) == 0 ? 0 : EINVAL;
}

int mem_init(input_services *services, const char *, void **instance)
{
    *instance = services;
    return 0;
}

int mem_free(void *)
{
    return 0;
}

int mem_open_url(void *, const char *url, void **out)
{
    char *end = nullptr;
    // For "mem:50000:fail", n becomes 50000 and end points at ":fail". If no digit follows the
    // colon, end stays at url + 4 and the URL is refused.
    unsigned long n = strtoul(url + 4, &end, 10);
    if (end == url + 4)
        return EINVAL;
    auto *s = new mem_stream{};
    s->size = n;
    s->nosize = strcmp(end, ":nosize") == 0;
    s->slow = strcmp(end, ":slow") == 0;
    s->fail = strcmp(end, ":fail") == 0;
    if (pipe(s->fds) != 0) {
        delete s;
        return errno;
    }
    if (s->slow)
        s->opener = std::thread([w = s->fds[1]] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)!write(w, "x", 1);
        });
    else
        (void)!write(s->fds[1], "x", 1);
    *out = s;
    return 0;
}

int mem_close(void *stream)
{
    auto *s = static_cast<mem_stream *>(stream);
    // The delayed writer must finish before the pipe is closed, or it could write to a descriptor
    // number already reused elsewhere. Closing a slow stream early can therefore take up to 200
    // ms.
    if (s->opener.joinable())
        s->opener.join();
    close(s->fds[0]);
    close(s->fds[1]);
    delete s;
    return 0;
}

int mem_fd(void *stream, int32_t *fd)
{
    *fd = static_cast<mem_stream *>(stream)->fds[0];
    return 0;
}

int mem_read(void *stream, void *buffer, uint32_t size, uint32_t *count)
{
    auto *s = static_cast<mem_stream *>(stream);
    __atomic_add_fetch(&reads_total, 1, __ATOMIC_RELAXED);
    pollfd p{s->fds[0], POLLIN, 0};
    // A zero timeout makes this a pure check. The byte is never taken out of the pipe, so once
    // readable the stream stays readable.
    if (poll(&p, 1, 0) == 0)
        return SIH_READ_WOULD_BLOCK;
    size_t n = s->size - s->position < size ? s->size - s->position : size;
    // Without fail, n == 0 goes on to return status 0 with a count of 0, which is the end. Seeking
    // back makes n positive again, so a failed stream can be reread.
    if (n == 0 && s->fail)
        return EIO;
    pattern_fill(static_cast<uint8_t *>(buffer), n, 42, s->position);
    s->position += n;
    *count = uint32_t(n);
    return 0;
}

int mem_seek(void *stream, int32_t position)
{
    auto *s = static_cast<mem_stream *>(stream);
    // A position equal to the size is allowed; the next read is then at the end.
    if (position < 0 || size_t(position) > s->size)
        return EINVAL;
    s->position = size_t(position);
    return 0;
}

int mem_size(void *stream, int32_t *size)
{
    auto *s = static_cast<mem_stream *>(stream);
    if (s->nosize)
        return ENOSYS;
    *size = int32_t(s->size);
    return 0;
}

int mem_cntl(void *, void *block, uint32_t size)
{
    auto *w = static_cast<uint32_t *>(block);
    if (size < 12 || w[1] != 1)
        return EINVAL;
    w[2] = __atomic_load_n(&reads_total, __ATOMIC_RELAXED);
    return 0;
}

} // namespace

extern "C" uint32_t SIH_register(sih_api *api, uint32_t version)
{
    // The table is filled only for a matching version, but the plug-in's own version is returned
    // either way so that the caller can compare.
    if (version == SIH_API_VERSION) {
        *api = sih_api{};
        api->version = SIH_API_VERSION;
        api->SIH_probe = mem_probe;
        api->SIH_init = mem_init;
        api->SIH_free = mem_free;
        api->SIH_open_url = mem_open_url;
        api->SIH_close = mem_close;
        api->SIH_fd = mem_fd;
        api->SIH_read = mem_read;
        api->SIH_seek = mem_seek;
        api->SIH_cntl = mem_cntl;
        api->SIH_size = mem_size;
    }
    return SIH_API_VERSION;
}
