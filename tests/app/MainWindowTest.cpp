// The main window driven as a person drives it, with the program's real chain on a virtual
// device stepped by the test, off screen. Each test has a settings store of its own.
#include "app/Unit1.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/Threads.h"
#include "platform/WaveOutVirtual.h"
#include "processing/MMVolume.h"
#include "sources/MMAudio.h"
#include "support/CodecFixture.h"
#include "support/WavFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr int kRate = 44100;

bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
    const int64_t deadline = MonotonicMilliseconds() + boundMs;
    while (!done()) {
        if (MonotonicMilliseconds() > deadline)
            return false;
        platform::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A stereo ramp whose frames all differ, so that a frame out of place shows.
std::vector<int16_t> Ramp(int frames, int seed) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>((i * 37 + seed) % 20011 - 10000);
        samples[2 * i + 1] = static_cast<int16_t>(-((i * 53 + seed) % 20011 - 10000));
    }
    return samples;
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Answers the next open dialog as a person does: types the path into its file name field and
// presses Return; an empty path presses Escape.
void AnswerOpenDialog(const std::string& path) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (path.empty() || name == nullptr) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
        // The dialog has the keyboard, as on a desktop.
        QApplication::setActiveWindow(dialog);
        name->setFocus();
        QTest::keyClicks(name, QString::fromStdString(path));
        QTest::keyClick(name, Qt::Key_Return);
    });
    poll->start(5);
}

struct WindowTest : ::testing::Test {
    TempDir config; // the settings store's folder
    TempDir files;
    std::shared_ptr<TVirtualWaveOutService> device =
        std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 1);
    std::unique_ptr<TForm1> form;
    std::vector<std::string> errors; // what the error box showed
    std::vector<std::string> boxes;  // what message boxes showed

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.Path("").c_str(), 1);
        SetWaveOutService(device);
        platform::SetExceptionHandler([this](const std::string& text) { errors.push_back(text); });
        platform::SetMessageBoxHandler(
            [this](const std::string& text, const std::string&) { boxes.push_back(text); });
    }
    void TearDown() override {
        form.reset();
        SetWaveOutService(nullptr);
        platform::SetExceptionHandler(nullptr);
        platform::SetMessageBoxHandler(nullptr);
    }

    TForm1& Start() {
        form = std::make_unique<TForm1>();
        form->show();
        return *form;
    }

    std::string Wave(const std::string& name, const std::vector<int16_t>& samples) {
        return files.Write(name, MakeWave(PcmFormat(2, kRate, 16), Bytes(samples)));
    }

    // Plays `frames` frames on the stepped device, one buffer at a time, each refilled before
    // the next plays.
    void PlayFrames(int64_t frames) {
        TMMWaveOut* out = form->WaveOut();
        for (int64_t played = 0; played < frames; played += 1024) {
            device->Advance(std::min<int64_t>(1024, frames - played));
            ASSERT_TRUE(PumpUntil([&] { return out->PendingCount() == out->QueuedCount(); }));
        }
    }
    std::vector<int16_t> Heard() { return Samples(device->Captured()); }

    void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void Load(int slot, const std::string& path) {
        AnswerOpenDialog(path);
        Click(form->LoadButton(slot));
    }
};

// ---- the window as designed -----------------------------------------------------------------

TEST(FormatTimeMs, ShowsMinutesHoursAndDaysWithTheirFixedWidths) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    for (const Case& item :
         {Case{0, "0:00.000"}, Case{65432, "1:05.432"}, Case{3599999, "59:59.999"},
          Case{3600000, "1:00:00.000"}, Case{3723004, "1:02:03.004"},
          Case{86399999, "23:59:59.999"}, Case{90061001, "1:01:01:01.001"}})
        EXPECT_EQ(TForm1::FormatTimeMs(item.ms), item.text) << item.ms;
}

TEST(OpenDialogFilter, KeepsEveryNameAndPatternInQtsForm) {
    const QStringList filters = QtNameFilters(TForm1::OpenDialogFilter);
    EXPECT_EQ(filters,
              (QStringList{"All Audio Files (*.wav;*.mp?;*.atx) (*.wav *.mp2 *.mp3 *.atx)",
                           "Wave Files (*.wav) (*.wav)", "MPEG Audio Files (*.mp?) (*.mp2 *.mp3)",
                           "Antex MPEG Files (*.atx) (*.atx)"}));
    // What Qt's dialog makes of them: the stored names, and the patterns after them.
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters[2]);
    EXPECT_EQ(dialog.selectedNameFilter(), filters[2]);
}

TEST_F(WindowTest, EverySlotsControlsSitInItsGridCellUnderTheirNames) {
    Start();
    struct Case {
        int slot, x, y;
        const char *play, *clear, *stop, *load, *progress, *meter;
    };
    for (const Case& item :
         {Case{1, 24, 8, "Button1", "Button34", "Button4", "ej_1", "ProgressBar1", "MMLevel1"},
          Case{6, 282, 128, "Button11", "Button39", "Button18", "ej_6", "ProgressBar6", "MMLevel6"},
          Case{9, 24, 248, "Button17", "Button42", "Button14", "ej_9", "ProgressBar9", "MMLevel9"},
          Case{16, 800, 368, "Button31", "Button49", "Button33", "ej_16", "ProgressBar16",
               "MMLevel16"}}) {
        SCOPED_TRACE(item.slot);
        auto* play = form->findChild<QPushButton*>(item.play);
        ASSERT_EQ(play, form->PlayButton(item.slot));
        EXPECT_EQ(play->geometry(), QRect(item.x, item.y, 145, 81));
        EXPECT_EQ(play->text(), "Play");
        EXPECT_EQ(TForm1::TextColor(play), TForm1::OtherSlotColor);
        for (const char* name : {item.clear, item.stop, item.load}) {
            auto* small = form->findChild<QPushButton*>(name);
            ASSERT_NE(small, nullptr) << name;
            EXPECT_EQ(small->size(), QSize(50, 25)) << name;
            EXPECT_GT(small->x(), item.x + 145) << name;
        }
        EXPECT_EQ(form->findChild<QPushButton*>(item.clear), form->ClearButton(item.slot));
        EXPECT_EQ(form->findChild<QPushButton*>(item.stop), form->StopButton(item.slot));
        EXPECT_EQ(form->findChild<QPushButton*>(item.load), form->LoadButton(item.slot));
        EXPECT_EQ(form->ClearButton(item.slot)->y(), item.y);
        EXPECT_LT(form->ClearButton(item.slot)->y(), form->StopButton(item.slot)->y());
        EXPECT_LT(form->StopButton(item.slot)->y(), form->LoadButton(item.slot)->y());
        auto* progress = form->findChild<QWidget*>(item.progress);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->size(), QSize(145, 9));
        EXPECT_GE(progress->y(), item.y + 81);
        auto* meter = form->findChild<TMMLevel*>(item.meter);
        ASSERT_EQ(meter, form->SlotLevel(item.slot));
        EXPECT_EQ(meter->size(), QSize(145, 15));
        EXPECT_GE(meter->y(), progress->y() + 9);
        EXPECT_EQ(meter->parentWidget(), play->parentWidget());
    }
    // The client area starts below the menu bar; the window has its designed width.
    EXPECT_EQ(form->PlayButton(1)->mapTo(form.get(), QPoint(0, 0)),
              QPoint(24, TForm1::MenuBarHeight + 8));
    EXPECT_EQ(form->width(), 1024);
    EXPECT_EQ(form->maximumSize(), QSize(1024, 750));
    EXPECT_EQ(form->windowTitle(), "Tessaro");
}

TEST_F(WindowTest, TheMasterSectionStartsInItsDesignedState) {
    Start();
    EXPECT_EQ(form->TimeLabel()->text(), "00:00:000");
    EXPECT_TRUE(form->TimeLabel()->font().bold());
    EXPECT_EQ(form->TimeLabel()->font().pointSize(), 12);
    EXPECT_EQ(form->findChild<QLabel*>("Label2")->text(), "Time:");
    EXPECT_EQ(form->TrackBar1()->minimum(), 0);
    EXPECT_EQ(form->TrackBar1()->maximum(), 16384);
    EXPECT_EQ(form->TrackBar1()->value(), 16384);
    EXPECT_EQ(form->Volume()->Volume(), 16384);
    EXPECT_TRUE(form->CompressorBox()->isChecked());
    EXPECT_EQ(form->CompressorBox()->text(), "Compressor/ Limiter/ Enhancer");
    EXPECT_FALSE(form->LightBox()->isChecked());
    EXPECT_EQ(form->LightBox()->text(), "Show Rizorazad");
    EXPECT_TRUE(form->HotkeyBox()->isChecked());
    EXPECT_EQ(form->BankGroup()->title(), " Load Bank  ");
    EXPECT_EQ(form->BankGroup()->ItemIndex(), 0);
    EXPECT_EQ(form->Bank(), "0");
    EXPECT_EQ(form->findChild<QPushButton*>("Button2")->text(), "Close");
    EXPECT_EQ(form->MasterLevel()->size(), QSize(417, 16));
    EXPECT_EQ(form->LevelScale()->geometry().top(), form->MasterLevel()->geometry().bottom() + 1);
    EXPECT_EQ(form->Connector(1)->Level1(), form->MasterLevel());
    EXPECT_EQ(form->Connector(1)->Level2(), form->SlotLevel(1));
    EXPECT_EQ(form->Connector(2)->Level1(), form->MasterLevel());
    EXPECT_EQ(form->CurrentSlot(), 0);
    EXPECT_EQ(form->height(), TForm1::HeightWithoutLights);
    for (const char* name : {"Close1", "ProgramSkins1", "Hotkeys1", "WaveOutdevice1", "Info1"})
        EXPECT_NE(form->findChild<QAction*>(name), nullptr) << name;
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, ShowRizorazadSetsTheWindowHeight) {
    Start();
    form->LightBox()->setChecked(true);
    EXPECT_EQ(form->height(), TForm1::HeightWithLights);
    for (int index = 1; index <= 2; ++index) {
        if (QWidget* light = form->Light(index)) {
            EXPECT_TRUE(light->isVisible()) << index;
        }
    }
    form->LightBox()->setChecked(false);
    EXPECT_EQ(form->height(), TForm1::HeightWithoutLights);
    for (int index = 1; index <= 2; ++index) {
        if (QWidget* light = form->Light(index)) {
            EXPECT_FALSE(light->isVisible()) << index;
        }
    }
}

TEST_F(WindowTest, LoadTakesATypedPathFromTheOpenDialog) {
    Start();
    const std::string path = Wave("first take.wav", Ramp(kRate, 1));
    Load(2, path);
    EXPECT_EQ(form->PlayButton(2)->text(), "first take.wav");
    EXPECT_EQ(form->AudioFile(2)->GetFileName(), path);
    EXPECT_EQ(form->ProgressBar(2)->Max(), 1000);
    EXPECT_EQ(form->OpenDialog().FileName, path);
    EXPECT_EQ(form->PlayButton(1)->text(), "Play");
    // Load neither plays nor enables.
    EXPECT_EQ(form->CurrentSlot(), 0);
    EXPECT_FALSE(device->DeviceOpen());

    // Cancelled: nothing changes.
    Load(3, "");
    EXPECT_EQ(form->PlayButton(3)->text(), "Play");
    EXPECT_TRUE(form->AudioFile(3)->GetFileName().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, AFileTheSourceCannotReadIsReportedAndTheWindowStaysUsable) {
    Start();
    const std::string broken = files.Write("broken.wav", {'R', 'I', 'F', 'F', 1, 2, 3});
    Load(4, broken);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(form->PlayButton(4)->text(), "Play");
    // The next action works as usual.
    Load(4, Wave("good.wav", Ramp(kRate / 2, 2)));
    EXPECT_EQ(form->PlayButton(4)->text(), "good.wav");
    EXPECT_EQ(errors.size(), 1u);
}

} // namespace
