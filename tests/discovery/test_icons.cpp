// Icon download against the target emulator on ::1: the asks the host makes
// for each geometry, the pixels it keeps, and the fall-back between sizes.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Windows.h"
#include "discovery/Find.h"
#include "testbed/emulator/TargetEmulator.h"

using namespace QUORVIN;
using testbed::Behaviour;
using testbed::IconConfig;
using testbed::IconImage;
using TIVRA::IPAddress;

namespace {

using Ask = std::array<uint16_t, 3>;  // column + 1, row + 1, count + 1

// Builds an image of width × height pixels, one byte each for format 2 and four bytes otherwise,
// filled from a seeded pseudo-random sequence so that a byte put in the wrong place shows; for
// example, image(130, 5, 0) holds 130 × 5 × 4 = 2600 bytes.
IconImage image(uint16_t width, uint16_t height, uint16_t format, uint32_t seed = 1)
{
    IconImage i{width, height, format, {}};
    // Widening to size_t before multiplying keeps a 65535 × 65535 × 4 product from overflowing the
    // int that two uint16_t values would be promoted to.
    i.bytes.resize(size_t{width} * height * (format == 2 ? 1 : 4));
    for (uint8_t& b : i.bytes) {
        // Each byte steps a linear congruential sequence in uint32_t, which wraps mod 2^32, and
        // keeps bits 16 to 23 of the new seed.
        seed = seed * 1103515245U + 12345U;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return i;
}

// What the host should hold for an image.
std::vector<Icon::Pixel> expectedPixels(const IconImage& i)
{
    // One Icon::Pixel per image pixel. Format 2 puts its single byte in byte 3 and zeroes bytes 0
    // to 2, so 0x7f becomes {0, 0, 0, 0x7f}; any other format copies its four bytes in order.
    std::vector<Icon::Pixel> pixels(size_t{i.width} * i.height);
    for (size_t p = 0; p < pixels.size(); ++p) {
        for (size_t k = 0; k < 4; ++k) {
            if (i.format == 2) {
                pixels[p].byte[k] = k == 3 ? i.bytes[p] : 0;
            } else {
                pixels[p].byte[k] = i.bytes[4 * p + k];
            }
        }
    }
    return pixels;
}

// Every field that expectEmpty checks starts at a value other than the empty one, so a download
// that fails to reset or replace a field is caught.
Icon garbage()
{
    Icon icon;
    icon.alphaOnly = true;
    icon.width = 9;
    icon.pixels.resize(3);
    return icon;
}

// The state that a refused, empty or failed download must leave in the output icon.
void expectEmpty(const Icon& icon)
{
    EXPECT_EQ(icon.width, 0);
    EXPECT_TRUE(icon.pixels.empty());
    EXPECT_FALSE(icon.alphaOnly);
}

// A one-sink emulator serving the given icons on an ephemeral discovery port, with a Find opened
// beside it. address is filled only when both steps succeed.
class IconTarget {
public:
    explicit IconTarget(const IconConfig& icons)
    {
        testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
        config.discovery.port = 0;
        config.discovery.icons = icons;
        started = target.start(config);
        find = std::make_unique<Find>(windows::patientHost());
        // The && short-circuits, so open() is never called when the emulator failed to start, and
        // started then stays false.
        started = started && find->open();
        if (started) {
            address = *target.discoveryAddress();
        }
    }

    // The icon asks that reached the target, as (message, option 0..3).
    std::vector<testbed::Request> asks() const
    {
        // Keeps the requests of the three icon families in the order the target took them,
        // geometry and pixel asks alike.
        std::vector<testbed::Request> out;
        for (const auto& r : target.discoveryRequests()) {
            if (r.message == ICON0_REQ || r.message == ICON1_REQ || r.message == ICON2_REQ) {
                out.push_back(r);
            }
        }
        return out;
    }
    // A pixel ask names a column or a row, so at least one of option1 and option2 is nonzero. Both
    // zero marks a geometry ask.
    std::vector<Ask> pixelAsks() const
    {
        std::vector<Ask> out;
        for (const auto& r : asks()) {
            if (r.option1 != 0 || r.option2 != 0) {
                out.push_back({r.option1, r.option2, r.option3});
            }
        }
        return out;
    }
    // The icon numbers of the geometry asks, in order.
    std::vector<uint16_t> geometryAsks() const
    {
        // Gives option0, the icon number, of each geometry ask, so the fall-back tests can compare
        // the order of numbers tried.
        std::vector<uint16_t> out;
        for (const auto& r : asks()) {
            if (r.option1 == 0 && r.option2 == 0) {
                out.push_back(r.option0);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order of declaration, so find goes before the emulator it
    // talks to.
    testbed::TargetEmulator target;
    std::unique_ptr<Find> find;
    IPAddress address{};
    bool started = false;
};

// ---- one icon

struct DownloadCase {
    // Used for the parameter's test name and, through PrintTo, for gtest's output in place of a
    // dump of the bytes.
    const char* name;
    friend void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }
    uint16_t family;
    uint16_t number;
    IconImage image;
    uint32_t cap;  // pixels per answer, 0 none
    std::vector<Ask> asks;
};

// Each DownloadCase pairs a served image with the exact sequence of pixel asks the host must make
// for it.
class IconDownload : public ::testing::TestWithParam<DownloadCase> {};

// The selector puts the family in the high 16 bits and the number in the low 16 bits, so family 2,
// number 5 gives 0x20005. Every icon ask, geometry and pixel alike, must carry the family's
// message id, the number in option0 and status 0.
TEST_P(IconDownload, AsksInRowsAndKeepsTheBytes)
{
    const DownloadCase& c = GetParam();
    IconConfig icons;
    icons.icons[{c.family, c.number}] = c.image;
    icons.pixelsPerAnswer = c.cap;
    IconTarget t(icons);
    ASSERT_TRUE(t.started);
    // Starting from a filled icon proves that width, alphaOnly and pixels are all written by the
    // download.
    Icon out = garbage();
    ASSERT_TRUE(t.find->downloadIcon(t.address, Find::ICON{c.family} << 16 | c.number, out));
    EXPECT_EQ(out.width, c.image.width);
    EXPECT_EQ(out.alphaOnly, c.image.format == 2);
    EXPECT_TRUE(out.pixels == expectedPixels(c.image));
    EXPECT_EQ(t.pixelAsks(), c.asks);
    for (const auto& r : t.asks()) {
        EXPECT_EQ(r.message, ICON0_REQ + 2 * c.family);
        EXPECT_EQ(r.option0, c.number);
        EXPECT_EQ(r.status, 0);
    }
}

// Ask counts are pixels + 1. Width130TwoRows: 2 rows are 260 pixels (261), rows 3 and 4 again,
// then row 5 alone is 130 (131). AlphaWidth16: 75 rows × 16 = 1200 pixels (1201), then the last 5
// rows, 80 (81). CutRowsAreFinishedFirst: rows 1 to 3 are asked (301), but only 150 pixels come,
// that is row 1 and half of row 2. Row 2 is then finished from column 51, and rows 3 and 4 are
// asked (201), cut again at 150, so row 4 is finished from column 51.
INSTANTIATE_TEST_SUITE_P(
    Icons, IconDownload,
    ::testing::Values(
        // 520-byte rows: three would pass 1400 bytes, so two.
        DownloadCase{"Width130TwoRows", 0, 1, image(130, 5, 0), 0, {{1, 1, 261}, {1, 3, 261}, {1, 5, 131}}},
        // 800-byte rows: two would pass 1400, one row per ask.
        DownloadCase{"Width200OneRowEach", 1, 3, image(200, 3, 1), 0, {{1, 1, 0}, {1, 2, 0}, {1, 3, 0}}},
        DownloadCase{"Width300OneRowEach", 0, 1, image(300, 2, 0), 0, {{1, 1, 0}, {1, 2, 0}}},
        DownloadCase{"Width150TwoRows", 0, 1, image(150, 3, 0), 0, {{1, 1, 301}, {1, 3, 151}}},
        DownloadCase{"AlphaWidth16Takes75Rows", 0, 2, image(16, 80, 2), 0, {{1, 1, 1201}, {1, 76, 81}}},
        DownloadCase{"Width100Height7", 0, 1, image(100, 7, 0), 0, {{1, 1, 301}, {1, 4, 301}, {1, 7, 101}}},
        DownloadCase{"FamilyTwoNumberFive", 2, 5, image(8, 2, 0), 0, {{1, 1, 17}}},
        // Half a row per answer: the rest of the row is asked at its middle column.
        DownloadCase{"HalfRowsContinueAtTheMiddle",
                     0,
                     1,
                     image(300, 2, 0),
                     150,
                     {{1, 1, 0}, {151, 1, 0}, {1, 2, 0}, {151, 2, 0}}},
        // A cut ask of whole rows ends mid-row; the row is finished before whole rows again.
        DownloadCase{"CutRowsAreFinishedFirst",
                     0,
                     1,
                     image(100, 4, 0),
                     150,
                     {{1, 1, 301}, {51, 2, 0}, {1, 3, 201}, {51, 4, 0}}}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return std::string(info.param.name); });

// ---- no icon, and refusals

struct EmptyCase {
    const char* name;
    friend void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }
    // The raw selector, so a family above 2 such as 0x30001 can be tried. Selector 1 is family 0,
    // number 1.
    Find::ICON selector;
    // When set, the image is stored as family 0, number 1, and its bytes are cleared, so only its
    // width, height and format matter.
    std::optional<IconImage> image;  // as icon 0/1
    std::optional<Behaviour::Mode> geometry;
    bool result;
    size_t asks;
};

class IconNone : public ::testing::TestWithParam<EmptyCase> {};

// Whatever the reason, the result is an empty icon. asks counts every icon request, so 1 means
// only the geometry ask was sent, and 0 means none at all.
TEST_P(IconNone, GivesAnEmptyIconWithoutPixelAsks)
{
    const EmptyCase& c = GetParam();
    IconConfig icons;
    if (c.image) {
        icons.icons[{0, 1}] = *c.image;
        icons.icons[{0, 1}].bytes.clear();  // served from the pattern, should it ever be asked
    }
    IconTarget t(icons);
    ASSERT_TRUE(t.started);
    if (c.geometry) {
        Behaviour b;
        b.mode = *c.geometry;
        // The two-argument form sets the behaviour for ICON0_REQ without naming an icon number, so
        // it affects the geometry ask of icon 1.
        t.target.setDiscoveryBehaviour(ICON0_REQ, b);
    }
    Icon out = garbage();
    EXPECT_EQ(t.find->downloadIcon(t.address, c.selector, out), c.result);
    expectEmpty(out);
    // Capacity 0, and not only size 0, shows that the three pixels garbage() allocated were
    // released, not just cleared.
    EXPECT_EQ(out.pixels.capacity(), 0U);
    EXPECT_EQ(t.asks().size(), c.asks);
}

// Family 3 returns false before anything is sent. A missing icon, format 3, a zero side, 65535 ×
// 65535, 4096 × 4097 (4096 × 4096 = 16 Mi pixels, plus a row of 4096) and an unanswered, refused
// or echoed geometry ask all return true with one ask and an empty icon.
INSTANTIATE_TEST_SUITE_P(
    Icons, IconNone,
    ::testing::Values(EmptyCase{"FamilyThreeIsRefusedUnasked", 0x30001, std::nullopt, std::nullopt, false, 0},
                      EmptyCase{"MissingNumber", 1, std::nullopt, std::nullopt, true, 1},
                      EmptyCase{"FormatThree", 1, IconImage{4, 4, 3, {}}, std::nullopt, true, 1},
                      EmptyCase{"WidthZero", 1, IconImage{0, 4, 0, {}}, std::nullopt, true, 1},
                      EmptyCase{"HeightZero", 1, IconImage{4, 0, 0, {}}, std::nullopt, true, 1},
                      EmptyCase{"Geometry65535Square", 1, IconImage{65535, 65535, 0, {}}, std::nullopt, true, 1},
                      // 16 Mi pixels and a row more.
                      EmptyCase{"JustAboveTheLimit", 1, IconImage{4096, 4097, 2, {}}, std::nullopt, true, 1},
                      EmptyCase{"GeometrySilent", 1, IconImage{4, 4, 0, {}}, Behaviour::SILENT, true, 1},
                      EmptyCase{"GeometryRefused", 1, IconImage{4, 4, 0, {}}, Behaviour::REFUSE, true, 1},
                      EmptyCase{"GeometryEchoed", 1, IconImage{4, 4, 0, {}}, Behaviour::ECHO, true, 1}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

// ---- failed pixel transfers

struct FailCase {
    const char* name;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
    IconImage image;
    // Which corruption the emulator applies to pixel answers, at the row faultRow names.
    IconConfig::PixelFault fault;
    std::optional<uint16_t> faultRow;
    // Left unset for the fault cases, which corrupt answers through the icon config instead.
    std::optional<Behaviour::Mode> secondPixelAsk;  // what the target does to the second pixel ask
};

class IconFailure : public ::testing::TestWithParam<FailCase> {};

// Every case breaks a pixel transfer after the geometry is known. The call must return false, and
// the output icon must be empty, not half filled.
TEST_P(IconFailure, FailsAndLeavesTheIconEmpty)
{
    const FailCase& c = GetParam();
    IconConfig icons;
    icons.icons[{0, 1}] = c.image;
    icons.fault = c.fault;
    icons.faultRow = c.faultRow;
    IconTarget t(icons);
    ASSERT_TRUE(t.started);
    if (c.secondPixelAsk) {
        Behaviour b;
        b.mode = *c.secondPixelAsk;
        b.nth = 3;  // the geometry ask is the first of icon 1
        // This form targets only asks about icon 1 of ICON0_REQ. With a 200-wide image each pixel
        // ask is one row, so the third ask is the one for row 2.
        t.target.setDiscoveryBehaviour(ICON0_REQ, 1, b);
    }
    Icon out = garbage();
    EXPECT_FALSE(t.find->downloadIcon(t.address, 1, out));
    expectEmpty(out);
}

// The fault rows of the width-100 cases fall inside the row groups 1–3, 4–6 and 7 that
// Width100Height7 asks for.
INSTANTIATE_TEST_SUITE_P(
    Icons, IconFailure,
    ::testing::Values(
        FailCase{"EmptyPayload", image(100, 7, 0), IconConfig::EMPTY_PIXELS, 3, std::nullopt},
        FailCase{"EmptyAlphaPayload", image(16, 80, 2), IconConfig::EMPTY_PIXELS, 75, std::nullopt},
        FailCase{"MisalignedPayload", image(100, 7, 0), IconConfig::MISALIGNED_PIXELS, 3, std::nullopt},
        FailCase{"PixelsPastTheEnd", image(100, 7, 0), IconConfig::TOO_MANY_PIXELS, 6, std::nullopt},
        FailCase{"SecondAskSilent", image(200, 3, 0), IconConfig::NO_FAULT, std::nullopt, Behaviour::SILENT},
        FailCase{"SecondAskRefused", image(200, 3, 0), IconConfig::NO_FAULT, std::nullopt, Behaviour::REFUSE},
        FailCase{"SecondAskEchoed", image(200, 3, 0), IconConfig::NO_FAULT, std::nullopt, Behaviour::ECHO}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// ---- fall-back between sizes

struct FallbackCase {
    const char* name;
    friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
    uint16_t family;
    uint16_t number;
    // The width the caller wants, passed as the last argument of downloadIcon.
    unsigned short wantWidth;
    // Each present icon is seeded with its own number, so its pixels differ from every other
    // icon's and the kept icon can be told apart.
    std::vector<std::pair<uint16_t, uint16_t>> present;  // number, width (height 2)
    std::vector<uint16_t> trials;                        // geometry asks
    std::optional<uint16_t> result;                      // the number whose icon is kept
    std::optional<uint32_t> silentNth = std::nullopt;    // of the asks about icon 2
};

class IconFallback : public ::testing::TestWithParam<FallbackCase> {};

// Checks the order of the geometry asks, which icon's pixels end up in the output, and that no ask
// leaves the requested family.
TEST_P(IconFallback, TriesTheRelatedSizes)
{
    const FallbackCase& c = GetParam();
    IconConfig icons;
    for (const auto& [n, w] : c.present) {
        icons.icons[{c.family, n}] = image(w, 2, 0, n);
    }
    IconTarget t(icons);
    ASSERT_TRUE(t.started);
    if (c.silentNth) {
        Behaviour b;
        b.mode = Behaviour::SILENT;
        b.nth = *c.silentNth;
        // nth counts only the asks about icon 2 in this family, which is the form with the icon
        // number.
        t.target.setDiscoveryBehaviour(ICON0_REQ + 2 * c.family, 2, b);
    }
    Icon out = garbage();
    ASSERT_TRUE(t.find->downloadIcon(t.address, Find::ICON{c.family} << 16 | c.number, out, c.wantWidth));
    EXPECT_EQ(t.geometryAsks(), c.trials);
    if (c.result) {
        // operator[] finds the entry stored at the start of the test. The image it holds is what
        // the host should now have.
        const IconImage& kept = icons.icons[{c.family, *c.result}];
        EXPECT_EQ(out.width, kept.width);
        EXPECT_TRUE(out.pixels == expectedPixels(kept));
    } else {
        expectEmpty(out);
    }
    for (const auto& r : t.asks()) {
        EXPECT_EQ(r.message, ICON0_REQ + 2 * c.family);
    }
}

// NarrowSwitchesToTheSmallerList: icon 2 is 48 wide, under 64, so icon 1 is asked and kept.
// NarrowFindsItselfAgain: 1 is missing, so 2 is asked again and kept. FirstPresentOfTheRow: 3 and
// 1 are missing, and 4 is kept although it is 10 wide. OddNumberNeverSwitches keeps 1 at width 16
// without asking 2. Numbers 9 and 12 are asked alone.
INSTANTIATE_TEST_SUITE_P(
    Icons, IconFallback,
    ::testing::Values(FallbackCase{"ExactWidthStays", 0, 2, 64, {{2, 64}, {1, 32}}, {2}, 2},
                      FallbackCase{"WiderStays", 0, 2, 64, {{2, 96}, {1, 32}}, {2}, 2},
                      FallbackCase{"NarrowSwitchesToTheSmallerList", 0, 2, 64, {{2, 48}, {1, 20}}, {2, 1}, 1},
                      FallbackCase{"NarrowFindsItselfAgain", 0, 2, 64, {{2, 48}}, {2, 1, 2}, 2},
                      // The second list finds nothing (the target stops answering about
                      // icon 2): the icon of the first list is not kept.
                      FallbackCase{"FirstFindIsNotKept", 0, 2, 64, {{2, 48}}, {2, 1, 2, 3, 4}, std::nullopt, 3},
                      FallbackCase{"FirstPresentOfTheRow", 0, 3, 64, {{4, 10}, {2, 30}}, {3, 1, 4}, 4},
                      FallbackCase{"OddNumberNeverSwitches", 0, 1, 64, {{1, 16}, {2, 64}}, {1}, 1},
                      FallbackCase{"EvenFoundForOddAskStays", 0, 5, 64, {{6, 10}, {1, 64}}, {5, 6}, 6},
                      FallbackCase{"FourToThree", 1, 4, 64, {{4, 32}, {3, 60}}, {4, 3}, 3},
                      FallbackCase{"EightToSeven", 2, 8, 64, {{8, 32}, {7, 60}}, {8, 7}, 7},
                      FallbackCase{"NoneOfTheRow", 0, 6, 64, {{1, 64}}, {6, 5, 8, 7}, std::nullopt},
                      FallbackCase{"IconZeroTriedFourTimes", 0, 0, 64, {}, {0, 0, 0, 0}, std::nullopt},
                      FallbackCase{"AboveTheTableAlone", 0, 9, 64, {{9, 12}, {1, 64}}, {9}, 9},
                      FallbackCase{"AboveTheTableMissing", 1, 12, 64, {{1, 64}}, {12}, std::nullopt}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// Icon 2 is narrower than wanted, but its pixel transfer fails. The call ends there with false,
// and icon 1 is never asked, though it has the wanted width.
TEST(Icons, FallbackEndsAtAFailedTransfer)
{
    IconConfig icons;
    icons.icons[{0, 2}] = image(48, 2, 0);
    icons.icons[{0, 1}] = image(64, 2, 0);
    icons.fault = IconConfig::EMPTY_PIXELS;
    IconTarget t(icons);
    ASSERT_TRUE(t.started);
    Icon out = garbage();
    EXPECT_FALSE(t.find->downloadIcon(t.address, 2, out, 64));
    expectEmpty(out);
    EXPECT_EQ(t.geometryAsks(), std::vector<uint16_t>{2});
}

// Passing a width does not change the refusal of family 3: no request reaches the target.
TEST(Icons, FallbackRefusesFamilyThreeUnasked)
{
    IconTarget t(IconConfig{});
    ASSERT_TRUE(t.started);
    Icon out = garbage();
    EXPECT_FALSE(t.find->downloadIcon(t.address, 0x30002, out, 64));
    expectEmpty(out);
    EXPECT_TRUE(t.asks().empty());
}

}  // namespace
