// The display services' own record: the frame pool, the lists, the display thread's command
// slot and locks, and the handler registry's entries. Only disp.cpp and its tests see it; the
// rest of the player goes through display/disp.h.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "display/disp.h"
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
    // The consumer waits on dt_list_cond for a frame or a command (not for a frame's time).
    uint32_t consumer_waiting;
};

// Creates the locks and conditions and starts the display thread.
int disp_start_display_thread(Z *z);
// Hands a command and its argument words (or none) to the display thread; returns the status
// of the command before it.
int disp_set_command(Z *z, uint32_t command, const dt_word *args = nullptr);
