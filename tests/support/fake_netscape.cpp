// A stand-in for the browser program a front end starts: it records its arguments and the
// descriptors it was given into FAKE_NETSCAPE_LOG ("arg <i> <text>", "fd <n> <target>") and ends.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *path = getenv("FAKE_NETSCAPE_LOG");
    if (!path)
        return 2;
    std::string out;
    for (int i = 0; i < argc; i++)
        out += "arg " + std::to_string(i) + " " + argv[i] + "\n";
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own)
                continue;
            char target[512] = "";
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            out += std::string("fd ") + e->d_name + " " + target + "\n";
        }
        closedir(d);
    }
    std::string tmp = std::string(path) + ".part";
    if (FILE *f = fopen(tmp.c_str(), "w")) {
        fputs(out.c_str(), f);
        fclose(f);
        rename(tmp.c_str(), path);
    }
    return 0;
}
