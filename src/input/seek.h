// The current stream: making an opened buffer current, its size, seeking, saving, and the
// resets that every seek or stream change uses.
#pragma once

#include <cstdint>

struct Z;
struct sib;

void sys_input_set_current(Z *z, unsigned table, sib *s);
void sys_input_close(Z *z);
void sys_input_update_size(Z *z);
int seek_stream0(Z *z, int32_t position);
int seek_stream(Z *z, int32_t position);
int save_stream(Z *z, const char *path);
void set_sync_point(Z *z);
void reset_after_seek(Z *z);
