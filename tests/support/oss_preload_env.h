// The environment that puts the stand-in OSS device under a whole program (LD_PRELOAD of
// libsk_fake_oss_preload.so), with its PCM and event log going to the given files.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// The driver's own variables, which a test starts without.
inline const std::vector<std::string> Oss_driver_variables =
    {"SKPLAY_AUDIO_OSS_DELAY_METHOD", "SKPLAY_AUDIO_DEVICE_MAIN",    "SKPLAY_AUDIO_DEVICE_ULAW",
     "SKPLAY_AUDIO_OSS_FRAG_SPEC",    "SKPLAY_AUDIO_DEVICE_CONTROL", "SKPLAY_AUDIO_OSS_NO_TRIGGER",
     "SKPLAY_AUDIO_BUFFER_SIZE",      "SKPLAY_AUDIO_DELAY"};

inline std::vector<std::string> oss_preload_env(const std::string &capture, const std::string &log)
{
    // The preloaded library comes before the sanitizer's runtime in a sanitizer build.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0";
    return {"LD_PRELOAD=" + std::string(SK_BUILD_DIR) + "/libsk_fake_oss_preload.so", "ASAN_OPTIONS=" + asan_options,
            "SK_FAKE_OSS_CAPTURE=" + capture, "SK_FAKE_OSS_LOG=" + log};
}
