// Display services: the pool of six reference-counted frames the decoder decodes into, the
// display list of decoded frames waiting to be shown, the frame on screen, the estimate of
// when a frame handed over now reaches the screen; the display thread that shows the list
// and runs every operation of the output handler; and the registry of output handlers.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "player/context.h"
#include "runtime/fifo.h"
#include "runtime/jitter.h"
#include "runtime/yuv.h"
#include "skplay/voh_api.h"

constexpr uint32_t DISP_FRAME_COUNT = 6;

// Display-thread commands (3 is not one: it ends the program like any unknown number).
constexpr uint32_t DT_COM_SYNC = 1;
constexpr uint32_t DT_COM_CREATE_WINDOW = 2;
constexpr uint32_t DT_COM_DITHER_FREE = 4;
constexpr uint32_t DT_COM_DITHER_INIT = 5;
constexpr uint32_t DT_COM_DESTROY_WINDOW = 6;
constexpr uint32_t DT_COM_RESOLVE_DITHER = 7;   // window, int32_t allowed[4]*, uint32_t preferred*
constexpr uint32_t DT_COM_SET_PEL_ASPECT = 8;   // f64 in the first words
constexpr uint32_t DT_COM_SET_ROTATION = 9;     // rotation
constexpr uint32_t DT_COM_REFRESH = 10;
constexpr uint32_t DT_COM_INIT_VOH_HANDLER = 11; // entry, data, size
constexpr uint32_t DT_COM_FREE_VOH_HANDLER = 12; // entry
constexpr uint32_t DT_COM_SELECT_VOH_HANDLER = 13; // entry or null
constexpr uint32_t DT_COM_VOH_CNTL = 14;        // entry, message, size
constexpr uint32_t DT_COM_HANDLE_EVENTS = 15;   // expect
constexpr uint32_t DT_COM_FLUSH = 16;
constexpr uint32_t DT_COM_EXIT = 17;

// A command's three argument words: wide enough for a pointer.
using dt_word = uintptr_t;

// Rotations of the picture in the output image.
constexpr uint32_t DISP_ROTATE_NONE = 0, DISP_ROTATE_CLOCKWISE = 1, DISP_ROTATE_COUNTERCLOCKWISE = 2,
                   DISP_ROTATE_HALF = 3;

// One registered output handler.
struct voh_handler {
    voh_handler *next;
    void *dl_handle;              // the loaded plug-in; null for the built-in handler
    voh_api api;                  // filled by the handler's register function
    display_services services;    // what the handler reaches the player through
    void *xinfo;                  // the handler's instance; null = not initialised
    uint32_t rotation;            // DISP_ROTATE_*
    uint32_t existing_window;     // 0 make one, VOH_ROOT_WINDOW the root window, else a window id
    uint32_t window_created;      // the window, its image and the dither class exist
};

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
    dt_word command_args[3];
    int32_t command_status;
    fifo display_list; // oldest first; each entry holds a reference
    fifo free_list;    // frames nobody references
    yuv_image *current_frame; // on screen; holds a reference with a display thread
    yuv_image frames[DISP_FRAME_COUNT];
    double dither_delay;
    jit dither_delay_jit;
    double show_delay;
    double oversleep;
    uint32_t geometry[4]; // picture width, height, padded width, height of the window
    ::voh_dithered_image voh_dithered_image; // the image the handler lends
    double pel_aspect;
    fifo handlers; // newest first
    voh_handler *current_handler;
    void *xinfo; // the current handler's instance
    int32_t fd;  // the output connection to select on, -1 none
    uint32_t suspended;

    // The frame period when the last frame was queued, and of the frame being shown.
    double queued_frame_period, shown_frame_period;
    // A handler a feedback asked for, selected later by the main thread; -1 none.
    int32_t requested_handler;
    uint32_t own_thread; // disp_init started the display thread (disp_free waits for it)
    uint32_t in_events;  // without display thread: the handler's event handling is running
};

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

int disp_start_display_thread(Z *z);
// Hands a command and its argument words (or none) to the display thread; returns the status
// of the command before it.
int disp_set_command(Z *z, uint32_t command, const dt_word *args = nullptr);
// Queues a decoded frame, or shows the frame on screen again when frame is null.
void disp_display_yuv_frame(Z *z, yuv_image *frame);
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
