// The front end's commands and the replies their flags ask for.
#include "player/command_set.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "audio/audio_com.h"
#include "display/disp.h"
#include "display/display.h"
#include "display/dith.h"
#include "display/store.h"
#include "display/video.h"
#include "input/seek.h"
#include "input/sib.h"
#include "input/sih.h"
#include "player/command_wait.h"
#include "player/commands.h"
#include "player/notify.h"
#include "player/start.h"
#include "runtime/pthread_lock.h"
#include "skplay/state_api.h"
#include "video/fault.h"
#include "video/sequence.h"

namespace {

constexpr int FAILED = -1;

uint32_t u32(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------------------
// The commands that only pass their value on

// A field of the player context.
template <auto field> int store(Z *z, command_call &c)
{
    z->*field = u32(c.i);
    return 0;
}

// A byte position the player loops to, ends at or seeks to after a sequence header: never
// negative.
template <auto field> int store_position(Z *z, command_call &c)
{
    return c.i < 0 ? FAILED : store<field>(z, c);
}

template <void (*setting)(Z *, int32_t)> int picture_setting(Z *z, command_call &c)
{
    setting(z, c.i);
    return 0;
}

template <int (*setter)(Z *, double)> int gamma(Z *z, command_call &c)
{
    return setter(z, c.f);
}

template <void (*operation)(Z *)> int display_operation(Z *z, command_call &)
{
    operation(z);
    return 0;
}

// The audio thread's message with the command's value.
template <uint16_t message> int audio_int(Z *z, command_call &c)
{
    a2s_send_int(z, message, c.i);
    return 0;
}

template <uint16_t message> int audio_double(Z *z, command_call &c)
{
    a2s_send_double(z, message, c.f);
    return 0;
}

// ---------------------------------------------------------------------------
// The commands

int cmd_exit(Z *z, command_call &)
{
    skplay_exit(z, 0);
}

int cmd_close(Z *z, command_call &)
{
    return close_stream(z);
}

int cmd_save(Z *z, command_call &c)
{
    int st = save_stream(z, c.text);
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because stream was saved");
    set_sync_point(z);
    return st;
}

int cmd_set_state(Z *z, command_call &c)
{
    // Compared unsigned: a negative value is refused like any other above 1.
    if (u32(c.i) > SKPLAY_STATE_PLAYING)
        return FAILED;
    c.result = int32_t(z->state);
    set_state(z, u32(c.i));
    return 0;
}

int cmd_goto_end(Z *z, command_call &)
{
    update_file_size(z);
    bool playing = z->state == SKPLAY_STATE_PLAYING;
    if (z->loop && playing)
        return seek_stream(z, 0);
    // An end that is not known cannot be reached.
    if (z->stream_size < 0)
        return FAILED;
    if (!z->loop && playing)
        set_state(z, SKPLAY_STATE_END);
    return seek_stream(z, z->stream_size);
}

int cmd_seek(Z *z, command_call &c)
{
    return c.i < 0 ? FAILED : seek_stream(z, c.i);
}

int cmd_set_msg_mask(Z *z, command_call &c)
{
    msg_set_mask(&z->msg, u32(c.i));
    return 0;
}

int cmd_set_display_mode(Z *z, command_call &c)
{
    return set_dither_type(z, u32(c.i));
}

int cmd_set_sync(Z *z, command_call &c)
{
    if (u32(c.i) > 3)
        return FAILED;
    set_sync(z, u32(c.i));
    return 0;
}

int cmd_set_rate_factor(Z *z, command_call &c)
{
    if (!rate_factor_valid(c.f))
        return FAILED;
    if (c.f == z->rate_factor)
        return 0;
    z->rate_factor = c.f;
    z->effective_rate = z->picture_rate * c.f;
    if (z->state == SKPLAY_STATE_PLAYING)
        set_input_rate(z, c.f);
    // At a factor of 0 the picture holds still: the period stays finite.
    if (z->effective_rate != 0)
        z->frame_period = 1.0 / z->effective_rate;
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because framerate was changed");
    set_sync_point(z);
    return 0;
}

int cmd_mute(Z *z, command_call &c)
{
    if (c.i) {
        sys_disable_audio(z);
        z->audio_muted = 1;
    } else {
        z->audio_muted = 0;
        sys_enable_audio(z);
    }
    MSG_LOG(&z->msg, MSG_SYNC, MSG_LEVEL_PLAIN, "setting sync point because audio was muted or un-muted");
    set_sync_point(z);
    return 0;
}

// A value 0..n-1 sent to the audio thread as the message of its row.
int send_audio_choice(Z *z, int32_t value, std::initializer_list<uint16_t> messages)
{
    if (u32(value) >= messages.size())
        return FAILED;
    a2s_send_void(z, messages.begin()[value]);
    return 0;
}

int cmd_set_audio_channel(Z *z, command_call &c)
{
    return send_audio_choice(z, c.i, {A2S_COM_STEREO, A2S_COM_LEFT, A2S_COM_RIGHT});
}

int cmd_set_audio_quality(Z *z, command_call &c)
{
    return send_audio_choice(z, c.i, {A2S_COM_QUALITY_QUARTER, A2S_COM_QUALITY_HALF, A2S_COM_QUALITY_FULL});
}

int cmd_resync(Z *z, command_call &)
{
    // The in-place flush resets the decoding state and skips to the next non-slice start code.
    return seek_stream(z, -1);
}

int cmd_init_stream(Z *z, command_call &)
{
    if (!z->sib)
        return FAILED;
    init_after_opening_stream(z);
    return 0;
}

// The picture on screen saved as a new PPM or TGA file; fails while none is on screen.
template <uint32_t format> int cmd_snapshot(Z *z, command_call &c)
{
    return store_snapshot(z, c.text, format);
}

int cmd_get_position(Z *z, command_call &)
{
    int32_t position = -1;
    if (z->sib && z->sequence_already_initialized) {
        uint32_t p = bits_byte_position(&z->video_bits);
        if (z->stream_seekable && z->stream_size >= 0 && p > u32(z->stream_size))
            p = u32(z->stream_size);
        position = int32_t(p);
    }
    a2g_send_int(z, SKPLAY_NOTIFY_POSITION, position);
    return 0;
}

int cmd_get_frame_rate(Z *z, command_call &)
{
    a2g_send_double(z, SKPLAY_NOTIFY_FRAME_RATE, z->measured_rate);
    return 0;
}

int cmd_get_picture_count(Z *z, command_call &)
{
    a2g_send_int(z, SKPLAY_NOTIFY_PICTURE_COUNT, int32_t(z->picture_count));
    return 0;
}

int cmd_rotate(Z *z, command_call &c)
{
    // Refused before the window is taken down for it.
    if (u32(c.i) > DISP_ROTATE_HALF)
        return FAILED;
    return disp_rotate(z, u32(c.i));
}

int cmd_link_sih(Z *z, command_call &c)
{
    int32_t id = -1;
    int st = sih_link(z, c.text, &id);
    c.result = id;
    return st;
}

int cmd_set_dither_spec(Z *z, command_call &c)
{
    return dith_set_dither_spec(z, u32(c.i));
}

int cmd_step(Z *z, command_call &c)
{
    if (c.i < 1)
        return FAILED;
    if (z->state != SKPLAY_STATE_PLAYING) {
        uint64_t steps = uint64_t(z->frames_to_step) + u32(c.i);
        z->frames_to_step = steps > UINT32_MAX ? UINT32_MAX : uint32_t(steps);
    }
    set_state(z, SKPLAY_STATE_PAUSED);
    return 0;
}

int cmd_open_rd(Z *z, command_call &)
{
    return z->sib ? FAILED : open_stream_rd(z);
}

int cmd_set_pel_aspect(Z *z, command_call &c)
{
    if (u32(c.i) > 2)
        return FAILED;
    z->pel_aspect_mode = u32(c.i);
    return disp_set_pel_aspect_ratio(z, pel_aspect_ratio_for_mode(z));
}

int cmd_use_window(Z *z, command_call &c)
{
    return disp_use_existing_window(z, u32(c.i));
}

int cmd_open_url(Z *z, command_call &c)
{
    int32_t id = -1;
    int st = open_stream_url(z, c.text, &id);
    c.result = id;
    return st;
}

int cmd_sih_init(Z *z, command_call &c)
{
    return sih_init_handler_from_id(z, c.i, c.text);
}

int cmd_sih_free(Z *z, command_call &c)
{
    return sih_free_handler_from_id(z, c.i);
}

int cmd_sih_cntl(Z *z, command_call &c)
{
    return sih_handler_cntl(z, c.i, c.payload, c.size);
}

int cmd_link_voh(Z *z, command_call &c)
{
    uint32_t id = 0;
    int st = disp_link_voh_handler(z, c.text, &id);
    c.result = int32_t(id);
    return st;
}

int cmd_select_voh(Z *z, command_call &c)
{
    return disp_select_voh_handler_from_id(z, u32(c.i));
}

int cmd_voh_cntl(Z *z, command_call &c)
{
    return disp_voh_handler_cntl(z, u32(c.i), c.payload, c.size);
}

int cmd_refresh(Z *z, command_call &)
{
    if (z->state != SKPLAY_STATE_PLAYING)
        disp_display_yuv_frame_now(z);
    return 0;
}

int cmd_nop(Z *, command_call &)
{
    return 0;
}

int cmd_voh_init(Z *z, command_call &c)
{
    return disp_init_voh_handler_from_id(z, u32(c.i), c.payload, c.size);
}

int cmd_voh_free(Z *z, command_call &c)
{
    return disp_free_voh_handler_from_id(z, u32(c.i));
}

// ---------------------------------------------------------------------------
// The table

constexpr uint16_t min_size_of(payload_kind kind)
{
    switch (kind) {
    case payload_kind::i32: return 4;
    case payload_kind::f64: return 8;
    case payload_kind::bytes: return 4; // every raw payload starts with a handler id
    default: return 0;
    }
}

constexpr command_entry command(uint16_t id, const char *name, payload_kind kind, uint8_t flags,
                                command_handler run)
{
    return {.id = id, .name = name, .kind = kind, .min_size = min_size_of(kind), .flags = flags, .run = run};
}

using enum payload_kind;
constexpr uint8_t STREAM = COMMAND_NEEDS_STREAM, DEFER = COMMAND_INTERRUPTS_INPUT;

// Besides the commands that move or replace the stream, those that read it (resynchronising,
// completing a stream, opening the built-in clip) cannot run in the middle of a read either.
constexpr command_entry Commands[] = {
    command(SKPLAY_COMMAND_EXIT, "EXIT", none, DEFER, cmd_exit),
    command(SKPLAY_COMMAND_CLOSE, "CLOSE", none, DEFER, cmd_close),
    command(SKPLAY_COMMAND_SAVE, "SAVE", text, 0, cmd_save),
    command(SKPLAY_COMMAND_SET_STATE, "SET_STATE", i32, STREAM, cmd_set_state),
    command(SKPLAY_COMMAND_GOTO_END, "GOTO_END", none, STREAM | DEFER, cmd_goto_end),
    command(SKPLAY_COMMAND_SEEK, "SEEK", i32, STREAM | DEFER, cmd_seek),
    command(SKPLAY_COMMAND_SET_LOOP, "SET_LOOP", i32, 0, store<&Z::loop>),
    command(SKPLAY_COMMAND_SET_MSG_MASK, "SET_MSG_MASK", i32, 0, cmd_set_msg_mask),
    command(SKPLAY_COMMAND_SET_AUTO_EXIT, "SET_AUTO_EXIT", i32, 0, store<&Z::auto_exit>),
    command(SKPLAY_COMMAND_SET_AUTO_PLAY, "SET_AUTO_PLAY", i32, 0, store<&Z::auto_play>),
    command(SKPLAY_COMMAND_SET_DISPLAY_MODE, "SET_DISPLAY_MODE", i32, 0, cmd_set_display_mode),
    command(SKPLAY_COMMAND_SET_GAMMA, "SET_GAMMA", f64, 0, gamma<set_gamma_y>),
    command(SKPLAY_COMMAND_SET_SYNC, "SET_SYNC", i32, 0, cmd_set_sync),
    command(SKPLAY_COMMAND_SET_RATE_FACTOR, "SET_RATE_FACTOR", f64, 0, cmd_set_rate_factor),
    command(SKPLAY_COMMAND_MUTE, "MUTE", i32, 0, cmd_mute),
    command(SKPLAY_COMMAND_SET_AUDIO_CHANNEL, "SET_AUDIO_CHANNEL", i32, 0, cmd_set_audio_channel),
    command(SKPLAY_COMMAND_SET_AUDIO_QUALITY, "SET_AUDIO_QUALITY", i32, 0, cmd_set_audio_quality),
    command(SKPLAY_COMMAND_SET_VOLUME, "SET_VOLUME", f64, 0, audio_double<A2S_COM_VOLUME>),
    command(SKPLAY_COMMAND_SET_BALANCE, "SET_BALANCE", f64, 0, audio_double<A2S_COM_BALANCE>),
    command(SKPLAY_COMMAND_SET_AUDIO_CONTROLS, "SET_AUDIO_CONTROLS", i32, 0, audio_int<A2S_COM_CONTROLS>),
    command(SKPLAY_COMMAND_RESYNC, "RESYNC", none, STREAM | DEFER, cmd_resync),
    command(SKPLAY_COMMAND_INIT_STREAM, "INIT_STREAM", none, DEFER, cmd_init_stream),
    command(SKPLAY_COMMAND_SET_READ_STRATEGY, "SET_READ_STRATEGY", i32, 0, store<&Z::sys_read_strategy>),
    command(SKPLAY_COMMAND_SNAPSHOT_PPM, "SNAPSHOT_PPM", text, 0, cmd_snapshot<STORE_PPM>),
    command(SKPLAY_COMMAND_SNAPSHOT_TGA, "SNAPSHOT_TGA", text, 0, cmd_snapshot<STORE_TGA>),
    command(SKPLAY_COMMAND_GET_POSITION, "GET_POSITION", none, 0, cmd_get_position),
    command(SKPLAY_COMMAND_GET_FRAME_RATE, "GET_FRAME_RATE", none, 0, cmd_get_frame_rate),
    command(SKPLAY_COMMAND_GET_PICTURE_COUNT, "GET_PICTURE_COUNT", none, 0, cmd_get_picture_count),
    command(SKPLAY_COMMAND_SET_AUDIO_MSG_MASK, "SET_AUDIO_MSG_MASK", i32, 0, audio_int<A2S_COM_MSG_MASK>),
    command(SKPLAY_COMMAND_SET_LUMA_FLOOR, "SET_LUMA_FLOOR", i32, 0, picture_setting<set_luma_floor>),
    command(SKPLAY_COMMAND_SET_LUMA_SHIFT, "SET_LUMA_SHIFT", i32, 0, picture_setting<set_luma_shift>),
    command(SKPLAY_COMMAND_SET_AUTO_SEEK, "SET_AUTO_SEEK", i32, 0, store_position<&Z::auto_seek_position>),
    command(SKPLAY_COMMAND_SET_AUDIO_PORTS, "SET_AUDIO_PORTS", i32, 0, audio_int<A2S_COM_PORTS>),
    command(SKPLAY_COMMAND_SET_LOOP_START_POS, "SET_LOOP_START_POS", i32, 0, store_position<&Z::loop_start_pos>),
    command(SKPLAY_COMMAND_SET_LOOP_END_POINT, "SET_LOOP_END_POINT", i32, 0, store_position<&Z::loop_end_point>),
    command(SKPLAY_COMMAND_SWAP_CHANNELS, "SWAP_CHANNELS", i32, 0, audio_int<A2S_COM_SWAP_CHANNELS>),
    command(SKPLAY_COMMAND_ROTATE, "ROTATE", i32, 0, cmd_rotate),
    command(SKPLAY_COMMAND_SET_GOP_INFO_ALWAYS, "SET_GOP_INFO_ALWAYS", i32, 0, store<&Z::gop_info_always>),
    command(SKPLAY_COMMAND_LINK_SIH, "LINK_SIH", text, 0, cmd_link_sih),
    command(SKPLAY_COMMAND_SUSPEND_DISPLAY, "SUSPEND_DISPLAY", none, 0, display_operation<disp_suspend>),
    command(SKPLAY_COMMAND_RESUME_DISPLAY, "RESUME_DISPLAY", none, 0, display_operation<disp_resume>),
    command(SKPLAY_COMMAND_SET_DITHER_SPEC, "SET_DITHER_SPEC", i32, 0, cmd_set_dither_spec),
    command(SKPLAY_COMMAND_SET_GAMMA_R, "SET_GAMMA_R", f64, 0, gamma<set_gamma_r>),
    command(SKPLAY_COMMAND_SET_GAMMA_G, "SET_GAMMA_G", f64, 0, gamma<set_gamma_g>),
    command(SKPLAY_COMMAND_SET_GAMMA_B, "SET_GAMMA_B", f64, 0, gamma<set_gamma_b>),
    command(SKPLAY_COMMAND_STEP, "STEP", i32, STREAM, cmd_step),
    command(SKPLAY_COMMAND_OPEN_RD, "OPEN_RD", none, DEFER, cmd_open_rd),
    command(SKPLAY_COMMAND_SET_PEL_ASPECT, "SET_PEL_ASPECT", i32, 0, cmd_set_pel_aspect),
    command(SKPLAY_COMMAND_USE_WINDOW, "USE_WINDOW", i32, 0, cmd_use_window),
    command(SKPLAY_COMMAND_SET_CHROMA_SATURATION, "SET_CHROMA_SATURATION", i32, 0,
            picture_setting<set_chroma_saturation>),
    command(SKPLAY_COMMAND_SET_CHROMA_SHIFT_CR, "SET_CHROMA_SHIFT_CR", i32, 0, picture_setting<set_chroma_shift_cr>),
    command(SKPLAY_COMMAND_SET_CHROMA_SHIFT_CB, "SET_CHROMA_SHIFT_CB", i32, 0, picture_setting<set_chroma_shift_cb>),
    command(SKPLAY_COMMAND_OPEN_URL, "OPEN_URL", text, DEFER, cmd_open_url),
    command(SKPLAY_COMMAND_SIH_INIT, "SIH_INIT", bytes, 0, cmd_sih_init),
    command(SKPLAY_COMMAND_SIH_FREE, "SIH_FREE", i32, 0, cmd_sih_free),
    command(SKPLAY_COMMAND_SIH_CNTL, "SIH_CNTL", bytes, 0, cmd_sih_cntl),
    command(SKPLAY_COMMAND_LINK_VOH, "LINK_VOH", text, 0, cmd_link_voh),
    command(SKPLAY_COMMAND_SELECT_VOH, "SELECT_VOH", i32, 0, cmd_select_voh),
    command(SKPLAY_COMMAND_VOH_CNTL, "VOH_CNTL", bytes, 0, cmd_voh_cntl),
    command(SKPLAY_COMMAND_REFRESH, "REFRESH", none, 0, cmd_refresh),
    command(SKPLAY_COMMAND_NOP, "NOP", none, 0, cmd_nop),
    command(SKPLAY_COMMAND_VOH_INIT, "VOH_INIT", bytes, 0, cmd_voh_init),
    command(SKPLAY_COMMAND_VOH_FREE, "VOH_FREE", i32, 0, cmd_voh_free),
};

constexpr bool ids_ascend()
{
    for (size_t i = 1; i < std::size(Commands); i++)
        if (Commands[i - 1].id >= Commands[i].id)
            return false;
    return true;
}
static_assert(ids_ascend(), "one entry per command, by id");

// ---------------------------------------------------------------------------
// Payloads and replies

template <typename T> T read_as(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void write_at(uint8_t *out, size_t offset, T v)
{
    memcpy(out + offset, &v, sizeof v);
}

// Reads the payload as the command's kind says; false when it is too short for it.
bool take_payload(const command_entry &e, command_call &c)
{
    if (c.size < e.min_size)
        return false;
    switch (e.kind) {
    case payload_kind::i32: c.i = read_as<int32_t>(c.payload); break;
    case payload_kind::f64: c.f = read_as<double>(c.payload); break;
    case payload_kind::text: c.text = reinterpret_cast<const char *>(c.payload); break;
    case payload_kind::bytes:
        c.i = read_as<int32_t>(c.payload);
        c.text = reinterpret_cast<const char *>(c.payload + 4);
        break;
    case payload_kind::none: break;
    }
    return true;
}

[[noreturn]] void send_failed(Z *z, int status)
{
    MSG_FATAL_STATUS(&z->msg, status, "cannot send message to gui");
    exit(1);
}

// The reply a command's flags ask for: an acknowledgement on its own pipe for a synchronous
// command, else a reply on the notification pipe, followed by the command itself when asked.
void send_replies(Z *z, const pmp_header *command, const void *payload, int status, int32_t result)
{
    const uint16_t flags = command->flags;
    const bool synchronous = flags & SKPLAY_PMP_FLAG_SYNCHRONOUS;
    if (!synchronous && !(flags & SKPLAY_PMP_FLAG_RETURN_STATUS))
        return;
    const bool failed = result == -1;
    if (failed && status == 0)
        status = -1;

    // {u16 seq, u16 flags, u16 type, u16 size} of the command, then the i32 fields.
    uint8_t bytes[16];
    write_at<uint16_t>(bytes, 0, command->seq);
    write_at<uint16_t>(bytes, 2, command->flags);
    write_at<uint16_t>(bytes, 4, command->type);
    write_at<uint16_t>(bytes, 6, command->size);
    pmp_header reply{0, SKPLAY_PMP_KIND_CUSTOM, 0, 0};
    if (synchronous) {
        reply.type = SKPLAY_NOTIFY_ACK;
        reply.size = 16;
        write_at<int32_t>(bytes, 8, failed ? status : 0);
        write_at<int32_t>(bytes, 12, failed ? 0 : result);
    } else {
        reply.type = failed ? SKPLAY_NOTIFY_REPLY_FAILED : SKPLAY_NOTIFY_REPLY_OK;
        reply.size = 12;
        write_at<int32_t>(bytes, 8, failed ? status : result);
    }

    std::lock_guard<pthread_lock> lock(pthread_lock::of(z->gui_mutex));
    if (int st = a2g_send_msg_or_ack(z, &reply, bytes, synchronous); st != 0)
        send_failed(z, st);
    if (!synchronous && (flags & SKPLAY_PMP_FLAG_RETURN_ORIGINAL)) {
        pmp_header echo = *command;
        if (int st = a2g_send_msg_or_ack(z, &echo, payload, 0); st != 0)
            send_failed(z, st);
    }
}

} // namespace

std::span<const command_entry> command_set()
{
    return Commands;
}

const command_entry *command_find(uint16_t id)
{
    for (const command_entry &e : Commands)
        if (e.id == id)
            return &e;
    return nullptr;
}

void g2a_command(Z *z, const pmp_header *header, const void *payload)
{
    const command_entry *e = command_find(header->type);
    if (!e) {
        MSG_FATAL_STATUS(&z->msg, -1, "received unknown SKPLAY_COMMAND_ command: %d", int(header->type));
        exit(1);
    }
    // The handler works on a copy that ends in a NUL, whatever was sent.
    uint8_t buffer[COMMAND_BUFFER_SIZE];
    uint32_t size = header->size < SKPLAY_MAX_PAYLOAD ? header->size : SKPLAY_MAX_PAYLOAD;
    if (size)
        memcpy(buffer, payload, size);
    buffer[size] = '\0';
    command_call c{header, buffer, size, 0, 0.0, "", 0};

    int status = 0;
    std::optional<video_fault> interrupted;
    if (!take_payload(*e, c) || ((e->flags & COMMAND_NEEDS_STREAM) && !z->sib)) {
        status = FAILED;
    } else {
        // A read inside the command (the resynchronisation after a seek) may be cut short by a
        // newer command that must interrupt it: this one is answered first.
        try {
            status = e->run(z, c);
        } catch (const video_fault &f) {
            interrupted = f;
        }
    }
    if (status != 0)
        c.result = -1;
    send_replies(z, header, payload, status, c.result);
    if (interrupted)
        throw *interrupted;
    if (z->init_pending)
        init_after_opening_stream(z);
}
