// The main window: sixteen track slots in a 4 x 4 grid (a Play button, small Clear, Stop and
// Load buttons, a progress bar and a level meter each), below them the master section (the
// master meter with its scale, the time display, the master volume, the option boxes, the bank
// selector and Close), the two light displays and the menu. The window owns every audio
// component of the program, built from the chain's description and its own, and plays one slot
// at a time: Play closes the output, unloads every slot, loads the chosen one and starts the
// output again.
//
// Controls carry the names the program's other windows and the tests find them by (the
// object name): Button1 ... Button49, ej_1 ... ej_16, ProgressBar1 ..., Label1, Label2,
// TrackBar1, chb_comp, CheckBox1, cb_hotkey, rg_bank, MMLevel1 ... MMLevel17, MMLevelScale1,
// MMLight1, MMLight2, and the menu items Close1, ProgramSkins1, Hotkeys1, WaveOutdevice1, Info1.
// Positions are in the client area below the menu bar, whose height is fixed so that no look
// of the menu moves the slots. The skin engine SkinData1 styles the window (its built-in look
// until a skin is chosen); the effect host DSPPlugin gets its module at the first show.
//
// A file dropped on any control of a slot from a file manager loads into that slot as Load does.
//
// Settings live in the per-user settings store under "Brantis\Tessaro": the slot files and the
// open dialog's folder are written as the user acts, the master volume, the option boxes, the
// bank and the window position when the window closes.
//
// Threading: main thread only. The audio is pulled on the output's service thread; the window
// sees it through the connector's trigger (MMConnector1Trigger), which runs on the main thread.
// Handlers run by controls show their errors through the program's one error box
// (platform::HandleException) and leave the window usable; called directly they throw.
#pragma once

#include "app/Controls.h"
#include "app/KeyCodes.h"
#include "chain/MMObj.h"

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class TMMAudioFile;
class TMMConnector;
class TMMDSPPlugin;
class TMMLevel;
class TMMLevelScale;
class TMMLight;
class TMMVolume;
class TMMWaveOut;
class TSkinData;
class TTimingLog;
class TFrmInfo;
class TfDrvOut;
class TfHotkeys;
class TfOutfitSpec;

// An error of one slot as the window shows it: the message of whatever refused (the source, the
// output device, or the window's own look at the file), then the slot, its bank and its file.
class ESlotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TForm1 : public QMainWindow, public TMMComponentOwner {
public:
    static constexpr int Slots = 16;
    // The window's designed size, which is also its largest.
    static constexpr int DesignWidth = 1024;
    static constexpr int DesignHeight = 750;
    // Window heights with the light displays shown and hidden.
    static constexpr int HeightWithLights = 744;
    static constexpr int HeightWithoutLights = 650;
    static constexpr int MenuBarHeight = 22;
    // Text colours of the Play buttons (0x00BBGGRR).
    static constexpr uint32_t CurrentSlotColor = 255; // red
    static constexpr uint32_t OtherSlotColor = 0;     // black
    // The struck-through caption of a slot that cannot play, unless it is the current slot.
    static constexpr uint32_t MarkedSlotColor = 0x707070; // grey
    // The open dialog's filter as stored with the window.
    static constexpr const char* OpenDialogFilter =
        "All Audio Files (*.wav;*.mp?;*.atx)|*.wav;*.mp2;*.mp3;*.atx|Wave Files (*.wav)|*.wav|"
        "MPEG Audio Files (*.mp?)|*.mp2;*.mp3;|Antex MPEG Files (*.atx)|*.atx";
    // Shown once when the effect module cannot be loaded.
    static constexpr const char* EffectModuleMissingText =
        "Im very sorry, but this file, is a total confusion for me.";
    // The effect module, looked for in the program's folder.
    static constexpr const char* EffectModuleName = "rev_oru.so";

    // Creates every control and component, links the chain and runs FormCreate.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // ---- start-up and shut-down
    void FormCreate();
    // The first show runs it once; it restores the settings, sets up the effect module and
    // restores the current bank's slots.
    void FormShow();
    // Writes the settings kept at close. Every way of closing the window runs it.
    void FormClose();
    // The effect module the first show loads: a bare name is looked for in the program's folder.
    void SetEffectModule(std::string fileName) { effectModule_ = std::move(fileName); }

    // ---- slots (N = 1 .. 16)
    void ResetSlots();
    // Play of a slot whose file cannot be played (missing, not a regular file, empty, refused by
    // the source) marks the slot and raises ESlotError naming the slot and the file; the output
    // stays closed. Every error of a slot's Play, Load or drop is raised as ESlotError.
    void PlayClick(int slot);
    void LoadClick(int slot);
    // Load of slot N with its file chosen: the slot's source, caption and progress bar maximum,
    // and the slot's file stored for the current bank. A file the source cannot play raises the
    // source's error before anything changes, so the slot keeps its file (and sounds on when it
    // plays). A file dropped on a slot's controls from a file manager is loaded with it.
    void LoadFile(int slot, const std::string& path);
    void StopClick(int slot);
    void ClearClick(int slot);

    // ---- master section and menu
    // Shows the playing slot's position in its bar and the time display, after the trigger
    // passes of one wake-up of the connector (queued by MMConnector1Trigger).
    void MMConnector1Trigger();
    void TrackBar1Change();
    void Button2Click();
    void Close1Click();
    void CheckBox1Click();
    void chb_compClick();
    // The bank selector changed its index.
    void rg_bankClick();
    void ProgramSkins1Click();
    void Hotkeys1Click();
    void WaveOutdevice1Click();
    void Info1Click();

    // ---- keys
    // Sees every key pressed in the window before the control that has the keyboard does (which
    // gets it afterwards). With "Hotkeys" checked, Escape closes the output and every slot whose
    // hot key the press fires plays, in slot order. A key held down fires once.
    void FormKeyDown(int Key, TShiftState Shift);

    // ---- the program's other windows, created after this one; the menu shows them, the first
    // show applies the skin through the chooser, and the keys are the hot key editor's (its
    // defaults without one). The window does not own them.
    struct TSmallWindows {
        TFrmInfo* info = nullptr;
        TfOutfitSpec* skins = nullptr;
        TfHotkeys* hotkeys = nullptr;
        TfDrvOut* device = nullptr;
    };
    void SetSmallWindows(const TSmallWindows& windows) { windows_ = windows; }

    // ---- state
    // The slot whose Play was pressed last, 0 before the first.
    int CurrentSlot() const { return currentSlot_; }
    // The bank selector's index, 0 .. 3, and its decimal text, which begins the bank's value
    // names.
    int BankIndex() const;
    std::string Bank() const;
    TOpenDialog& OpenDialog() { return openDialog_; }

    // ---- controls and components, for the program's other windows and the tests
    QPushButton* PlayButton(int slot) const { return slots_[Index(slot)].play; }
    QPushButton* ClearButton(int slot) const { return slots_[Index(slot)].clear; }
    QPushButton* StopButton(int slot) const { return slots_[Index(slot)].stop; }
    QPushButton* LoadButton(int slot) const { return slots_[Index(slot)].load; }
    TProgressBar* ProgressBar(int slot) const { return slots_[Index(slot)].progress; }
    TMMLevel* SlotLevel(int slot) const;
    TMMAudioFile* AudioFile(int slot) const;
    TMMWaveOut* WaveOut() const;
    TMMVolume* Volume() const;
    TMMDSPPlugin* DSPPlugin() const;
    TMMConnector* Connector(int index) const; // 1..2
    TMMLevel* MasterLevel() const;
    TMMLevelScale* LevelScale() const;
    QLabel* TimeLabel() const { return Label1_; }
    QSlider* TrackBar1() const { return TrackBar1_; }
    QCheckBox* CompressorBox() const { return chb_comp_; }
    QCheckBox* LightBox() const { return CheckBox1_; }
    QCheckBox* HotkeyBox() const { return cb_hotkey_; }
    TRadioGroup* BankGroup() const { return rg_bank_; }
    TMMLight* Light(int index) const; // 1..2

    TSkinData* SkinData1() const { return SkinData1_; }

    // The text colour the window gave a button, 0x00BBGGRR.
    static uint32_t TextColor(const QPushButton* button);

    // Why the slot's file cannot play, as its Play button's tool tip tells it; empty while the
    // slot is not marked. A marked slot keeps its file (it may come back, on a drive mounted
    // later); Load, a drop, Clear or a Play that loads the file clear the mark.
    std::string SlotFault(int slot) const { return slotFaults_[Index(slot)]; }

    // "m:ss.zzz", "h:mm:ss.zzz" or "d:hh:mm:ss.zzz" of a count of milliseconds.
    static std::string FormatTimeMs(int64_t ms);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The key preview: key presses bound for a control of this window reach FormKeyDown first.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowPosition();
    struct Slot {
        QPushButton* play = nullptr;
        QPushButton* clear = nullptr;
        QPushButton* stop = nullptr;
        QPushButton* load = nullptr;
        TProgressBar* progress = nullptr;
    };
    // Refuses a slot outside 1 .. 16 with std::out_of_range.
    static void CheckSlot(int slot);
    static std::size_t Index(int slot);

    void CreateControls();
    void CreateMenu();
    void CreateComponents();
    void PlaceComponents();
    // Every control of a slot (its buttons, progress bar and meter) takes a file dropped on it.
    void AcceptFileDrops();
    void SetTextColor(QPushButton* button, uint32_t color);
    // The slot's file: its Play caption, its source's file and its progress bar's maximum. A
    // file that cannot play marks the slot and raises ESlotError.
    void RestoreSlot(int slot, const std::string& path);
    // Every slot of the current bank; after the last slot, raises one ESlotError that lists
    // every slot that failed.
    void RestoreSlots();
    // Gives the slot's source the file; why it cannot play (the source then holds nothing), or
    // empty when it can.
    std::string LoadSlotSource(int slot, const std::string& path);
    // Marks the slot as unable to play for the reason given (its caption struck through and
    // greyed, the reason as its tool tip), or clears the mark with an empty reason.
    void MarkSlot(int slot, const std::string& reason);
    // The error of a slot: `message`, then the slot, the current bank and the file.
    ESlotError SlotError(int slot, const std::string& path, const std::string& message) const;
    // A value that the first show reads and closing stores (Booleans as 0 and 1).
    int32_t ReadKept(const char* name, int32_t fallback);
    void WriteKept(const char* name, int32_t value);
    // The steps of the first show that set up the effect module.
    void SetUpEffectModule();
    void PlaceCentred();
    // Shows one of the program's other windows in front, without blocking this one.
    static void ShowWithoutBlocking(QWidget* window);

    // The property that keeps the text colour a button was given.
    static constexpr const char* TextColorProperty = "textColor";

    TSkinData* SkinData1_ = nullptr;
    QWidget* client_ = nullptr;
    std::array<Slot, Slots> slots_{};
    // The file each slot of the current bank shows, which Play plays: as restored from the
    // settings store, loaded or cleared (also when storing it failed).
    std::array<std::string, Slots> slotFiles_{};
    // The reason each slot of the current bank cannot play, its message without slot and file;
    // empty for a slot that is not marked.
    std::array<std::string, Slots> slotFaults_{};
    QLabel* Label1_ = nullptr;
    QLabel* Label2_ = nullptr;
    QSlider* TrackBar1_ = nullptr;
    QCheckBox* chb_comp_ = nullptr;
    QCheckBox* CheckBox1_ = nullptr;
    QCheckBox* cb_hotkey_ = nullptr;
    TRadioGroup* rg_bank_ = nullptr;
    QPushButton* Button2_ = nullptr;
    QAction* Close1_ = nullptr;
    QAction* ProgramSkins1_ = nullptr;
    QAction* Hotkeys1_ = nullptr;
    QAction* WaveOutdevice1_ = nullptr;
    QAction* Info1_ = nullptr;
    TOpenDialog openDialog_;

    // The values kept at close that the store could not give at the first show (it was locked
    // or unreadable), with what their controls showed instead: closing stores them only once
    // the user changed them, so that such a store keeps the values it holds.
    std::map<std::string, int32_t> unreadAtShow_;
    std::string effectModule_ = EffectModuleName;
    TSmallWindows windows_;
    int currentSlot_ = 0;
    bool shown_ = false;
    bool positionShowPending_ = false;      // ShowPosition is queued
    std::unique_ptr<TTimingLog> timingLog_; // bench/ time stamps, when asked for
};
