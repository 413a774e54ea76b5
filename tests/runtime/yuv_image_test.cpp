// Frame images: plane layout, allocation failure and release.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/yuv.h"
#include "skplay/msg.h"
#include "support/child.h"
#include "support/text_match.h"

namespace {

// These offsets are checked at compile time: inserting, resizing or reordering a field so that one
// of them shifts stops the build.
static_assert(offsetof(picture_info, type) == 0);
static_assert(offsetof(picture_info, temporal_reference) == 4);
static_assert(offsetof(picture_info, forward_f_code_v) == 20);
static_assert(offsetof(picture_info, backward_f_code_h) == 24);
static_assert(offsetof(picture_info, backward_f_code_v) == 28);
static_assert(offsetof(picture_info, full_pel_forward_vector) == 32);
static_assert(offsetof(picture_info, full_pel_backward_vector) == 36);
static_assert(offsetof(picture_info, padding) == 46);

// Buffers handed out and released, by address.
std::map<void *, int> released;
// The size asked for in the latest counted_alloc call.
size_t last_size;

// Sets the count to 0 even if malloc hands out an address seen before, so an earlier release does
// not count against the new buffer.
void *counted_alloc(size_t size)
{
    last_size = size;
    void *p = malloc(size); // exact size: the sanitizer sees any write past a plane
    released[p] = 0;
    return p;
}

// Counts before freeing. An address that counted_alloc never returned, null included, would add a
// new entry to the map and change its size.
void counted_free(void *p)
{
    released[p]++;
    free(p);
}

void *failing_alloc(size_t)
{
    return nullptr;
}

TEST(FrameImage, PlanesOfA352x240Frame)
{
    struct row {
        uint32_t type;
        size_t size;
        uint32_t chroma_height;
        const char *name;
    };
    // Luma takes 352 * 240 = 84480 bytes. Two chroma planes of 176 * 120 = 21120 bytes bring that
    // to 126720; at the full height of 240 they take 42240 each, 168960 in all.
    const row rows[] = {{D_YUV, 126720, 120, "D_YUV"}, {D_YUVI, 126720, 120, "D_YUVI"}, {D_422, 168960, 240, "D_422"}};
    for (const row &r : rows) {
        yuv_image im{};
        ASSERT_EQ(yuv_image_alloc(counted_alloc, counted_free, r.type, 352, 240, &im), 0);
        EXPECT_STREQ(get_image_type_str(r.type), r.name);
        EXPECT_EQ(last_size, r.size);
        EXPECT_EQ(yuv_image_size(r.type, 352, 240), r.size);
        EXPECT_EQ(im.Y.width, 352u);
        EXPECT_EQ(im.Y.height, 240u);
        EXPECT_EQ(im.Cb.width, 176u);
        EXPECT_EQ(im.Cb.height, r.chroma_height);
        EXPECT_EQ(im.Cr.width, 176u);
        EXPECT_EQ(im.Cr.height, r.chroma_height);
        EXPECT_EQ(im.Cb.data - im.Y.data, 84480);
        // Cr follows Cb without a gap: at 84480 + 21120 = 105600 for a chroma height of 120, at
        // 126720 for 240.
        EXPECT_EQ(im.Cr.data - im.Y.data, 84480 + 176 * ptrdiff_t(r.chroma_height));
        // The end of Cr is the end of the buffer, with no spare bytes.
        EXPECT_EQ(im.Cr.data + 176 * r.chroma_height, im.Y.data + r.size);
        // The record keeps the release function, because yuv_image_free is given nothing but the
        // record.
        EXPECT_EQ(im.free, counted_free);
        // Every plane can be written through its own descriptor without touching another.
        for (yuv_plane *p : {&im.Y, &im.Cb, &im.Cr})
            memset(p->data, int(p - &im.Y) + 1, size_t(p->width) * p->height);
        // The fills are 1, 2 and 3 for Y, Cb and Cr. Checking the bytes on both sides of each
        // border shows that no later fill ran into its neighbour.
        EXPECT_EQ(im.Y.data[84479], 1);
        EXPECT_EQ(im.Cb.data[0], 2);
        EXPECT_EQ(im.Cr.data[-1], 2);
        EXPECT_EQ(im.Cr.data[176 * r.chroma_height - 1], 3);
        // Saved because the release sets the plane pointers to null.
        uint8_t *buffer = im.Y.data;
        yuv_image_free(&im);
        EXPECT_EQ(released[buffer], 1);
        EXPECT_EQ(im.Y.data, nullptr);
        EXPECT_EQ(im.Cb.data, nullptr);
        EXPECT_EQ(im.Cr.data, nullptr);
        yuv_image_free(&im); // a second release does nothing
        EXPECT_EQ(released[buffer], 1);
    }
}

TEST(FrameImage, AllocatingAgainReleasesTheOldBufferOnceAndClearsTheRecord)
{
    // The map is shared by the tests in this file, and the entry counts below need it to start
    // empty.
    released.clear();
    yuv_image im{};
    yuv_image other{};
    ASSERT_EQ(yuv_image_alloc(counted_alloc, counted_free, D_YUV, 32, 16, &im), 0);
    uint8_t *first = im.Y.data;
    // Fields are given non-zero values here so that the next allocation can be seen to reset them.
    im.next = &other;
    im.refs = 3;
    im.decoded = 1;
    im.display_time = 5;
    im.estimated_display_time = 6;
    im.picture_info.type = 2;
    im.picture_info.pts = 1.5;
    ASSERT_EQ(yuv_image_alloc(counted_alloc, counted_free, D_422, 48, 32, &im), 0);
    EXPECT_EQ(released[first], 1);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(im.next, nullptr);
    EXPECT_EQ(im.refs, 0u);
    EXPECT_EQ(im.decoded, 0u);
    EXPECT_EQ(im.display_time, 0.0);
    EXPECT_EQ(im.estimated_display_time, 0.0);
    picture_info zero{};
    // Compares the whole structure at once, so fields not set above are covered too.
    EXPECT_EQ(memcmp(&im.picture_info, &zero, sizeof zero), 0);
    // The chroma height equals the luma height of 32, so the new type is in effect; D_YUV would
    // give 16.
    EXPECT_EQ(im.Cb.height, 32u);
    uint8_t *second = im.Y.data;

    // A failed allocation releases the old buffer too and leaves a record without one.
    im.refs = 2;
    im.next = &other;
    EXPECT_EQ(yuv_image_alloc(failing_alloc, counted_free, D_YUV, 352, 240, &im), SK_ERR_NO_MEMORY);
    EXPECT_EQ(released[second], 1);
    EXPECT_EQ(im.Y.data, nullptr);
    EXPECT_EQ(im.Cb.data, nullptr);
    EXPECT_EQ(im.Cr.data, nullptr);
    EXPECT_EQ(im.refs, 0u);
    EXPECT_EQ(im.next, nullptr);
    yuv_image_free(&im);
    // Still two entries: the failed allocation recorded nothing, and releasing the empty record
    // did not pass null to counted_free.
    EXPECT_EQ(released.size(), 2u);
    for (auto &[p, n] : released)
        EXPECT_EQ(n, 1) << p;
}

TEST(FrameImage, ImpossibleRecordsAreInternalErrors)
{
    // The expected abort would end the test runner, so each case runs in a child and is judged by
    // its signal.
    auto unknown = run_in_child([] {
        yuv_image im{};
        yuv_image_alloc(counted_alloc, counted_free, 12, 16, 16, &im);
    });
    EXPECT_EQ(unknown.signal, SIGABRT);
    // The pattern leaves the leading path and the line number open, as both depend on the build
    // and on edits to the source.
    EXPECT_TRUE(text_match(unknown.out, "\"%s/src/runtime/yuv_image.cpp\", line %d: Internal error\n")) << unknown.out;

    auto chroma_only = run_in_child([] {
        static uint8_t plane[64];
        yuv_image im{};
        // Only Cr is set while Y stays null, a state that no successful allocation above produces.
        // It must abort instead of passing as an empty record.
        im.Cr.data = plane;
        yuv_image_free(&im);
    });
    EXPECT_EQ(chroma_only.signal, SIGABRT);
    EXPECT_TRUE(text_match(chroma_only.out, "\"%s/src/runtime/yuv_image.cpp\", line %d: Internal error\n"));

    auto name = run_in_child([] { get_image_type_str(16); });
    EXPECT_EQ(name.signal, SIGABRT);
}

} // namespace
