// A stand-in audio output driver that records PCM in memory.
#include "support/pcm_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/audiolib.h"

// The sink that sink_init hands out. The test owns it and must set it before the driver is
// initialised and keep it alive while in use.
pcm_sink *Pcm_sink = nullptr;

namespace {

pcm_sink *sink(void *driver) { return static_cast<pcm_sink *>(driver); }

int sink_init(void **driver, msg_context *, uint32_t *caps)
{
    // A missing sink reports no device; a non-zero init_status is returned as the failure the test
    // asked for.
    if (!Pcm_sink || Pcm_sink->init_status)
        return Pcm_sink ? Pcm_sink->init_status : SK_ERR_NO_DEVICE;
    *driver = Pcm_sink;
    *caps = Pcm_sink->caps;
    return 0;
}

void sink_free(void *driver) { sink(driver)->freed = true; }

int sink_open(void *driver, const audio_format *f)
{
    pcm_sink *p = sink(driver);
    // A refused rate is recorded and leaves opens and the open flag untouched.
    if (p->refuse_all || std::find(p->refuse_rates.begin(), p->refuse_rates.end(), f->rate) != p->refuse_rates.end()) {
        p->refused.push_back(f->rate);
        return EINVAL;
    }
    p->opens.push_back(*f);
    p->open = true;
    return 0;
}

void sink_close(void *driver)
{
    pcm_sink *p = sink(driver);
    p->closes++;
    p->open = false;
}

int sink_get_buffer(void *driver, uint32_t bytes, uint8_t **buffer)
{
    pcm_sink *p = sink(driver);
    p->buffer_requests.push_back(bytes);
    // The request is recorded even when it is too large to be met.
    if (bytes > sizeof p->buffer)
        return SK_ERR_INVALID_PARAMETERS;
    // What the decoder does not write stays recognisable.
    memset(p->buffer, 0xA5, sizeof p->buffer);
    *buffer = p->buffer;
    return 0;
}

int sink_write(void *driver, const uint8_t *bytes, uint32_t length, mal_pts_entry *entry)
{
    pcm_sink *p = sink(driver);
    if (!p->open) {
        p->writes_while_closed++;
        return SK_ERR_NO_DEVICE;
    }
    int r = 0;
    // Results queued by the test are used up one per write; once the queue is empty, writes
    // succeed.
    if (!p->write_results.empty()) {
        r = p->write_results.front();
        p->write_results.pop_front();
    }
    // Losing the device closes the sink, so further writes count in writes_while_closed until it
    // is opened again.
    if (r == SK_ERR_NO_DEVICE)
        p->open = false;
    if (r)
        return r;
    // The offset is taken before the bytes are appended: after 100 bytes, the next write is
    // recorded at 100.
    p->writes.push_back({p->pcm.size(), length, entry != nullptr, entry ? entry->pts : 0.0});
    p->pcm.insert(p->pcm.end(), bytes, bytes + length);
    return 0;
}

double sink_get_delay(void *driver) { return sink(driver)->open ? sink(driver)->delay : -1.0; }

int sink_set_volume(void *, double, double, uint32_t) { return 0; }

int sink_get_volume(void *, double *, double *, uint32_t) { return -1; }

void sink_start(void *driver) { sink(driver)->starts++; }

int sink_ports(void *, uint32_t *) { return 4; }

int sink_set_ports(void *, uint32_t) { return 0; }

} // namespace

uint32_t pcm_sink_register(mad_ops *ops, uint32_t wanted)
{
    // For another version ops is left untouched, and the returned number tells the caller which
    // one is supported.
    if (wanted == MAD_API_VERSION)
        *ops = {MAD_API_VERSION, sink_init,  sink_free,       sink_open,       sink_close,
                sink_get_buffer, sink_write, sink_get_delay,  sink_set_volume, sink_get_volume,
                sink_start,      sink_ports, sink_ports,      sink_set_ports};
    return MAD_API_VERSION;
}
