// Pictures of the light show rendered off screen, checked where the colours are known: circles and
// spheres at known brightness, both arrangements, the main window's pair, and what a new chunk
// repaints. Every picture is written to the build tree (test-artefacts/monitor), also four times
// enlarged.
#include "MonitorFakes.h"
#include "PictureArtefacts.h"

#include "monitor/MMLight.h"
#include "processing/MMPCM.h"

#include <QDir>
#include <QEvent>
#include <QPaintEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace monitortest;

// A 16-bit mono light at 44 100 Hz whose three lights all take the same brightness from a click
// in the middle of the window: every bin gets a magnitude of 511 x AmplitudeScale / 100.
struct ClickedLight {
    std::unique_ptr<TMMLight> light = std::make_unique<TMMLight>(nullptr);

    ClickedLight(int width, int height) {
        light->SetBounds(0, 0, width, height);
        light->SetSampleRate(44100);
        light->SetBitLength(b16Bit);
        // Brightness = 0.05 x level for all three.
        light->SetGainMiddle(50);
        light->SetGainTreble(25);
    }
    void Show(int amplitudeScale) {
        light->SetAmplitudeScale(amplitudeScale);
        std::vector<int16_t> click(128, 0);
        click[64] = 32767;
        light->ProcessPCMData(click.data());
    }
};

// The centre of a light's square, in the control's coordinates (a bevel of 1 pixel).
QPoint Centre(const TMMLight& light, int i) {
    const TRect& square = light.LightSquares()[static_cast<std::size_t>(i)];
    return {1 + square.Left + square.Width() / 2, 1 + square.Top + square.Height() / 2};
}

TEST(LightPicture, CirclesAndSpheresAtKnownBrightness) {
    struct Case {
        const char* name;
        TMMLightKind kind;
        int amplitudeScale;
        int brightness;
    };
    const std::vector<Case> cases = {
        {"light-circles-255", lkCircle, 1000, 255},
        {"light-circles-127", lkCircle, 500, 127},
        {"light-spheres-255", lkSphere, 1000, 255},
        {"light-spheres-127", lkSphere, 500, 127},
    };
    QImage sheet(345, 4 * 94, QImage::Format_RGB32);
    sheet.fill(qRgb(192, 192, 192));
    int row = 0;
    for (const Case& c : cases) {
        ClickedLight clicked(345, 90);
        TMMLight& light = *clicked.light;
        light.SetKind(c.kind);
        clicked.Show(c.amplitudeScale);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(light.Brightness(i), c.brightness) << c.name << " light " << i;
        const QImage image = Grab(light);
        Keep(image, c.name);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sheet.setPixel(x, row * 94 + 2 + y, image.pixel(x, y));
        ++row;

        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.name) + " light " + std::to_string(i));
            const TRect& square = light.LightSquares()[static_cast<std::size_t>(i)];
            const QPoint centre = Centre(light, i);
            // Full brightness at the centre, the background outside the light.
            EXPECT_EQ(At(image, centre.x(), centre.y()), TMMLight::LightColor(i, c.brightness))
                << Hex(At(image, centre.x(), centre.y()));
            EXPECT_EQ(At(image, 1 + square.Left, 1 + square.Top), clBlack);
            EXPECT_EQ(At(image, 1 + square.Right - 1, 1 + square.Bottom - 1), clBlack);
            const TColor rim = At(image, 1 + square.Left, centre.y());
            if (c.kind == lkCircle) {
                EXPECT_EQ(rim, TMMLight::LightColor(i, c.brightness)) << Hex(rim);
                continue;
            }
            // A sphere brightens zone by zone from its rim (zones 0 and 1 share the outermost
            // ring at this size) to its centre.
            EXPECT_EQ(rim,
                      TMMLight::LightColor(i, TMMLight::ZoneIntensity(1, 60, 1, 1, c.brightness)))
                << Hex(rim);
            int last = -1, steps = 0;
            for (int x = 1 + square.Left; x <= centre.x(); ++x) {
                const TColor colour = At(image, x, centre.y());
                const int intensity = i == 1 ? ColorGreen(colour) : ColorRed(colour);
                EXPECT_EQ(colour, TMMLight::LightColor(i, intensity)) << x << ": " << Hex(colour);
                EXPECT_GE(intensity, last) << x;
                steps += intensity > last ? 1 : 0;
                last = intensity;
            }
            EXPECT_GT(steps, 20) << "many zones show";
        }
        // Between the lights lies the background.
        const TRect& first = light.LightSquares()[0];
        EXPECT_EQ(At(image, 1 + first.Right + 2, 1 + first.Top + first.Height() / 2), clBlack);
    }
    Keep(sheet, "light-kinds");
}

TEST(LightPicture, TriangleArrangement) {
    ClickedLight clicked(200, 120);
    TMMLight& light = *clicked.light;
    light.SetKind(lkSphere);
    light.SetArrange(laTriangle);
    light.SetColor(clNavy);
    clicked.Show(1000);
    const QImage image = Grab(light);
    Keep(image, "light-triangle");
    const std::array<QPoint, 3> centres = {Centre(light, 0), Centre(light, 1), Centre(light, 2)};
    // Two lights above, one below between them.
    EXPECT_EQ(centres[0].y(), centres[2].y());
    EXPECT_GT(centres[1].y(), centres[0].y());
    EXPECT_EQ(centres[1].x() * 2, centres[0].x() + centres[2].x());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(At(image, centres[static_cast<std::size_t>(i)].x(),
                     centres[static_cast<std::size_t>(i)].y()),
                  TMMLight::LightColor(i, 255))
            << i;
    EXPECT_EQ(At(image, 1 + light.LightSquares()[0].Left, 1 + light.LightSquares()[0].Top), clNavy)
        << "the background is the control's colour";
}

// A tone of 700 Hz at -12 dBFS on the left channel only, in 128-frame chunks of 16-bit stereo.
std::vector<int16_t> LeftTone(int64_t& frame) {
    std::vector<int16_t> chunk(256, 0);
    const double amplitude = 32767 * std::pow(10.0, -12 / 20.0);
    for (std::size_t i = 0; i < 128; ++i, ++frame)
        chunk[2 * i] = static_cast<int16_t>(std::lround(
            amplitude * std::sin(2 * std::numbers::pi * 700 * static_cast<double>(frame) / 44100)));
    return chunk;
}

std::unique_ptr<TMMLight> MainWindowLight(QWidget& window, int left, TMMChannel channel) {
    auto light = std::make_unique<TMMLight>(nullptr, &window);
    light->SetBounds(left, 0, 345, 90);
    light->SetKind(lkSphere);
    light->SetPeakMode(pmRMS);
    light->SetDecayMode(dmStepUp);
    light->SetDecay(7);
    WAVEFORMATEX format{};
    MakePCMFormat(format, 16, 2, 44100);
    light->SetWaveFormat(format);
    light->SetChannel(channel);
    return light;
}

TEST(LightPicture, TheMainWindowsPairShowsTheLeftChannelOnTheLeft) {
    QWidget window;
    window.resize(700, 90);
    window.setStyleSheet("background: #c0c0c0");
    auto left = MainWindowLight(window, 0, chLeft);
    auto right = MainWindowLight(window, 355, chRight);
    int64_t frame = 0;
    for (int chunk = 0; chunk < 30; ++chunk) {
        const std::vector<int16_t> samples = LeftTone(frame);
        left->ProcessPCMData(samples.data());
        right->ProcessPCMData(samples.data());
    }
    const QImage image = Grab(window);
    Keep(image, "light-main-window-700hz-left");
    const int middle = left->Brightness(1), treble = left->Brightness(2);
    EXPECT_EQ(middle, 255);
    EXPECT_GT(treble, 0);
    EXPECT_LT(treble, middle);
    EXPECT_EQ(left->Brightness(0), 0);
    const QPoint green = Centre(*left, 1), yellow = Centre(*left, 2);
    EXPECT_EQ(At(image, green.x(), green.y()), TMMLight::LightColor(1, middle));
    EXPECT_EQ(At(image, yellow.x(), yellow.y()), TMMLight::LightColor(2, treble));
    // The right display stays dark: every pixel inside its frame is black.
    for (int y = 1; y < 89; ++y)
        for (int x = 356; x < 355 + 344; ++x)
            ASSERT_EQ(At(image, x, y), clBlack) << x << "," << y;
}

// Records the rectangles of the paint events a widget receives.
class PaintRecorder : public QObject {
public:
    std::vector<QRect> rects;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            rects.push_back(static_cast<QPaintEvent*>(event)->rect());
        return false;
    }
};

TEST(LightPicture, AChunkRepaintsOnlyTheLightsWhoseBrightnessChanged) {
    QWidget window;
    window.resize(360, 100);
    auto light = MainWindowLight(window, 5, chLeft);
    light->SetDecayMode(dmNone);
    window.show();
    PumpFor(20);
    PaintRecorder recorder;
    light->installEventFilter(&recorder);

    // A tone of 700 Hz changes the middle and treble lights; the bass stays dark.
    int64_t frame = 0;
    const std::vector<int16_t> chunk = LeftTone(frame);
    const uint64_t before = light->Recolourings();
    light->ProcessPCMData(chunk.data());
    EXPECT_EQ(light->Recolourings() - before, 2u);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.rects.empty(); }));
    PumpFor(20);
    const TRect& bass = light->LightSquares()[0];
    QRect lit;
    for (int i : {1, 2}) {
        const TRect& square = light->LightSquares()[static_cast<std::size_t>(i)];
        lit |= QRect(1 + square.Left, 1 + square.Top, square.Width(), square.Height());
    }
    for (const QRect& rect : recorder.rects) {
        EXPECT_TRUE(lit.contains(rect)) << "a repaint outside the changed lights";
        EXPECT_FALSE(rect.intersects(QRect(1 + bass.Left, 1 + bass.Top, 1, bass.Height())));
    }

    // The same chunk again: nothing changes, nothing is recoloured or repainted.
    recorder.rects.clear();
    const uint64_t steady = light->Recolourings();
    light->ProcessPCMData(chunk.data());
    PumpFor(20);
    EXPECT_EQ(light->Recolourings(), steady);
    EXPECT_TRUE(recorder.rects.empty());
    light->removeEventFilter(&recorder);
}

} // namespace
