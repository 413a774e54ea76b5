// YCbCr-to-RGB tables and the picture settings that rebuild them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "display/video.h"
#include "display/yuvtorgb.h"
#include "picture_z.h"

namespace {

// The matrices' coefficients as the documents give them: red from Cr, green from Cr,
// green from Cb, blue from Cb.
struct matrix_case {
    // Value written to matrix_coefficients before a rebuild, and printed when a red entry differs.
    uint32_t id;
    // Signed factors for a centred chroma value and luma in 0..255. Both green factors are
    // negative, so chroma above 128 lowers green and chroma below it raises green.
    double r_cr, g_cr, g_cb, b_cb;
};
// Ids 2, 5 and 6 carry the same numbers. Matrices[3] is the entry for id 5, and a later test uses
// it for the default tables, so reordering or inserting rows here changes what that test compares
// with.
const matrix_case Matrices[] = {
    {1, 2.1364705882352943, -0.4680616740088105, -0.18678756476683936, 1.8533678756476684},
    {2, 1.4013377926421404, -0.7136038186157518, -0.3444108761329305, 1.7734138972809665},
    {4, 1.4033333333333333, -0.7125890736342042, -0.33232628398791536, 1.782477341389728},
    {5, 1.4013377926421404, -0.7136038186157518, -0.3444108761329305, 1.7734138972809665},
    {6, 1.4013377926421404, -0.7136038186157518, -0.3444108761329305, 1.7734138972809665},
    {7, 2.099056603773585, -0.4764044943820225, -0.22656249999999997, 1.825520833333333},
};

// Takes a long long so that the limits are applied before the value is narrowed to int. Callers
// pass sums and products that go far outside the int range.
int clamp_to(long long v, int low, int high)
{
    return v < low ? low : v > high ? high : int(v);
}

// The centred chroma value of sample i.
int chroma(int i, int shift, int saturation)
{
    // Widened before the subtraction, because a shift of INT_MAX or INT_MIN would overflow an int
    // sum.
    long long c = (long long)i - 128 + shift;
    // A saturation of 128 means unchanged. The product stays near 2^62 even for the extreme
    // settings, so it fits in 64 bits. The division truncates towards zero: a value of -1 at
    // saturation 64 gives -64 / 128 = 0, where a right shift would give -1. The limit comes last,
    // after shift and saturation have both acted.
    return clamp_to(c * saturation / 128, -128, 127);
}

// Works out all four tables again from the settings now in z, so yuvtorgb_init must have run since
// the last change to them. A failed ASSERT in here ends only this helper; the calling test goes on
// with its next case.
void expect_tables_match(const Z *z, const matrix_case &m)
{
    const yuvtorgb_tables &t = z->rgb_tables;
    for (int i = 0; i < 256; i++) {
        int cr = chroma(i, z->chroma_shift_cr, z->chroma_saturation);
        int cb = chroma(i, z->chroma_shift_cb, z->chroma_saturation);
        // The product is rounded first and limited afterwards. The limit of 256 is reached with
        // matrix 1, where 127 x 2.136 = 271.3 becomes 256. The green limit of 128 is not reached
        // by these matrices, whose largest green product is about 91.
        ASSERT_EQ(t.cr_to_red[i], clamp_to(round_half_away(cr * m.r_cr), -256, 256)) << "id " << m.id << " i " << i;
        ASSERT_EQ(t.cr_to_green[i], clamp_to(round_half_away(cr * m.g_cr), -128, 128)) << i;
        ASSERT_EQ(t.cb_to_green[i], clamp_to(round_half_away(cb * m.g_cb), -128, 128)) << i;
        ASSERT_EQ(t.cb_to_blue[i], clamp_to(round_half_away(cb * m.b_cb), -256, 256)) << i;
    }
}

TEST(YuvToRgbTables, DefaultSettingsGiveIdentityLumaAndTheMatrixProducts)
{
    // The tables are read below with no call to yuvtorgb_init, so make_picture_z has to deliver
    // them already built for the default settings.
    z_ptr z = make_picture_z();
    const yuvtorgb_tables &t = z->rgb_tables;
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(t.luma[i], i);
    EXPECT_EQ(t.cr_to_red[128], 0);
    EXPECT_EQ(t.cr_to_green[128], 0);
    EXPECT_EQ(t.cb_to_green[128], 0);
    EXPECT_EQ(t.cb_to_blue[128], 0);
    // Cr 255 is the value 127, Cr 0 the value -128.
    EXPECT_EQ(t.cr_to_red[255], 178);  // 127 x 1.4013 = 177.97
    EXPECT_EQ(t.cr_to_red[0], -179);   // -128 x 1.4013 = -179.37
    EXPECT_EQ(t.cr_to_green[0], 91);   // 91.34
    EXPECT_EQ(t.cb_to_blue[0], -227);  // -226.99
    EXPECT_EQ(t.cb_to_blue[255], 225); // 225.22
    for (const matrix_case &m : Matrices) {
        // Writing the field alone changes no table; the yuvtorgb_init that follows picks it up.
        z->matrix_coefficients = m.id;
        yuvtorgb_init(z.get());
        expect_tables_match(z.get(), m);
    }
}

TEST(YuvToRgbTables, LumaFloorAndShiftFollowTheUnsignedFormula)
{
    z_ptr z = make_picture_z();
    struct {
        int floor, shift;
    } cases[] = {{-32, 0}, {32, 0}, {16, 10}, {0, -20}, {300, 0}, {-1000, 5}, {INT_MAX, 0}, {INT_MIN, INT_MAX}};
    for (auto c : cases) {
        z->luma_floor = c.floor;
        z->luma_shift = c.shift;
        yuvtorgb_init(z.get());
        for (int i = 0; i < 256; i++) {
            // The product is cut to 32 unsigned bits, so a floor above 256 wraps instead of going
            // negative. With floor 300 and i = 1, -44 becomes 4294967252; shifted right by 8 that
            // is 16777215, and the entry is limited to 255.
            auto scaled = uint32_t(uint64_t((256 - (long long)c.floor) * i));
            // Summed in 64 bits because a floor of INT_MAX plus the scaled part would overflow an
            // int.
            int expected = clamp_to((long long)(scaled >> 8) + c.floor + c.shift, 0, 255);
            ASSERT_EQ(z->rgb_tables.luma[i], expected) << c.floor << " " << c.shift << " i " << i;
        }
    }
    z->luma_floor = -32;
    z->luma_shift = 0;
    yuvtorgb_init(z.get());
    // 73440 >> 8 is 286, so white loses one step with a negative floor.
    EXPECT_EQ(z->rgb_tables.luma[255], 254); // (288 x 255 >> 8) - 32
    EXPECT_EQ(z->rgb_tables.luma[100], (288 * 100 >> 8) - 32);
    z->luma_floor = 32;
    yuvtorgb_init(z.get());
    // With a floor of 32 the scale shrinks to 224/256, so black rises to 32 while white still
    // reaches 223 + 32 = 255.
    EXPECT_EQ(z->rgb_tables.luma[0], 32);
    EXPECT_EQ(z->rgb_tables.luma[100], (224 * 100 >> 8) + 32);
}

TEST(YuvToRgbTables, ChromaSaturationAndShiftsScaleTheCentredValue)
{
    z_ptr z = make_picture_z();
    // Saturation 0 turns every centred value into 0, which leaves a grey picture whatever the
    // matrix.
    z->chroma_saturation = 0;
    yuvtorgb_init(z.get());
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(z->rgb_tables.cr_to_red[i], 0);
        ASSERT_EQ(z->rgb_tables.cr_to_green[i], 0);
        ASSERT_EQ(z->rgb_tables.cb_to_green[i], 0);
        ASSERT_EQ(z->rgb_tables.cb_to_blue[i], 0);
    }
    struct {
        // The third case pushes each chroma to one end for every sample: with shift -300 even Cr
        // 255 gives -173 x 200 / 128 = -270, limited to -128, and with shift 300 every Cb gives
        // 127. The INT_MIN and INT_MAX cases need 64-bit arithmetic in the shift and in the
        // product.
        int saturation, shift_cr, shift_cb;
    } cases[] = {{64, 0, 0}, {256, 10, -10}, {200, -300, 300}, {-128, 0, 0}, {-1000, 5, 7},
                 {INT_MIN, INT_MAX, INT_MIN}, {INT_MAX, INT_MIN, INT_MAX}};
    for (auto c : cases) {
        z->chroma_saturation = c.saturation;
        z->chroma_shift_cr = c.shift_cr;
        z->chroma_shift_cb = c.shift_cb;
        yuvtorgb_init(z.get());
        // The matrix setting is left at its default here, which has the same coefficients as id 5.
        expect_tables_match(z.get(), Matrices[3]);
    }
    // A negative saturation is limited on both sides: Cr 0 (value -128) becomes 127, not 128.
    z->chroma_saturation = -128;
    z->chroma_shift_cr = z->chroma_shift_cb = 0;
    yuvtorgb_init(z.get());
    EXPECT_EQ(z->rgb_tables.cr_to_red[0], 178);
}

TEST(YuvToRgbTables, EverySumStaysWithinTheChannelTables)
{
    z_ptr z = make_picture_z();
    const int extremes[] = {INT_MIN, -100000, -256, -1, 0, 1, 128, 255, 256, 100000, INT_MAX};
    for (const matrix_case &m : Matrices) {
        z->matrix_coefficients = m.id;
        for (int saturation : extremes) {
            for (int shift : extremes) {
                z->chroma_saturation = saturation;
                z->chroma_shift_cr = shift;
                // The opposite sign drives Cr and Cb to opposite ends. Dividing by -2 is defined
                // for INT_MIN (it gives 2^30), while a plain negation would overflow.
                z->chroma_shift_cb = shift / -2;
                z->luma_floor = shift;
                z->luma_shift = saturation;
                yuvtorgb_init(z.get());
                const yuvtorgb_tables &t = z->rgb_tables;
                const int *cr_g = t.cr_to_green, *cb_g = t.cb_to_green;
                // Green adds an entry from each of two tables with independent indexes, so the sum
                // of the two minima is the worst case over all 65536 pairs of Cr and Cb.
                int green_low = *std::min_element(cr_g, cr_g + 256) + *std::min_element(cb_g, cb_g + 256);
                int green_high = *std::max_element(cr_g, cr_g + 256) + *std::max_element(cb_g, cb_g + 256);
                ASSERT_GE(green_low, YUVTORGB_SUM_MIN);
                // Luma lies in 0..255, as checked below, so the lowest sum has luma 0 and the
                // highest has luma 255.
                ASSERT_LE(255 + green_high, YUVTORGB_SUM_MAX);
                for (int i = 0; i < 256; i++) {
                    ASSERT_GE(t.luma[i], 0);
                    ASSERT_LE(t.luma[i], 255);
                    ASSERT_GE(t.cr_to_red[i], YUVTORGB_SUM_MIN);
                    ASSERT_LE(255 + t.cr_to_red[i], YUVTORGB_SUM_MAX);
                    ASSERT_GE(t.cb_to_blue[i], YUVTORGB_SUM_MIN);
                    ASSERT_LE(255 + t.cb_to_blue[i], YUVTORGB_SUM_MAX);
                }
            }
        }
    }
}

TEST(YuvToRgbTables, LargeRedCoefficientsAreLimitedWhereTheTablesSaturateAnyway)
{
    z_ptr z = make_picture_z();
    z->matrix_coefficients = 1; // red from Cr 2.136: -128 gives -273.5, 127 gives 271.3
    yuvtorgb_init(z.get());
    // A term of 256 already takes any luma out of range: 255 - 256 = -1 and 0 + 256 = 256. After
    // clamping to 0..255, the limited entries give the same red as -273.5 and 271.3 would.
    EXPECT_EQ(z->rgb_tables.cr_to_red[0], -256);
    EXPECT_EQ(z->rgb_tables.cr_to_red[255], 256);
    // Cr 130 is the value 2, far from the limit, so the full coefficient shows: 4.27 rounds to 4.
    EXPECT_EQ(z->rgb_tables.cr_to_red[130], round_half_away(2 * 2.1364705882352943));
}

TEST(YuvToRgbTables, MatrixIdsWithoutCoefficientsUseBt601)
{
    z_ptr z = make_picture_z();
    // A copy, not a reference, since each yuvtorgb_init below writes the tables in z again.
    yuvtorgb_tables bt601 = z->rgb_tables;
    for (uint32_t id : {0u, 3u, 8u, 255u}) {
        EXPECT_EQ(yuvtorgb_get_matrix(id), nullptr) << id;
        z->matrix_coefficients = id;
        yuvtorgb_init(z.get());
        EXPECT_EQ(memcmp(&z->rgb_tables, &bt601, sizeof bt601), 0) << id;
    }
}

TEST(YuvToRgbTables, GammaCurveOnLumaAndOnEachChannel)
{
    z_ptr z = make_picture_z();
    // The field is the exponent itself, so 0.5 brightens: luma 64 becomes 128 (127.75 rounded). It
    // is built into the luma table and needs a rebuild.
    z->gamma_y = 0.5;
    yuvtorgb_init(z.get());
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(z->rgb_tables.luma[i], round_half_away(255 * std::pow(i / 255.0, 0.5))) << i;
    EXPECT_EQ(z->rgb_tables.luma[0], 0);

    z = make_picture_z();
    uint8_t r, g, b;
    yuvtorgb_convert(z.get(), 128, 128, 128, &r, &g, &b);
    EXPECT_EQ(r, 128);
    EXPECT_EQ(g, 128);
    EXPECT_EQ(b, 128);
    // The arguments after z are luma, Cr and Cb in that order.
    yuvtorgb_convert(z.get(), 255, 255, 0, &r, &g, &b);
    EXPECT_EQ(r, 255); // 255 + 178 clamped
    EXPECT_EQ(g, clamp255(255 - 91 + 44));
    EXPECT_EQ(b, 28); // 255 - 227
    int32_t ri, gi, bi;
    yuvtorgb_convert_no_clip(z.get(), 255, 255, 0, &ri, &gi, &bi);
    EXPECT_EQ(ri, 433);
    EXPECT_EQ(gi, 255 - 91 + 44);
    EXPECT_EQ(bi, 28);

    // Unlike gamma_y, the channel exponents are applied during conversion, so no yuvtorgb_init is
    // needed after setting them.
    z->gamma_r = 2.0;
    z->gamma_b = 0.25;
    yuvtorgb_convert(z.get(), 100, 160, 90, &r, &g, &b);
    // The sum is clamped before the curve is applied. Cr 160 is the value 32 and adds 45, so red
    // is 145 and the exponent 2.0 turns it into 82.
    int red = clamp255(100 + z->rgb_tables.cr_to_red[160]);
    int blue = clamp255(100 + z->rgb_tables.cb_to_blue[90]);
    EXPECT_EQ(r, round_half_away(255 * std::pow(red / 255.0, 2.0)));
    EXPECT_EQ(g, clamp255(100 + z->rgb_tables.cr_to_green[160] + z->rgb_tables.cb_to_green[90]));
    EXPECT_EQ(b, round_half_away(255 * std::pow(blue / 255.0, 0.25)));
    // Outside 0..255 the unclamped sums pass the curve unchanged.
    yuvtorgb_convert_no_clip(z.get(), 255, 255, 0, &ri, &gi, &bi);
    EXPECT_EQ(ri, 433);
    // Blue is 0 - 227 here. A negative base has no real power for the exponent 0.25, and pow would
    // return NaN.
    yuvtorgb_convert_no_clip(z.get(), 0, 128, 0, &ri, &gi, &bi);
    EXPECT_EQ(bi, -227);
}

TEST(YuvToRgbTables, OnlyPositiveFiniteGammasAreValid)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double g : {1.0, 0.5, 2.0, 1e-300, 1e300})
        EXPECT_TRUE(yuvtorgb_gamma_is_valid(g)) << g;
    // 1e-320 is positive and finite, but its reciprocal exceeds the double range and becomes
    // infinite, and the gamma setters store the reciprocal.
    for (double g : {0.0, -0.0, -1.0, nan, inf, -inf, 1e-320})
        EXPECT_FALSE(yuvtorgb_gamma_is_valid(g)) << g;
    // A curve of an exponent that is not valid leaves the value as it is.
    EXPECT_EQ(yuvtorgb_gamma(nan, 77), 77);
    EXPECT_EQ(yuvtorgb_gamma(-2.0, 77), 77);
    // A huge exponent sends everything below full scale to 0, while 255 stands for 1.0 and any
    // power of it stays 1.0.
    EXPECT_EQ(yuvtorgb_gamma(1e300, 77), 0);
    EXPECT_EQ(yuvtorgb_gamma(1e300, 255), 255);
}

// ---------------------------------------------------------------------------
// Picture settings

TEST(PictureSettings, GammaIsStoredAsItsReciprocalAndRebuildsOnlyOnChange)
{
    z_ptr z = make_picture_z();
    EXPECT_EQ(set_gamma_y(z.get(), 2.0), 0);
    EXPECT_EQ(z->gamma_y, 0.5);
    EXPECT_EQ(z->rgb_tables.luma[64], round_half_away(255 * std::sqrt(64 / 255.0)));
    // The same gamma again finds 0.5 stored and builds nothing.
    z->rgb_tables.luma[64] = -1;
    EXPECT_EQ(set_gamma_y(z.get(), 2.0), 0);
    // Built luma entries lie in 0..255, so -1 can survive only if the table was not written again.
    EXPECT_EQ(z->rgb_tables.luma[64], -1);

    struct {
        int (*set)(Z *, double);
        // Pairs each setter with the field it must change, so a setter that writes another
        // channel's field fails its own row.
        double Z::*field;
    } setters[] = {{set_gamma_r, &Z::gamma_r}, {set_gamma_g, &Z::gamma_g}, {set_gamma_b, &Z::gamma_b}};
    for (auto s : setters) {
        EXPECT_EQ(s.set(z.get(), 4.0), 0);
        EXPECT_EQ(z.get()->*s.field, 0.25);
    }
}

TEST(PictureSettings, GammaThatIsNotAPositiveFiniteNumberIsRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    int (*setters[])(Z *, double) = {set_gamma_y, set_gamma_r, set_gamma_g, set_gamma_b};
    for (auto set : setters) {
        for (double g : {0.0, -1.0, nan, -nan, inf, -inf, 1e-320}) {
            // A new picture for each value, so one wrongly accepted gamma cannot affect the checks
            // of the next.
            z_ptr z = make_picture_z();
            yuvtorgb_tables before = z->rgb_tables;
            EXPECT_EQ(set(z.get(), g), -1) << g;
            EXPECT_EQ(z->gamma_y, 1.0);
            EXPECT_EQ(z->gamma_r, 1.0);
            EXPECT_EQ(z->gamma_g, 1.0);
            EXPECT_EQ(z->gamma_b, 1.0);
            EXPECT_EQ(memcmp(&before, &z->rgb_tables, sizeof before), 0);
        }
    }
}

TEST(PictureSettings, IntegerSettingsRebuildTheTables)
{
    struct {
        const char *name;
        void (*set)(Z *, int32_t);
        int32_t value;
        // Checks a few entries worked out by hand. Floor -32 gives luma[200] = (288 x 200 >> 8) -
        // 32 = 193, and luma[10] = 11 - 32 is limited to 0. A Cr shift of 10 makes Cr 128 the
        // value 10, hence 14 in red, and leaves the blue table alone.
        std::function<bool(const yuvtorgb_tables &)> holds;
    } cases[] = {
        {"luma floor", set_luma_floor, -32, [](const yuvtorgb_tables &t) { return t.luma[200] == 193 && t.luma[10] == 0; }},
        {"luma shift", set_luma_shift, 20, [](const yuvtorgb_tables &t) { return t.luma[0] == 20 && t.luma[240] == 255; }},
        {"saturation", set_chroma_saturation, 0, [](const yuvtorgb_tables &t) { return t.cr_to_red[0] == 0 && t.cb_to_blue[255] == 0; }},
        {"saturation", set_chroma_saturation, 64, [](const yuvtorgb_tables &t) { return t.cr_to_red[0] == round_half_away(-64 * 1.4013377926421404); }},
        {"shift cr", set_chroma_shift_cr, 10, [](const yuvtorgb_tables &t) { return t.cr_to_red[128] == 14 && t.cb_to_blue[128] == 0; }},
        {"shift cb", set_chroma_shift_cb, -10, [](const yuvtorgb_tables &t) { return t.cb_to_blue[128] == -18 && t.cr_to_red[128] == 0; }},
    };
    for (const auto &c : cases) {
        // Settings would add up on a shared picture. Each value must also differ from the default,
        // or the first call would rebuild nothing.
        z_ptr z = make_picture_z();
        c.set(z.get(), c.value);
        EXPECT_TRUE(c.holds(z->rgb_tables)) << c.name << " " << c.value;
        // Setting the stored value again rebuilds nothing.
        z->rgb_tables.luma[1] = -7;
        c.set(z.get(), c.value);
        EXPECT_EQ(z->rgb_tables.luma[1], -7) << c.name;
    }
}

TEST(PictureSettings, ZoomTypesGiveScaleFactorsAndOthersAreRefused)
{
    z_ptr z = make_picture_z();
    double h = 0, v = 0;
    EXPECT_EQ(zoom_scale_factors(z.get(), SKPLAY_ZOOM_NORMAL, &h, &v), 0);
    EXPECT_EQ(h, 1.0);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(zoom_scale_factors(z.get(), SKPLAY_ZOOM_DOUBLE, &h, &v), 0);
    EXPECT_EQ(h, 2.0);
    EXPECT_EQ(v, 2.0);
    // The argument is a zoom type and not a factor: 2 is refused although SKPLAY_ZOOM_DOUBLE
    // scales by 2.0.
    EXPECT_EQ(set_zoom(z.get(), 2), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(set_zoom(z.get(), -1), SK_ERR_INVALID_PARAMETERS);
    EXPECT_EQ(set_zoom(z.get(), SKPLAY_ZOOM_DOUBLE), 0);
}

} // namespace
