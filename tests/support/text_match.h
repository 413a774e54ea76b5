// A small text pattern matcher for log lines: "%d" stands for one or more digits,
// "%f" for digits, a point and digits, "%s" for any run of characters but a newline;
// everything else stands for itself.
#pragma once

#include <string>

inline bool text_match_at(const char *t, const char *p)
{
    auto digits = [](const char *&s) {
        const char *b = s;
        while (*s >= '0' && *s <= '9')
            s++;
        return s != b;
    };
    for (; *p; p++, t++) {
        if (p[0] == '%' && (p[1] == 'd' || p[1] == 'f')) {
            bool frac = p[1] == 'f';
            if (!digits(t))
                return false;
            if (frac && (*t++ != '.' || !digits(t)))
                return false;
            p++;
            t--;
            continue;
        }
        if (p[0] == '%' && p[1] == 's') {
            for (const char *s = t;; s++) {
                if (text_match_at(s, p + 2))
                    return true;
                if (!*s || *s == '\n')
                    return false;
            }
        }
        if (*t != *p)
            return false;
    }
    return *t == '\0';
}

// The whole text matches the pattern.
inline bool text_match(const std::string &text, const std::string &pattern)
{
    return text_match_at(text.c_str(), pattern.c_str());
}

// Some line of the text matches the pattern.
inline bool has_line(const std::string &text, const std::string &pattern)
{
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos)
            e = text.size();
        if (text_match(text.substr(b, e - b), pattern))
            return true;
        b = e + 1;
    }
    return false;
}

// How many times part occurs in text (occurrences may overlap).
inline size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}
