// A player context with the input layer started, test data, and peers on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/sib.h"
#include "skplay/g2a_api.h"
#include "skplay/pmp.h"
#include "player/context.h"
#include "support/temp_files.h"

// Z with its defaults, the input handlers installed and My_z set.
Z *make_player();
void free_player(Z *z);

struct player {
    Z *z = make_player();
    ~player() { free_player(z); }
    Z *operator->() const { return z; }
};

// The player under remote control: the notifications it sends, read from the front end's
// side of the pipes.
struct front_end {
    pmp_queue *queue = nullptr;
    Z *z;
    explicit front_end(Z *player) : z(player)
    {
        EXPECT_EQ(pmp_create_queue(&queue, 0), 0);
        EXPECT_EQ(pmp_child_init(queue, &z->gui_queue), 0);
        z->remote = 1;
    }
    ~front_end()
    {
        z->remote = 0;
        pmp_delete_queue(z->gui_queue);
        z->gui_queue = nullptr;
        pmp_delete_queue(queue);
    }
    struct note {
        uint16_t type;
        int32_t value;
    };
    std::vector<note> take()
    {
        std::vector<note> out;
        while (pmp_check(queue)) {
            pmp_header h;
            uint8_t payload[SKPLAY_MAX_PAYLOAD];
            if (pmp_receive_msg(queue, &h, payload, sizeof payload) != 0)
                break;
            int32_t v = 0;
            if (h.size >= 4)
                memcpy(&v, payload, 4);
            out.push_back({h.type, v});
        }
        return out;
    }
};

// n bytes of a pattern that differs per seed and never repeats within a packet.
std::string pattern(size_t n, uint32_t seed = 1);
// Byte strings compared without printing them: their sizes and the first difference.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// A directory of the temporary one (support/temp_files.h) holding one file: the directory's path.
std::string dir_with_file(const std::string &dir, const std::string &file, const std::string &bytes);

// Reads the current stream through its buffer operations until the end of input, or until
// limit bytes came, or the time is up; checks that the buffers' positions are contiguous.
// With first, the stream may start anywhere: the first buffer's position is stored there.
// With end, the input may end in a failure: the status that ended it is stored there.
std::string read_stream(Z *z, size_t limit = SIZE_MAX, double seconds = 10, uint32_t *first = nullptr,
                        int *end = nullptr);

// Environment variables set (a null value unsets one) for the life of the record, then restored.
struct scoped_env {
    scoped_env(std::initializer_list<std::pair<std::string, const char *>> vars);
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    ~scoped_env();
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
};

// A TCP socket listening on a free port of 127.0.0.1: the descriptor, and the port in *port.
int listen_loopback(uint16_t *port, int backlog = 1);

// A port on 127.0.0.1 that is free now.
uint16_t free_port(int type);

// A TCP peer that accepts one connection, sends the bytes in pieces and closes.
struct tcp_peer {
    explicit tcp_peer(std::string bytes, size_t piece = 1000);
    ~tcp_peer();
    uint16_t port = 0;
    int listen_fd = -1;
    std::thread thread;
};

// The bytes of the test plug-in's stream "mem:<n>".
std::string pattern_of_plugin(size_t n);
