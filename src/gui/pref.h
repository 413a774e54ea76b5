// The preferences store: a table of known keys with their value texts, filled from a file of
// "KEY: value" lines, and typed getters over it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "skplay/msg.h"

struct pref_default {
    const char *key;
    const char *value;
};

// Longest key and value a line may carry.
constexpr unsigned PREF_TEXT_MAX = 1023;

// Creates the table for the keys given, each with its default; lines are logged through msg
// (bit 0).  A table that cannot be made ends the program.
void pref_init(msg_context *msg, const pref_default *table, unsigned count);
// Releases the table and its values.
void pref_free();

// Reads a file into the table: 0, or the errno of a file that cannot be opened or read
// (-1 when errno is 0).  Only regular files are read.
int pref_read_file(const char *path);
// Reads the next entry: 0 after storing one, -1 at the end of the file.
int pref_read_entry(FILE *file);
// Lines of the last file read that did not parse (malformed or too long); unknown keys and
// bad values are not counted here.
unsigned pref_lines_not_understood();

// The key's value, or null for an unknown key.
const char *pref_get_string(const char *key);
// Each of these returns 0 and sets out, or -1 and leaves out as it was.
int pref_get_bool(const char *key, bool *out);                       // "True" or "False", any case
int pref_get_int(const char *key, int32_t *out, int low, int high);  // no range when high < low
int pref_get_double(const char *key, double *out, double low, double high);
