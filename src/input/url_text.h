// The text of a stream URL as it may be logged or shown: without its user name and password.
#pragma once

#include <string>

// "scheme://user:password@host/path" becomes "scheme://host/path"; any other text stays as it is.
std::string url_public_text(const char *text);
