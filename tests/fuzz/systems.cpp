// Fuzz target of the systems-stream parser: the input is a systems stream, parsed from memory
// with the video and the first audio stream selected, twice: in 4096-byte buffers, and in
// buffers of the size the input's last byte chooses (1 to 128 bytes; its top bit: every buffer
// is refused once first, as when no packet is free). The parse must reach the end of input,
// and each stream's payload and the packets' time stamps must not depend on how the input was
// cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "input/sih.h"
#include "support/systems_input.h"
#include "support/test_context.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "systems fuzz: %s\n", what);
    abort();
}

demuxed parse(const std::string &bytes, size_t chunk, bool gaps)
{
    options o;
    Z *z = make_test_context(&o);
    msg_set_mask(&z->msg, 0);
    sys_init(z);
    z->audio_mode = 1;
    mem_input in{bytes, chunk, gaps};
    in.attach(z);
    demuxed d = demux(z, 30);
    in.detach(z);
    sih_remove_handlers(z);
    free_test_context(z);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size - 1);
    const uint8_t choice = data[size - 1];
    demuxed whole = parse(bytes, 4096, false);
    demuxed cut = parse(bytes, 1 + (choice & 127u), choice & 128u);
    if (!whole.ended || !cut.ended)
        fail("the parse did not reach the end of input");
    size_t payload = 0;
    for (const auto &[id, b] : whole.bytes)
        payload += b.size();
    if (payload > bytes.size())
        fail("more payload than input");
    if (whole.bytes != cut.bytes)
        fail("a stream's payload depends on how the input was cut");
    if (whole.stamps.size() != cut.stamps.size())
        fail("the packets depend on how the input was cut");
    for (size_t i = 0; i < whole.stamps.size(); i++) {
        const stamp &a = whole.stamps[i], &b = cut.stamps[i];
        if (a.id != b.id || a.position != b.position || a.before != b.before || a.pts.valid != b.pts.valid ||
            a.dts.valid != b.dts.valid || (a.pts.valid && a.pts.value != b.pts.value))
            fail("a packet's place or time stamp depends on how the input was cut");
    }
    return 0;
}
