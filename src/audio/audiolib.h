// Audio decoder library: MPEG-1 Layer I and II audio (ISO/IEC 11172-3) from an input ring
// to PCM, written to the sound device through an audio output driver (mad_ops).
// One instance belongs to one thread; the decoder has no thread of its own.
#pragma once

#include <cstdint>

#include "audio/mad.h"
#include "runtime/bits.h"
#include "runtime/xtime.h"
#include "skplay/msg.h"

// The one presentation-time slot. The driver sees it only as an opaque pointer.
struct mal_pts_entry {
    double pts;        // seconds
    uint32_t offset;   // write_index when the stamp was set
    uint32_t position; // stream byte position of the stamped byte (wraps; compared by difference)
};

// The public record: the last accepted header and the sync figure.
struct mal_header_info {
    uint32_t layer;              // 3 Layer I, 2 Layer II (the coded field)
    uint32_t protection_bit;     // 0: frames carry a CRC
    uint32_t sampling_frequency; // Hz
    uint32_t bitrate;            // bit/s
    uint32_t padding_bit;
    uint32_t private_bit;
    uint32_t mode;               // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    uint32_t mode_extension;
    uint32_t copyright;
    uint32_t original;
    uint32_t emphasis;
    uint16_t crc;                // CRC word of the last frame that carried one
    uint32_t changed;            // set by the decoder, cleared by the reader of the record
    uint32_t frame_bytes;        // length of the current frame, header included
    time_stamp pts_tod;          // time the last stamped frame is heard minus its stamp
};

// Allocation of one subband of one coded channel.
struct subband_channel {
    const float (*group_table)[3]; // degrouping table of a grouped class, else null
    float factor;                  // ungrouped Layer II class: multiplier x 2^-(code_bits - 1)
    uint32_t code_bits;            // bits per sample, or per codeword when grouped
    uint32_t alloc;                // 0: not transmitted
    uint32_t scfsi;                // Layer II scale-factor selection information
};

// Columns of a synthesis bank: each of the 16 time-slot columns is stored twice (at c and
// c + 16) so that the columns of consecutive ages always follow each other.
constexpr unsigned MAL_BANK_COLUMNS = 32;

// Synthesis filter state of one output channel.
struct synth_state {
    float bank[2][MAL_BANK_COLUMNS][32]; // column c of a bank: one time slot's values by row
    float (*current)[MAL_BANK_COLUMNS][32]; // receives the first half of the next slot's values
    uint16_t slot;                       // column written by the next time slot, 0..15
    uint32_t out_index;                  // output channel written
    uint32_t step;                       // distance between computed output samples
    uint32_t alt_step;                   // quality 0 only: exchanged with step after each sample
    uint32_t phase;                      // row of the first output sample of the next slot
};

// How the syncword search that is under way began.
enum : uint32_t {
    MAL_RESYNC_NONE = 0,
    MAL_RESYNC_ERROR = 1,       // after a stream error
    MAL_RESYNC_AFTER_FRAME = 2, // after a frame's data: the ancillary-data check follows
};

struct mal_state {
    uint32_t table_class;     // Layer II allocation-table selector
    uint32_t joint_last;      // last subband coded per channel
    uint32_t sblimit;         // coded subbands
    uint32_t bound;           // joint-stereo bound, 0 outside joint stereo
    uint16_t crc_register;
    uint32_t sampling_index;
    uint32_t bitrate_index;
    bits reader;              // over the input ring; owner is this record
    mad_ops ops;
    mad_ops *driver_ops;
    void *driver;
    double volume;            // -1.0 unset
    double balance;           // -1.0 unset
    uint32_t started;         // playback was started on the open device
    double delay;             // SKPLAY_AUDIO_DELAY: 0 ask the driver, > 0 constant, < 0 no sync
    uint32_t caps;            // bit 0: a usable mixer
    uint32_t device_open;
    uint32_t control;         // mixer control: 1 PCM, 0 master
    uint32_t channel_request; // 0 first coded channel, 1 second, 2 both
    uint32_t quality;         // 0..5
    audio_format format;
    uint32_t frame_start;     // ring index of the current frame's header
    uint32_t highest_subband;
    uint32_t frame_bit_pos;   // reader bit position at the current frame's header (wraps)
    uint8_t *ring;            // owned by the caller
    uint32_t ring_size;
    uint32_t nbal[32];
    uint32_t write_index;
    uint32_t read_index;
    uint32_t mono_source;     // one-channel output fed from the second coded channel
    mal_pts_entry pts_entry;
    mal_pts_entry *pts_current_ptr; // the slot while it holds an unused stamp, else null
    mal_pts_entry *pts_write_ptr;   // where the next stamp goes
    uint32_t header_parsed;   // the header of the next frame has been read
    subband_channel subbands[32][2];
    float granule[2][3][32];  // dequantised samples of the current granule (Layer II) or block
                              // (Layer I, time slot 0 only) by coded channel, time slot, subband
    synth_state synth[2];
    uint8_t *pcm_out[2];      // next PCM position of output channel 0 and 1
    uint8_t *pcm_buffer;      // buffer lent by the driver for the current frame, or null
    uint32_t swap;
    int32_t result;
    int32_t frames_left;
    bits reader_snapshot;     // the reader just after the current frame's header
    uint32_t snapshot_valid;  // set while the current frame's data is being read
    mal_header_info info;
    msg_context *msg;

    uint32_t frame_byte_pos;  // stream byte position of the current frame's header (wraps)
    uint32_t bytes_stored;    // bytes taken into the ring since the last reset (wraps)
    uint32_t resync_pending;  // MAL_RESYNC_*: a syncword search to go on with
    uint32_t resync_drop;     // bits still to drop before that search
    uint32_t resync_skipped;  // bits the search has dropped so far
    uint32_t resync_expected; // MAL_RESYNC_AFTER_FRAME: ancillary bits the frame declared
    int32_t forced_restart;   // restart code the next decoding call begins with, or 0
};

using mal_register_fn = uint32_t (*)(mad_ops *ops, uint32_t wanted);

// Decoder interface. The ring is owned by the caller and must outlive the decoder.
int mal_init(mal_state **out, uint8_t *ring, uint32_t ring_size, msg_context *msg);
// The same with another output driver (mal_init uses mad_register, the sound device's).
int mal_init_with_driver(mal_state **out, uint8_t *ring, uint32_t ring_size, msg_context *msg,
                         mal_register_fn register_driver);
void mal_free(mal_state *s);
int mal_take_buffer(mal_state *s, const uint8_t *bytes, uint32_t count);
void mal_set_pts(mal_state *s, double pts);
int mal_decode_something(mal_state *s, int budget, int *status);
void mal_flush_buffer(mal_state *s);
void mal_flush_pts_fifo(mal_state *s);
void mal_close(mal_state *s);
uint32_t mal_available_input_bytes(const mal_state *s);
int mal_set_volume(mal_state *s, double volume);
int mal_set_balance(mal_state *s, double balance);
void mal_get_volume_and_balance(mal_state *s, double *volume, double *balance);
void mal_set_controls(mal_state *s, uint32_t control);
void mal_set_channels(mal_state *s, uint32_t request);
void mal_swap_channels(mal_state *s, uint32_t on);
void mal_set_quality(mal_state *s, uint32_t quality);
uint32_t mal_get_device_caps(const mal_state *s);
int mal_get_ports_available(mal_state *s, uint32_t *ports);
int mal_get_ports_selected(mal_state *s, uint32_t *ports);
int mal_set_ports_selected(mal_state *s, uint32_t ports);
double mal_get_delay(mal_state *s);
uint32_t mal_byte_pos(mal_state *s);
void mal_set_trace(mal_state *s, int trace);
mal_header_info *mal_public(mal_state *s);

// Syncword search: byte-aligns the reader and drops whole bytes up to the next syncword.
// Returns false, with the reader at a consistent position, when the written input ends first;
// *dropped counts the bits dropped.
bool mal_find_syncword(mal_state *s, uint32_t *dropped);

// Synthesis filter bank.
void mal_setup_output(mal_state *s, synth_state *f, uint32_t channel, uint32_t quality);
// One time slot of output channel f from its 32 subband samples x.
void mal_synthesis_filter(mal_state *s, synth_state *f, const float *x);

// Window W[j][a] = 32768 x D[j + 32a] of the synthesis, and the standard's D[i] as printed.
extern const float (*const Mal_window)[16];
extern const double Mal_synthesis_window_d[512];
// Mu-law code of each run of 8 sample values, indexed by sample >> 3 (-4096..4095).
extern const uint8_t *const Malt_linear2ulaw;
