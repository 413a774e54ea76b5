// The stream input buffer's record, shared by its own module and the stream saver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "input/sib.h"
#include "runtime/fifo.h"
#include "skplay/msg.h"

// One input packet; only the read thread touches it between being taken from the free
// list and being queued, and only the consumer while it is lent.
struct sib_packet {
    sib_packet *next;
    uint32_t serial;   // number of the packet taken from the free list, from 1
    uint32_t position; // stream position of the first byte
    uint8_t *data;     // the payload, packet_offset bytes into block
    uint32_t fill;
    uint32_t eof;      // carries the end of input
    uint8_t *block;    // packet_gross_size bytes owned by the packet
    bool lent;         // handed to the consumer and not yet given back
};

enum sib_command : uint32_t { SIB_COMMAND_NONE = 0, SIB_COMMAND_STOP = 1, SIB_COMMAND_TERMINATE = 2 };

// Lock order: list_mutex before up_mutex and free_mutex; free_mutex before handler_mutex
// and command_mutex; handler_mutex innermost.
struct sib {
    int32_t fd;        // the stream's descriptor; the read thread waits on it
    uint32_t position; // stream position of the next byte the read thread reads
    uint32_t eof;      // the handler reported the end of input (under list_mutex)
    int32_t read_error; // with eof: the status of the failed read that ended it, 0 a clean end (under list_mutex)
    int32_t failed_read; // read thread: the status of its last failed read, 0 none
    sib_packet *packets;
    sib_packet *current; // being filled by the read thread
    fifo list;           // filled packets in stream order
    fifo free_list;
    // The free count that a read thread waiting for a free packet waits for (under free_mutex):
    // 1, or free_batch while the list holds plenty (a full buffer of a file or a disc).
    uint32_t free_wanted;
    uint32_t free_batch;
    uint32_t serial;
    uint32_t packet_count, packet_gross_size, packet_payload_size, packet_offset;
    pthread_t thread;
    bool thread_started;
    std::mutex list_mutex;
    std::mutex free_mutex;
    std::mutex handler_mutex; // around every call of the handler's stream operations while the thread runs
    std::condition_variable free_cond;
    uint32_t pending_command; // sib_command
    bool restart_requested;
    std::mutex command_mutex;
    std::condition_variable ack_cond;
    std::condition_variable restart_cond;
    pmp_queue *queue;        // the main thread's view
    pmp_queue *thread_queue; // the read thread's view
    std::mutex up_mutex;
    uint32_t up_signalled; // one wake-up message waits in the pipe towards the main thread
    uint32_t prefetch_enabled;
    uint32_t prefetch_off;
    uint32_t prefetch_completed;
    uint32_t prefetch_trigger_list, prefetch_trigger_free;
    sih_handler *handler;
    void *stream;
    msg_context *msg;
    Z *z;
    int32_t echo_fd;
};

// The control protocol of the read thread, run by the main thread.
void sib_stop_thread(sib *s, sib_command command);
void sib_restart_thread(sib *s);

// Writes all n bytes, continuing partial writes and retrying EINTR and EAGAIN: 0 or errno.
int sib_write_all(int fd, const uint8_t *data, uint32_t n);
