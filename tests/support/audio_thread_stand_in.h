// The audio thread's end of the player's audio queue, for tests of the player's side of the
// link: reports sent as the thread sends them, and the messages the player sent it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "player/context.h"
#include "skplay/pmp.h"

struct audio_thread_stand_in {
    Z *z;
    pmp_queue *queue = nullptr;

    // The player's audio queue and audio mode 1, as once the thread has started.
    explicit audio_thread_stand_in(Z *player) : z(player)
    {
        EXPECT_EQ(pmp_create_queue(&queue, 0), 0);
        EXPECT_EQ(pmp_child_init(queue, &z->audio_queue), 0);
        z->audio_mode = 1;
        z->audio_started = 1;
    }
    ~audio_thread_stand_in()
    {
        z->audio_mode = 0;
        if (z->audio_queue) // the player lets go of a thread that stops answering
            pmp_delete_queue(z->audio_queue);
        z->audio_queue = nullptr;
        pmp_delete_queue(queue);
    }
    audio_thread_stand_in(const audio_thread_stand_in &) = delete;
    audio_thread_stand_in &operator=(const audio_thread_stand_in &) = delete;

    void report(uint16_t type, uint16_t kind, const void *payload, uint16_t size)
    {
        pmp_header h{0, kind, type, size};
        EXPECT_EQ(pmp_send_msg(queue, &h, payload), 0);
    }
    void report_int(uint16_t type, int32_t v) { report(type, SKPLAY_PMP_KIND_INT, &v, sizeof v); }
    void report_double(uint16_t type, double v) { report(type, SKPLAY_PMP_KIND_DOUBLE, &v, sizeof v); }

    struct message {
        uint16_t type, kind;
        std::vector<uint8_t> payload;
    };
    // What the player sent, in order.
    std::vector<message> received()
    {
        std::vector<message> out;
        pmp_header h;
        std::vector<uint8_t> buffer(4096);
        while (pmp_check(queue) && pmp_receive_msg(queue, &h, buffer.data(), unsigned(buffer.size())) == 0)
            out.push_back({h.type, uint16_t(h.flags & SKPLAY_PMP_KIND_MASK),
                           std::vector<uint8_t>(buffer.begin(), buffer.begin() + h.size)});
        return out;
    }
    std::vector<uint16_t> received_types()
    {
        std::vector<uint16_t> t;
        for (const message &m : received())
            t.push_back(m.type);
        return t;
    }
};
