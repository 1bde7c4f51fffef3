// The main window driven as a person drives it, with the program's real chain on a virtual
// device stepped by the test, off screen. Each test has a settings store of its own.
#include "WindowFixture.h"

#include "app/Settings.h"
#include "app/Unit1.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "monitor/MMLight.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/Threads.h"
#include "platform/WaveOutVirtual.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "sources/MMAudio.h"
#include "support/CodecFixture.h"
#include "support/WavFixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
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

using namespace windowtest;

// ---- the window as designed -----------------------------------------------------------------

TEST(FormatTimeMs, ShowsMinutesHoursAndDaysWithTheirFixedWidths) {
    // Each case pairs a millisecond count with its expected text. The cases sit on both sides of
    // each boundary: 3599999 stays in minutes form as 59:59.999, and 3600000 gains an hour field.
    // 90061001 is 86400000 + 3600000 + 60000 + 1000 + 1, so it shows one day, one hour, one
    // minute, one second and one millisecond. The lower fields keep two digits, and milliseconds
    // keep three.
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

// QtNameFilters turns the stored filter into Qt's list. Each entry keeps the stored name whole,
// including its own parenthesised, semicolon-separated patterns. It then adds the patterns again,
// space-separated, so "*.mp?" is followed by "*.mp2 *.mp3".
TEST(OpenDialogFilter, KeepsEveryNameAndPatternInQtsForm) {
    const QStringList filters = QtNameFilters(TForm1::OpenDialogFilter);
    EXPECT_EQ(filters,
              (QStringList{"All Audio Files (*.wav;*.mp?;*.atx) (*.wav *.mp2 *.mp3 *.atx)",
                           "Wave Files (*.wav) (*.wav)", "MPEG Audio Files (*.mp?) (*.mp2 *.mp3)",
                           "Antex MPEG Files (*.atx) (*.atx)"}));
    // What Qt's dialog makes of them: the stored names, and the patterns after them.
    QFileDialog dialog;
    // Qt's own dialog is used so that the result does not depend on the desktop's native dialog.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    // Selecting an entry whose name itself contains parentheses must round-trip unchanged through
    // selectedNameFilter.
    dialog.selectNameFilter(filters[2]);
    EXPECT_EQ(dialog.selectedNameFilter(), filters[2]);
}

// Each case gives a slot, the top-left corner of its Play button and the object names of its six
// controls. The sampled slots lie on four rows 120 pixels apart (y = 8, 128, 248, 368).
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
        // Looking the button up by object name and comparing it with the accessor ties the
        // designed names to what the window's code actually drives.
        auto* play = form->findChild<QPushButton*>(item.play);
        ASSERT_EQ(play, form->PlayButton(item.slot));
        EXPECT_EQ(play->geometry(), QRect(item.x, item.y, 145, 81));
        EXPECT_EQ(play->text(), "Play");
        EXPECT_EQ(TForm1::TextColor(play), TForm1::OtherSlotColor);
        // Clear, Stop and Load are the small buttons to the right of the 145-pixel-wide Play
        // button.
        for (const char* name : {item.clear, item.stop, item.load}) {
            auto* small = form->findChild<QPushButton*>(name);
            ASSERT_NE(small, nullptr) << name;
            EXPECT_EQ(small->size(), QSize(50, 25)) << name;
            EXPECT_GT(small->x(), item.x + 145) << name;
        }
        EXPECT_EQ(form->findChild<QPushButton*>(item.clear), form->ClearButton(item.slot));
        EXPECT_EQ(form->findChild<QPushButton*>(item.stop), form->StopButton(item.slot));
        EXPECT_EQ(form->findChild<QPushButton*>(item.load), form->LoadButton(item.slot));
        // Clear lines up with the top of the Play button, and Stop and Load stack below it in that
        // order.
        EXPECT_EQ(form->ClearButton(item.slot)->y(), item.y);
        EXPECT_LT(form->ClearButton(item.slot)->y(), form->StopButton(item.slot)->y());
        EXPECT_LT(form->StopButton(item.slot)->y(), form->LoadButton(item.slot)->y());
        auto* progress = form->findChild<QWidget*>(item.progress);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->size(), QSize(145, 9));
        // The 9-pixel progress bar lies under the 81-pixel Play button, and the meter lies under
        // the bar.
        EXPECT_GE(progress->y(), item.y + 81);
        auto* meter = form->findChild<TMMLevel*>(item.meter);
        ASSERT_EQ(meter, form->SlotLevel(item.slot));
        EXPECT_EQ(meter->size(), QSize(145, 15));
        EXPECT_GE(meter->y(), progress->y() + 9);
        // Because the meter shares the Play button's parent, all the geometry checked above is in
        // one coordinate system.
        EXPECT_EQ(meter->parentWidget(), play->parentWidget());
    }
    // The client area starts below the menu bar; the window has its designed width.
    EXPECT_EQ(form->PlayButton(1)->mapTo(form.get(), QPoint(0, 0)),
              QPoint(24, TForm1::MenuBarHeight + 8));
    // The width is fixed at 1024, and the height may grow only up to 750.
    EXPECT_EQ(form->width(), 1024);
    EXPECT_EQ(form->maximumSize(), QSize(1024, 750));
    EXPECT_EQ(form->windowTitle(), "Tessaro");
}

TEST_F(WindowTest, TheMasterSectionStartsInItsDesignedState) {
    Start();
    // This starting text differs in form from FormatTimeMs output, which lets the progress test
    // tell a moved time from the initial one.
    EXPECT_EQ(form->TimeLabel()->text(), "00:00:000");
    EXPECT_TRUE(form->TimeLabel()->font().bold());
    EXPECT_EQ(form->TimeLabel()->font().pointSize(), 12);
    EXPECT_EQ(form->findChild<QLabel*>("Label2")->text(), "Time:");
    EXPECT_EQ(form->TrackBar1()->minimum(), 0);
    // The slider runs from 0 to 16384 and starts at full. The volume stage reads the same number.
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
    // QRect::bottom() is top + height - 1, so top == bottom + 1 means the scale starts on the
    // first row under the master meter.
    EXPECT_EQ(form->LevelScale()->geometry().top(), form->MasterLevel()->geometry().bottom() + 1);
    // Both connectors feed the master meter. Connector 1's second meter is slot 1's until a slot
    // plays; see the Play test, where it moves to slot 3.
    EXPECT_EQ(form->Connector(1)->Level1(), form->MasterLevel());
    EXPECT_EQ(form->Connector(1)->Level2(), form->SlotLevel(1));
    EXPECT_EQ(form->Connector(2)->Level1(), form->MasterLevel());
    EXPECT_EQ(form->CurrentSlot(), 0);
    // The lights start hidden, so the window starts at the shorter height.
    EXPECT_EQ(form->height(), TForm1::HeightWithoutLights);
    for (const char* name : {"Close1", "ProgramSkins1", "Hotkeys1", "WaveOutdevice1", "Info1"})
        EXPECT_NE(form->findChild<QAction*>(name), nullptr) << name;
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, ShowRizorazadShowsTheLightsAndSetsTheWindowHeight) {
    Start();
    // Connector 1 is wired to both lights, whether or not they are shown.
    EXPECT_EQ(form->Connector(1)->Light1(), form->Light(1));
    EXPECT_EQ(form->Connector(1)->Light2(), form->Light(2));
    // The height change is checked straight after setChecked, with no event pumping, so it must
    // follow the box synchronously.
    form->LightBox()->setChecked(true);
    EXPECT_EQ(form->height(), TForm1::HeightWithLights);
    for (int index = 1; index <= 2; ++index) {
        EXPECT_TRUE(form->Light(index)->isVisible()) << index;
        EXPECT_EQ(form->Light(index)->size(), QSize(345, 90));
        // Below the master section, inside the window.
        EXPECT_GT(form->Light(index)->y(), form->TrackBar1()->geometry().bottom());
        // The lights must fit inside the central widget at the taller height.
        EXPECT_LE(form->Light(index)->geometry().bottom(), form->centralWidget()->height());
    }
    // Unchecking the box must undo both the height and the visibility.
    form->LightBox()->setChecked(false);
    EXPECT_EQ(form->height(), TForm1::HeightWithoutLights);
    for (int index = 1; index <= 2; ++index)
        EXPECT_FALSE(form->Light(index)->isVisible()) << index;
}

// The Load helper answers the open dialog with the given path. An empty path stands for a
// cancelled dialog.
TEST_F(WindowTest, LoadTakesATypedPathFromTheOpenDialog) {
    Start();
    const std::string path = Wave("first take.wav", Ramp(kRate, 1));
    Load(2, path);
    EXPECT_EQ(form->PlayButton(2)->text(), "first take.wav");
    EXPECT_EQ(form->AudioFile(2)->GetFileName(), path);
    // The bar's maximum scales with the file's length: Ramp(kRate) gives 1000 here, kRate / 2
    // gives 500 and kRate * 2 gives 2000 in later tests.
    EXPECT_EQ(form->ProgressBar(2)->Max(), 1000);
    // The dialog keeps the last chosen path; the test for a never-assigned slot depends on this.
    EXPECT_EQ(form->OpenDialog().FileName, path);
    EXPECT_EQ(form->PlayButton(1)->text(), "Play");
    // Load neither plays nor enables.
    EXPECT_EQ(form->CurrentSlot(), 0);
    // Loading alone never opens the output device.
    EXPECT_FALSE(device->DeviceOpen());

    // Cancelled: nothing changes.
    Load(3, "");
    EXPECT_EQ(form->PlayButton(3)->text(), "Play");
    EXPECT_TRUE(form->AudioFile(3)->GetFileName().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, AFileTheSourceCannotReadIsReportedAndTheWindowStaysUsable) {
    Start();
    // The file has a RIFF tag but ends after three more bytes, so the source cannot read it.
    const std::string broken = files.Write("broken.wav", {'R', 'I', 'F', 'F', 1, 2, 3});
    Load(4, broken);
    // Exactly one error is reported, and the slot keeps its empty Play caption.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(form->PlayButton(4)->text(), "Play");
    // The next action works as usual.
    Load(4, Wave("good.wav", Ramp(kRate / 2, 2)));
    EXPECT_EQ(form->PlayButton(4)->text(), "good.wav");
    // The error count stays at one, so the good load reported nothing new.
    EXPECT_EQ(errors.size(), 1u);
}

// ---- playing ----------------------------------------------------------------------------------

TEST_F(WindowTest, PlayFiresOneSlotAloneFromItsStart) {
    const std::vector<int16_t> first = Ramp(kRate, 1), third = Ramp(kRate, 7);
    Store(BankFileValueName(0, 1), Wave("one.wav", first));
    Store(BankFileValueName(0, 3), Wave("three.wav", third));
    // With the effect stage off, the captured output can be compared sample for sample with the
    // file.
    Store(kValueComp, false); // the effect stage passes the files through untouched
    Start();
    EXPECT_EQ(form->PlayButton(1)->text(), "one.wav");
    EXPECT_EQ(form->ProgressBar(3)->Max(), 1000);

    Click(form->PlayButton(1));
    EXPECT_EQ(form->CurrentSlot(), 1);
    // The virtual device only moves when the test steps it. PlayFrames drives it, and Heard
    // returns what it captured.
    PlayFrames(8192);
    EXPECT_TRUE(BeginsWith(Heard(), first, 8192));

    // Slot 3 while slot 1 sounds: slot 1 unloaded and black, slot 3 red, on the slot meter
    // feed, and heard from its start.
    device->ClearCapture();
    Click(form->PlayButton(3));
    // Switching slots unloads the slot that was playing, so its file name is emptied as well as
    // disabled.
    EXPECT_FALSE(form->AudioFile(1)->Enabled());
    EXPECT_TRUE(form->AudioFile(1)->GetFileName().empty());
    EXPECT_TRUE(form->AudioFile(3)->Enabled());
    EXPECT_EQ(TForm1::TextColor(form->PlayButton(1)), TForm1::OtherSlotColor);
    EXPECT_EQ(TForm1::TextColor(form->PlayButton(3)), TForm1::CurrentSlotColor);
    // As seen, in the window's skin.
    EXPECT_EQ(RedPixels(form->PlayButton(1)), 0);
    EXPECT_GT(RedPixels(form->PlayButton(3)), 20);
    EXPECT_EQ(form->Connector(1)->Level2(), form->SlotLevel(3));
    EXPECT_EQ(form->CurrentSlot(), 3);
    PlayFrames(8192);
    EXPECT_TRUE(BeginsWith(Heard(), third, 8192));

    // Again: from its start once more.
    device->ClearCapture();
    // Clicking the slot that is already playing restarts it from its first sample.
    Click(form->PlayButton(3));
    PlayFrames(4096);
    EXPECT_TRUE(BeginsWith(Heard(), third, 4096));
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, TheProgressBarAndTheTimeFollowThePlayingSlot) {
    Store(BankFileValueName(0, 2), Wave("two.wav", Ramp(kRate * 2, 3)));
    Start();
    // A ramp twice as long as kRate gives a maximum of 2000.
    EXPECT_EQ(form->ProgressBar(2)->Max(), 2000);
    Click(form->PlayButton(2));
    PlayFrames(kRate / 2);
    // The connector hands out what was heard; its trigger moves the bar and the time.
    ASSERT_TRUE(PumpUntil([&] { return form->ProgressBar(2)->Position() >= 300; }));
    const int32_t position = form->ProgressBar(2)->Position();
    // The bar shows what was heard, which can lag the source's read position but never lead it.
    EXPECT_LE(position, form->AudioFile(2)->GetPosition());
    // The label is now in FormatTimeMs form with a single minute digit, unlike its initial
    // 00:00:000.
    EXPECT_EQ(form->TimeLabel()->text().left(3), "0:0");
    EXPECT_NE(form->TimeLabel()->text(), "00:00:000");
    EXPECT_EQ(form->ProgressBar(1)->Position(), 0);
}

TEST_F(WindowTest, StopOfAnotherSlotSilencesTheOutputAndLeavesThePlayingSlotEnabled) {
    const std::vector<int16_t> first = Ramp(kRate, 1);
    Store(BankFileValueName(0, 1), Wave("one.wav", first));
    Store(BankFileValueName(0, 2), Wave("two.wav", Ramp(kRate, 2)));
    Store(kValueComp, false); // the effect stage passes the files through untouched
    Start();
    Click(form->PlayButton(1));
    PlayFrames(4096);
    Click(form->StopButton(2));
    // Stop on any slot closes the device, even when another slot is the one playing.
    EXPECT_FALSE(device->DeviceOpen());
    // The playing slot stays enabled, while the stopped slot is disabled and its bar goes back to
    // 0.
    EXPECT_TRUE(form->AudioFile(1)->Enabled());
    EXPECT_FALSE(form->AudioFile(2)->Enabled());
    EXPECT_EQ(form->ProgressBar(2)->Position(), 0);

    // The next Play starts as usual.
    device->ClearCapture();
    Click(form->PlayButton(1));
    // Play reopens the closed device, and output starts again from the file's start.
    EXPECT_TRUE(device->DeviceOpen());
    PlayFrames(4096);
    EXPECT_TRUE(BeginsWith(Heard(), first, 4096));
}

TEST_F(WindowTest, LoadAndClearStoreTheSlotInTheSelectedBank) {
    Start();
    // Bank index 2 is selected, so values are written under bank 2's names and bank 0 is left
    // untouched.
    form->BankGroup()->SetItemIndex(2);
    const std::string path = Wave("bank c.wav", Ramp(kRate / 2, 5));
    Load(2, path);
    EXPECT_EQ(form->PlayButton(2)->text(), "bank c.wav");
    EXPECT_EQ(form->ProgressBar(2)->Max(), 500);
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 2), "?"), path);
    EXPECT_FALSE(IsStored(BankFileValueName(0, 2)));
    // Only slot 1 keeps the folder of the bank.
    EXPECT_FALSE(IsStored(BankDirectoryValueName(2)));
    Load(1, path);
    EXPECT_EQ(Stored<std::string>(BankDirectoryValueName(2), "?"), files.Path("").parent_path());

    Click(form->ClearButton(2));
    // A cleared slot reads "Start", not the never-assigned "Play".
    EXPECT_EQ(form->PlayButton(2)->text(), "Start");
    EXPECT_TRUE(form->AudioFile(2)->GetFileName().empty());
    // Clear writes an empty string rather than removing the value: the read returns "" and not the
    // "?" default that an absent value would give.
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 2), "?"), "");
    EXPECT_EQ(form->PlayButton(1)->text(), "bank c.wav");

    // A cleared slot plays nothing: the output runs silent.
    Click(form->PlayButton(2));
    // Even an empty slot opens the device. The test then checks that every captured sample is
    // zero.
    EXPECT_TRUE(device->DeviceOpen());
    PlayFrames(4096);
    const std::vector<int16_t> heard = Heard();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), static_cast<std::ptrdiff_t>(heard.size()));
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, ASlotNeverAssignedPlaysNothingRatherThanTheLastFileChosen) {
    Store(BankFileValueName(0, 1), Wave("one.wav", Ramp(kRate, 1)));
    Start();
    EXPECT_EQ(form->PlayButton(2)->text(), "Play");
    EXPECT_TRUE(form->AudioFile(2)->GetFileName().empty());
    Load(3, Wave("chosen.wav", Ramp(kRate, 9)));
    // The dialog must hold a file name here, otherwise the check that slot 2 stays empty would
    // prove nothing.
    ASSERT_FALSE(form->OpenDialog().FileName.empty());

    Click(form->PlayButton(2));
    EXPECT_TRUE(device->DeviceOpen());
    EXPECT_TRUE(form->AudioFile(2)->GetFileName().empty());
    PlayFrames(4096);
    const std::vector<int16_t> heard = Heard();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), static_cast<std::ptrdiff_t>(heard.size()));
}

TEST_F(WindowTest, TheMasterSliderScalesTheOutput) {
    struct Case {
        int position;
        // The expected output is numerator / 2 of the file. Position 8192 is half of 16384, so it
        // gives 1; 0 gives 0; and 16384 gives 2.
        int numerator; // of the file's samples, in halves
    };
    const std::vector<int16_t> file = Ramp(kRate, 4);
    Store(BankFileValueName(0, 1), Wave("one.wav", file));
    Store(kValueComp, false); // the effect stage passes the files through untouched
    Start();
    // Each case clicks Play again, so the new volume applies from the start of the file.
    for (const Case& item : {Case{8192, 1}, Case{0, 0}, Case{16384, 2}}) {
        SCOPED_TRACE(item.position);
        form->TrackBar1()->setValue(item.position);
        EXPECT_EQ(form->Volume()->Volume(), item.position);
        device->ClearCapture();
        Click(form->PlayButton(1));
        PlayFrames(4096);
        const std::vector<int16_t> heard = Heard();
        // Two samples per frame: 4096 frames must yield at least 8192 samples.
        ASSERT_GE(heard.size(), 2u * 4096);
        int worst = 0;
        // The comparison skips the first 2 * kFadeFrames samples. It works in doubled units, so a
        // tolerance of 2 allows one sample step of rounding, for example at half volume, where
        // each heard sample is about half the file's.
        for (int i = 2 * kFadeFrames; i < 2 * 4096; ++i)
            worst = std::max(worst, std::abs(heard[static_cast<std::size_t>(i)] * 2 -
                                             file[static_cast<std::size_t>(i)] * item.numerator));
        EXPECT_LE(worst, 2);
    }
}

TEST_F(WindowTest, AStoredLoudnessOfZeroStartsSilent) {
    Store(kValueLoudness, int32_t{0});
    Store(BankFileValueName(0, 1), Wave("one.wav", Ramp(kRate, 1)));
    Start();
    EXPECT_EQ(form->TrackBar1()->value(), 0);
    EXPECT_EQ(form->Volume()->Volume(), 0);
    Click(form->PlayButton(1));
    PlayFrames(4096);
    const std::vector<int16_t> heard = Heard();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), static_cast<std::ptrdiff_t>(heard.size()));
}

// ---- start-up and shut-down -----------------------------------------------------------------

int32_t EffectSetting(const char* name) {
    // The -1 default lets a test tell a value the module never wrote from any written value.
    return std::get<int32_t>(
        RegReadValue(kEffectDefaultsRoot, kEffectDefaultsKey, name, int32_t{-1}));
}

TEST_F(WindowTest, TheFirstRunStartsAsDesignedAndCentredWithTheEffectModuleSetUp) {
    // What the module may have kept from a run before is set back at every start.
    RegWriteValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Volume", int32_t{99});
    Start();
    // On a first run, the window's frame is centred on its screen's available area.
    const QRect screen = form->screen()->availableGeometry();
    EXPECT_EQ(form->frameGeometry().center(), screen.center());
    EXPECT_EQ(form->size(), QSize(1024, TForm1::HeightWithoutLights));
    EXPECT_EQ(form->TrackBar1()->value(), 16384);
    EXPECT_TRUE(form->CompressorBox()->isChecked());
    EXPECT_FALSE(form->LightBox()->isChecked());
    EXPECT_EQ(form->BankGroup()->ItemIndex(), 0);
    // The output starts on the mapper device, with callbacks on a thread.
    EXPECT_EQ(form->WaveOut()->GetDeviceID(), MapperId);
    EXPECT_EQ(form->WaveOut()->GetCallBackMode(), cmThread);
    for (int slot = 1; slot <= TForm1::Slots; ++slot) {
        EXPECT_EQ(form->PlayButton(slot)->text(), "Play") << slot;
        EXPECT_TRUE(form->AudioFile(slot)->GetFileName().empty()) << slot;
        // Empty slots show a bar maximum of 100.
        EXPECT_EQ(form->ProgressBar(slot)->Max(), 100) << slot;
    }
    // Every default is written again, so the 99 stored before start-up is replaced.
    for (const TEffectDefault& value : kEffectDefaults)
        EXPECT_EQ(EffectSetting(value.Name), value.Value) << value.Name;
    EXPECT_TRUE(form->DSPPlugin()->IsInitialized());
    EXPECT_TRUE(form->DSPPlugin()->Enabled());
    // The compressor box switches the effect module's Enabled state directly.
    form->CompressorBox()->setChecked(false);
    EXPECT_FALSE(form->DSPPlugin()->Enabled());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, WithoutAUsableEffectModuleTheSlotsAreRestoredAllTheSame) {
    // This is a file that exists but is not a loadable module, tried next to a path that does not
    // exist.
    const std::string notAModule = files.Write("not-a-module.so", {'E', 'L', 'F', '?'});
    for (const std::string& module : {files.Path("missing.so").string(), notAModule}) {
        SCOPED_TRACE(module);
        boxes.clear();
        Store(BankFileValueName(0, 1), Wave("one.wav", Ramp(kRate, 1)));
        // The window is built by hand so that the module path can be set before show() runs the
        // start-up.
        form = std::make_unique<TForm1>();
        form->SetEffectModule(module);
        form->show();
        // The program's words, then why, naming the module.
        ASSERT_EQ(boxes.size(), 1u);
        // The box holds the program's fixed text, a blank line, and then the reason, which must
        // name the module path.
        EXPECT_TRUE(boxes[0].starts_with(std::string(TForm1::EffectModuleMissingText) + "\n\n"))
            << boxes[0];
        EXPECT_NE(boxes[0].find(module), std::string::npos) << boxes[0];
        EXPECT_TRUE(errors.empty());
        // The module's set-up is left out, the slots are not.
        EXPECT_EQ(EffectSetting("Volume"), -1);
        EXPECT_FALSE(form->DSPPlugin()->IsInitialized());
        EXPECT_EQ(form->PlayButton(1)->text(), "one.wav");
        EXPECT_EQ(form->ProgressBar(1)->Max(), 1000);
    }
}

TEST_F(WindowTest, EveryWayOfClosingStoresTheCloseTimeValuesForTheNextStart) {
    struct Case {
        const char* way;
        std::function<void(TForm1&)> close;
    };
    const Case cases[] = {
        {"the Close button",
         [](TForm1& window) {
             // Button2 is the Close button in the master section.
             QTest::mouseClick(window.findChild<QPushButton*>("Button2"), Qt::LeftButton);
         }},
        {"File, Close", [](TForm1& window) { window.findChild<QAction*>("Close1")->trigger(); }},
        {"the window manager",
         [](TForm1& window) {
             // What the platform hands the window when the desktop asks it to close.
             QCloseEvent request;
             // The event is sent to the native window handle, as the platform would deliver it,
             // rather than to the widget.
             QApplication::sendEvent(window.windowHandle(), &request);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.way);
        // The stored values differ from what the test then sets, so every value read after closing
        // proves that closing wrote it.
        Store(kValueLoudness, int32_t{5000});
        Store(kValueLight, false);
        Store(kValueComp, true);
        Store(kValueBank, int32_t{0});
        Store(kValueTop, int32_t{-1});
        Start();
        form->TrackBar1()->setValue(1234);
        form->LightBox()->setChecked(true);
        form->CompressorBox()->setChecked(false);
        form->BankGroup()->SetItemIndex(3);
        item.close(*form);
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(Stored<int32_t>(kValueLoudness, -1), 1234);
        EXPECT_EQ(Stored<bool>(kValueLight, false), true);
        EXPECT_EQ(Stored<bool>(kValueComp, true), false);
        EXPECT_EQ(Stored<int32_t>(kValueBank, -1), 3);
        // The window's position is stored too. The left value is read with a default of -99999, so
        // it must be present to match.
        EXPECT_EQ(Stored<int32_t>(kValueTop, -1), form->y());
        EXPECT_EQ(Stored<int32_t>(kValueLeft, -99999), form->x());

        // The next start takes them up again.
        Start();
        EXPECT_EQ(form->TrackBar1()->value(), 1234);
        EXPECT_EQ(form->Volume()->Volume(), 1234);
        EXPECT_TRUE(form->LightBox()->isChecked());
        EXPECT_EQ(form->height(), TForm1::HeightWithLights);
        EXPECT_FALSE(form->CompressorBox()->isChecked());
        EXPECT_EQ(form->BankGroup()->ItemIndex(), 3);
    }
}

} // namespace
