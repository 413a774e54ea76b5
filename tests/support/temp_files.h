// Files a test writes: a temporary directory of the test program, removed with its files when
// the program ends.
#pragma once

#include <cstdlib>
#include <fstream>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

inline std::string temp_dir()
{
    // Never destroyed: the removal at exit still needs the name. A forked child that exits
    // (a test of an exit) leaves it to the test program.
    static const pid_t owner = getpid();
    static const std::string *dir = [] {
        char t[] = "/tmp/sk_test_XXXXXX";
        auto *d = new std::string(mkdtemp(t));
        std::atexit([] {
            if (getpid() == owner)
                (void)!std::system(("rm -rf " + *dir).c_str());
        });
        return d;
    }();
    return *dir;
}

// A new, empty directory inside temp_dir() whose name starts with prefix; empty when none
// could be made.
inline std::string temp_subdir(const std::string &prefix)
{
    std::string t = temp_dir() + "/" + prefix + "XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

inline std::string write_file(const std::string &name, std::string_view bytes)
{
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

inline std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
    return write_file(name, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}
