// skplay under remote control: the front end's three pipes given with -r.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "skplay/g2a_api.h"
#include "skplay/pmp.h"
#include "support/process.h"

namespace {

std::string fd_option(const int fd[6])
{
    std::string s = "-r";
    for (int i = 0; i < 6; i++)
        s += std::to_string(fd[i]) + (i < 5 ? "," : "");
    return s;
}

} // namespace

TEST(Remote, FirstNotificationIsTheApiVersionAndADeadPlayerEndsTheAckWait)
{
    pmp_queue *q = nullptr;
    ASSERT_EQ(pmp_create_queue(&q, SKPLAY_PMP_WITH_ACK), 0);
    run_options opt;
    opt.keep_fds.assign(q->fd, q->fd + 6);
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYNC_RATE_FACTOR"};
    auto player = spawn_program({build_program("skplay"), fd_option(q->fd), "some-url"}, opt);
    // The front end keeps only its own ends, as after a fork.
    pmp_close_unused_fds_after_fork(q);

    pmp_header h{};
    char buf[SKPLAY_MAX_PAYLOAD];
    ASSERT_EQ(pmp_receive_msg(q, &h, buf, sizeof buf), 0);
    EXPECT_EQ(h.type, SKPLAY_NOTIFY_API_VERSION);
    EXPECT_EQ(h.flags & SKPLAY_PMP_KIND_MASK, SKPLAY_PMP_KIND_INT);
    ASSERT_EQ(h.size, 4);
    int32_t version;
    memcpy(&version, buf, 4);
    EXPECT_EQ(version, 18);
    EXPECT_EQ(h.seq, 0);

    // Once the player has gone, a wait for an acknowledgement fails instead of hanging.
    auto r = finish_program(player);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(pmp_receive_ack(q, &h, buf, sizeof buf), 0);
    pmp_delete_queue(q);
}
