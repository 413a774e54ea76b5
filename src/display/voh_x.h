// The built-in X11 output handler (id 255): a window of its own, an existing window or
// the root window; a MIT-SHM image (or an ordinary one) that the conversions write into;
// the window's events; 1x/2x scaling with the pel aspect; the front end's control codes.
// The player reaches it only through the voh_api table that VOH_register_x fills, like
// any output plug-in. Every operation of one instance runs in one thread: the one that
// ran VOH_init (the display thread when there is one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "skplay/voh_api.h"

// With version 9 fills version 9 and every slot but the reserved one; returns 9 whatever
// the version.
extern "C" uint32_t VOH_register_x(voh_api *api, uint32_t version);

// The shared-memory calls of the image allocation: the system's own unless a test puts
// stand-ins here.
struct voh_x_shm_calls {
    int (*get)(key_t key, size_t size, int flags);
    void *(*attach)(int id, const void *address, int flags);
    int (*detach)(const void *address);
    int (*control)(int id, int command, struct shmid_ds *buffer);
};
extern voh_x_shm_calls voh_x_shm;
