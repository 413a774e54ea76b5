/* Remote-control protocol between a front end and skplay: command and notification ids
 * and the records they carry.  Plain C, shared with skgui. */
#ifndef SKPLAY_G2A_API_H
#define SKPLAY_G2A_API_H

#include <stdint.h>

/* Largest payload in either direction. */
#define SKPLAY_MAX_PAYLOAD 1024

/* Front end to player. */
#define SKPLAY_COMMAND_EXIT                  2
/* Values are written out because they pass as plain numbers between two programs, so renumbering
   one breaks a front end built with the old header. The list has gaps (3 to 5, 9, 13 and 27 to 30
   among them), so a test for "between lowest and highest" does not prove that a command exists. */
#define SKPLAY_COMMAND_CLOSE                 6
#define SKPLAY_COMMAND_SAVE                  7
#define SKPLAY_COMMAND_SET_STATE             8
#define SKPLAY_COMMAND_GOTO_END              10
#define SKPLAY_COMMAND_SEEK                  11
#define SKPLAY_COMMAND_SET_LOOP              12
#define SKPLAY_COMMAND_SET_MSG_MASK          14
#define SKPLAY_COMMAND_SET_AUTO_EXIT         15
#define SKPLAY_COMMAND_SET_AUTO_PLAY         16
#define SKPLAY_COMMAND_SET_DISPLAY_MODE      17
#define SKPLAY_COMMAND_SET_GAMMA             18
#define SKPLAY_COMMAND_SET_SYNC              19
#define SKPLAY_COMMAND_SET_RATE_FACTOR       20
#define SKPLAY_COMMAND_MUTE                  21
#define SKPLAY_COMMAND_SET_AUDIO_CHANNEL     22
#define SKPLAY_COMMAND_SET_AUDIO_QUALITY     23
#define SKPLAY_COMMAND_SET_VOLUME            24
#define SKPLAY_COMMAND_SET_BALANCE           25
#define SKPLAY_COMMAND_SET_AUDIO_CONTROLS    26
#define SKPLAY_COMMAND_RESYNC                31
#define SKPLAY_COMMAND_INIT_STREAM           32
#define SKPLAY_COMMAND_SET_READ_STRATEGY     33
#define SKPLAY_COMMAND_SNAPSHOT_PPM          35
#define SKPLAY_COMMAND_SNAPSHOT_TGA          36
#define SKPLAY_COMMAND_GET_POSITION          37
#define SKPLAY_COMMAND_GET_FRAME_RATE        38
#define SKPLAY_COMMAND_GET_PICTURE_COUNT     39
#define SKPLAY_COMMAND_SET_AUDIO_MSG_MASK    40
#define SKPLAY_COMMAND_SET_LUMA_FLOOR        41
#define SKPLAY_COMMAND_SET_LUMA_SHIFT        42
#define SKPLAY_COMMAND_SET_AUTO_SEEK         43
#define SKPLAY_COMMAND_SET_AUDIO_PORTS       44
#define SKPLAY_COMMAND_SET_LOOP_START_POS    47
#define SKPLAY_COMMAND_SET_LOOP_END_POINT    48
#define SKPLAY_COMMAND_SWAP_CHANNELS         49
#define SKPLAY_COMMAND_ROTATE                50
#define SKPLAY_COMMAND_SET_GOP_INFO_ALWAYS   52
#define SKPLAY_COMMAND_LINK_SIH              56
#define SKPLAY_COMMAND_SUSPEND_DISPLAY       57
#define SKPLAY_COMMAND_RESUME_DISPLAY        58
#define SKPLAY_COMMAND_SET_DITHER_SPEC       59
#define SKPLAY_COMMAND_SET_GAMMA_R           60
#define SKPLAY_COMMAND_SET_GAMMA_G           61
#define SKPLAY_COMMAND_SET_GAMMA_B           62
#define SKPLAY_COMMAND_STEP                  63
#define SKPLAY_COMMAND_OPEN_RD               64
#define SKPLAY_COMMAND_SET_PEL_ASPECT        65
#define SKPLAY_COMMAND_USE_WINDOW            66
#define SKPLAY_COMMAND_SET_CHROMA_SATURATION 67
#define SKPLAY_COMMAND_SET_CHROMA_SHIFT_CR   68
#define SKPLAY_COMMAND_SET_CHROMA_SHIFT_CB   69
#define SKPLAY_COMMAND_OPEN_URL              71
#define SKPLAY_COMMAND_SIH_INIT              72
#define SKPLAY_COMMAND_SIH_FREE              73
#define SKPLAY_COMMAND_SIH_CNTL              74
/* This group is split: 76 to 78 here, then 81 and 82. A range test from 76 to 82 would also take
   in REFRESH (79) and NOP (80). */
#define SKPLAY_COMMAND_LINK_VOH              76
#define SKPLAY_COMMAND_SELECT_VOH            77
#define SKPLAY_COMMAND_VOH_CNTL              78
#define SKPLAY_COMMAND_REFRESH               79
#define SKPLAY_COMMAND_NOP                   80
#define SKPLAY_COMMAND_VOH_INIT              81
/* The highest command number; a table indexed directly by command needs 83 entries. */
#define SKPLAY_COMMAND_VOH_FREE              82

/* Player to front end. */
#define SKPLAY_NOTIFY_API_VERSION            1
/* Notifications are numbered separately from commands, so a number has meaning only together with
   its direction: 2 is REPLY_OK here but EXIT on the way to the player. */
#define SKPLAY_NOTIFY_REPLY_OK               2
#define SKPLAY_NOTIFY_REPLY_FAILED           3
#define SKPLAY_NOTIFY_READY                  4
#define SKPLAY_NOTIFY_EXITING                5
#define SKPLAY_NOTIFY_STATE                  6
#define SKPLAY_NOTIFY_POSITION               7
#define SKPLAY_NOTIFY_FRAME_RATE             8
#define SKPLAY_NOTIFY_PICTURE_COUNT          9
#define SKPLAY_NOTIFY_AUDIO_AVAILABLE        10
#define SKPLAY_NOTIFY_AUDIO_UNAVAILABLE      11
#define SKPLAY_NOTIFY_WINDOW_ERROR           12
#define SKPLAY_NOTIFY_VOLUME                 13
#define SKPLAY_NOTIFY_BALANCE                14
#define SKPLAY_NOTIFY_AUDIO_MUTED            15
#define SKPLAY_NOTIFY_DISPLAY_MODE           16
#define SKPLAY_NOTIFY_DISPLAY_MODES          17
#define SKPLAY_NOTIFY_FILE_SIZE              18
#define SKPLAY_NOTIFY_DISPLAY_THREAD         19
#define SKPLAY_NOTIFY_WINDOW_CREATED         20
#define SKPLAY_NOTIFY_DISPLAY_READY          21
#define SKPLAY_NOTIFY_DECODE_FAULT           22
#define SKPLAY_NOTIFY_SEQUENCE_INFO          23
#define SKPLAY_NOTIFY_AUDIO_INFO             24
#define SKPLAY_NOTIFY_IMAGE_INFO             25
#define SKPLAY_NOTIFY_MUX_RATE               26
#define SKPLAY_NOTIFY_COLORS                 27
#define SKPLAY_NOTIFY_AUDIO_PORTS_AVAILABLE  28
#define SKPLAY_NOTIFY_AUDIO_PORTS_SELECTED   29
/* 30 is skipped, as are 35, 38 and 39 below. */
#define SKPLAY_NOTIFY_LOOPING                31
#define SKPLAY_NOTIFY_AUDIO_PID              32
#define SKPLAY_NOTIFY_GOP_INFO               33
#define SKPLAY_NOTIFY_NO_MIXER               34
#define SKPLAY_NOTIFY_VOH_FEEDBACK           36
#define SKPLAY_NOTIFY_SIH_FEEDBACK           37
#define SKPLAY_NOTIFY_MPEG2_STREAM           40
#define SKPLAY_NOTIFY_NO_SEQUENCE            41
#define SKPLAY_NOTIFY_AUDIO_ERROR            42
#define SKPLAY_NOTIFY_ACK                    43

/* A version number, not a message id: the matching id is SKPLAY_NOTIFY_API_VERSION (1), while 18
   as a notification id means FILE_SIZE. */
#define SKPLAY_NOTIFY_API_VERSION_VALUE 18

/* What the picture header said about a picture; also the image-info payload (56 bytes). */
typedef struct picture_info {
    uint32_t type;              /* 0 I (and D), 1 P, 2 B */
    /* MPEG restarts this ten-bit count in each group of pictures, so values recur and cannot
       identify a picture across a stream. */
    uint32_t temporal_reference;
    /* The coded field counts 90 kHz ticks, so 9000 gives 0.1 s. Real delays are never negative,
       which leaves -1.0 free as the marker; test for it before doing arithmetic. */
    double vbv_delay;           /* seconds, -1.0 when coded as 0xffff */
    /* MPEG-2 codes horizontal and vertical vector ranges separately, hence two values per
       direction. Forward codes matter for P and B pictures, backward codes for B alone. */
    uint32_t forward_f_code_h;
    uint32_t forward_f_code_v;
    uint32_t backward_f_code_h;
    uint32_t backward_f_code_v;
    /* In MPEG-1 a set flag makes vectors count whole pixels: a vector of 3 moves 3 pixels with it
       and 1.5 without. */
    uint32_t full_pel_forward_vector;
    uint32_t full_pel_backward_vector;
    uint32_t display_number;
    /* A separate flag is needed because 0.0 is a valid time and could not mark an absent one. */
    uint16_t has_pts;
    /* Names bytes 46 and 47, which alignment would insert anyway, so that a writer can give them a
       defined value. */
    uint16_t padding;
    double pts;                 /* seconds */
} picture_info;

#ifdef __cplusplus
#include <cstddef>
/* The sum is 8 + 8 + 28 + 4 + 8 = 56. */
static_assert(sizeof(picture_info) == 56, "picture_info is 56 bytes");
/* Offsets catch moves that the size check misses: with pts placed before display_number the record
   would still be 56 bytes. */
static_assert(offsetof(picture_info, vbv_delay) == 8);
static_assert(offsetof(picture_info, forward_f_code_h) == 16);
/* Six 4-byte fields follow offset 16, and 16 + 24 = 40. */
static_assert(offsetof(picture_info, display_number) == 40);
static_assert(offsetof(picture_info, has_pts) == 44);
static_assert(offsetof(picture_info, pts) == 48);
#endif

#endif
