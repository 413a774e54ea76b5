// The preferences store over the system's hash table, and the reader of its file.
#include "gui/pref.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <search.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps one process-wide table of known keys with their current value texts. pref_init fills it
// with defaults and pref_read_file overwrites values line by line through pref_read_entry; the
// typed getters all go through pref_get_string, convert the text on each call and leave the
// caller's variable alone when it does not fit. The hash table only finds entries: its data
// pointers lead into the entries array, which owns the values. pref_init has to come first, since
// before it, as after pref_free, every key is unknown.
struct pref_entry {
    // Borrowed from the table given to pref_init, so that table's key strings must outlive the
    // store.
    const char *key;
    // Owned by the entry: allocated by copy_text, released when a new value replaces it or by
    // pref_free.
    char *value;
};

struct pref_store {
    msg_context *msg = nullptr;
    hsearch_data table{};
    // Doubles as the sign that the store exists: find and pref_free do nothing while it is null.
    pref_entry *entries = nullptr;
    unsigned count = 0;
    unsigned not_understood = 0;
} Store;

// A value text that cannot be copied ends the program.
char *copy_text(const char *text)
{
    char *c = strdup(text);
    if (!c) {
        MSG_FATAL_STATUS(Store.msg, SK_ERR_NO_MEMORY, "cannot allocate memory");
        exit(1);
    }
    return c;
}

pref_entry *find(const char *key)
{
    if (!Store.entries)
        return nullptr;
    ENTRY wanted{const_cast<char *>(key), nullptr};
    ENTRY *found = nullptr;
    if (!hsearch_r(wanted, FIND, &found, &Store.table) || !found)
        return nullptr;
    return static_cast<pref_entry *>(found->data);
}

void skip_line(FILE *f)
{
    int c;
    do
        c = getc(f);
    while (c != EOF && c != '\n');
}

// A line that does not parse: the rest of it is skipped.
void not_understood(FILE *f, int c)
{
    // c is the last character read. If it is the newline, the line is already used up, and
    // skipping again would swallow the next one.
    Store.not_understood++;
    if (c != '\n' && c != EOF)
        skip_line(f);
}

bool is_key_char(int c)
{
    return c != EOF && c != ' ' && c != '\t' && c != ':' && c != '\n';
}

} // namespace

void pref_init(msg_context *msg, const pref_default *table, unsigned count)
{
    // Makes a second call legal: the old values are released and the table structure is zeroed
    // again, as hcreate_r requires.
    pref_free();
    Store.msg = msg;
    if (!hcreate_r(count, &Store.table)) {
        MSG_FATAL_STATUS(msg, errno ? errno : -1, "hcreate");
        exit(1);
    }
    // At least one element is asked for, so that an empty key list still gives a non-null array
    // and counts as initialised.
    Store.entries = static_cast<pref_entry *>(calloc(count ? count : 1, sizeof(pref_entry)));
    if (!Store.entries) {
        MSG_FATAL_STATUS(msg, SK_ERR_NO_MEMORY, "cannot allocate memory");
        exit(1);
    }
    Store.count = count;
    for (unsigned i = 0; i < count; i++) {
        pref_entry *e = &Store.entries[i];
        e->key = table[i].key;
        e->value = copy_text(table[i].value);
        ENTRY item{const_cast<char *>(e->key), e};
        ENTRY *entered = nullptr;
        // ENTER on a key already present returns the old entry unchanged, so of two equal keys the
        // first one is found; the second one's value is still freed through the array.
        if (!hsearch_r(item, ENTER, &entered, &Store.table)) {
            MSG_FATAL_STATUS(msg, errno ? errno : -1, "hsearch: cannot ENTER key = \"%s\"", e->key);
            exit(1);
        }
        MSG_LOG(msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: entering key %s = %s", e->key, e->value);
    }
}

void pref_free()
{
    if (!Store.entries)
        return;
    // hdestroy_r releases only its own table, not the keys or data, so the values are freed
    // separately.
    hdestroy_r(&Store.table);
    for (unsigned i = 0; i < Store.count; i++)
        free(Store.entries[i].value);
    free(Store.entries);
    Store.entries = nullptr;
    Store.count = 0;
    Store.table = hsearch_data{};
}

unsigned pref_lines_not_understood()
{
    return Store.not_understood;
}

// Loops over comments, bad lines and unknown keys until one value is stored, so -1 means that
// nothing more could be read, not that a line was bad.
int pref_read_entry(FILE *f)
{
    char key[PREF_TEXT_MAX + 1], value[PREF_TEXT_MAX + 1];
    for (;;) {
        int c;
        do
            c = getc(f);
        while (c != EOF && isspace(c));
        if (c == '#') {
            skip_line(f);
            continue;
        }

        // The key: a run of characters other than blank, tab and colon, on one line.
        size_t kn = 0;
        bool too_long = false;
        for (; is_key_char(c); c = getc(f)) {
            if (kn < PREF_TEXT_MAX)
                key[kn++] = char(c);
            else
                too_long = true;
        }
        key[kn] = '\0';
        if (kn == 0 && c == EOF)
            return -1;
        // The colon must follow the key directly: "LOOP : True" stops at the blank, is counted and
        // skipped.
        if (kn == 0 || c != ':' || too_long) {
            not_understood(f, c);
            continue;
        }

        // At least one blank, then the value up to a "#" or the end of the line.  Without the
        // blank, or with nothing after it, the value is empty and reading goes on from there.
        size_t vn = 0;
        int blanks = 0;
        // For "LOOP:True" no blank is counted, so LOOP becomes empty and the "T" is put back; the
        // next round reads "True" as a key without a colon and counts it as not understood.
        for (c = getc(f); c == ' '; c = getc(f))
            blanks++;
        if (blanks) {
            for (; c != EOF && c != '#' && c != '\n'; c = getc(f)) {
                if (vn < PREF_TEXT_MAX)
                    value[vn++] = char(c);
                else
                    too_long = true;
            }
        }
        if (too_long) {
            not_understood(f, c);
            continue;
        }
        // A "#" that ended the value goes back to the stream, so that the next round sees it and
        // skips the comment. From "ZOOM: 1 # big" the value "1 " remains, trimmed below to "1".
        if (c != EOF && c != '\n')
            ungetc(c, f);
        // Also drops the carriage return of a line that ends in CR LF.
        while (vn > 0 && isspace(static_cast<unsigned char>(value[vn - 1])))
            vn--;
        value[vn] = '\0';

        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: adding key = \"%s\", value = \"%s\"", key, value);
        pref_entry *e = find(key);
        if (!e) {
            MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: key unknown (ignored): \"%s\"", key);
            continue;
        }
        // The copy is made before the old value is freed. Pointers that pref_get_string gave out
        // earlier for this key are dead from here on.
        char *copy = copy_text(value);
        free(e->value);
        e->value = copy;
        return 0;
    }
}

int pref_read_file(const char *path)
{
    MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: reading from file %s", path);
    Store.not_understood = 0;
    // Without blocking: a FIFO or a device in its place is refused, never waited on.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int st = 0;
    struct stat sb;
    if (fd < 0)
        st = errno ? errno : -1;
    else if (fstat(fd, &sb) != 0)
        st = errno ? errno : -1;
    else if (!S_ISREG(sb.st_mode))
        st = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    FILE *f = nullptr;
    if (st == 0) {
        // The non-blocking flag was needed only for the open; the type is now known to be a
        // regular file.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f = fdopen(fd, "r");
        if (!f)
            st = errno ? errno : -1;
    }
    // Here the descriptor is still ours to close; once fdopen succeeds, fclose closes it.
    if (st != 0) {
        if (fd >= 0)
            close(fd);
        MSG_LOG_STATUS(Store.msg, MSG_ERRORS, MSG_LEVEL_ERROR, st, "pref: cannot open %s", path);
        return st;
    }
    while (pref_read_entry(f) == 0) {
    }
    // getc returns EOF for a read error as well as for the end, so only ferror tells them apart.
    // Entries stored before the error stay in the table.
    if (ferror(f))
        st = EIO;
    fclose(f);
    if (st != 0)
        MSG_LOG_STATUS(Store.msg, MSG_ERRORS, MSG_LEVEL_ERROR, st, "pref: cannot read %s", path);
    return st;
}

// The text returned belongs to the store and is valid until the key is read again from a file or
// the store is freed.
const char *pref_get_string(const char *key)
{
    pref_entry *e = find(key);
    if (!e) {
        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: unknown key: %s", key);
        return nullptr;
    }
    if (!e->value) {
        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: %s undefined", key);
        return nullptr;
    }
    MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: key = \"%s\" has value \"%s\"", key, e->value);
    return e->value;
}

int pref_get_bool(const char *key, bool *out)
{
    const char *v = pref_get_string(key);
    if (!v)
        return -1;
    if (strcasecmp(v, "True") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(v, "False") == 0) {
        *out = false;
        return 0;
    }
    MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: %s = \"%s\" should be True or False (value ignored)", key,
            v);
    return -1;
}

int pref_get_int(const char *key, int32_t *out, int low, int high)
{
    const char *v = pref_get_string(key);
    if (!v)
        return -1;
    // Like the C library's atoi, but a number beyond the integers saturates.
    long long n = strtoll(v, nullptr, 10);
    // "3000000000" becomes 2147483647 and is then checked against the range, so with limits 0 and
    // 1 it is refused. A text without a leading number counts as 0, and "12abc" as 12.
    int value = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int(n);
    if (high >= low && (value < low || value > high)) {
        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: %s = %d out of range [%d, %d] (value ignored)", key,
                value, low, high);
        return -1;
    }
    *out = value;
    return 0;
}

int pref_get_double(const char *key, double *out, double low, double high)
{
    const char *v = pref_get_string(key);
    if (!v)
        return -1;
    char *end = nullptr;
    double value = strtod(v, &end);
    // Unlike pref_get_int, a text without a number is refused here, the empty one included; text
    // after a number is ignored, so "1.5x" gives 1.5.
    if (end == v) {
        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: %s = \"%s\" not a double (value ignored)", key, v);
        return -1;
    }
    // Written so that a NaN is out of range too.
    if (!(value >= low && value <= high)) {
        MSG_LOG(Store.msg, MSG_GENERAL, MSG_LEVEL_PLAIN, "pref: %s = %6.4f out of range [%6.4f, %6.4f] (value ignored)",
                key, value, low, high);
        return -1;
    }
    *out = value;
    return 0;
}
