// The few system calls whose use differs between platforms, and shared-object loading.
#pragma once

#include <cstdio>
#include <sys/types.h>

off_t portable_size(int fd);
long portable_fsize(FILE *f);
int portable_ftruncate(int fd, off_t size);
int portable_truncate(const char *path, off_t size);
int portable_aiowrite(int fd, const void *buf, size_t count, off_t offset);
int portable_aioread(int fd, void *buf, size_t count, off_t offset);
int portable_aiowait();
void portable_catch_termination_signals(void (*handler)(int));
double portable_nint(double x);

// Results: 0, or errno (-1 when errno is 0) with the loader's text stored in *error.
int dl_open(const char *path, void **handle, const char **error);
int dl_sym(void *handle, const char *name, void **address, const char **error);
int dl_close(void *handle, const char **error);
