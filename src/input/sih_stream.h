// What the file and descriptor handlers share: their instance and their descriptor streams.
#pragma once

#include <cstdint>

#include "skplay/sih_api.h"

constexpr uint32_t SIH_LOG = MSG_SIH;
constexpr uint32_t SIH_ERR = MSG_ERRORS | MSG_SIH;

struct sih_instance {
    input_services *services;
};

struct sih_fd_stream {
    sih_instance *instance;
    int32_t fd;
};

int sih_instance_init(input_services *services, const char *init, void **instance);
int sih_instance_free(void *instance);
int sih_fd_stream_fd(void *stream, int32_t *fd);
int sih_fd_stream_read(void *stream, void *buffer, uint32_t size, uint32_t *count);
int sih_fd_stream_seek(void *stream, int32_t position);
