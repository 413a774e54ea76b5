// A stand-in audio output driver (mad_ops, version 1) for decoder tests: it keeps every PCM
// byte written in memory and records what the decoder asked of it; tests steer its answers.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "audio/mad.h"

struct pcm_sink_write {
    size_t offset;     // where the write's PCM starts in pcm
    uint32_t length;
    bool stamped;      // a time-stamp entry came with it
    double pts;        // its time stamp
};

struct pcm_sink {
    // Recorded.
    std::vector<uint8_t> pcm;           // all PCM accepted
    std::vector<audio_format> opens;    // format of every successful open
    std::vector<uint32_t> refused;      // rates of refused opens, in order
    std::vector<pcm_sink_write> writes; // every accepted write
    std::vector<uint32_t> buffer_requests;
    int closes = 0;
    int starts = 0;
    int writes_while_closed = 0;
    bool open = false;
    bool freed = false;

    // Answers.
    std::vector<uint32_t> refuse_rates;  // opens at these rates fail with EINVAL
    bool refuse_all = false;
    std::deque<int> write_results;       // statuses of the next writes (0 when empty);
                                         // SK_ERR_NO_DEVICE also closes the device
    double delay = 0.0;                  // mad_get_delay while open
    int init_status = 0;
    uint32_t caps = 0;

    uint8_t buffer[4608];
};

// The sink the next mad_init of this driver uses.
extern pcm_sink *Pcm_sink;

// mal_register_fn of this driver.
uint32_t pcm_sink_register(mad_ops *ops, uint32_t wanted);
