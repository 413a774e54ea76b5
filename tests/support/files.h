// Reading back what a test or a program wrote: a whole file, and a text's lines; writing a
// file; a directory of a test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with text and gives it the permissions mode.
inline void write_text_file(const std::string &path, const std::string &text, int mode = 0644)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode_t(mode));
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A new directory under /tmp, removed with everything in it when the test is done.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/skplay-test-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~temp_dir()
    {
        std::error_code e;
        if (!path.empty())
            std::filesystem::remove_all(path, e);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
