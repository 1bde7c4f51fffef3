// The program's small windows off screen, driven as a person drives them: the key codes and the
// hot-key field, the hot key editor, the output device dialog with the virtual device's list,
// the skin chooser with the real skins, and the info window's links. Each test has a settings
// store of its own.
#include "app/AudioChain.h"
#include "app/HotKey.h"
#include "app/KeyCodes.h"
#include "app/Settings.h"
#include "app/SkinData.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uSpecOutfit.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/WaveOutVirtual.h"
#include "support/WavFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace testsupport;

// Ends with a slash so relative paths such as "skins/iTunes.SKN" can be appended directly.
std::string ProgramFolder() {
    return QCoreApplication::applicationDirPath().toStdString() + "/";
}

// A settings store of the test's own, and the error box and message boxes caught.
struct DialogTest : ::testing::Test {
    // Its folder is made the configuration home in SetUp, giving each test an empty settings
    // store.
    TempDir config;
    // Texts the program would show in its error box, collected in order instead of being shown.
    std::vector<std::string> errors;
    // Texts of message boxes, caught the same way; the handler drops the second argument.
    std::vector<std::string> boxes;

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.Path("").c_str(), 1);
        // The handlers capture this fixture, so they must be cleared in TearDown, or a later test
        // would push into vectors that no longer exist.
        platform::SetExceptionHandler([this](const std::string& text) { errors.push_back(text); });
        platform::SetMessageBoxHandler(
            [this](const std::string& text, const std::string&) { boxes.push_back(text); });
    }
    void TearDown() override {
        platform::SetExceptionHandler(nullptr);
        platform::SetMessageBoxHandler(nullptr);
    }

    // Writes one named value under the program's settings key, as a run before this one would have
    // left it.
    static void Store(const std::string& name, const TRegValue& value) {
        RegWriteValue(kSettingsRoot, kSettingsKey, name, value);
    }
    // Reads an integer setting, returning -99 when it is absent so that "nothing stored" can be
    // told apart from any real value; std::get throws if the stored value is not a 32-bit integer.
    static int32_t Stored(const std::string& name, int32_t missing = -99) {
        return std::get<int32_t>(RegReadValue(kSettingsRoot, kSettingsKey, name, missing));
    }
};

// ---- key codes --------------------------------------------------------------------------------

TEST(KeyCodes, NameTheKeyNotTheSymbolItTypes) {
    struct Case {
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        int key;
        TShiftState shift;
    };
    // F1 to F12 are 112 to 123, and number-block digits are 96 plus the digit, so keypad 1 is 97
    // and keypad 9 is 105.
    const Case cases[] = {
        {Qt::Key_F1, Qt::NoModifier, 112, 0},
        {Qt::Key_F12, Qt::NoModifier, 123, 0},
        {Qt::Key_Escape, Qt::NoModifier, 27, 0},
        {Qt::Key_A, Qt::ControlModifier, 'A', scCtrl},
        {Qt::Key_D, Qt::ControlModifier | Qt::AltModifier, 'D', scCtrl | scAlt},
        {Qt::Key_F2, Qt::ShiftModifier, 113, scShift},
        // Shift+1 types "!", and is still the key 1.
        {Qt::Key_Exclam, Qt::ShiftModifier, '1', scShift},
        {Qt::Key_1, Qt::NoModifier, '1', 0},
        // The number block: its digits are keys of their own; its state is no modifier.
        {Qt::Key_1, Qt::KeypadModifier, 97, 0},
        {Qt::Key_0, Qt::KeypadModifier, 96, 0},
        {Qt::Key_9, Qt::KeypadModifier | Qt::ControlModifier, 105, scCtrl},
        {Qt::Key_Asterisk, Qt::KeypadModifier, 106, 0},
        {Qt::Key_Enter, Qt::KeypadModifier, 13, 0},
        {Qt::Key_Backtab, Qt::ShiftModifier, 9, scShift},
        {Qt::Key_Semicolon, Qt::NoModifier, 186, 0},
        // A key without a code (a letter of another alphabet).
        {Qt::Key_Adiaeresis, Qt::NoModifier, 0, 0},
    };
    for (const Case& item : cases) {
        // Each case becomes a real key-press event, so the mapping is tested on what the widgets
        // receive.
        const QKeyEvent event(QEvent::KeyPress, item.qtKey, item.modifiers);
        const TKeyPress press = KeyPressOf(event);
        EXPECT_EQ(press.Key, item.key) << item.qtKey;
        EXPECT_EQ(press.Shift, item.shift) << item.qtKey;
    }
}

TEST(KeyCodes, ShowHotKeysAsAPersonReadsThem) {
    struct Case {
        TShortCut value;
        const char* text;
    };
    // 16449 is 'A' (65) plus 16384 and reads as "Ctrl+A"; a code with no name, such as 226, falls
    // back to "Key" and its number.
    for (const Case& item :
         {Case{0, "None"}, Case{112, "F1"}, Case{16449, "Ctrl+A"}, Case{scShift | 113, "Shift+F2"},
          Case{97, "Num 1"}, Case{scCtrl | scAlt | 46, "Ctrl+Alt+Del"}, Case{27, "Esc"},
          Case{scCtrl | scShift | '5', "Ctrl+Shift+5"}, Case{226, "Key 226"}})
        EXPECT_EQ(ShortCutText(item.value), item.text) << item.value;
}

TEST(KeyCodes, AHotKeyWithModifiersFiresOnExactlyThoseAndOneWithoutOnAny) {
    struct Case {
        TShortCut hotKey;
        int key;
        TShiftState shift;
        bool fires;
    };
    // A hot key without modifiers fires on its key whatever modifiers are held; one with modifiers
    // fires only on exactly those, and the whole hot-key value passed as a key code never matches.
    const Case cases[] = {
        {114, 114, 0, true},                        // F3
        {113, 113, scShift, true},                  // Shift+F2 fires F2
        {112, 112, scCtrl | scAlt | scShift, true}, // any modifiers
        {112, 113, 0, false},
        {16449, 'A', scCtrl, true}, // Ctrl+A, the default of slot 13
        {16449, 'A', 0, false},
        {16449, 'A', scCtrl | scShift, false},
        {16449, 'A', scAlt, false},
        {16449, 16449, scCtrl, false}, // the whole value is no key code
        {0, 0, 0, false},              // an empty field
    };
    for (const Case& item : cases)
        EXPECT_EQ(HotKeyFires(item.hotKey, item.key, item.shift), item.fires)
            << item.hotKey << " " << item.key << " " << item.shift;
}

// ---- hot-key field and editor ------------------------------------------------------------------

TEST(HotKeyField, TakesTheKeyPressedWithItsModifiersAndNoTyping) {
    QWidget window;
    // Both fields are owned by the window and go with it; the second one exists so Tab has a
    // control to move the focus to.
    auto* field = new THotKey(&window);
    auto* next = new THotKey(&window);
    field->SetHotKey(112);
    int changes = 0;
    field->OnChange = [&] { ++changes; };
    window.show();
    // The window is made active and the field focused, so the Tab at the end moves focus the way a
    // person's would.
    QApplication::setActiveWindow(&window);
    field->setFocus();

    struct Case {
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        TShortCut value;
        const char* text;
    };
    // The cases run in order on one field and each starts from the value the one before left: the
    // key with no code keeps the 27 that Escape set.
    const Case cases[] = {
        {Qt::Key_A, Qt::ControlModifier, 16449, "Ctrl+A"},
        {Qt::Key_F2, Qt::ShiftModifier, scShift | 113, "Shift+F2"},
        {Qt::Key_1, Qt::KeypadModifier, 97, "Num 1"},
        {Qt::Key_Escape, Qt::NoModifier, 27, "Esc"},
        {Qt::Key_Adiaeresis, Qt::NoModifier, 27, "Esc"}, // no code: the value stays
        {Qt::Key_Backspace, Qt::NoModifier, 0, "None"},
        {Qt::Key_X, Qt::NoModifier, 'X', "X"},
    };
    for (const Case& item : cases) {
        QTest::keyClick(field, static_cast<Qt::Key>(item.qtKey), item.modifiers);
        EXPECT_EQ(field->HotKey(), item.value) << item.text;
        EXPECT_EQ(field->text().toStdString(), item.text);
    }
    // Seven key clicks, and the one with no code changes nothing, so the change handler runs six
    // times.
    EXPECT_EQ(changes, 6);

    // A modifier alone shows itself while held and nothing is taken.
    QTest::keyPress(field, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(field->text().toStdString(), "Ctrl+");
    QTest::keyRelease(field, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(field->text().toStdString(), "X");
    EXPECT_EQ(field->HotKey(), 'X');

    // Tab moves on and leaves the value.
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_EQ(field->HotKey(), 'X');
    EXPECT_TRUE(next->hasFocus());
}

TEST_F(DialogTest, HotKeyEditorHoldsSixteenFieldsWithTheirDefaultsAndLabels) {
    TfHotkeys editor;
    EXPECT_EQ(editor.windowTitle().toStdString(), "Hotkey Editor");
    EXPECT_EQ(editor.size(), QSize(345, 366));
    EXPECT_FALSE(editor.isVisible()); // created hidden
    // The fields stand in four columns 72 pixels apart and four rows; field n sits at column
    // (n-1)%4 and row (n-1)/4, so field 6 is at (96, 80).
    const int columns[] = {24, 96, 168, 240};
    const int rows[] = {24, 80, 136, 207};
    // Slots 1 to 12 default to F1 to F12 (112 to 123); slots 13 to 16 default to 16449 to 16452,
    // 16384 plus 'A' to 'D'.
    const TShortCut defaults[] = {112, 113, 114, 115, 116,   117,   118,   119,
                                  120, 121, 122, 123, 16449, 16450, 16451, 16452};
    for (int n = 1; n <= 16; ++n) {
        THotKey* field = editor.findChild<THotKey*>(QStringLiteral("HotKey%1").arg(n));
        ASSERT_EQ(field, editor.HotKey(n));
        EXPECT_EQ(field->pos(), QPoint(columns[(n - 1) % 4], rows[(n - 1) / 4])) << n;
        EXPECT_EQ(editor.Value(n), defaults[n - 1]) << n;
        auto* label = editor.findChild<QLabel*>(QStringLiteral("Label%1").arg(n));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QStringLiteral("File %1").arg(n));
        EXPECT_LT(label->geometry().bottom(), field->y()) << "label above field " << n;
    }
    EXPECT_EQ(editor.HotKey(13)->text().toStdString(), "Ctrl+A");
    // Only slots 1 to 16 exist; any other number throws.
    EXPECT_THROW(editor.HotKey(17), std::out_of_range);

    // "Okay" hides the editor; what was entered stays.
    editor.show();
    // A value set while shown must survive the Okay button hiding the editor and a later show.
    editor.HotKey(5)->SetHotKey(112);
    QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
    EXPECT_FALSE(editor.isVisible());
    editor.show();
    EXPECT_EQ(editor.Value(5), 112);
}

// ---- output device dialog ----------------------------------------------------------------------

struct DeviceDialogTest : DialogTest {
    // Two virtual devices, so the list holds the mapper and two entries.
    std::shared_ptr<TVirtualWaveOutService> service =
        std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 2);
    std::unique_ptr<TAudioChain> chain;
    std::unique_ptr<TfDrvOut> dialog;

    void SetUp() override {
        DialogTest::SetUp();
        SetWaveOutService(service);
    }
    void TearDown() override {
        // The dialog goes first because it holds a reference into the chain's output; the service
        // is cleared last, after everything that could use it.
        dialog.reset();
        chain.reset();
        SetWaveOutService(nullptr);
        DialogTest::TearDown();
    }
    // The chain is built before the dialog, which needs its output; the returned reference stays
    // valid until TearDown.
    TMMWaveOut& Start() {
        chain = std::make_unique<TAudioChain>();
        dialog = std::make_unique<TfDrvOut>(*chain->WaveOut());
        return *chain->WaveOut();
    }
    QStringList Items() const {
        QStringList items;
        for (int i = 0; i < dialog->PlayCombo()->count(); ++i)
            items.append(dialog->PlayCombo()->itemText(i));
        return items;
    }
    void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
};

// The list starts with the mapper, so list entry i+1 is device i: choosing entry 2 stores device
// 1, and the window mode is stored as 0.
TEST_F(DeviceDialogTest, ListsTheMapperAndEveryDeviceAndStoresTheChoiceOnOk) {
    TMMWaveOut& out = Start();
    out.SetDeviceID(MapperId);
    out.SetCallBackMode(cmThread);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Output Preferences");
    dialog->show();
    EXPECT_EQ(Items(), (QStringList{"Virtual Mapper", "Virtual Device 0", "Virtual Device 1"}));
    EXPECT_EQ(dialog->PlayCombo()->currentIndex(), 0);
    EXPECT_TRUE(dialog->RadioThread()->isChecked());
    EXPECT_FALSE(dialog->RadioInterrupt()->isEnabled());
    EXPECT_FALSE(dialog->PlayCombo()->isEditable());

    dialog->PlayCombo()->setCurrentIndex(2);
    Click(dialog->RadioWindow());
    Click(dialog->OkButton());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(out.GetDeviceID(), 1);
    EXPECT_EQ(out.GetCallBackMode(), cmWindow);
    EXPECT_EQ(Stored(kValueDeviceOut), 1);
    EXPECT_EQ(Stored(kValueCallbackModeOut), 0);

    // Shown again, it shows the choice.
    dialog->show();
    EXPECT_EQ(dialog->PlayCombo()->currentIndex(), 2);
    EXPECT_TRUE(dialog->RadioWindow()->isChecked());
    EXPECT_TRUE(errors.empty());
}

// The same dialog is dismissed twice, first with Cancel and then with Escape, each time after
// changing the list and the mode; -99 shows that nothing reached the store.
TEST_F(DeviceDialogTest, CancelAndEscapeChangeNothing) {
    TMMWaveOut& out = Start();
    out.SetDeviceID(0);
    for (const bool escape : {false, true}) {
        dialog->show();
        dialog->PlayCombo()->setCurrentIndex(2);
        Click(dialog->RadioWindow());
        if (escape)
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else
            Click(dialog->CancelButton());
        EXPECT_FALSE(dialog->isVisible()) << escape;
        EXPECT_EQ(out.GetDeviceID(), 0) << escape;
        EXPECT_EQ(out.GetCallBackMode(), cmThread) << escape;
        EXPECT_EQ(Stored(kValueDeviceOut), -99) << escape;
        EXPECT_EQ(Stored(kValueCallbackModeOut), -99) << escape;
    }
}

TEST_F(DeviceDialogTest, OkWhileTheDeviceIsOpenShowsItsErrorAndStoresNothing) {
    TMMWaveOut& out = Start();
    out.SetDeviceID(MapperId);
    dialog->show();
    // Starting a slot opens the device, and the dialog refuses to change its properties while it
    // is open.
    chain->Play(1, ""); // a slot started while the dialog shows
    ASSERT_NE(out.State() & TMMWaveOut::wosOpen, 0);
    dialog->PlayCombo()->setCurrentIndex(1);
    Click(dialog->OkButton());
    // The refusal goes through the exception handler, and the dialog stays open with the device
    // and the store unchanged.
    EXPECT_EQ(errors, std::vector<std::string>{"Change to property while device was open"});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(out.GetDeviceID(), MapperId);
    EXPECT_EQ(Stored(kValueDeviceOut), -99);
    EXPECT_EQ(Stored(kValueCallbackModeOut), -99);
}

TEST_F(DeviceDialogTest, WithoutDevicesTheListIsEmptyAndOkStoresTheInvalidIdentifier) {
    // With no devices the list is empty, and OK still stores the invalid identifier instead of
    // leaving the value absent.
    service->SetNumDevs(0);
    TMMWaveOut& out = Start();
    dialog->show();
    EXPECT_EQ(dialog->PlayCombo()->count(), 0);
    Click(dialog->OkButton());
    EXPECT_EQ(out.GetDeviceID(), InvalidId);
    EXPECT_EQ(Stored(kValueDeviceOut), InvalidId);
    EXPECT_EQ(Stored(kValueCallbackModeOut), 2);
}

// ---- skin chooser ------------------------------------------------------------------------------

struct SkinChooserTest : DialogTest {
    TSkinData skin;
};

TEST_F(SkinChooserTest, PickingASkinAppliesItsFileAndStoresItsIndex) {
    TfOutfitSpec chooser(skin, ProgramFolder());
    EXPECT_EQ(chooser.windowTitle().toStdString(), "Bars preference");
    EXPECT_EQ(chooser.size(), QSize(229, 334));
    EXPECT_TRUE(chooser.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // With nothing stored the chooser starts at item 11; button n is labelled "Skin" with n+1.
    EXPECT_EQ(chooser.ItemIndex(), 11);
    EXPECT_EQ(chooser.SkinButton(0)->text().toStdString(), "Skin1");
    EXPECT_EQ(chooser.SkinButton(13)->text().toStdString(), "Skin14");
    chooser.show();

    // A click applies the skin file from the program's skins folder and stores the button's index
    // at once.
    QTest::mouseClick(chooser.SkinButton(0), Qt::LeftButton);
    EXPECT_EQ(chooser.ItemIndex(), 0);
    EXPECT_EQ(skin.SkinFile(), ProgramFolder() + "skins/iTunes.SKN");
    EXPECT_EQ(Stored(kValueSkin), 0);

    QTest::mouseClick(chooser.SkinButton(6), Qt::LeftButton);
    EXPECT_EQ(skin.SkinFile(), ProgramFolder() + "skins/mxskin29.SKN");
    EXPECT_EQ(Stored(kValueSkin), 6);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SkinChooserTest, AtStartTheStoredSkinOrTheDesignedOneIsAppliedAndStored) {
    struct Case {
        int32_t stored; // -99: nothing stored (first run)
        int index;
        const char* file;
    };
    // -99 stands for an empty store, which falls back to item 11; each case gets its own temporary
    // store, so no case sees another's value.
    for (const Case& item : {Case{-99, 11, "skins/mxskin56.skn"}, Case{3, 3, "skins/mxskin60.skn"},
                             Case{11, 11, "skins/mxskin56.skn"}}) {
        TempDir store;
        setenv("XDG_CONFIG_HOME", store.Path("").c_str(), 1);
        if (item.stored != -99)
            Store(kValueSkin, item.stored);
        TSkinData engine;
        TfOutfitSpec chooser(engine, ProgramFolder());
        // Restoring writes the index it applied back to the store, including the fallback.
        chooser.RestoreSkin();
        EXPECT_EQ(chooser.ItemIndex(), item.index) << item.stored;
        EXPECT_EQ(engine.SkinFile(), ProgramFolder() + item.file) << item.stored;
        EXPECT_EQ(Stored(kValueSkin), item.index) << item.stored;
    }
}

TEST_F(SkinChooserTest, AMissingOrDamagedSkinChangesNothingSaysNothingAndIsStoredAllTheSame) {
    // The folder has no file for item 0 and a broken style text for item 1, the file item 1 names.
    TempDir folder; // a program folder whose skins are missing or broken
    std::filesystem::create_directories(folder.Path("skins"));
    folder.Write("skins/mxskin20.skn", {'Q', 'W', 'i', 'd', 'g', 'e', 't', ' ', '{', '{'});
    TfOutfitSpec chooser(skin, folder.Path("").string());
    chooser.show();
    const QString before = skin.Sheet();
    for (const int index : {0, 1}) { // absent, damaged
        QTest::mouseClick(chooser.SkinButton(index), Qt::LeftButton);
        EXPECT_EQ(chooser.ItemIndex(), index);
        EXPECT_EQ(Stored(kValueSkin), index);
        // Neither bad skin is applied: the file stays empty and the sheet unchanged, yet the index
        // is stored and nothing is reported.
        EXPECT_EQ(skin.SkinFile(), "") << index;
        EXPECT_EQ(skin.Sheet(), before) << index;
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(boxes.empty());

    // The next start tries the stored one again.
    TfOutfitSpec next(skin, ProgramFolder());
    next.RestoreSkin();
    EXPECT_EQ(next.ItemIndex(), 1);
    EXPECT_EQ(skin.SkinFile(), ProgramFolder() + "skins/mxskin20.skn");
}

// ---- info window -------------------------------------------------------------------------------

TEST_F(DialogTest, InfoWindowShowsTheProductAndItsLinksLeadSomewhereReal) {
    TFrmInfo info(ProgramFolder());
    std::vector<QUrl> opened;
    // Addresses are recorded instead of opened, so the test launches nothing.
    info.OpenAddress = [&](const QUrl& address) { opened.push_back(address); };
    EXPECT_EQ(info.windowTitle().toStdString(), "Programm Info");
    EXPECT_TRUE(info.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(info.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    info.show();
    std::vector<std::string> texts;
    for (QLabel* label : info.findChildren<QLabel*>())
        texts.push_back(label->text().toStdString());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Tessaro"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Release 2026"), texts.end());
    EXPECT_EQ(info.ManualLink()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(info.MailLink()->cursor().shape(), Qt::PointingHandCursor);

    // The manual is clicked first, so it is the first address recorded.
    QTest::mouseClick(info.ManualLink(), Qt::LeftButton);
    QTest::mouseClick(info.MailLink(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    // The manual lies beside the program.
    EXPECT_TRUE(opened[0].isLocalFile());
    EXPECT_TRUE(QFile::exists(opened[0].toLocalFile())) << opened[0].toString().toStdString();
    // A new mail about the program, addressed by the user: no address is made up.
    EXPECT_EQ(opened[1].scheme(), "mailto");
    // The mail address has an empty path, so no recipient is filled in, only the subject.
    EXPECT_TRUE(opened[1].path().isEmpty());
    EXPECT_EQ(opened[1].query(), "subject=Tessaro");

    QTest::mouseClick(info.CloseButton(), Qt::LeftButton);
    EXPECT_FALSE(info.isVisible());
}

} // namespace
