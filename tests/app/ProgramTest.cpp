// The whole program off screen as a person uses it: its windows in the order of its start, the
// banks, the hot keys pressed in the main window, the menu opening the small windows, and the
// main window in every skin (kept as pictures in test-artefacts/window).
#include "WindowFixture.h"

#include "app/HotKey.h"
#include "app/SkinData.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uSpecOutfit.h"
#include "sources/MMAudio.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QRadioButton>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace windowtest;

std::string ProgramFolder() {
    return QCoreApplication::applicationDirPath().toStdString() + "/";
}

struct ProgramTest : WindowTest {
    // A key pressed while the main window has the keyboard: it goes to the control that has it.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(Target(), key, modifiers);
    }
    // The same key again while it is held down.
    void Repeat(Qt::Key key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(Target(), &press);
    }
    QWidget* Target() { return Form().focusWidget() != nullptr ? Form().focusWidget() : &Form(); }
    // A click on a check box's box, where a person clicks it.
    void Tick(QCheckBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    }
    void Trigger(const char* item) {
        auto* action = Form().findChild<QAction*>(QString::fromLatin1(item));
        ASSERT_NE(action, nullptr) << item;
        action->trigger();
    }
    // Slot N holds a ramp of its own, in bank 0; the effect stage is off so that the ramp is
    // heard as it is.
    std::vector<std::vector<int16_t>> StoreSlots(std::initializer_list<int> numbers) {
        std::vector<std::vector<int16_t>> ramps(TForm1::Slots + 1);
        for (int slot : numbers) {
            ramps[static_cast<std::size_t>(slot)] = Ramp(kRate / 2, slot * 11);
            Store(BankFileValueName(0, slot), Wave("slot" + std::to_string(slot) + ".wav",
                                                   ramps[static_cast<std::size_t>(slot)]));
        }
        Store(kValueComp, false);
        return ramps;
    }
};

// ---- start-up -------------------------------------------------------------------------------

TEST_F(ProgramTest, StartsWithTheInfoWindowOnTopThenTheMainWindowAndItsDialogsHidden) {
    program = std::make_unique<TProgram>();
    // Shown at once, before the main window.
    EXPECT_TRUE(program->Info().isVisible());
    EXPECT_TRUE(program->Info().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(program->Form().isVisible());
    EXPECT_FALSE(program->SkinChooser().isVisible());
    EXPECT_FALSE(program->HotkeyEditor().isVisible());
    EXPECT_FALSE(program->DeviceDialog().isVisible());

    program->Form().show();
    // The first run applies the designed skin and stores it.
    EXPECT_EQ(Form().SkinData1()->SkinFile(), ProgramFolder() + "skins/mxskin56.skn");
    EXPECT_EQ(Stored<int32_t>(kValueSkin, -1), 11);
    EXPECT_TRUE(program->Info().isVisible()); // until the user closes it
    EXPECT_FALSE(program->SkinChooser().isVisible());
    EXPECT_FALSE(program->HotkeyEditor().isVisible());
    EXPECT_FALSE(program->DeviceDialog().isVisible());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProgramTest, TheMenuShowsTheSmallWindowsAndTheDeviceItemClosesTheOutputFirst) {
    StoreSlots({1});
    StartProgram();
    program->Info().hide();
    struct Case {
        const char* item;
        QDialog* window;
    };
    for (const Case& item :
         {Case{"ProgramSkins1", &program->SkinChooser()},
          Case{"Hotkeys1", &program->HotkeyEditor()}, Case{"Info1", &program->Info()}}) {
        Trigger(item.item);
        EXPECT_TRUE(item.window->isVisible()) << item.item;
        EXPECT_FALSE(item.window->isModal()) << item.item;
        item.window->hide();
    }

    Click(Form().PlayButton(1));
    ASSERT_TRUE(device->DeviceOpen());
    Trigger("WaveOutdevice1");
    EXPECT_FALSE(device->DeviceOpen());
    EXPECT_TRUE(program->DeviceDialog().isVisible());
    EXPECT_FALSE(program->DeviceDialog().isModal());
    // Its choice now goes through, as the output is closed.
    Click(program->DeviceDialog().OkButton());
    EXPECT_EQ(Stored<int32_t>(kValueDeviceOut, -99), Form().WaveOut()->GetDeviceID());
    EXPECT_TRUE(errors.empty());
}

// ---- banks ----------------------------------------------------------------------------------

TEST_F(ProgramTest, AnEmptyBankStopsTheSoundAndEmptiesEverySlot) {
    StoreSlots({1, 2, 16});
    StartProgram();
    EXPECT_EQ(Form().PlayButton(16)->text(), "slot16.wav");
    Click(Form().PlayButton(2));
    PlayFrames(2048);
    ASSERT_TRUE(device->DeviceOpen());

    Click(Form().BankGroup()->Button(1)); // Bank B, empty
    EXPECT_EQ(Form().BankIndex(), 1);
    EXPECT_FALSE(device->DeviceOpen()); // silent at once
    for (int slot = 1; slot <= TForm1::Slots; ++slot) {
        EXPECT_EQ(Form().PlayButton(slot)->text(), "Play") << slot;
        EXPECT_TRUE(Form().AudioFile(slot)->GetFileName().empty()) << slot;
        EXPECT_FALSE(Form().AudioFile(slot)->Enabled()) << slot;
        EXPECT_EQ(TForm1::TextColor(Form().PlayButton(slot)), TForm1::OtherSlotColor) << slot;
    }
    EXPECT_EQ(Form().CurrentSlot(), 2); // no slot plays until the next Play
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProgramTest, AFileLoadedInBankCIsThereAgainAfterBankAAndPlays) {
    StoreSlots({5});
    StartProgram();
    Click(Form().BankGroup()->Button(2)); // Bank C
    const std::vector<int16_t> ramp = Ramp(kRate / 2, 77);
    const std::string path = Wave("bank c five.wav", ramp);
    Load(5, path);
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 5), "?"), path);

    Click(Form().BankGroup()->Button(0)); // Bank A: its own file in slot 5
    EXPECT_EQ(Form().PlayButton(5)->text(), "slot5.wav");
    Click(Form().BankGroup()->Button(2)); // Bank C again
    EXPECT_EQ(Form().PlayButton(5)->text(), "bank c five.wav");
    EXPECT_EQ(Form().ProgressBar(5)->Max(), 500);
    EXPECT_FALSE(Form().AudioFile(5)->Enabled());

    Click(Form().PlayButton(5));
    PlayFrames(4096);
    EXPECT_TRUE(BeginsWith(Heard(), ramp, 4096));

    // The next start comes back in Bank C with its file.
    Form().close();
    program.reset();
    StartProgram();
    EXPECT_EQ(Form().BankIndex(), 2);
    EXPECT_EQ(Form().PlayButton(5)->text(), "bank c five.wav");
    EXPECT_TRUE(errors.empty());
}

// ---- hot keys -------------------------------------------------------------------------------

TEST_F(ProgramTest, AKeyPlaysTheSlotsWhoseHotKeyItFires) {
    struct Case {
        const char* what;
        std::function<void(ProgramTest&)> prepare;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int slot;  // the slot that sounds afterwards, 0 for none
        int plays; // the slots the key played, each opening the output once
    };
    const auto none = [](ProgramTest&) {};
    const Case cases[] = {
        {"F3", none, Qt::Key_F3, Qt::NoModifier, 3, 1},
        {"Shift+F2 as F2", none, Qt::Key_F2, Qt::ShiftModifier, 2, 1},
        {"Ctrl+A, slot 13's default", none, Qt::Key_A, Qt::ControlModifier, 13, 1},
        {"Ctrl+D, slot 16's default", none, Qt::Key_D, Qt::ControlModifier, 16, 1},
        {"A alone", none, Qt::Key_A, Qt::NoModifier, 0, 0},
        {"Ctrl+Shift+A", none, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, 0, 0},
        {"F3 with Hotkeys unchecked", [](ProgramTest& test) { test.Tick(test.Form().HotkeyBox()); },
         Qt::Key_F3, Qt::NoModifier, 0, 0},
        {"two fields on F1: the last one sounds",
         [](ProgramTest& test) { test.program->HotkeyEditor().HotKey(5)->SetHotKey(112); },
         Qt::Key_F1, Qt::NoModifier, 5, 2},
        {"Num 1 from the number block",
         [](ProgramTest& test) { test.program->HotkeyEditor().HotKey(4)->SetHotKey(97); },
         Qt::Key_1, Qt::KeypadModifier, 4, 1},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        TempDir store;
        setenv("XDG_CONFIG_HOME", store.Path("").c_str(), 1);
        const auto ramps = StoreSlots({1, 2, 3, 4, 5, 13, 16});
        StartProgram();
        Form().PlayButton(7)->setFocus(); // the key goes to a control, the window sees it first
        item.prepare(*this);
        device->ClearCapture();
        const int opens = device->OpenCount();
        Press(item.key, item.modifiers);
        EXPECT_EQ(Form().CurrentSlot(), item.slot);
        EXPECT_EQ(device->DeviceOpen(), item.slot != 0);
        EXPECT_EQ(device->OpenCount() - opens, item.plays);
        if (item.slot != 0) {
            EXPECT_TRUE(Form().AudioFile(item.slot)->Enabled());
            PlayFrames(2048);
            EXPECT_TRUE(BeginsWith(Heard(), ramps[static_cast<std::size_t>(item.slot)], 2048));
        }
        program.reset();
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProgramTest, AKeyAgainRestartsEscapeSilencesAndAHeldKeyFiresOnce) {
    const auto ramps = StoreSlots({3});
    StartProgram();
    Press(Qt::Key_F3);
    PlayFrames(4096);
    // Held down: the slot plays on, not restarted at every repeat.
    const int opens = device->OpenCount();
    Repeat(Qt::Key_F3);
    Repeat(Qt::Key_F3);
    EXPECT_EQ(device->OpenCount(), opens);
    EXPECT_TRUE(device->DeviceOpen());

    // Pressed again: from its start.
    device->ClearCapture();
    Press(Qt::Key_F3);
    PlayFrames(4096);
    EXPECT_TRUE(BeginsWith(Heard(), ramps[3], 4096));

    Press(Qt::Key_Escape);
    EXPECT_FALSE(device->DeviceOpen());

    // With "Hotkeys" unchecked Escape does nothing either.
    Press(Qt::Key_F3);
    Tick(Form().HotkeyBox());
    ASSERT_FALSE(Form().HotkeyBox()->isChecked());
    Press(Qt::Key_Escape);
    EXPECT_TRUE(device->DeviceOpen());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProgramTest, TheHotKeysBeginWithTheirDefaultsAtEveryStart) {
    StartProgram();
    program->HotkeyEditor().HotKey(1)->SetHotKey(97);
    program->HotkeyEditor().HotKey(13)->SetHotKey(0);
    Form().close();
    program.reset();
    StartProgram();
    for (int n = 1; n <= TfHotkeys::Count; ++n)
        EXPECT_EQ(program->HotkeyEditor().Value(n),
                  TfHotkeys::Defaults[static_cast<std::size_t>(n - 1)])
            << n;
}

// ---- skins ----------------------------------------------------------------------------------

TEST_F(ProgramTest, EverySkinRestylesTheMainWindowAndKeepsTheCurrentSlotRed) {
    StoreSlots({1, 2});
    // Slot 3's file is gone: its caption is struck through and greyed in every skin.
    const std::string gone = files.Path("gone.wav").string();
    Store(BankFileValueName(0, 3), gone);
    StartProgram();
    ASSERT_EQ(errors, std::vector<std::string>{SlotMessage("The file is missing", 3, 'A', gone)});
    errors.clear();
    program->Info().hide();
    Click(Form().PlayButton(1));
    TfOutfitSpec& chooser = program->SkinChooser();
    chooser.show();
    const QString folder = QStringLiteral(TESSARO_ARTEFACTS_DIR);
    QDir().mkpath(folder);
    for (int index = 0; index < static_cast<int>(TfOutfitSpec::SkinFiles.size()); ++index) {
        const char* file = TfOutfitSpec::SkinFiles[static_cast<std::size_t>(index)];
        Click(chooser.SkinButton(index));
        EXPECT_EQ(Form().SkinData1()->SkinFile(), ProgramFolder() + file);
        EXPECT_EQ(Stored<int32_t>(kValueSkin, -1), index);
        QApplication::processEvents();
        const QImage picture = Form().grab().toImage();
        EXPECT_TRUE(picture.save(
            folder + QStringLiteral("/main-skin%1-%2.png")
                         .arg(index + 1)
                         .arg(QString::fromLatin1(file).section(QLatin1Char('/'), -1))));
        EXPECT_GT(RedPixels(Form().PlayButton(1)), 20) << file;
        EXPECT_EQ(RedPixels(Form().PlayButton(2)), 0) << file;
        EXPECT_EQ(RedPixels(Form().PlayButton(3)), 0) << file;
        // Short captions show whole in every skin's border, padding and weight.
        for (QPushButton* button : {Form().PlayButton(1), Form().PlayButton(3),
                                    Form().ClearButton(1), Form().StopButton(1)}) {
            const auto* eliding = dynamic_cast<TElidingButton*>(button);
            ASSERT_NE(eliding, nullptr);
            EXPECT_EQ(eliding->ShownText().toStdString(), eliding->text().toStdString()) << file;
        }
    }
    EXPECT_TRUE(errors.empty());
}

} // namespace
