// The small windows in every skin, kept in the build tree (test-artefacts/dialogs) to be looked
// at; in each, every text fits its control in the program's font.
#include "SkinFiles.h"

#include "app/AudioChain.h"
#include "app/SkinData.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uSpecOutfit.h"
#include "output/MMWavOut.h"
#include "platform/WaveOutVirtual.h"
#include "support/WavFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace skintest;

// Builds the picture's file path inside the artefacts folder and creates that folder first if it
// is missing, so saving never fails for lack of it; for example, the name "skin3-x.skn" gives
// "<dir>/skin3-x.skn.png".
QString ArtefactPath(const QString& name) {
    const QString dir = QStringLiteral(TESSARO_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

// Labels, radio buttons and check boxes whose text is wider than the control shows cut.
void ExpectTextsFit(QWidget& window) {
    // findChildren walks every descendant, not only the direct children; hidden controls and Qt's
    // own inner widgets (object names starting with "qt_") are skipped because they draw no text
    // of the window's.
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || widget->objectName().startsWith("qt_"))
            continue;
        const bool hasText = qobject_cast<QLabel*>(widget) != nullptr ||
                             qobject_cast<QRadioButton*>(widget) != nullptr ||
                             qobject_cast<QCheckBox*>(widget) != nullptr;
        if (hasText) {
            // The minimum size hint is the narrowest the control can be drawn in the current font
            // without cutting its text; a control narrower than that fails, and the window and
            // control names in the message say which one.
            EXPECT_LE(widget->minimumSizeHint().width(), widget->width())
                << window.objectName().toStdString() << " " << widget->objectName().toStdString();
        }
    }
}

// The parameter is an index into SkinFiles, so each skin gets a test of its own.
struct DialogPicture : ::testing::TestWithParam<int> {
    testsupport::TempDir config;
    // Points the configuration folder at a fresh temporary one, so settings the windows read or
    // write never touch the user's or another test's.
    void SetUp() override { setenv("XDG_CONFIG_HOME", config.Path("").c_str(), 1); }
};

TEST_P(DialogPicture, ShowsEverySmallWindowWithItsTextsWhole) {
    // The font in effect is kept so it can be put back at the end; the text-width check only holds
    // for the font set just below.
    const QFont before = QApplication::font();
    QApplication::setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // A virtual output with two devices is installed so that the device dialog has a list to show
    // without real hardware.
    auto service = std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 2);
    SetWaveOutService(service);
    {
        TSkinData skin;
        const char* file = SkinFiles[static_cast<std::size_t>(GetParam())];
        skin.SetSkinFile(SkinPath(file));
        TAudioChain chain;
        chain.WaveOut()->SetDeviceID(MapperId);
        const std::string folder = QCoreApplication::applicationDirPath().toStdString() + "/";
        TfHotkeys hotkeys;
        TfDrvOut device(*chain.WaveOut());
        TfOutfitSpec chooser(skin, folder);
        TFrmInfo info(folder);
        QWidget* windows[] = {&info, &chooser, &hotkeys, &device};

        // Side by side, as one picture.
        int width = 0, height = 0;
        // Each window is shown before it is measured; the picture is as wide as all windows plus
        // an 8-pixel gap after each, so windows 300 and 200 wide give 516, and as tall as the
        // tallest.
        for (QWidget* window : windows) {
            window->show();
            width += window->width() + 8;
            height = std::max(height, window->height());
        }
        // Pending layout and paint events are handled first, so sizes and grabbed contents are
        // final.
        QApplication::processEvents();
        QImage picture(width, height, QImage::Format_RGB32);
        // The dark grey background makes the gaps between windows visible.
        picture.fill(Qt::darkGray);
        QPainter painter(&picture);
        int x = 0;
        for (QWidget* window : windows) {
            ExpectTextsFit(*window);
            // Each window is rendered into an image and drawn at the running x offset, which
            // advances by the same width plus gap used for the total.
            painter.drawImage(x, 0, window->grab().toImage());
            x += window->width() + 8;
        }
        painter.end();
        // The file name joins the one-based skin number and the skin file, for example index 0
        // with "a.skn" gives "skin1-a.skn".
        EXPECT_TRUE(picture.save(ArtefactPath(QString("skin%1-%2").arg(GetParam() + 1).arg(file))));
    }
    // The global output service and font are restored so later tests start from the usual state.
    SetWaveOutService(nullptr);
    QApplication::setFont(before);
}

// One instance per skin index; tests are named Skin1, Skin2 and so on, since gtest names cannot
// hold the dots of file names.
INSTANTIATE_TEST_SUITE_P(SkinFiles, DialogPicture, ::testing::Range(0, int(SkinFiles.size())),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return "Skin" + std::to_string(param.param + 1);
                         });

} // namespace
