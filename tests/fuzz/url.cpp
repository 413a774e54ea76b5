// Fuzz target of the URL parser: the input, up to its first NUL, is a URL given on the command
// line or by the front end. A URL that parses has its parts in order; one that does not leaves
// no text behind. The text shown in messages never carries a user name or password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/net.h"
#include "skplay/msg.h"

namespace {

[[noreturn]] void fail(const std::string &text, const char *what)
{
    fprintf(stderr, "url fuzz: \"%s\": %s\n", text.c_str(), what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    // The text that may be logged or shown keeps no user information in a scheme://authority.
    const std::string shown = url_public_text(text.c_str());
    if (size_t colon = shown.find(':'); colon != std::string::npos && shown.compare(colon, 3, "://") == 0) {
        size_t authority = colon + 3;
        if (shown.substr(authority, shown.find('/', authority) - authority).find('@') != std::string::npos)
            fail(text, "shown with its user information");
    }

    url u{};
    int st = url_new(&u, text.c_str());
    if (st != 0) {
        if (st != SK_ERR_NO_MEMORY && st != SK_ERR_UNSUPPORTED_URL_SCHEME && st != SK_ERR_INVALID_URL_SYNTAX)
            fail(text, "refused with a status the parser does not give");
        if (u.text || u.user || u.password || u.host || u.path)
            fail(text, "refused, but texts are left in the record");
        return 0;
    }
    if (!u.text || text != u.text || !u.path)
        fail(text, "parsed without its text or path");
    if (u.scheme != URL_FILE) {
        if (!u.host || !*u.host || u.path[0] != '/' || u.port < 1 || u.port > 65535)
            fail(text, "parsed with an empty host, a relative path or a port out of range");
        if (u.scheme == URL_FTP && (!u.user || !u.password))
            fail(text, "an FTP URL parsed without login");
    }
    url_delete(&u);
    if (u.text || u.user || u.password || u.host || u.path)
        fail(text, "texts left in the record after url_delete");
    return 0;
}
