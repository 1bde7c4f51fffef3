// Pictures of the meters and the scale rendered off screen, checked pixel by pixel where the
// colours and positions are known; the drawing surface's fills; and what a new level repaints.
// Every picture is written to the build tree (test-artefacts/monitor), also four times enlarged.
#include "MonitorFakes.h"
#include "PictureArtefacts.h"

#include "monitor/MMLevel.h"

#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace monitortest;

// Installs a fake periodic timer before each test, so a meter's peak-fall entry runs only when the
// test fires it. After each test it checks that no tick-list entry survives, meaning every meter
// created in the test was destroyed and removed its entry.
struct PictureTest : ::testing::Test {
    // Shared, so the platform service and the tests fire the same fake.
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();

    void SetUp() override { platform::SetPeriodicTimerService(timers); }
    void TearDown() override {
        // The count is checked while the fake is still installed, before the service is cleared.
        EXPECT_EQ(TickListCount(), 0);
        platform::SetPeriodicTimerService(nullptr);
    }
};

// The centre column of spot k of a horizontal meter with a 1-pixel bevel, from its left.
int SpotX(const TMMLevel& meter, int spot) {
    // For the slot meter's spot width 1, space 1 and margin 0, spot 41 gives 1 + 0 + 40 × 2 + 0 =
    // 81, and spot 72 gives 143, the last column inside the 145-pixel bevel.
    return 1 + meter.Margin() + (spot - 1) * (meter.SpotWidth() + meter.SpotSpace()) +
           meter.SpotWidth() / 2;
}

// ---- the main window's meters and scale -----------------------------------------------------

TEST_F(PictureTest, SlotMeterShowsLitUnlitAndPeakSpots) {
    // This meter has no owner and is never shown. Grab renders it off screen.
    TMMLevel meter(nullptr);
    // 145 × 15 minus the 1-pixel bevel leaves a 143-pixel bar, which holds 72 spots at pitch 2.
    meter.SetBounds(0, 0, 145, 15);
    // Both points at 100 put all 72 spots in zone 1, so lit spots are aqua and unlit ones teal.
    meter.SetPoint1(100);
    meter.SetPoint2(100);
    meter.SetSensitivy(-70);
    // A delay of 30 holds the peak well beyond the two ShowLevel calls, so the picture shows it at
    // 51.
    meter.SetPeakDelay(30);
    meter.SetPeakSpeed(1);
    meter.ShowLevel(3000); // 51 spots
    meter.ShowLevel(1036); // 41 spots, the peak held at 51
    const QImage image = Grab(meter);
    Keep(image, "slot-meter");

    ASSERT_EQ(image.size(), QSize(145, 15));
    // Checks the centre column of each spot at the top, middle and bottom rows of the bar, which
    // covers rows 1 to 13.
    for (int spot = 1; spot <= 72; ++spot) {
        const bool lit = spot <= 41 || spot == 51;
        const TColor expected = lit ? clAqua : clTeal;
        for (int y : {1, 7, 13})
            ASSERT_EQ(At(image, SpotX(meter, spot), y), expected)
                << "spot " << spot << " row " << y << ": " << Hex(At(image, SpotX(meter, spot), y));
        // The last spot has no space after it, so only the first 71 are checked for a black gap.
        if (spot < 72) {
            EXPECT_EQ(At(image, SpotX(meter, spot) + 1, 7), clBlack) << "the space after " << spot;
        }
    }
    // The lowered bevel: shadow above and left, light below and right.
    EXPECT_EQ(At(image, 0, 7), clGray);
    // Column 70 lies in the middle of the strip, away from the corners where the two bevel colours
    // meet.
    EXPECT_EQ(At(image, 70, 0), clGray);
    EXPECT_EQ(At(image, 144, 7), clWhite);
    EXPECT_EQ(At(image, 70, 14), clWhite);
}

// A new level and a fallen peak redraw only the spots that changed: after every step the
// meter must look exactly as a whole drawing of the same state (the one a show makes).
TEST_F(PictureTest, ChangedSpotsAloneGiveTheWholeBarsPicture) {
    struct Style {
        const char* name;
        bool dotted;
        int peaks;
    };
    // Both the plain and the dotted, three-peak style must come out the same whether the changed
    // spots are redrawn or the whole bar is drawn.
    for (const Style& style : {Style{"plain", false, 1}, Style{"dotted, three peaks", true, 3}}) {
        SCOPED_TRACE(style.name);
        TMMLevel meter(nullptr);
        meter.SetBounds(0, 0, 145, 15);
        meter.SetPoint1(60);
        meter.SetPoint2(85);
        meter.SetSensitivy(-70);
        meter.SetActiveDoted(style.dotted);
        meter.SetNumPeaks(style.peaks);
        // Delay 0 and speed 1 let the peak fall one spot on each tick, with no hold.
        meter.SetPeakDelay(0);
        meter.SetPeakSpeed(1);
        meter.show();
        int step = 0;
        // Grabs the meter as the partial updates left it, then forces a full drawing by hiding and
        // showing it, and requires the two pictures to be identical.
        auto check = [&] {
            ++step;
            const QImage drawn = Grab(meter);
            meter.hide();
            meter.show(); // a show draws the whole bar
            ASSERT_EQ(drawn, Grab(meter)) << "step " << step;
        };
        // The levels rise, fall, reach full scale and silence, and jump by small and large steps,
        // so spots are both lit and cleared in different amounts.
        for (int level : {3000, 1036, 20000, 32000, 500, 0, 12000, 11000, 30000, 2000}) {
            meter.ShowLevel(level);
            check();
            // After 0 and 2000 the held peak sits above the bar, so four falls of the peak are
            // each checked against a full drawing.
            if (level == 0 || level == 2000) {
                for (int fall = 0; fall < 4; ++fall) {
                    const int peak = meter.PeakSpot();
                    // One tick period lets the fall run on the timer callback. The new peak
                    // appears only after events are pumped.
                    timers->Fire(TickListPeriodMs);
                    ASSERT_TRUE(PumpUntil([&] { return meter.PeakSpot() != peak; }));
                    PumpFor(5); // the redraw the fall asked for
                    check();
                }
            }
        }
    }
}

// Reproduces the main window's master section: the meter and the scale share one grey window, with
// the scale directly under the meter.
TEST_F(PictureTest, MasterSectionShowsZonesPeakAndLabels) {
    QWidget window;
    window.resize(417, 29);
    window.setStyleSheet("background: #c0c0c0");
    // Both widgets are parented to the window, so a grab of the window holds the bar and the
    // labels together.
    TMMLevel meter(nullptr, &window);
    meter.SetBounds(0, 0, 417, 16);
    meter.SetPoint1(50);
    meter.SetPoint2(99);
    meter.SetSensitivy(-54);
    meter.SetPeakDelay(30);
    meter.SetPeakSpeed(1);
    TMMLevelScale scale(nullptr, &window);
    scale.SetBounds(0, 16, 417, 13);
    scale.SetScaleTicks(16);
    // The scale uses the same sensitivity and zone points as the meter, so its labels line up with
    // the spots.
    scale.SetSensitivy(-54);
    scale.SetPoint1(50);
    scale.SetPoint2(99);
    window.show();

    // SetValue(100) lights every spot and puts the peak on the last one. The level after it is
    // lower, so the peak stays at 208.
    meter.SetValue(100); // every spot, the peak at 208
    ASSERT_EQ(meter.ShownSpots(), 208);
    const QImage full = Grab(meter);
    meter.ShowLevel(1500); // -26.8 dB of -54: 105 spots
    ASSERT_EQ(meter.ShownSpots(), 105);
    const QImage image = Grab(window);
    Keep(image, "master-section");
    Keep(full, "master-meter-full");

    // Zones: 1..104 and 105..205 in aqua, 206..208 red; unlit ones teal and maroon.
    for (int spot = 1; spot <= 208; ++spot) {
        // At full scale zones 1 and 2 (spots 1 to 205, since Zone2Spots is 208 × 99 / 100
        // truncated) are aqua, and zone 3 is red.
        const TColor lit = spot <= 205 ? clAqua : clRed;
        EXPECT_EQ(At(full, SpotX(meter, spot), 8), lit) << "spot " << spot << " at full scale";
        // At the lower level spots up to 105 are lit and the held peak at 208 keeps zone 3's red.
        // The remaining unlit spots are teal in zones 1 and 2 and maroon in zone 3.
        const TColor now = spot <= 105   ? clAqua
                           : spot == 208 ? clRed
                           : spot <= 205 ? clTeal
                                         : clMaroon;
        EXPECT_EQ(At(image, SpotX(meter, spot), 8), now) << "spot " << spot;
    }

    // The labels: 0, -4, -7, -11, ... from the right, each ending at round(n x 416 / 15); the
    // one for -54 would begin left of the strip.
    const std::vector<TMMLevelScale::Label> labels = scale.Labels();
    const std::vector<std::string> texts = {"0",   "-4",  "-7",  "-11", "-14", "-18", "-22", "-25",
                                            "-29", "-32", "-36", "-40", "-43", "-47", "-50"};
    ASSERT_EQ(labels.size(), texts.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Label i belongs to tick n = 15 − i. For i = 1, n = 14 ends at round(14 × 416 / 15) =
        // round(388.27) = 388.
        const int n = 15 - static_cast<int>(i);
        EXPECT_EQ(labels[i].text, texts[i]);
        EXPECT_EQ(labels[i].rect.Right, static_cast<int>(std::lround(n * 416.0 / 15))) << n;
        // Only the "0" label is red; every other label is white.
        EXPECT_EQ(labels[i].color, i == 0 ? clRed : clWhite) << labels[i].text;
    }
    // The ink of every label lies inside its rectangle, and the red of "0" at the right end.
    int redLeft = 417, redRight = -1, whiteOutside = 0;
    for (int y = 16; y < 29; ++y)
        for (int x = 0; x < 417; ++x) {
            const TColor color = At(image, x, y);
            if (color == clRed) {
                redLeft = std::min(redLeft, x);
                redRight = std::max(redRight, x);
            }
            if (color != clWhite)
                continue;
            bool inside = false;
            for (const auto& label : labels)
                inside = inside || (x >= label.rect.Left && x < label.rect.Right &&
                                    y - 16 >= label.rect.Top && y - 16 < label.rect.Bottom);
            whiteOutside += inside ? 0 : 1;
        }
    EXPECT_EQ(whiteOutside, 0);
    // The red pixels of "0" must start inside its rectangle and end within 3 pixels left of the
    // strip's right end at 416.
    EXPECT_GE(redLeft, labels[0].rect.Left);
    EXPECT_LT(redRight, 416);
    EXPECT_GE(redRight, 416 - 3) << "\"0\" ends at the right edge";
}

// ---- geometry of the bar ------------------------------------------------------------------------

TEST_F(PictureTest, SpotsRunFromWhereKindAndDirectionSay) {
    struct Case {
        const char* name;
        TMMLevelKind kind;
        TMMLevelDirection direction;
        int peakLevel, level; // percent
    };
    const std::vector<Case> cases = {
        {"horizontal-normal", lkHorizontal, dirNormal, 100, 30},
        {"horizontal-reversed", lkHorizontal, dirReversed, 100, 30},
        {"vertical-normal", lkVertical, dirNormal, 100, 30},
        {"vertical-reversed", lkVertical, dirReversed, 100, 30},
        {"horizontal-symmetric", lkHorizontal, dirSymetric, 100, 30},
    };
    // The sheet has five 50-pixel cells, so the five geometries can be inspected side by side in
    // one saved picture.
    QImage sheet(5 * 50, 50, QImage::Format_RGB32);
    sheet.fill(qRgb(192, 192, 192));
    int column = 0;
    for (const Case& c : cases) {
        TMMLevel meter(nullptr);
        meter.SetBounds(0, 0, 42, 12); // a bar of 40 x 10: 20 spots
        meter.SetKind(c.kind);
        meter.SetDirection(c.direction);
        // Linear amplitude makes the percentages map proportionally to spots.
        meter.SetLogAmp(false);
        // Zone 2 is coloured yellow and olive, so all three zones can be told apart, with red and
        // maroon in zone 3.
        meter.SetBarColor(2, clYellow);
        meter.SetInactiveColor(2, clOlive);
        ASSERT_EQ(meter.NumSpots(), 20) << c.name;
        // With the default points 50 and 85 on 20 spots, 20 × 50 / 100 = 10 and 20 × 85 / 100 =
        // 17.
        ASSERT_EQ(meter.Zone1Spots(), 10);
        ASSERT_EQ(meter.Zone2Spots(), 17);
        // The 100% value sets the peak at the top, then the 30% value lowers the bar while the
        // peak stays.
        meter.SetValue(c.peakLevel);
        meter.SetValue(c.level);
        const int shown = meter.ShownSpots();
        const int peak = meter.PeakSpot();
        const QImage image = Grab(meter);
        Keep(image, std::string("meter-") + c.name);
        // Copies the meter's picture into its cell, 4 pixels in from the cell's corner.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sheet.setPixel(column * 50 + 4 + x, 4 + y, image.pixel(x, y));
        ++column;

        const bool symmetric = c.direction == dirSymetric;
        // Spot k's centre, along the bar from where spot 1 lies.
        auto centre = [&](int spot) {
            // The pitch is 2 (spot width 1 plus space 1) and the margin is 0, so spot k starts 2(k
            // − 1) pixels from where spot 1 lies.
            const int fromStart = 2 * (spot - 1); // pitch 2, margin 0
            // Horizontal meters start at the left only when normal; reversed and symmetric ones
            // count from the right, so spot 1 sits at x = 40. Vertical normal meters start at the
            // bottom (y = 40) and reversed ones at the top (y = 1).
            const bool atEnd = c.direction != dirNormal;
            if (c.kind == lkHorizontal)
                return QPoint(1 + (atEnd ? 39 - fromStart : fromStart), 6);
            return QPoint(6, 1 + (c.direction == dirNormal ? 39 - fromStart : fromStart));
        };
        // Spots 1 to 10 are zone 0, 11 to 17 zone 1, and 18 to 20 zone 2.
        auto zone = [](int spot) { return spot <= 10 ? 0 : spot <= 17 ? 1 : 2; };
        const std::array<TColor, 3> bar = {clAqua, clYellow, clRed};
        const std::array<TColor, 3> unlit = {clTeal, clOlive, clMaroon};
        // A symmetric meter lights a blob of five spots centred on the shown spot, all in the
        // colour of that spot's zone. The spot number is clamped to 1 to 20 so the zone lookup
        // stays in range.
        const int blobZone = zone(std::clamp(shown, 1, 20));
        // A symmetric meter draws its peak two spots beyond PeakSpot, at the blob's edge.
        const int firstPeak = symmetric ? peak + 2 : peak;
        for (int spot = 1; spot <= 20; ++spot) {
            TColor expected = unlit[static_cast<std::size_t>(zone(spot))];
            if (!symmetric && spot <= shown)
                expected = bar[static_cast<std::size_t>(zone(spot))];
            if (symmetric && std::abs(spot - shown) <= 2)
                expected = bar[static_cast<std::size_t>(blobZone)];
            if (spot == firstPeak)
                expected = bar[static_cast<std::size_t>(zone(spot))];
            const QPoint at = centre(spot);
            EXPECT_EQ(At(image, at.x(), at.y()), expected)
                << c.name << " spot " << spot << " (shown " << shown << ", peak " << peak
                << "): " << Hex(At(image, at.x(), at.y()));
        }
    }
    Keep(sheet, "meter-geometry");
}

// Dotted spots are drawn on the even columns from the spot's left edge, in the odd rows from the
// bar's top. The other pixels stay black.
TEST_F(PictureTest, DottedSpotsSetEverySecondPixelOfEverySecondRow) {
    TMMLevel meter(nullptr);
    meter.SetBounds(0, 0, 42, 12); // bar 40 x 10
    meter.SetSpotWidth(3);
    meter.SetSpotSpace(1); // 10 spots, 4 pixels apart
    meter.SetActiveDoted(true);
    meter.SetInactiveDoted(true);
    // With no peak spots, only the bar level decides the colours.
    meter.SetNumPeaks(0);
    meter.SetLogAmp(false);
    // Half scale, linear, must light some but not all of the 10 spots, as the two assertions after
    // it require.
    meter.SetValue(50);
    const int shown = meter.ShownSpots();
    ASSERT_GT(shown, 0);
    ASSERT_LT(shown, 10);
    const QImage image = Grab(meter);
    Keep(image, "meter-dotted");
    for (int spot = 1; spot <= 10; ++spot) {
        const int left = 1 + meter.Margin() + (spot - 1) * 4;
        // With 10 spots, zone 1 ends at 5 and zone 2 at 8, and both are teal when unlit. Spots 9
        // and 10 are maroon.
        const TColor ink = spot <= shown ? clAqua
                           : spot <= 5   ? clTeal
                           : spot <= 8   ? clTeal
                                         : clMaroon;
        EXPECT_EQ(At(image, left, 1), ink) << spot;
        EXPECT_EQ(At(image, left + 2, 1), ink) << spot;
        EXPECT_EQ(At(image, left + 2, 3), ink) << spot;
        // The pixel between two dots and the row between dotted rows must stay black.
        EXPECT_EQ(At(image, left + 1, 1), clBlack) << spot;
        EXPECT_EQ(At(image, left, 2), clBlack) << spot;
        EXPECT_EQ(At(image, left + 1, 2), clBlack) << spot;
    }
}

// When OnDrawBar is set, it paints the bar in place of the meter's own drawing, receiving the bar
// rectangle, the shown spots and the peak.
TEST_F(PictureTest, DrawBarEventReplacesTheBuiltInBar) {
    TMMLevel meter(nullptr);
    meter.SetBounds(0, 0, 42, 12);
    std::vector<std::string> calls;
    TRect seenRect;
    int seenSpots = -1, seenPeak = -1;
    // Records the order of paint events and bar drawings.
    meter.OnPaint = [&](TObject*) { calls.push_back("paint"); };
    meter.OnDrawBar = [&](TObject* sender, TMMDIBCanvas& dib, const TRect& rect, int spots,
                          int peak) {
        EXPECT_EQ(sender, &meter);
        calls.push_back("bar");
        seenRect = rect;
        seenSpots = spots;
        seenPeak = peak;
        dib.SetColor(clWhite);
        dib.Fill();
        dib.SetColor(clRed);
        // The shown spot count is used as a pixel width, so the red reaches x = spots inside the
        // canvas, which is x = 1 + spots in the meter.
        dib.FillRect({0, 0, spots, rect.Bottom});
    };
    meter.SetLogAmp(false);
    meter.SetValue(100);
    meter.SetValue(50);
    // Each SetValue produces one paint followed by one bar drawing.
    EXPECT_EQ((std::vector<std::string>{"paint", "bar", "paint", "bar"}), calls);
    // The rectangle is in canvas coordinates: the 40 × 10 bar inside the 42 × 12 meter's bevel.
    EXPECT_EQ(seenRect, (TRect{0, 0, 40, 10}));
    EXPECT_EQ(seenSpots, meter.ShownSpots());
    // SetValue(100) on this 20-spot meter set the peak at 20, and 50% left it there.
    EXPECT_EQ(seenPeak, 20);
    const QImage image = Grab(meter);
    Keep(image, "meter-drawbar");
    // The canvas is placed at (1, 1), inside the bevel.
    EXPECT_EQ(At(image, 1, 5), clRed);
    EXPECT_EQ(At(image, 1 + seenSpots, 5), clWhite);

    // Colours changed meanwhile show once the built-in bar is back.
    meter.SetInactiveColor(1, clNavy);
    // Clearing the handler returns the meter to its built-in bar.
    meter.OnDrawBar = nullptr;
    meter.SetValue(0);
    const QImage builtIn = Grab(meter);
    // At 0 spot 1 is unlit in zone 1, so it takes the navy set while the handler was active. The
    // space next to it stays black.
    EXPECT_EQ(At(builtIn, 1, 5), clNavy);
    EXPECT_EQ(At(builtIn, 2, 5), clBlack);
}

// ---- the scale's tick strips
// ---------------------------------------------------------------------

TEST_F(PictureTest, TickStripsMarkTheScaleInZones) {
    TMMLevelScale scale(nullptr);
    scale.SetBounds(0, 0, 200, 24);
    // Zone 2 ticks are yellow, so the three zones differ along the strip.
    scale.SetScaleColor(2, clYellow);
    // The strip is placed above the labels, which start below its 6 pixels.
    scale.SetScalePos(spAboveOrLeft);
    scale.Scale().SetVisible(true);
    scale.Scale().SetSize(6);
    const QImage image = Grab(scale);
    Keep(image, "scale-ticks");

    // Ticks 20 pixels apart from half a "0" left of the edge; every fifth one is 6 long, the
    // others 3. Zone limits: ticks 5 and 9 of 11, so beyond 90.9 and 163.6 pixels.
    const int a = QFontMetrics(scale.Font()).horizontalAdvance('0') / 2;
    for (int i = 0; i < 11; ++i) {
        const int x = -a - 1 + 20 * i;
        // Ticks that land outside the 200-pixel strip are not checked.
        if (x < 0 || x >= 200)
            continue;
        const int offset = 20 * i;
        // Integer offsets beyond 163 and beyond 90 fall past the zone limits of 163.6 and 90.9
        // pixels.
        const TColor color = offset > 163 ? clRed : offset > 90 ? clYellow : clWhite;
        EXPECT_EQ(At(image, x, 0), color) << "tick " << i;
        EXPECT_EQ(At(image, x, 2), color) << "tick " << i;
        // Row 4 is reached only by the long ticks, which are every fifth one.
        EXPECT_EQ(At(image, x, 4), i % 5 == 0 ? color : clBlack) << "tick " << i;
        // Ticks are one pixel wide.
        EXPECT_EQ(At(image, x + 1, 0), clBlack) << "beside tick " << i;
    }
    // The labels sit below the strip.
    for (const auto& label : scale.Labels())
        EXPECT_GE(label.rect.Top, 6) << label.text;

    QPainter* none = nullptr;
    try {
        // DrawTicks with no painter throws EMMScaleError instead of drawing.
        scale.Scale().DrawTicks(none, {0, 0, 10, 10}, true, false, {});
        ADD_FAILURE() << "drew without a canvas";
    } catch (const EMMScaleError& error) {
        EXPECT_STREQ(error.what(), "Canvas needed for this operation");
    }
}

TEST_F(PictureTest, LabelsOfOtherScales) {
    struct Case {
        const char* name;
        TMMLevelKind kind;
        TMMLevelDirection direction;
        bool logAmp;
        int width, height;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        // Labels begin at their positions: the last, at the far end, does not fit.
        {"reversed",
         lkHorizontal,
         dirReversed,
         true,
         200,
         13,
         {"0", "-5", "-10", "-15", "-20", "-25", "-30"}},
        {"vertical",
         lkVertical,
         dirNormal,
         true,
         24,
         200,
         {"0", "-5", "-10", "-15", "-20", "-25", "-30"}},
        // Labels end at their positions: the first, at the left edge, does not fit.
        {"linear",
         lkHorizontal,
         dirNormal,
         false,
         300,
         13,
         {"0", "-1", "-3", "-5", "-7", "-11", "-16"}},
        // Centred, with mirrored twins; those at both ends stick out.
        {"symmetric",
         lkHorizontal,
         dirSymetric,
         true,
         300,
         13,
         {"0", "-5", "+5", "-10", "+10", "-15", "+15", "-20", "+20", "-25", "+25", "-30", "+30"}},
    };
    // Four rows of 210 pixels hold the widest scale (300) and the tallest (200), with a border
    // around each.
    QImage sheet(320, 4 * 210, QImage::Format_RGB32);
    sheet.fill(qRgb(64, 64, 64));
    int row = 0;
    for (const Case& c : cases) {
        TMMLevelScale scale(nullptr);
        scale.SetBounds(0, 0, c.width, c.height);
        scale.SetKind(c.kind);
        scale.SetDirection(c.direction);
        scale.SetLogAmp(c.logAmp);
        std::vector<std::string> texts;
        // Every label kept must lie wholly inside the scale. A label that doesn't fit is dropped
        // from Labels(), which the expected texts show.
        for (const auto& label : scale.Labels()) {
            texts.push_back(label.text);
            EXPECT_GE(label.rect.Left, 0) << c.name << " " << label.text;
            EXPECT_LE(label.rect.Right, c.width) << c.name << " " << label.text;
            EXPECT_GE(label.rect.Top, 0) << c.name << " " << label.text;
            EXPECT_LE(label.rect.Bottom, c.height) << c.name << " " << label.text;
        }
        EXPECT_EQ(texts, c.texts) << c.name;
        const QImage image = Grab(scale);
        Keep(image, std::string("scale-") + c.name);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sheet.setPixel(4 + x, row * 210 + 4 + y, image.pixel(x, y));
        ++row;
    }
    Keep(sheet, "scale-labels");
}

TEST_F(PictureTest, NarrowScalesThinTheirLabels) {
    for (int width : {60, 40, 20, 3, 1}) {
        TMMLevelScale scale(nullptr);
        scale.SetBounds(0, 0, width, 13);
        const std::vector<TMMLevelScale::Label> labels = scale.Labels();
        // Even the widest of these strips keeps at most four labels.
        EXPECT_LE(labels.size(), 4u) << width << ": every second label at most";
        for (const auto& label : labels) {
            EXPECT_GE(label.rect.Left, 0) << width;
            EXPECT_LE(label.rect.Right, width) << width;
        }
        // From 20 pixels up, "0" survives as the first label.
        if (width >= 20) {
            ASSERT_FALSE(labels.empty()) << width;
            EXPECT_EQ(labels[0].text, "0") << width;
        }
        Grab(scale); // paints without end or fault
    }
}

// ---- what a new level repaints -----------------------------------------------------------------

// Records the rectangles of the paint events a widget receives.
class PaintRecorder : public QObject {
public:
    // The rectangles are in the widget's own coordinates, in the order the paint events arrived.
    std::vector<QRect> rects;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            rects.push_back(static_cast<QPaintEvent*>(event)->rect());
        // Returning false lets each paint event through, so the widget still draws normally.
        return false;
    }
};

TEST_F(PictureTest, ANewLevelRepaintsOnlyTheBar) {
    QWidget window;
    window.resize(200, 40);
    TMMLevel meter(nullptr, &window);
    // The meter is offset inside the window, so its paint rectangle must still come out in meter
    // coordinates.
    meter.SetBounds(10, 10, 145, 15);
    window.show();
    // Lets the first full paints finish before recording starts.
    PumpFor(20);
    PaintRecorder recorder;
    meter.installEventFilter(&recorder);
    meter.SetValue(60);
    // Waits for the first repaint, then pumps a further 20 to catch any later ones.
    ASSERT_TRUE(PumpUntil([&] { return !recorder.rects.empty(); }));
    PumpFor(20);
    for (const QRect& rect : recorder.rects)
        EXPECT_EQ(rect, meter.BarArea().ToQRect()) << "the frame stays as it is";
    recorder.rects.clear();
    // Setting the same value again changes no spot.
    meter.SetValue(60);
    PumpFor(20);
    EXPECT_TRUE(recorder.rects.empty()) << "an unchanged level paints nothing";
    meter.removeEventFilter(&recorder);
}

// ---- the drawing surface ----------------------------------------------------------------------

TEST(DIBCanvas, DepthsAndTheirColours) {
    TMMDIBCanvas canvas;
    // A new canvas is 8-bit, and only 8 and 24 bits are accepted. 1, 4, 16 and 32 are refused with
    // this message.
    EXPECT_EQ(canvas.BitCount(), 8);
    for (int bits : {1, 4, 16, 32}) {
        try {
            canvas.SetBitCount(bits);
            ADD_FAILURE() << bits << " bits accepted";
        } catch (const EMMDIBError& error) {
            EXPECT_STREQ(error.what(), "Bitlength not supported yet");
        }
    }
    // The canvas needs a size before it can be filled and read back.
    canvas.SetSize(4, 4);
    // At 8 bits colours take the nearest palette entry.
    struct Case {
        TColor asked, drawn;
    };
    // Palette colours come out unchanged, while the others snap to the nearest entry. For example,
    // (130, 2, 0) becomes maroon and (47, 49, 46) becomes (48, 48, 48).
    const std::vector<Case> cases = {
        {clTeal, clTeal},
        {clAqua, clAqua},
        {RGBColor(130, 2, 0), clMaroon},
        {clWhite, clWhite},
        {RGBColor(47, 49, 46), RGBColor(48, 48, 48)},
        {RGBColor(0, 0, 50), RGBColor(0, 0, 51)},
    };
    for (const Case& c : cases) {
        canvas.SetColor(c.asked);
        canvas.Fill();
        EXPECT_EQ(canvas.PixelColor(1, 1), c.drawn) << Hex(c.asked);
    }
    // At 24 bits the same off-palette colour is stored exactly.
    canvas.SetBitCount(24);
    canvas.SetColor(RGBColor(130, 2, 0));
    canvas.Fill();
    EXPECT_EQ(canvas.PixelColor(3, 3), RGBColor(130, 2, 0)) << "exact at 24 bits";
}

TEST(DIBCanvas, AnimatedEntriesChangeColourWithoutDrawing) {
    TMMDIBCanvas canvas;
    canvas.SetSize(8, 8);
    try {
        // A count of 237 animated colours is refused with EMMDIBError.
        canvas.SetAnimatedColors(237);
        ADD_FAILURE() << "237 animated colours accepted";
    } catch (const EMMDIBError& error) {
        EXPECT_STREQ(error.what(), "Invalid count of animated colors");
    }
    canvas.SetAnimatedColors(3);
    // The raw index of animated entry 1 is written as the pixel value, so the rectangle refers to
    // that palette entry.
    canvas.SetPixel(static_cast<uint32_t>(canvas.AnimatedIndex(1)));
    canvas.FillRect({2, 2, 6, 6});
    // Changing the entry's colour changes the pixels read back, with no further drawing.
    canvas.SetAnimatedColor(1, clRed);
    EXPECT_EQ(canvas.PixelColor(3, 3), clRed);
    canvas.SetAnimatedColor(1, RGBColor(1, 2, 3));
    EXPECT_EQ(canvas.PixelColor(3, 3), RGBColor(1, 2, 3));
    EXPECT_EQ(canvas.PixelColor(1, 1), clBlack);
    // No other colour is matched to an animated entry.
    const uint32_t dark = canvas.PixelOf(RGBColor(1, 2, 3));
    EXPECT_TRUE(dark < 10 || dark >= 13) << dark;
}

TEST(DIBCanvas, FillsClipAndKeepTheirDots) {
    // The same fills and copy are checked at both supported depths.
    for (int bits : {8, 24}) {
        TMMDIBCanvas canvas;
        canvas.SetBitCount(bits);
        canvas.SetSize(6, 6);
        canvas.SetColor(clRed);
        canvas.FillRectDotted({-1, -1, 5, 5}); // dots at -1, 1, 3 each way
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x) {
                // Dots fall on odd coordinates, and the rectangle's right and bottom edges at 5
                // are exclusive. So x and y of 1 and 3 are red, while 5 is not.
                const bool dot = x % 2 == 1 && y % 2 == 1 && x < 5 && y < 5;
                EXPECT_EQ(canvas.PixelColor(x, y), dot ? clRed : clBlack)
                    << bits << " bits, " << x << "," << y;
            }
        canvas.SetColor(clAqua);
        // The rectangle reaching to 99 is clipped to the 6 × 6 canvas.
        canvas.FillRect({4, 4, 99, 99});
        EXPECT_EQ(canvas.PixelColor(5, 5), clAqua);
        // (3, 5) lies left of the aqua rectangle and below the dotted one, so it stays black.
        EXPECT_EQ(canvas.PixelColor(3, 5), clBlack);

        TMMDIBCanvas smaller;
        smaller.SetBitCount(bits);
        smaller.SetSize(4, 3);
        // Copying into a smaller canvas keeps the top-left 4 × 3 pixels. (3, 1) was a red dot and
        // (2, 2) was black.
        smaller.CopyFrom(canvas);
        EXPECT_EQ(smaller.PixelColor(3, 1), clRed);
        EXPECT_EQ(smaller.PixelColor(2, 2), clBlack);
    }
}

} // namespace
