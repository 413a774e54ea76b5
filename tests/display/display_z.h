// A player context for the display services' tests: the player's defaults, the conversion
// tables and the dither record, a front end's end of the notification pipes, and a sequence
// of a chosen size whose frames can be filled and handed to the display.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/disp_ipl.h"
#include "display/display.h"
#include "display/dith.h"
#include "display/yuvtorgb.h"
#include "player/start.h"
#include "skplay/pmp.h"
#include "support/test_context.h"

struct notification_record {
    int type;
    std::vector<uint8_t> payload;
    int32_t as_int() const
    {
        int32_t v = 0;
        memcpy(&v, payload.data(), payload.size() < 4 ? payload.size() : 4);
        return v;
    }
};

class display_z {
public:
    Z *z = nullptr;
    pmp_queue *front_end = nullptr; // the front end's view of the player's pipes, under remote control

    // use_display_thread comes from SKPLAY_DISPLAY_THREAD_MODE as at start-up.
    explicit display_z(bool display_thread, bool remote = true)
    {
        options o;
        z = make_test_context(&o);
        setenv("SKPLAY_DISPLAY_THREAD_MODE", display_thread ? "0" : "1", 1);
        read_environment(z, &o);
        unsetenv("SKPLAY_DISPLAY_THREAD_MODE");
        yuvtorgb_init(z);
        if (dith_init(z) != 0)
            abort();
        if (remote && pmp_create_queue(&front_end, 0) == 0 && pmp_child_init(front_end, &z->gui_queue) == 0)
            z->remote = 1;
    }
    ~display_z()
    {
        if (z->disp) {
            if (z->sequence_already_initialized)
                disp_free_yuv_frames(z);
            disp_free(z);
        }
        dith_free(z);
        z->remote = 0;
        if (z->gui_queue)
            pmp_delete_queue(z->gui_queue);
        if (front_end)
            pmp_delete_queue(front_end);
        free_test_context(z);
    }
    display_z(const display_z &) = delete;
    display_z &operator=(const display_z &) = delete;

    // A sequence of w x h pictures: the pool allocated, as after a sequence header.
    void start_sequence(uint32_t w, uint32_t h, double frame_period = 0.04)
    {
        z->horizontal_size = w;
        z->vertical_size = h;
        z->padded_width = (w + 15) & ~15u;
        z->padded_height = (h + 15) & ~15u;
        z->image_type = D_YUV;
        z->frame_period = frame_period;
        z->sequence_already_initialized = 1;
        ASSERT_EQ(disp_allocate_yuv_frames(z), 0);
    }
    // A decoded frame of one colour, with a temporal reference to know it by.
    yuv_image *frame(uint8_t y, uint8_t cb, uint8_t cr, uint32_t reference = 0)
    {
        yuv_image *f = disp_get_yuv_frame(z);
        memset(f->Y.data, y, size_t(f->Y.width) * f->Y.height);
        memset(f->Cb.data, cb, size_t(f->Cb.width) * f->Cb.height);
        memset(f->Cr.data, cr, size_t(f->Cr.width) * f->Cr.height);
        f->picture_info.temporal_reference = reference;
        f->decoded = 1;
        return f;
    }
    // Shows a frame of one colour at once, lets the decoder go of it, and waits until it was shown.
    void show(uint8_t y, uint8_t cb = 128, uint8_t cr = 128, uint32_t reference = 0)
    {
        yuv_image *f = frame(y, cb, cr, reference);
        dither_and_display_frame(z, f, 0);
        disp_unlink_yuv_frame(z, f);
        settle();
        if (z->use_display_thread)
            disp_drain(z);
    }
    // Waits until every command posted to the display thread without waiting has completed.
    void settle()
    {
        if (z->use_display_thread) {
            disp_set_command(z, DT_COM_SYNC);
            disp_set_command(z, DT_COM_SYNC);
        }
    }
    // Every notification that waits in the pipe.
    std::vector<notification_record> notifications()
    {
        std::vector<notification_record> out;
        if (!front_end)
            return out;
        pmp_header h;
        std::vector<uint8_t> buffer(SKPLAY_MAX_PAYLOAD);
        while (pmp_check(front_end) && pmp_receive_msg(front_end, &h, buffer.data(), unsigned(buffer.size())) == 0)
            out.push_back({h.type, std::vector<uint8_t>(buffer.begin(), buffer.begin() + h.size)});
        return out;
    }
    // The notifications of one type, in order.
    static std::vector<notification_record> of_type(const std::vector<notification_record> &all, int type)
    {
        std::vector<notification_record> out;
        for (const auto &n : all)
            if (n.type == type)
                out.push_back(n);
        return out;
    }
};
