/* Input-handler plug-in interface: a handler turns a stream URL into a byte source.
 * A plug-in is a shared object exporting SIH_register; the player calls it with
 * SIH_API_VERSION, and the plug-in fills the operations record and returns that version.
 * Plain C. */
#ifndef SKPLAY_SIH_API_H
#define SKPLAY_SIH_API_H

#include <stdint.h>

#include "skplay/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIH_API_VERSION 4

/* Results of SIH_read besides 0 and failures (errno values or the system's codes). */
#define SIH_READ_WOULD_BLOCK (-3) /* nothing can be read now */
#define SIH_READ_NO_ROOM (-2)     /* the buffer is smaller than one datagram */

/* Ids of the built-in handlers; plug-ins get the number of handlers linked before them. */
#define SIH_ID_FILE 255
#define SIH_ID_FD 254
#define SIH_ID_VCD 253
#define SIH_ID_PORT 252
#define SIH_ID_HTTP_FTP 251

/* The Video CD handler's control block {u32 handler id, u32 code, ...} and its feedback. */
#define SKPLAY_SIH_VCD_CNTL_EJECT 0
#define SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS 0

/* Sent once the table of contents is read: the tracks that can hold video. */
typedef struct sih_vcd_feedback_tracks {
    uint32_t type;  /* SKPLAY_SIH_VCD_FEEDBACK_TYPE_TRACKS */
    uint32_t count; /* possible video tracks */
    uint32_t first; /* the first of them, relative to the disc's first track */
} sih_vcd_feedback_tracks;

struct Z;
typedef struct input_services input_services;

/* Sends {u32 handler id, data} to the front end. */
typedef int (*sih_feedback_fn)(input_services *services, const void *data, uint32_t size);

/* What the player hands to a handler; the handler keeps the pointer in its instance. */
struct input_services {
    msg_context *msg;     /* the player's message record */
    struct Z *z;          /* the player context */
    int32_t id;           /* this handler's id */
    sih_feedback_fn feedback;
};

/* Geometry of the stream input buffer; SIH_packet_info may change any of it. */
typedef struct sib_packet_info {
    uint32_t packet_count;
    uint32_t packet_gross_size;   /* bytes of one packet's block */
    uint32_t packet_payload_size; /* bytes read into one packet (at most 65535) */
    uint32_t packet_offset;       /* where the payload starts in the block */
    uint32_t prefetch_trigger_list;
    uint32_t prefetch_trigger_free;
} sib_packet_info;

/* Slots 1 to 7 must be set; a null slot 8 to 13 means the operation is absent. */
typedef struct sih_api {
    uint32_t version;
    int (*SIH_probe)(input_services *services, const char *url); /* 0: this handler takes the URL */
    int (*SIH_init)(input_services *services, const char *init, void **instance);
    int (*SIH_free)(void *instance);
    int (*SIH_open_url)(void *instance, const char *url, void **stream);
    int (*SIH_close)(void *stream);
    int (*SIH_fd)(void *stream, int32_t *fd); /* readable when SIH_read has something */
    int (*SIH_read)(void *stream, void *buffer, uint32_t size, uint32_t *count); /* count 0: end */
    int (*SIH_seek)(void *stream, int32_t position);                            /* from the start */
    int (*SIH_cntl)(void *instance, void *block, uint32_t size); /* {u32 id, u32 code, payload} */
    int (*SIH_size)(void *stream, int32_t *size);
    void (*SIH_packet_info)(void *stream, sib_packet_info *info);
    void (*SIH_notify_free)(void *stream, uint32_t free_packets);
    void (*SIH_notify_rate)(void *stream, double rate); /* 0 when paused */
} sih_api;

/* The form of SIH_register and of the built-in register functions. */
typedef uint32_t (*sih_register_fn)(sih_api *api, uint32_t version);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(input_services) == 4 * sizeof(void *), "input_services is four words");
static_assert(offsetof(input_services, id) == 2 * sizeof(void *));
static_assert(sizeof(sib_packet_info) == 24, "sib_packet_info is six u32");
static_assert(sizeof(sih_vcd_feedback_tracks) == 12, "the track feedback is three u32");
static_assert(offsetof(sih_api, SIH_probe) == sizeof(void *), "the slots follow the version");
static_assert(sizeof(sih_api) == 14 * sizeof(void *), "version and thirteen slots");
#endif

#endif
