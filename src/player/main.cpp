// skplay: plays one MPEG-1 stream, alone or driven by a front end.
#include <cstdio>
#include <cstdlib>

#include "player/start.h"

int main(int, char **argv)
{
    // Whole lines reach the terminal even when the program aborts right after one.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return do_skplay_fork(argv) != 0 ? 1 : 0;
}
