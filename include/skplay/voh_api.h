/* Video output-handler plug-in interface: a handler opens a window or a screen, lends
 * an image for the player's conversions to write into, shows it, keeps a palette and
 * handles window events.  A plug-in is a shared object exporting VOH_register; the
 * player calls it with VOH_API_VERSION, and the plug-in fills the operations record and
 * returns that version.  Also the control messages and feedback records that the
 * built-in X11 handler exchanges with a front end.  Plain C. */
#ifndef SKPLAY_VOH_API_H
#define SKPLAY_VOH_API_H

#include <stdint.h>

#include "skplay/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOH_API_VERSION 9

/* Id of the built-in X11 handler; plug-ins get the number of handlers linked before them. */
#define VOH_ID_X11 255

struct Z;
struct yuv_image;
typedef struct display_services display_services;

/* One colour channel of the output's pixels. */
typedef struct rgb_mask {
    uint32_t mask;  /* set by the handler */
    uint8_t width;  /* number of set bits of the mask */
    uint8_t shift;  /* index of the lowest set bit, 32 for an empty mask */
    uint8_t reserved[2];
} rgb_mask;

/* The image the handler lends; the player's conversions write the picture into it. */
typedef struct voh_dithered_image {
    struct yuv_image *source;  /* the frame being converted */
    uint32_t region_left;      /* first column and line of the area to convert; */
    uint32_t region_top;       /* 0 before each lock, the lock may change them */
    uint32_t width;            /* picture area to convert, the picture's size before */
    uint32_t height;           /* each lock (the lock may change them) */
    int32_t pel_step;          /* bytes from one pel of a picture row to the next (after rotation) */
    int32_t line_step;         /* bytes from one picture row to the next (after rotation) */
    uint32_t bytes_per_pel;    /* from VOH_dithered_image_alloc */
    uint8_t *array;            /* where the picture's top-left pel goes; null: nothing is written */
    uint32_t pel_stride;       /* the image's own byte distances between pels */
    uint32_t line_stride;      /* and between rows */
    uint32_t image_width;      /* the image's size in pels */
    uint32_t image_height;
    uint32_t rot_width;        /* the image's size in pels in the picture's orientation */
    uint32_t rot_height;
    int32_t x0;                /* pel offset of the picture's top-left inside the image */
    int32_t y0;                /* (picture orientation); 0 before each lock */
    uint32_t zoom;             /* 1: the picture is shown doubled in both directions */
} voh_dithered_image;

/* Sends {u32 handler id, data} to the front end, or (standalone) switches handlers. */
typedef int (*voh_feedback_fn)(display_services *services, const void *data, uint32_t size);

/* What the player hands to VOH_init; the handler keeps the pointer and reaches the
 * player only through it. */
struct display_services {
    msg_context *msg;  /* the player's message record */
    struct Z *z;       /* the player context */
    uint32_t id;       /* this handler's id */
    voh_feedback_fn feedback;
    int (*dither_init)(display_services *services);  /* build the conversion for the current image */
    void (*dither_free)(display_services *services); /* release it */
    /* The palette the current conversion wants for at most n entries (rgb: 3 n bytes);
     * returns the number of colours m <= n, 0 or an error when it has none. */
    int (*get_clut)(display_services *services, uint32_t n, uint8_t *rgb);
    void (*refresh)(display_services *services); /* show the frame on screen again, converted anew */
    uint32_t (*get_reserved)(display_services *services); /* always 0 */
};

/* Bit 0 of the flags of VOH_window_create and VOH_set_control: the pel aspect is valid. */
#define VOH_FLAG_PEL_ASPECT_VALID 1u

/* Geometry handed to VOH_window_create. */
#define VOH_GEOMETRY_WIDTH 0
#define VOH_GEOMETRY_HEIGHT 1
#define VOH_GEOMETRY_PADDED_WIDTH 2
#define VOH_GEOMETRY_PADDED_HEIGHT 3

/* VOH_window_create's existing window: 0 makes a window, VOH_ROOT_WINDOW draws into the root. */
#define VOH_NEW_WINDOW 0u
#define VOH_ROOT_WINDOW 0xffffffffu

/* The operations of one handler; xinfo is the handler's own instance.  Unsupported
 * slots are null; slot 13 is reserved and never called. */
typedef struct voh_api {
    uint32_t version;
    /* 0 must come with a non-null instance. */
    int (*VOH_init)(display_services *services, voh_dithered_image *image, void *data, uint32_t size,
                    void **xinfo);
    void (*VOH_free)(void *xinfo);
    /* geometry: picture width, height, padded width, padded height; fd: descriptor to select on. */
    int (*VOH_window_create)(void *xinfo, uint32_t dither_type, uint32_t *geometry, uint32_t existing_window,
                             double *pel_aspect, uint32_t flags, int32_t *fd);
    void (*VOH_window_destroy)(void *xinfo);
    /* Fills allowed[1..3] (gray, ordered, colour) with 1 or 0; allowed[0] is the caller's. */
    int (*VOH_resolve_dither)(void *xinfo, uint32_t window, int32_t *allowed, uint32_t *preferred);
    /* expect: 1 when at least one event is known to wait; returns the number handled. */
    int (*VOH_read_and_handle_all_pending_events)(void *xinfo, uint32_t expect);
    int (*VOH_dithered_image_alloc)(void *xinfo, uint32_t *bytes_per_pel, uint32_t *pel_stride,
                                    uint32_t *line_stride, uint32_t *width, uint32_t *height);
    /* Must accept an instance that has no image. */
    void (*VOH_dithered_image_free)(void *xinfo);
    /* Returns 1 when the picture reaches the screen only at the unlock, 0 when what is
     * written is visible at once. */
    int (*VOH_dithered_image_lock)(void *xinfo, uint8_t **array, uint32_t *region_left, uint32_t *region_top,
                                   uint32_t *width, uint32_t *height, int32_t *x0, int32_t *y0);
    void (*VOH_dithered_image_unlock)(void *xinfo); /* shows the image */
    int (*VOH_set_clut)(void *xinfo);               /* returns the number of entries allocated */
    void (*VOH_free_clut)(void *xinfo);
    void (*VOH_reserved)(void);
    uint8_t *(*VOH_get_clut_pixel_values)(void *xinfo); /* 256 pixel values, or null */
    void (*VOH_get_rgb_masks)(void *xinfo, rgb_mask *masks); /* red, green, blue */
    int (*VOH_set_control)(void *xinfo, double *pel_aspect, uint32_t flags);
    int (*VOH_cntl)(void *xinfo, void *message, uint32_t size, struct Z *z);
} voh_api;

/* The form of VOH_register and of the built-in register functions. */
typedef uint32_t (*voh_register_fn)(voh_api *api, uint32_t version);

/* Exported by every output plug-in. */
uint32_t VOH_register(voh_api *api, uint32_t version);

/* ---- Control messages (the payload of SKPLAY_COMMAND_VOH_CNTL) ---- */

#define SKPLAY_VOH_X_CNTL_EVENT_MASK 0      /* u32 X event mask */
#define SKPLAY_VOH_X_CNTL_PRIVATE_COLORMAP 1 /* u32 0 or 1 */
#define SKPLAY_VOH_X_CNTL_RAISE 2           /* none */
#define SKPLAY_VOH_X_CNTL_LAYOUT 3          /* u32 layout */
#define SKPLAY_VOH_X_CNTL_ICON_NAME 4       /* text */
#define SKPLAY_VOH_X_CNTL_WINDOW_NAME 5     /* text */
#define SKPLAY_VOH_X_CNTL_MOVE 6            /* i32 x, i32 y */
#define SKPLAY_VOH_X_CNTL_SCALE 7           /* f64 h, f64 v */

/* Layouts of SKPLAY_VOH_X_CNTL_LAYOUT. */
#define SKPLAY_VOH_X_LAYOUT_CENTRED 0
#define SKPLAY_VOH_X_LAYOUT_FILL 1
#define SKPLAY_VOH_X_LAYOUT_TOP_LEFT 2

#define VOH_CNTL_PAYLOAD_SIZE 256

/* 264 bytes, little-endian on the pipe. */
typedef struct voh_cntl_message {
    uint32_t handler_id;
    uint32_t code;
    union {
        uint8_t bytes[VOH_CNTL_PAYLOAD_SIZE];
        char text[VOH_CNTL_PAYLOAD_SIZE]; /* ended by a NUL or by the end of the payload */
        uint32_t value;                   /* event mask, colormap choice, layout */
        struct {
            int32_t x, y;
        } move;
        struct {
            double h, v;
        } scale;
    } payload;
} voh_cntl_message;

/* ---- Feedback records (after the u32 handler id of SKPLAY_NOTIFY_VOH_FEEDBACK) ---- */

#define SKPLAY_VOH_X_FEEDBACK_TYPE_NO_SHARED_MEMORY 0 /* 4 bytes: the type */
#define SKPLAY_VOH_X_FEEDBACK_TYPE_EVENT 1            /* 100 bytes: the type, a voh_x_event */
#define SKPLAY_VOH_X_FEEDBACK_TYPE_PRIVATE_COLORMAP 2 /* 100 bytes: the type */
#define SKPLAY_VOH_X_FEEDBACK_TYPE_WINDOW_POSITION 3  /* 100 bytes: the type, i32 x, i32 y */

#define VOH_X_EVENT_SIZE 96
#define VOH_X_FEEDBACK_SIZE 100
#define VOH_X_FEEDBACK_TYPE_SIZE 4

/* A window event as the front end needs it: fixed-size fields whatever the size of
 * the X library's own event record.  Fields an event type does not have are 0. */
typedef struct voh_x_event {
    int32_t type;          /* X event type */
    uint32_t serial;       /* low 32 bits of the last request's serial number */
    uint32_t send_event;   /* 1 when it came from a SendEvent request */
    uint32_t window;       /* the window the event is reported for */
    uint32_t time;         /* server time in milliseconds (key, button, motion, crossing) */
    int32_t x, y;          /* pointer position, or origin of the area or window */
    int32_t x_root, y_root; /* pointer position on the root window */
    uint32_t width, height; /* exposed area, or window size */
    uint32_t state;        /* key and button mask before the event */
    uint32_t detail;       /* button number or key code */
    uint32_t count;        /* Expose: number of Expose events that follow */
    uint32_t border_width; /* ConfigureNotify */
    uint8_t reserved[VOH_X_EVENT_SIZE - 60];
} voh_x_event;

typedef struct voh_x_feedback {
    uint32_t type;
    union {
        voh_x_event event;
        struct {
            int32_t x, y;
        } position;
        uint8_t bytes[VOH_X_EVENT_SIZE];
    } data;
} voh_x_feedback;

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(rgb_mask) == 8, "rgb_mask is a u32 mask, two u8 and padding");
static_assert(offsetof(rgb_mask, width) == 4 && offsetof(rgb_mask, shift) == 5);
static_assert(offsetof(voh_dithered_image, region_left) == sizeof(void *));
static_assert(offsetof(voh_dithered_image, array) == (sizeof(void *) == 8 ? 40 : 32));
static_assert(offsetof(voh_dithered_image, pel_stride) == offsetof(voh_dithered_image, array) + sizeof(void *));
static_assert(offsetof(voh_dithered_image, zoom) == offsetof(voh_dithered_image, array) + sizeof(void *) + 32);
static_assert(sizeof(voh_dithered_image) == (sizeof(void *) == 8 ? 88 : 72));
static_assert(sizeof(display_services) == 9 * sizeof(void *), "display_services is nine words");
static_assert(offsetof(display_services, id) == 2 * sizeof(void *));
static_assert(offsetof(display_services, feedback) == 3 * sizeof(void *));
static_assert(offsetof(display_services, get_reserved) == 8 * sizeof(void *));
static_assert(offsetof(voh_api, VOH_init) == sizeof(void *), "the slots follow the version");
static_assert(offsetof(voh_api, VOH_reserved) == 13 * sizeof(void *));
static_assert(offsetof(voh_api, VOH_cntl) == 17 * sizeof(void *));
static_assert(sizeof(voh_api) == 18 * sizeof(void *), "version and seventeen slots");
static_assert(sizeof(voh_cntl_message) == 264, "control message is 264 bytes");
static_assert(offsetof(voh_cntl_message, payload) == 8);
static_assert(sizeof(voh_x_event) == VOH_X_EVENT_SIZE);
static_assert(offsetof(voh_x_event, reserved) == 60);
static_assert(sizeof(voh_x_feedback) == VOH_X_FEEDBACK_SIZE, "feedback record is 100 bytes");
static_assert(offsetof(voh_x_feedback, data) == VOH_X_FEEDBACK_TYPE_SIZE);
#else
_Static_assert(sizeof(voh_cntl_message) == 264, "control message is 264 bytes");
_Static_assert(sizeof(voh_x_feedback) == 100, "feedback record is 100 bytes");
#endif

#endif
