// Display services: the pool of six reference-counted frames the decoder decodes into, the
// display list of decoded frames waiting to be shown, the frame on screen, the estimate of
// when a frame handed over now reaches the screen; the display thread that shows the list
// and runs every operation of the output handler; and the registry of output handlers.
#pragma once

#include <cstdint>

#include "player/context.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

struct voh_handler;

// ---------------------------------------------------------------------------
// Frame pool and display list

// The display services with the built-in output handler selected and, with
// use_display_thread, the display thread running.
int disp_init(Z *z);
// The display services without output handler and without display thread, for programs that
// take the display thread's place through disp_next_frame and disp_frame_shown.
int disp_init_without_output(Z *z);
// Releases the display services; with the display thread it returns after the thread ended.
int disp_free(Z *z);
int disp_allocate_yuv_frames(Z *z);
int disp_free_yuv_frames(Z *z);
// A free frame with one reference; with a display thread it waits until one is free, or
// returns null once a termination signal has set must_terminate.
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

// ---------------------------------------------------------------------------
// Display thread

// Queues a decoded frame to be shown at display_time (0: at once), or shows the frame on
// screen again when frame is null.
void disp_display_yuv_frame(Z *z, yuv_image *frame, double display_time);
// Shows the frame on screen again: posted to the display thread, or at once without one.
void disp_display_yuv_frame_now(Z *z);
// The consumer side of the display list, as the display thread runs it: waits for the next
// frame (serving commands and drain requests meanwhile) and makes it the frame on screen;
// after showing it, disp_frame_shown takes it off the list.
yuv_image *disp_next_frame(Z *z);
void disp_frame_shown(Z *z, yuv_image *frame, double shown_at);

// ---------------------------------------------------------------------------
// Output-handler registry

// The built-in handler's register function, installed as id VOH_ID_X11 by disp_init (a test
// may put a stand-in here before disp_init).
extern voh_register_fn disp_builtin_voh_register;

int disp_install_voh_handler(Z *z, voh_register_fn reg, uint32_t id);
int disp_link_voh_handler(Z *z, const char *path, uint32_t *id);
voh_handler *disp_get_voh_handler_from_id(Z *z, uint32_t id);
int disp_select_voh_handler_from_id(Z *z, uint32_t id);
int disp_select_voh_handler(Z *z, voh_handler *h);
int disp_init_voh_handler_from_id(Z *z, uint32_t id, void *data, uint32_t size);
int disp_free_voh_handler_from_id(Z *z, uint32_t id);
int disp_voh_handler_cntl(Z *z, uint32_t id, void *message, uint32_t size);
// A handler switch asked for from inside a handler's operation (its feedback): recorded, and
// carried out by the main thread at its next disp_run_requested_voh_handler.
void disp_request_voh_handler(Z *z, int32_t id);
// Selects the handler last requested, if any: the main thread's part of a feedback switch.
int disp_run_requested_voh_handler(Z *z);

// Operations of the current handler (on the display thread when there is one).
int disp_create_window(Z *z);
int disp_destroy_window(Z *z);
int disp_resolve_dither(Z *z, int32_t allowed[4], uint32_t *preferred);
int disp_set_pel_aspect_ratio(Z *z, double ratio);
// Rotations of the picture in the output image, the values disp_rotate takes.
constexpr uint32_t DISP_ROTATE_NONE = 0, DISP_ROTATE_CLOCKWISE = 1, DISP_ROTATE_COUNTERCLOCKWISE = 2,
                   DISP_ROTATE_HALF = 3;
int disp_rotate(Z *z, uint32_t rotation);
int disp_use_existing_window(Z *z, uint32_t window);
int disp_read_and_handle_all_pending_events(Z *z, uint32_t expect);
int disp_dither_init(Z *z);
int disp_dither_free(Z *z);
// The palette and mask slots, called in the calling thread (the dither classes' init and free).
int disp_set_clut(Z *z);
void disp_free_clut(Z *z);
uint8_t *disp_get_clut_pixel_values(Z *z);
// disp_get_rgb_masks is declared with the colour class (display/color.h).
int disp_set_icon_name(Z *z, const char *text);
int disp_set_window_name(Z *z, const char *text);
int disp_set_scale_factors(Z *z, double h, double v);
