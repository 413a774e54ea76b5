// The stream input buffer: the buffered view of one open stream, reached through a table
// of operations (entry 0: streams read through input handlers; entry 1: the built-in clip).
#pragma once

#include <cstdint>

struct Z;
struct sib;
struct sih_handler;
struct pmp_queue;

// Statuses of the buffer besides 0 and the handlers' own.
constexpr int SIB_EOF = 1000;      // the last filled packet has been delivered
constexpr int SIB_ALL_USED = 1001; // no packet is free; to the read thread: a command is pending
constexpr int SIB_NO_DATA = 1002;  // nothing filled yet (or prefetch still running)
constexpr int SIB_SHORT = 1003;    // (read thread) the current packet was filled partly

// One input buffer lent to the parsers.
struct parser_sib {
    parser_sib *next;
    uint32_t position; // stream position of the first byte
    const uint8_t *data;
    uint16_t size;
    uint16_t refcount; // holders: the parser while it is on parser_sib_used, plus one per piece in it
    void *packet;      // the input packet it stands for
};

struct sib_ops {
    int (*open)(Z *z, sih_handler *handler, const char *url, sib **out);
    void (*close)(sib *s);
    int (*handler_id)(sib *s);
    void (*flush)(sib *s);
    int (*seek)(sib *s, int32_t position);
    int (*get_buffer)(sib *s, parser_sib *ps);
    void (*release_buffer)(sib *s, parser_sib *ps);
    pmp_queue *(*input_event)(sib *s);
    int (*size)(sib *s, int32_t *size);
    int (*save)(sib *s, const char *path);
    void (*prefetch_on_underflow)(sib *s, uint32_t on);
};

// Entry 0: the thread-fed buffer.
int sib_open(Z *z, sih_handler *handler, const char *url, sib **out);
void sib_close(sib *s);
int sib_handler_id(sib *s);
void sib_flush(sib *s);
int sib_seek(sib *s, int32_t position);
int sib_get_buffer(sib *s, parser_sib *ps);
void sib_release_buffer(sib *s, parser_sib *ps);
pmp_queue *sib_input_event(sib *s);
int sib_size(sib *s, int32_t *size);
int sib_save(sib *s, const char *path);
void sib_prefetch_on_underflow(sib *s, uint32_t on);

int sib_cntl(sib *s, sih_handler *handler, void *block, uint32_t size);
void sib_notify_rate(sib *s, double rate);
bool sib_fifo_no_free(sib *s);
int sib_read_some(sib *s);
const sib_ops &sib_thread_ops();

// Refuses, at start-up, buffer sizes from the environment that cannot work (fatal).
void sib_check_environment(Z *z);

// Entry 1: the built-in clip, handed out whole at every request.
const sib_ops &rd_sib_ops();
int rd_sib_read_some(sib *s);
int rd_sib_eof(sib *s);
int rd_sib_free(sib *s);

// The clip's bytes.
extern const uint8_t builtin_clip[];
extern const uint32_t builtin_clip_size;
