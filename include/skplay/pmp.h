/* Pipe message passing: typed messages over POSIX pipes, between processes or threads. */
#ifndef SKPLAY_PMP_H
#define SKPLAY_PMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SKPLAY_PMP_FLAG_SYNCHRONOUS 0x01
#define SKPLAY_PMP_KIND_MASK 0x0e
#define SKPLAY_PMP_FLAG_RETURN_STATUS 0x10
#define SKPLAY_PMP_FLAG_RETURN_ORIGINAL 0x20

#define SKPLAY_PMP_KIND_CUSTOM 0
#define SKPLAY_PMP_KIND_VOID 2
#define SKPLAY_PMP_KIND_INT 4
#define SKPLAY_PMP_KIND_DOUBLE 6
#define SKPLAY_PMP_KIND_STRING 8

/* pmp_create_queue flags */
#define SKPLAY_PMP_WITH_ACK 0x01

/* Size of the text buffer pmp_print_msg writes into. */
#define SKPLAY_PMP_PRINT_SIZE 4096

/* The 8 bytes that start every message (host byte order). */
typedef struct pmp_header {
    uint16_t seq;
    uint16_t flags;
    uint16_t type;
    uint16_t size;
} pmp_header;

/* One end's view of a queue.  Entries: 0 forward read, 1 forward write, 2 return read,
 * 3 return write, 4 ack read, 5 ack write (-1 when absent); every view sends on 1,
 * receives on 2, reads acknowledgements on 4 and writes them on 5. */
typedef struct pmp_queue {
    int fd[6];
    uint32_t counter;
    uint32_t is_child; /* set in the other side's view: it writes acknowledgements, never reads them */
} pmp_queue;

int pmp_create_queue(pmp_queue **queue, int flags);
int pmp_child_init(pmp_queue *queue, pmp_queue **child);
int pmp_parent_init(pmp_queue *queue);
void pmp_close_unused_fds_after_fork(pmp_queue *queue);
void pmp_delete_queue(pmp_queue *queue);
int pmp_set_fds(pmp_queue *queue, const int fds[6]);
int pmp_get_fds(const pmp_queue *queue, int fds[6]);
int pmp_get_receive_channel_fd(const pmp_queue *queue);
int pmp_check(const pmp_queue *queue);
int pmp_send_msg(pmp_queue *queue, pmp_header *header, const void *payload);
int pmp_send_ack(pmp_queue *queue, pmp_header *header, const void *payload);
int pmp_receive_msg(pmp_queue *queue, pmp_header *header, void *buffer, unsigned buffer_size);
int pmp_receive_ack(pmp_queue *queue, pmp_header *header, void *buffer, unsigned buffer_size);
char *pmp_print_msg(const pmp_header *header, const void *payload, char *text);

#ifdef __cplusplus
}
#endif

#endif
