// Display services: the pool of six reference-counted frames the decoder decodes into, the
// display list of decoded frames waiting to be shown, the frame on screen, and the estimate of
// when a frame handed over now reaches the screen.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "player/context.h"
#include "runtime/fifo.h"
#include "runtime/jitter.h"
#include "runtime/yuv.h"

constexpr uint32_t DISP_FRAME_COUNT = 6;

struct voh_handler;

struct disp {
    double frame_cost;     // dither_delay + show_delay of the last shown frame
    double last_show_time; // when the last frame was shown, or queued on an empty list; 0 after a flush
    pthread_t thread;
    pthread_mutex_t dt_list_mutex; // the lists, current_frame, the counts, the command slot, drain_request
    pthread_cond_t dt_list_cond;   // a frame was queued, a command set or a drain requested
    pthread_cond_t dt_free_cond;   // a frame went back to the free list
    pthread_cond_t dt_com_cond;    // the pending command completed
    pthread_mutex_t fd_mutex;
    pthread_cond_t drain_cond; // the display list became empty after a drain request
    uint32_t drain_request;
    uint32_t command;
    uint32_t command_args[3];
    int32_t command_status;
    fifo display_list; // oldest first; each entry holds a reference
    fifo free_list;    // frames nobody references
    yuv_image *current_frame; // on screen; holds a reference with a display thread
    yuv_image frames[DISP_FRAME_COUNT];
    double dither_delay;
    jit dither_delay_jit;
    double show_delay;
    double oversleep;
    uint32_t geometry[4]; // picture width, height, padded width, height
    double pel_aspect;
    fifo handlers;
    voh_handler *current_handler;
    void *xinfo;
    int32_t fd; // the output connection to select on, -1 none
    uint32_t suspended;
};

int disp_init(Z *z);
int disp_free(Z *z);
int disp_allocate_yuv_frames(Z *z);
int disp_free_yuv_frames(Z *z);
// A free frame with one reference; with a display thread it waits until one is free.
yuv_image *disp_get_yuv_frame(Z *z);
// Drops one reference; at 0 the frame returns to the free list. Returns the references left.
uint32_t disp_unlink_yuv_frame(Z *z, yuv_image *frame);
// The frame on screen; with a display thread the list lock stays held when one is returned.
yuv_image *disp_lock_displayed_image_source(Z *z);
void disp_unlock_displayed_image_source(Z *z);
void disp_drain(Z *z);
void disp_suspend(Z *z);
void disp_resume(Z *z);
double disp_get_estimated_display_time(Z *z, double now, double earliest, double *cost, double start);
int disp_flush_all(Z *z);
int32_t disp_get_fd(Z *z);

// Queues a decoded frame, or shows the frame on screen again when frame is null.
void disp_display_yuv_frame(Z *z, yuv_image *frame);
// The consumer side of the display list, as the display thread runs it: waits for the next
// frame (serving drain requests meanwhile) and makes it the frame on screen; after showing it,
// disp_frame_shown takes it off the list.
yuv_image *disp_next_frame(Z *z);
void disp_frame_shown(Z *z, yuv_image *frame, double shown_at);

// Window operations of the current output handler; without an output handler there is no
// window and they only keep what they are given.
int disp_create_window(Z *z);
int disp_destroy_window(Z *z);
int disp_set_pel_aspect_ratio(Z *z, double ratio);
