// The audio thread's part in the player's credit protocol, played by a thread of the tests: it
// answers each flush request, asks for data after each restart and again whenever all the data
// it asked for has come (each credit from a chooser), drops data and time stamps between a
// flush and the next restart as the audio thread does, and records what it keeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_com.h"
#include "support/audio_thread_stand_in.h"

struct audio_endpoint {
    // What the endpoint kept, in arrival order.
    struct record {
        std::string data;                                // the bytes of the data messages
        std::vector<std::pair<size_t, double>> stamps;   // time stamps and the data size when each came
        std::vector<uint32_t> message_sizes;             // of each data message kept
        uint32_t requests = 0, flushes = 0, restarts = 0;
        uint32_t overruns = 0;                           // data messages beyond the credit
    };

    // Starts the thread on the player's audio queue (audio mode 1, as once the thread started).
    audio_endpoint(Z *player, std::function<uint32_t()> next_credit)
        : link(player), credit(std::move(next_credit)), thread([this] { run(); })
    {
    }
    ~audio_endpoint()
    {
        // The player's side asks the thread to end, as at shut-down.
        pmp_header h{0, SKPLAY_PMP_KIND_VOID, A2S_COM_QUIT, 0};
        pmp_send_msg(link.z->audio_queue, &h, nullptr);
        thread.join();
    }
    audio_endpoint(const audio_endpoint &) = delete;
    audio_endpoint &operator=(const audio_endpoint &) = delete;

    record snapshot()
    {
        std::lock_guard<std::mutex> l(m);
        return kept;
    }
    // Waits until at least n data bytes were kept; false when the time ran out first.
    bool wait_for_bytes(size_t n, double seconds)
    {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), [&] { return kept.data.size() >= n; });
    }

  private:
    audio_thread_stand_in link;
    std::function<uint32_t()> credit;
    std::mutex m;
    std::condition_variable changed;
    record kept;
    uint32_t outstanding = 0;
    bool flushing = false;
    std::thread thread;

    void request()
    {
        outstanding = credit();
        kept.requests++;
        link.report_int(S2A_COM_DATA_REQUEST, int32_t(outstanding));
    }

    void run()
    {
        std::vector<uint8_t> buffer(4096);
        for (;;) {
            pmp_header h;
            if (pmp_receive_msg(link.queue, &h, buffer.data(), unsigned(buffer.size())) != 0)
                return;
            std::lock_guard<std::mutex> l(m);
            switch (h.type) {
            case A2S_COM_QUIT: return;
            case A2S_COM_FLUSH_MESSAGES:
                link.report(S2A_COM_FLUSH_MESSAGES_ACK, SKPLAY_PMP_KIND_VOID, nullptr, 0);
                flushing = true;
                outstanding = 0;
                kept.flushes++;
                break;
            case A2S_COM_RESTART:
                kept.restarts++;
                flushing = false;
                if (outstanding == 0)
                    request();
                break;
            case A2S_COM_PTS:
                if (!flushing) {
                    double v;
                    memcpy(&v, buffer.data(), sizeof v);
                    kept.stamps.push_back({kept.data.size(), v});
                }
                break;
            case A2S_COM_DATA:
                if (flushing)
                    break;
                kept.data.append(reinterpret_cast<const char *>(buffer.data()), h.size);
                kept.message_sizes.push_back(h.size);
                if (h.size > outstanding) {
                    kept.overruns++;
                    outstanding = 0;
                } else {
                    outstanding -= h.size;
                }
                if (outstanding == 0)
                    request();
                changed.notify_all();
                break;
            default: break;
            }
        }
    }
};
