// Singly linked queue whose elements start with a `next` pointer.
#pragma once

#include <cstdint>

// Links elements through a pointer in their own first bytes, so queueing allocates nothing and an
// element can sit in one queue at a time. head and tail are both null when the queue is empty, and
// the functions that change one keep the other and count in step. Nothing here locks or frees:
// elements stay the caller's.
struct fifo {
    void *head;
    void *tail;
    uint32_t count;
};

struct fifo_link {
    fifo_link *next;
};

inline void fifo_init(fifo *f)
{
    f->head = f->tail = nullptr;
    f->count = 0;
}

inline void fifo_push_tail(fifo *f, void *element)
{
    auto *e = static_cast<fifo_link *>(element);
    e->next = nullptr;
    if (f->tail)
        static_cast<fifo_link *>(f->tail)->next = e;
    else
        f->head = e;
    f->tail = e;
    f->count++;
}

inline void fifo_push_head(fifo *f, void *element)
{
    auto *e = static_cast<fifo_link *>(element);
    e->next = static_cast<fifo_link *>(f->head);
    f->head = e;
    if (!f->tail)
        f->tail = e;
    f->count++;
}

inline void *fifo_pop_head(fifo *f)
{
    auto *e = static_cast<fifo_link *>(f->head);
    if (!e)
        return nullptr;
    f->head = e->next;
    // Otherwise tail would still point at the popped element, and the next fifo_push_tail would
    // link behind it and leave head null.
    if (!f->head)
        f->tail = nullptr;
    e->next = nullptr;
    f->count--;
    return e;
}

inline void *fifo_head(const fifo *f) { return f->head; }
inline bool fifo_empty(const fifo *f) { return f->head == nullptr; }

// Removes element from the queue; false when it is not there.
inline bool fifo_remove(fifo *f, void *element)
{
    fifo_link *prev = nullptr;
    for (auto *e = static_cast<fifo_link *>(f->head); e; prev = e, e = e->next) {
        if (e != element)
            continue;
        if (prev)
            prev->next = e->next;
        else
            f->head = e->next;
        if (f->tail == e)
            f->tail = prev;
        e->next = nullptr;
        f->count--;
        return true;
    }
    return false;
}
