// Input plug-ins loaded through the player's loader: probed first, read byte for byte;
// refused when they answer another interface version.
#include "harness.h"
#include "input/seek.h"
#include "input/sih.h"
#include "player/commands.h"

namespace {

uint32_t handler_count(Z *z)
{
    return z->sih_handlers.count;
}

} // namespace

TEST(Plugin, IsProbedFirstAndPlaysByteExact)
{
    player p;
    uint32_t before = handler_count(p.z);
    int32_t id = -1;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    EXPECT_EQ(id, int32_t(before));
    auto *head = static_cast<sih_handler *>(fifo_head(&p->sih_handlers));
    EXPECT_EQ(head->services.id, id);
    EXPECT_NE(head->dl_handle, nullptr);

    int32_t opened_by = -1;
    ASSERT_EQ(open_stream_url(p.z, "mem:123456", &opened_by), 0);
    EXPECT_EQ(opened_by, id);
    EXPECT_EQ(p->stream_seekable, 1u);
    EXPECT_EQ(p->stream_size, 123456);
    EXPECT_EQ(read_stream(p.z), pattern_of_plugin(123456));

    // The instance is in use while the stream is open; the entry cannot go either.
    EXPECT_EQ(sih_free_handler_from_id(p.z, id), -1);
    EXPECT_NE(head->instance, nullptr);
    EXPECT_EQ(sih_delete_handler(p.z, head), -1);
    EXPECT_EQ(sih_unlink_handler(p.z, head), -1);
    ASSERT_EQ(close_stream(p.z), 0);
    EXPECT_EQ(head->open_count, 0u);
    EXPECT_EQ(sih_free_handler_from_id(p.z, id), 0);
    EXPECT_EQ(head->instance, nullptr);
    // Freed instances can be made again; a second init does nothing.
    EXPECT_EQ(sih_init_handler_from_id(p.z, id, "again"), 0);
    EXPECT_EQ(sih_init_handler_from_id(p.z, id, "again"), 0);
    EXPECT_EQ(sih_init_handler_from_id(p.z, 77, ""), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(sih_free_handler_from_id(p.z, 77), SK_ERR_INVALID_PARAMETERS);
}

TEST(Plugin, WrongApiVersionIsRefusedAndTheRegistryIsUnchanged)
{
    player p;
    uint32_t before = handler_count(p.z);
    void *head = fifo_head(&p->sih_handlers);
    int32_t id = -1;
    EXPECT_EQ(sih_link(p.z, SK_OLD_PLUGIN, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(handler_count(p.z), before);
    EXPECT_EQ(fifo_head(&p->sih_handlers), head);
    EXPECT_NE(sih_link(p.z, "/nonexistent/plugin.so", &id), 0);
    EXPECT_EQ(handler_count(p.z), before);
    // A good plug-in linked afterwards still gets the next id.
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    EXPECT_EQ(id, int32_t(before));
}

// Plug-ins are numbered after the built-in handlers, in the order they are linked, and the
// registry is probed newest first.
TEST(Plugin, IdsFollowTheBuiltInHandlers)
{
    player p;
    std::vector<int32_t> order;
    for (auto *h = static_cast<sih_handler *>(fifo_head(&p->sih_handlers)); h; h = h->next)
        order.push_back(h->services.id);
    EXPECT_EQ(order, (std::vector<int32_t>{SIH_ID_PORT, SIH_ID_VCD, SIH_ID_FD, SIH_ID_HTTP_FTP, SIH_ID_FILE}));
    EXPECT_EQ(order, (std::vector<int32_t>{252, 253, 254, 251, 255}));
    int32_t first = -1, second = -1;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &first), 0);
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &second), 0);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 6);
    EXPECT_EQ(static_cast<sih_handler *>(fifo_head(&p->sih_handlers))->services.id, 6);
}

TEST(Plugin, ControlBlocksReachTheHandler)
{
    player p;
    int32_t id = -1;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    ASSERT_EQ(sih_init_handler_from_id(p.z, id, ""), 0);
    uint32_t block[3] = {uint32_t(id), 1, 0xffffffff};
    EXPECT_EQ(sih_handler_cntl(p.z, id, block, sizeof block), 0);
    EXPECT_NE(block[2], 0xffffffffu);
    EXPECT_EQ(sih_handler_cntl(p.z, SIH_ID_FILE, block, sizeof block), -1);
    EXPECT_EQ(sih_handler_cntl(p.z, 99, block, sizeof block), SK_ERR_INVALID_PARAMETERS);
}

// A failed read ends the stream after the data before it, and is told as the failure it is,
// not as an end; a seek back starts the stream afresh.
TEST(Plugin, AFailedReadEndsTheInputWithItsStatusAfterTheDataBeforeIt)
{
    player p;
    int32_t id = -1;
    ASSERT_EQ(sih_link(p.z, SK_MEM_PLUGIN, &id), 0);
    ASSERT_EQ(open_stream_url(p.z, "mem:50000:fail", nullptr), 0);
    int end = 0;
    EXPECT_EQ(read_stream(p.z, SIZE_MAX, 10, nullptr, &end), pattern_of_plugin(50000));
    EXPECT_EQ(end, EIO);
    parser_sib ps{};
    EXPECT_EQ(p->cur_sib_ops->get_buffer(p->sib, &ps), EIO);
    ASSERT_EQ(seek_stream0(p.z, 0), 0);
    EXPECT_EQ(read_stream(p.z, 20000), pattern_of_plugin(50000).substr(0, 20480));
    ASSERT_EQ(close_stream(p.z), 0);
}
