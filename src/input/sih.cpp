// The input-handler registry: built-in handlers and plug-ins, their instances and controls.
#include "input/sih.h"

#include <cerrno>
#include <cstdlib>

#include "input/sib.h"
#include "input/url_text.h"
#include "player/context.h"
#include "player/notify.h"
#include "runtime/portable.h"

namespace {

constexpr uint32_t LOG = MSG_INPUT;
// Failures carry both message classes, so they show up under the error class as well as the input
// class; progress messages use LOG alone.
constexpr uint32_t ERR = MSG_ERRORS | MSG_INPUT;

// The zero fill matters: an operation that a register function leaves out stays null, which is how
// required_slots_set detects it, and null instance and dl_handle mean "not initialized" and "not a
// plug-in".
sih_handler *new_entry()
{
    return static_cast<sih_handler *>(calloc(1, sizeof(sih_handler)));
}

// A handler must fill every operation the player calls without checking.
bool required_slots_set(Z *z, const sih_api &api)
{
    // SIH_cntl is not demanded here because it is optional; sih_handler_cntl tests it before use.
    if (api.SIH_probe && api.SIH_init && api.SIH_free && api.SIH_open_url && api.SIH_close && api.SIH_fd &&
        api.SIH_read)
        return true;
    MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, -1, "input: SIH register left a required operation empty");
    return false;
}

// The entry keeps pointers to z and to the message context inside it, so z must outlive every
// handler. SIH_init later receives the address of this block.
void set_services(Z *z, sih_handler *h, int32_t id)
{
    h->services.msg = &z->msg;
    h->services.z = z;
    h->services.id = id;
    h->services.feedback = sih_feedback_routine;
}

} // namespace

// Turns the errno of a call that has just failed into a status that is never 0, since 0 means
// success here. Call it before anything else can change errno.
int sih_errno()
{
    return errno ? errno : -1;
}

int sih_init(Z *z)
{
    // sih_handler_cntl compares against the address of slot 0 to recognise a threaded buffer, so
    // the two slots must not be swapped.
    z->sib_ops_table[0] = sib_thread_ops();
    // The second table serves the built-in clip.
    z->sib_ops_table[1] = rd_sib_ops();
    return sih_install_default_handlers(z);
}

int sih_install_default_handlers(Z *z)
{
    // Each handler goes to the head of the list, so probing runs in the reverse order: port,
    // Video CD, descriptor, HTTP/FTP, and the file handler, which takes every URL, last.
    struct builtin {
        sih_register_fn reg;
        int32_t id;
        const char *failure;
    };
    static constexpr builtin builtins[] = {
        {file_register, SIH_ID_FILE, "input: cannot install file handler"},
        {http_ftp_register, SIH_ID_HTTP_FTP, "input: cannot install http/ftp handler"},
        {fd_register, SIH_ID_FD, "input: cannot install fd handler"},
        {vcd_register, SIH_ID_VCD, "input: cannot install vcd handler"},
        {port_register, SIH_ID_PORT, "input: cannot install port handler"},
    };
    // The first failure ends the installation; handlers pushed before it stay in the list until
    // sih_remove_handlers runs.
    for (const auto &b : builtins) {
        if (int st = sih_install_handler(z, b.reg, b.id); st != 0) {
            MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "%s", b.failure);
            return st;
        }
    }
    return 0;
}

// Builds an entry for a handler linked into the program. It joins the list only after the version
// and the required operations have been checked, so a failure just frees it and no lookup can find
// a half-filled handler.
int sih_install_handler(Z *z, sih_register_fn reg, int32_t id)
{
    sih_handler *h = new_entry();
    if (!h)
        return SK_ERR_NO_MEMORY;
    set_services(z, h, id);
    // The register function fills the operation table and returns the API version it implements;
    // only an exact match is accepted.
    uint32_t v = reg(&h->api, SIH_API_VERSION);
    if (v != SIH_API_VERSION) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, -1, "input: SIH register failed (expecting API version %d, got %d)",
                       SIH_API_VERSION, int(v));
        free(h);
        return -1;
    }
    if (!required_slots_set(z, h->api)) {
        free(h);
        return -1;
    }
    fifo_push_head(&z->sih_handlers, h);
    return 0;
}

// Loads the library at path and fills h->api through its SIH_register symbol. On failure h still
// belongs to the caller, which frees it, as sih_link does; on success h->dl_handle holds the
// library open.
int sih_link_plugin(Z *z, sih_handler *h, const char *path)
{
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_link(%s)...", path);
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: dlopen(%s)...", path);
    const char *error = "";
    int st = dl_open(path, &h->dl_handle, &error);
    if (st != 0) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "input: dl_open(%s) failed: %s", path, error);
        // A null handle marks the entry as having no library, which sih_unlink_handler tests.
        h->dl_handle = nullptr;
        return st;
    }
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: dlopen(%s) succeeded", path);
    void *sym = nullptr;
    st = dl_sym(h->dl_handle, "SIH_register", &sym, &error);
    if (st != 0 || !sym) {
        // A lookup can succeed and still yield a null address. Without this the function would
        // return 0, and the caller would list a handler with no operations.
        if (st == 0)
            st = -1;
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "input: cannot find symbol SIH_register: %s", error);
    } else {
        auto reg = reinterpret_cast<sih_register_fn>(sym);
        if (reg(&h->api, SIH_API_VERSION) != SIH_API_VERSION) {
            st = -1;
            MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "input: SIH register failed (expecting API version %d)",
                           SIH_API_VERSION);
        } else if (!required_slots_set(z, h->api)) {
            st = -1;
        } else {
            MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_link(%s) succeeded", path);
            return 0;
        }
    }
    sih_unlink_handler(z, h);
    h->dl_handle = nullptr;
    return st;
}

// Adds a plug-in at the head of the list, so it comes ahead of the handlers already there, and
// reports its id through *id, which is written only on success.
int sih_link(Z *z, const char *path, int32_t *id)
{
    sih_handler *h = new_entry();
    if (!h)
        return SK_ERR_NO_MEMORY;
    if (int st = sih_link_plugin(z, h, path); st != 0) {
        free(h);
        return st;
    }
    // The id is the list length before the push: with the five built-in handlers installed, the
    // first plug-in gets 5 and the next 6.
    int32_t new_id = int32_t(z->sih_handlers.count);
    // This can wait until after linking because SIH_register is given only the operation table. It
    // must precede the push, as lookups compare services.id.
    set_services(z, h, new_id);
    fifo_push_head(&z->sih_handlers, h);
    *id = new_id;
    return 0;
}

// Closes the plug-in's library and nothing more: the entry, its instance and the dl_handle value
// are left for the caller to deal with. A built-in handler has no library and gets
// SK_ERR_INTERNAL.
int sih_unlink_handler(Z *z, sih_handler *h)
{
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_unlink_handler()...");
    if (!h->dl_handle) {
        MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: sih_unlink_handler() failed: NULL sih handle");
        return SK_ERR_INTERNAL;
    }
    // Any open stream blocks the unload, whichever handler it came from.
    if (z->sib) {
        MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: sih_unlink_handler() failed: stream currently opened");
        return -1;
    }
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: dlclose()...");
    const char *error = "";
    if (int st = dl_close(h->dl_handle, &error); st != 0) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "input: dl_close() failed: %s", error);
        return st;
    }
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: dlclose() succeeded");
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_unlink_handler() succeeded");
    return 0;
}

// Frees the entry without touching the list, so the caller must have taken it off first, as
// sih_remove_handlers does by popping.
int sih_delete_handler(Z *z, sih_handler *h)
{
    int32_t id = h->services.id;
    if (h->open_count != 0) {
        MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: handler %d: cannot free, %u streams are still opened", id,
                h->open_count);
        return -1;
    }
    // The instance goes before the library, because a plug-in's SIH_free is code inside that
    // library and cannot be called after dl_close.
    if (h->instance) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: calling SIH_free", id);
        h->api.SIH_free(h->instance);
        h->instance = nullptr;
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: SIH_free returned", id);
    }
    if (h->dl_handle) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: unlinking plugin", id);
        sih_unlink_handler(z, h);
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: handler %d: plugin is unlinked", id);
    }
    free(h);
    return 0;
}

void sih_remove_handlers(Z *z)
{
    while (auto *h = static_cast<sih_handler *>(fifo_pop_head(&z->sih_handlers)))
        sih_delete_handler(z, h);
}

// Searches from the head, so the most recently added entry wins if two share an id. A miss is
// logged here, which is why the callers return their error without a message.
sih_handler *sih_get_handler_from_id(Z *z, int32_t id)
{
    for (auto *h = static_cast<sih_handler *>(fifo_head(&z->sih_handlers)); h; h = h->next)
        if (h->services.id == id)
            return h;
    MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: sih_get_handler_from_id(): no handler with id %d", id);
    return nullptr;
}

// Creates the handler's instance once. A later call returns 0 without looking at its init text, so
// new text takes effect only after sih_free_handler_from_id.
int sih_handler_init(Z *z, sih_handler *h, const char *init)
{
    int32_t id = h->services.id;
    // The init text may be a URL with a user name and password.
    const std::string public_init = url_public_text(init);
    // This points into public_init, which must live as long as the messages below use it.
    const char *shown = public_init.c_str();
    if (h->instance) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_handler_init(): handler %d already initialized", id);
        return 0;
    }
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: initializing handler %d with \"%s\"", id, shown);
    void *instance = nullptr;
    // The handler gets the full init text; only the log messages use the shortened one. The
    // instance is stored only on success, so a failed attempt can be repeated. SIH_init must
    // supply a non-null instance, since null counts as not initialized everywhere in this file.
    if (int st = h->api.SIH_init(&h->services, init, &instance); st != 0) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, st, "input: cannot init handler %d with \"%s\"", id, shown);
        return st;
    }
    h->instance = instance;
    MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_handler_init(): handler %d successfully initialized with \"%s\"",
            id, shown);
    return 0;
}

int sih_init_handler_from_id(Z *z, int32_t id, const char *init)
{
    sih_handler *h = sih_get_handler_from_id(z, id);
    return h ? sih_handler_init(z, h, init) : SK_ERR_INVALID_PARAMETERS;
}

// Undoes sih_handler_init but keeps the entry listed and any plug-in loaded, so the handler can be
// initialized again. Freeing one that has no instance counts as success.
int sih_free_handler_from_id(Z *z, int32_t id)
{
    sih_handler *h = sih_get_handler_from_id(z, id);
    if (!h)
        return SK_ERR_INVALID_PARAMETERS;
    if (!h->instance) {
        MSG_LOG(&z->msg, LOG, MSG_LEVEL_PLAIN, "input: sih_handler_free(): handler not initialized");
        return 0;
    }
    // The read thread of an open stream still uses the instance.
    if (h->open_count != 0) {
        MSG_LOG_STATUS(&z->msg, ERR, MSG_LEVEL_ERROR, -1, "input: handler %d: cannot free, %u streams are still opened",
                       id, h->open_count);
        return -1;
    }
    h->api.SIH_free(h->instance);
    h->instance = nullptr;
    return 0;
}

// Checks that the handler can take a control block, then leaves the delivery to sib_cntl, whose
// status is returned.
int sih_handler_cntl(Z *z, int32_t id, void *block, uint32_t size)
{
    sih_handler *h = sih_get_handler_from_id(z, id);
    if (!h)
        return SK_ERR_INVALID_PARAMETERS;
    if (!h->api.SIH_cntl) {
        MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: sih_cntl(): handler %d has no cntl routine", id);
        return -1;
    }
    // A control block goes to the handler's instance: there is none before SIH_INIT.
    if (!h->instance) {
        MSG_LOG(&z->msg, ERR, MSG_LEVEL_ERROR, "input: sih_cntl(): handler %d not initialized", id);
        return -1;
    }
    // Only slot 0 buffers are real sib records. The built-in clip stores an rd_sib behind the same
    // pointer type, and reading that as a sib would run past its few fields, so null is passed for
    // it.
    sib *current = z->cur_sib_ops == &z->sib_ops_table[0] ? z->sib : nullptr;
    return sib_cntl(current, h, block, size);
}
