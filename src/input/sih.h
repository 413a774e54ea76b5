// The input-handler registry: one entry per handler, probed newest first.
#pragma once

#include <cstdint>

#include "skplay/sih_api.h"

struct Z;

struct sih_handler {
    sih_handler *next;
    void *dl_handle;     // loaded shared object of a plug-in; null for a built-in handler
    sih_api api;
    void *instance;      // result of SIH_init; null = not initialised
    uint32_t open_count; // streams of this handler now open
    input_services services;
};

int sih_init(Z *z);
int sih_install_default_handlers(Z *z);
int sih_install_handler(Z *z, sih_register_fn reg, int32_t id);
int sih_link(Z *z, const char *path, int32_t *id);
int sih_link_plugin(Z *z, sih_handler *h, const char *path);
int sih_unlink_handler(Z *z, sih_handler *h);
int sih_delete_handler(Z *z, sih_handler *h);
void sih_remove_handlers(Z *z);
sih_handler *sih_get_handler_from_id(Z *z, int32_t id);
int sih_handler_init(Z *z, sih_handler *h, const char *init);
int sih_init_handler_from_id(Z *z, int32_t id, const char *init);
int sih_free_handler_from_id(Z *z, int32_t id);
int sih_handler_cntl(Z *z, int32_t id, void *block, uint32_t size);

// The built-in handlers' register functions.
extern "C" uint32_t file_register(sih_api *api, uint32_t version);
extern "C" uint32_t http_ftp_register(sih_api *api, uint32_t version);
extern "C" uint32_t fd_register(sih_api *api, uint32_t version);
extern "C" uint32_t vcd_register(sih_api *api, uint32_t version);
extern "C" uint32_t port_register(sih_api *api, uint32_t version);

// Errno after a failed call, -1 when the call left it at 0.
int sih_errno();

// The largest UDP datagram expected (SKPLAY_SOCKET_UDP_MAX_SIZE, 1316 when not set).
uint32_t port_max_udp_packet_size();
