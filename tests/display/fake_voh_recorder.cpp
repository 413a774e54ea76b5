// The stand-in output handler's recorder and configurations (see fake_voh.h).
#include <map>
#include <mutex>
#include <unistd.h>

#include "fake_voh.h"
#include "runtime/xtime.h"

namespace {

std::mutex Lock;
std::vector<fake_call> Calls;
// Map elements do not move when others are added, so a configuration handed out stays valid until
// fake_reset.
std::map<uint32_t, fake_voh_config> Configs;
std::map<uint32_t, std::vector<uint8_t>> Images;
std::map<uint32_t, std::vector<std::vector<uint8_t>>> Messages;
std::map<uint32_t, std::vector<uint8_t>> Palettes;
std::function<void(const fake_call &)> Probe;

fake_voh_config full_colour()
{
    // Everything starts at zero, so only mode 3 is allowed, and feedback, zoom and the forced
    // palette answer are off.
    fake_voh_config c{};
    c.allowed[3] = 1;
    c.preferred = 3;
    c.lock_result = 1;
    c.image_width = c.image_height = 64;
    c.bytes_per_pel = 4;
    c.masks[0] = 0xff0000;
    c.masks[1] = 0xff00;
    c.masks[2] = 0xff;
    c.clut_size = 256;
    return c;
}

// The caller must hold Lock, which is not recursive and so cannot be taken again here. An unknown
// handler gets the defaults on first use.
fake_voh_config &config_locked(uint32_t handler)
{
    auto it = Configs.find(handler);
    if (it == Configs.end())
        it = Configs.emplace(handler, full_colour()).first;
    return it->second;
}

} // namespace

extern "C" void fake_voh_record(uint32_t handler, uint32_t op, uint32_t arg)
{
    std::lock_guard<std::mutex> g(Lock);
    Calls.push_back({handler, op, arg, int(gettid()), xtime_now()});
    // The call is stored first, so the probe sees it in place. Lock is still held: a probe that
    // calls fake_calls() or another function here would deadlock.
    if (Probe)
        Probe(Calls.back());
}

extern "C" fake_voh_config *fake_voh_config_of(uint32_t handler)
{
    // Covers the lookup and a possible insertion, not later use of the pointer.
    std::lock_guard<std::mutex> g(Lock);
    return &config_locked(handler);
}

extern "C" void fake_voh_shown(uint32_t handler, const uint8_t *pixels, uint32_t size)
{
    std::lock_guard<std::mutex> g(Lock);
    Images[handler].assign(pixels, pixels + size);
}

extern "C" void fake_voh_cntl_received(uint32_t handler, const void *message, uint32_t size)
{
    std::lock_guard<std::mutex> g(Lock);
    auto *b = static_cast<const uint8_t *>(message);
    Messages[handler].emplace_back(b, b + size);
}

extern "C" void fake_voh_clut_set(uint32_t handler, const uint8_t *rgb, uint32_t n)
{
    std::lock_guard<std::mutex> g(Lock);
    Palettes[handler].assign(rgb, rgb + 3 * size_t(n));
}

std::vector<fake_call> fake_calls()
{
    std::lock_guard<std::mutex> g(Lock);
    return Calls;
}

void fake_reset()
{
    std::lock_guard<std::mutex> g(Lock);
    Calls.clear();
    Configs.clear();
    Images.clear();
    Messages.clear();
    Palettes.clear();
    Probe = nullptr;
}

void fake_set_probe(std::function<void(const fake_call &)> probe)
{
    std::lock_guard<std::mutex> g(Lock);
    Probe = std::move(probe);
}

fake_voh_config &fake_config(uint32_t handler)
{
    std::lock_guard<std::mutex> g(Lock);
    return config_locked(handler);
}

std::vector<uint8_t> fake_last_image(uint32_t handler)
{
    std::lock_guard<std::mutex> g(Lock);
    // Indexing adds an empty entry for a handler that has shown nothing, so even this read changes
    // the map and needs the lock.
    return Images[handler];
}

std::vector<uint8_t> fake_last_cntl(uint32_t handler)
{
    std::lock_guard<std::mutex> g(Lock);
    const auto &all = Messages[handler];
    return all.empty() ? std::vector<uint8_t>() : all.back();
}

std::vector<std::vector<uint8_t>> fake_cntl_messages(uint32_t handler)
{
    std::lock_guard<std::mutex> g(Lock);
    return Messages[handler];
}

std::vector<uint8_t> fake_last_clut(uint32_t handler)
{
    std::lock_guard<std::mutex> g(Lock);
    return Palettes[handler];
}

const char *fake_op_name(uint32_t op)
{
    // Must keep the order of fake_op; codes from 15 up give "?".
    static const char *const names[] = {"init",       "free",   "window_create", "window_destroy", "resolve",
                                        "events",     "alloc",  "image_free",    "lock",           "unlock",
                                        "masks",      "set_control", "cntl",     "set_clut",       "free_clut"};
    return op < sizeof names / sizeof *names ? names[op] : "?";
}
