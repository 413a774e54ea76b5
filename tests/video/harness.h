// Runs the decoder in the test process over bytes in memory: a refill that hands them over in
// chunks of a chosen size and, at the end, the eight end bytes with the end of input marked, as
// the input layer's refill does; and a consumer of the display list in place of the display
// thread, which keeps a copy of every picture shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "player/context.h"
#include "skplay/pmp.h"

// A notification to the front end: its type and payload.
struct notification {
    int type;
    std::vector<uint8_t> payload;
};

struct decoder_run {
    std::vector<int> codes;                  // start codes dispatched, in order
    std::vector<int> faults;                 // fault codes reported to the front end, in order
    std::vector<notification> notifications; // everything sent to the front end, in order
    std::vector<picture_info> headers;       // every picture header read, in coded order
    std::vector<std::vector<uint8_t>> shown; // pictures shown, I420 cropped to the coded size
    std::vector<picture_info> shown_info;    // their picture information when they were shown
    std::vector<double> shown_times;         // the display time each was handed over with
    std::vector<uint32_t> backups;           // positions a back-up search restarted reading at
    uint32_t width = 0, height = 0;          // coded size of the last sequence
    bool ended = false;                      // the end of the stream was reached (or it was closed)
    size_t turns = 0;
};

struct test_decoder {
    Z *z = nullptr;
    std::vector<uint8_t> bytes;
    size_t chunk = 4096;
    size_t pos = 0;
    pthread_t consumer{};
    std::mutex m;
    std::vector<std::vector<uint8_t>> shown;
    std::vector<picture_info> shown_info;
    std::vector<double> shown_times;
    std::atomic<uint64_t> size{0};
    pmp_queue *front_end = nullptr; // the front end's end of the notification queue
    std::vector<notification> notifications;
    bool input_layer = false; // the stream comes through the input handlers

    test_decoder(std::vector<uint8_t> stream, size_t chunk, uint32_t sync_type, uint32_t msg_mask);
    // A stream read through the input layer, as the player opens a URL: a file can seek.
    test_decoder(const std::string &url, uint32_t sync_type, uint32_t msg_mask);
    ~test_decoder();
    test_decoder(const test_decoder &) = delete;
    test_decoder &operator=(const test_decoder &) = delete;
    // Decodes to the end of the stream, at most max_turns turns of the loop.
    decoder_run run(size_t max_turns = 100000);
    // One turn; its start code, -1 after a fault that reached the loop's restart point.
    int turn();
    // Takes the notifications that wait in the queue.
    void collect_notifications();
    // Pictures shown so far, and the information of the last one.
    size_t shown_count();
    picture_info last_shown();
};

// Decodes a whole stream; sync type 1 decodes every picture, 3 only I pictures.
decoder_run decode_bytes(const std::vector<uint8_t> &bytes, size_t chunk = 4096, uint32_t sync_type = 1,
                         uint32_t msg_mask = 0);

std::vector<uint8_t> read_file(const std::string &path);
