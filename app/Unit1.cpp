#include "app/Unit1.h"

#include "app/AudioChain.h"
#include "app/FileDrop.h"
#include "app/Settings.h"
#include "app/SkinData.h"
#include "app/TimingLog.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uSpecOutfit.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "monitor/MMLight.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "sources/MMAudio.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace {

// ---- settings -------------------------------------------------------------------------------

// The window's values in the settings key; a missing or unreadable value reads as the fallback.
int32_t ReadInteger(const std::string& name, int32_t fallback) {
    return std::get<int32_t>(RegReadValue(kSettingsRoot, kSettingsKey, name, fallback));
}
std::string ReadString(const std::string& name, const std::string& fallback) {
    return std::get<std::string>(RegReadValue(kSettingsRoot, kSettingsKey, name, fallback));
}
void WriteInteger(const std::string& name, int32_t value) {
    RegWriteValue(kSettingsRoot, kSettingsKey, name, value);
}
void WriteString(const std::string& name, const std::string& value) {
    RegWriteValue(kSettingsRoot, kSettingsKey, name, value);
}

// ---- slot files -----------------------------------------------------------------------------

constexpr const char* MissingFileText = "The file is missing";

// Why a slot's file cannot be played, found without opening it; empty when the sources may try
// it. Only a regular file that holds something is ever handed to them: a FIFO or a device file
// would block the window on its first read (or never end), and a name holding a NUL would open
// another file than the one the slot shows, as the system reads a name only up to the NUL.
std::string SlotFileFault(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::string(MissingFileText) + " (its name holds a NUL character)";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return MissingFileText;
        return std::string("The file cannot be reached: ") + std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode))
        return "This is a folder, not an audio file";
    if (!S_ISREG(info.st_mode))
        return "This is not a regular file (a pipe or a device), so it is not read";
    if (info.st_size == 0)
        return "The file is empty";
    return {};
}

// A file name as a person reads it: its bytes in the desktop's file name encoding, a NUL (which
// no file name can hold) shown as the replacement character.
QString ReadableName(const std::string& name) {
    QString text = QFile::decodeName(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

// ---- layout ---------------------------------------------------------------------------------

// Slot N sits in row (N - 1) / 4 and column (N - 1) % 4 of the grid.
constexpr int SlotColumns[] = {24, 282, 541, 800};
constexpr int SlotRows[] = {8, 128, 248, 368};
constexpr int PlayWidth = 145, PlayHeight = 81;
constexpr int SmallButtonLeft = PlayWidth + 6; // Clear, Stop and Load, right of Play
constexpr int SmallButtonWidth = 50, SmallButtonHeight = 25, SmallButtonPitch = 28;
constexpr int ProgressTop = PlayHeight + 2, ProgressHeight = 9;
constexpr int SlotLevelTop = ProgressTop + ProgressHeight + 2, SlotLevelHeight = 15;

// The Stop button of each slot, by slot.
constexpr int StopButtonNumbers[] = {4, 6, 8, 10, 12, 18, 24, 30, 14, 20, 26, 32, 16, 22, 28, 33};

// The master section, below the grid.
constexpr int MasterTop = 500;
constexpr int MasterLeft = 24;
constexpr int MasterWidth = 417;
constexpr int OptionsLeft = 541;
constexpr int BankLeft = 800;
constexpr int RightEdge = 1001;
constexpr int LightsTop = 616;
constexpr int LightWidth = 345, LightHeight = 90;

QFont WindowFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    // Desktops without it take the nearest sans-serif face.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont TimeFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(12);
    font.setBold(true);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QColor ToQColor(uint32_t color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>(color >> 8 & 0xFF),
                  static_cast<int>(color >> 16 & 0xFF));
}

// Runs a handler of a control; an error it raises goes to the program's error box.
template <typename Handler> auto Guarded(Handler handler) {
    return [handler = std::move(handler)](auto&&...) {
        try {
            handler();
        } catch (...) {
            platform::HandleException(std::current_exception());
        }
    };
}

// The slot meters: as the master meter, a slot wide.
TComponentsDescription SlotMetersDescription() {
    TComponentsDescription description;
    for (int slot = 1; slot <= TForm1::Slots; ++slot) {
        const int column = SlotColumns[(slot - 1) % 4];
        const int row = SlotRows[(slot - 1) / 4];
        description.components.push_back({"TMMLevel",
                                          "MMLevel" + std::to_string(slot),
                                          {{"Left", int64_t{column}},
                                           {"Top", int64_t{row + SlotLevelTop}},
                                           {"Width", int64_t{PlayWidth}},
                                           {"Height", int64_t{SlotLevelHeight}},
                                           {"Bevel.BevelOuter", std::string("bvLowered")},
                                           {"Point1", int64_t{50}},
                                           {"Point2", int64_t{99}},
                                           {"Sensitivy", int64_t{-52}},
                                           {"PeakDelay", int64_t{30}},
                                           {"PeakSpeed", int64_t{1}},
                                           {"DecayMode", std::string("dmStepUp")}}});
    }
    // The meter of the slot that plays; the first until a slot is played.
    description.links.push_back({"MMConnector1", "Level2", "MMLevel1"});
    return description;
}

} // namespace

// ---- creation -------------------------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), openDialog_(this) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tessaro"));
    setFont(WindowFont());
    QPalette silver = palette();
    silver.setColor(QPalette::Window, ToQColor(0xC0C0C0));
    silver.setColor(QPalette::Button, ToQColor(0xC0C0C0));
    setPalette(silver);
    setMaximumSize(DesignWidth, DesignHeight);
    resize(DesignWidth, DesignHeight);
    openDialog_.Filter = OpenDialogFilter;
    // The skin engine styles every window of the program; its built-in look until a skin file is
    // chosen.
    SkinData1_ = new TSkinData(this);
    SkinData1_->setObjectName(QStringLiteral("SkinData1"));

    CreateMenu();
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(client_);
    CreateControls();
    CreateComponents();
    PlaceComponents();
    AcceptFileDrops();
    FormCreate();
    timingLog_ = TTimingLog::FromEnvironment();
    if (timingLog_)
        timingLog_->Watch(this, WaveOut());
    // The key preview sees every key press of the application, and takes those of this window.
    qApp->installEventFilter(this);
}

TForm1::~TForm1() {
    // The output stops pulling before the chain it pulls goes away; the components go before
    // the widgets they sit in.
    if (TMMWaveOut* out = WaveOut())
        out->CloseDevice();
    DestroyComponents();
}

void TForm1::CreateMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    bar->setFixedHeight(MenuBarHeight);
    auto item = [this](QMenu* menu, const char* name, const char* text, void (TForm1::*handler)()) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        action->setObjectName(QString::fromUtf8(name));
        connect(action, &QAction::triggered, this,
                Guarded([this, handler] { (this->*handler)(); }));
        return action;
    };
    QMenu* file = bar->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("File1"));
    Close1_ = item(file, "Close1", "Close", &TForm1::Close1Click);
    QMenu* settings = bar->addMenu(QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("Settings1"));
    ProgramSkins1_ = item(settings, "ProgramSkins1", "Program Skins", &TForm1::ProgramSkins1Click);
    Hotkeys1_ = item(settings, "Hotkeys1", "Hotkeys", &TForm1::Hotkeys1Click);
    WaveOutdevice1_ =
        item(settings, "WaveOutdevice1", "Wave Out device", &TForm1::WaveOutdevice1Click);
    QMenu* about = bar->addMenu(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("About1"));
    Info1_ = item(about, "Info1", "Info", &TForm1::Info1Click);
}

void TForm1::CreateControls() {
    auto button = [this](int number, const char* caption) {
        auto* created = new TElidingButton(QString::fromUtf8(caption), client_);
        created->setObjectName(QStringLiteral("Button%1").arg(number));
        created->setFocusPolicy(Qt::TabFocus);
        return created;
    };
    for (int slot = 1; slot <= Slots; ++slot) {
        Slot& controls = slots_[Index(slot)];
        const int x = SlotColumns[(slot - 1) % 4];
        const int y = SlotRows[(slot - 1) / 4];
        controls.play = button(2 * slot - 1, "Play");
        controls.play->setGeometry(x, y, PlayWidth, PlayHeight);
        controls.clear = button(33 + slot, "Clear");
        controls.clear->setGeometry(x + SmallButtonLeft, y, SmallButtonWidth, SmallButtonHeight);
        controls.stop = button(StopButtonNumbers[slot - 1], "Stop");
        controls.stop->setGeometry(x + SmallButtonLeft, y + SmallButtonPitch, SmallButtonWidth,
                                   SmallButtonHeight);
        controls.load = new QPushButton(QStringLiteral("Load"), client_);
        controls.load->setObjectName(QStringLiteral("ej_%1").arg(slot));
        controls.load->setFocusPolicy(Qt::TabFocus);
        controls.load->setGeometry(x + SmallButtonLeft, y + 2 * SmallButtonPitch, SmallButtonWidth,
                                   SmallButtonHeight);
        controls.progress = new TProgressBar(client_);
        controls.progress->setObjectName(QStringLiteral("ProgressBar%1").arg(slot));
        controls.progress->setGeometry(x, y + ProgressTop, PlayWidth, ProgressHeight);
        SetTextColor(controls.play, OtherSlotColor);

        connect(controls.play, &QPushButton::clicked, this,
                Guarded([this, slot] { PlayClick(slot); }));
        connect(controls.load, &QPushButton::clicked, this,
                Guarded([this, slot] { LoadClick(slot); }));
        connect(controls.stop, &QPushButton::clicked, this,
                Guarded([this, slot] { StopClick(slot); }));
        connect(controls.clear, &QPushButton::clicked, this,
                Guarded([this, slot] { ClearClick(slot); }));
    }

    // Captions and values of the left column start at the same two edges.
    constexpr int valueLeft = MasterLeft + 56;
    Label2_ = new QLabel(QStringLiteral("Time:"), client_);
    Label2_->setObjectName(QStringLiteral("Label2"));
    Label2_->setGeometry(MasterLeft, MasterTop + 42, valueLeft - MasterLeft, 24);
    Label1_ = new QLabel(QStringLiteral("00:00:000"), client_);
    Label1_->setObjectName(QStringLiteral("Label1"));
    Label1_->setFont(TimeFont());
    Label1_->setGeometry(valueLeft, MasterTop + 40, 200, 28);

    auto* volumeLabel = new QLabel(QStringLiteral("Volume:"), client_);
    volumeLabel->setObjectName(QStringLiteral("VolumeLabel"));
    volumeLabel->setGeometry(MasterLeft, MasterTop + 74, valueLeft - MasterLeft, 24);
    TrackBar1_ = new QSlider(Qt::Horizontal, client_);
    TrackBar1_->setObjectName(QStringLiteral("TrackBar1"));
    TrackBar1_->setRange(0, 16384);
    TrackBar1_->setValue(16384);
    TrackBar1_->setPageStep(1024);
    TrackBar1_->setSingleStep(256);
    TrackBar1_->setTickPosition(QSlider::TicksBelow);
    TrackBar1_->setTickInterval(2048);
    TrackBar1_->setGeometry(valueLeft, MasterTop + 72, MasterLeft + MasterWidth - valueLeft, 28);
    volumeLabel->setBuddy(TrackBar1_);
    connect(TrackBar1_, &QSlider::valueChanged, this, Guarded([this] { TrackBar1Change(); }));

    auto checkBox = [this](const char* name, const char* caption, bool checked, int top) {
        auto* box = new QCheckBox(QString::fromUtf8(caption), client_);
        box->setObjectName(QString::fromUtf8(name));
        box->setChecked(checked);
        box->setGeometry(OptionsLeft, top, 220, 20);
        return box;
    };
    chb_comp_ = checkBox("chb_comp", "Compressor/ Limiter/ Enhancer", true, MasterTop);
    CheckBox1_ = checkBox("CheckBox1", "Show Rizorazad", false, MasterTop + 24);
    cb_hotkey_ = checkBox("cb_hotkey", "Hotkeys", true, MasterTop + 48);
    // A change by the user or by the program runs the handler, as a click does.
    connect(chb_comp_, &QCheckBox::toggled, this, Guarded([this] { chb_compClick(); }));
    connect(CheckBox1_, &QCheckBox::toggled, this, Guarded([this] { CheckBox1Click(); }));

    rg_bank_ = new TRadioGroup(QStringLiteral(" Load Bank  "),
                               {QStringLiteral("Bank A"), QStringLiteral("Bank B"),
                                QStringLiteral("Bank C"), QStringLiteral("Bank D")},
                               2, client_);
    rg_bank_->setObjectName(QStringLiteral("rg_bank"));
    rg_bank_->setGeometry(BankLeft, MasterTop - 6, RightEdge - BankLeft, 66);
    rg_bank_->SetItemIndex(0);
    rg_bank_->OnClick = Guarded([this] { rg_bankClick(); });

    Button2_ = button(2, "Close");
    Button2_->setGeometry(RightEdge - 75, MasterTop + 74, 75, 25);
    connect(Button2_, &QPushButton::clicked, this, Guarded([this] { Button2Click(); }));
}

void TForm1::CreateComponents() {
    RegisterAudioChainClasses();
    Load(AudioChainDescription());
    Load(SlotMetersDescription());
    Connector(1)->OnTrigger = [this](TObject*) { MMConnector1Trigger(); };
}

void TForm1::PlaceComponents() {
    // The display widgets were made children of the window; they belong in its client area.
    for (TMMComponent* component : Components()) {
        auto* widget = dynamic_cast<TMMGraphicControl*>(component);
        if (widget == nullptr)
            continue;
        const bool visible = widget->Visible();
        widget->setObjectName(QString::fromStdString(component->Name()));
        widget->setParent(client_);
        widget->setVisible(visible);
    }
    MasterLevel()->SetBounds(MasterLeft, MasterTop, MasterWidth, 16);
    LevelScale()->SetBounds(MasterLeft, MasterTop + 16, MasterWidth, 13);
    // The two light displays side by side under the master section, hidden until "Show
    // Rizorazad" asks for them.
    const int lightsLeft = (DesignWidth - 2 * LightWidth - 20) / 2;
    for (int index = 1; index <= 2; ++index) {
        auto* light = Light(index);
        light->SetBounds(lightsLeft + (index - 1) * (LightWidth + 20), LightsTop, LightWidth,
                         LightHeight);
        light->setVisible(false);
    }
}

void TForm1::AcceptFileDrops() {
    for (int slot = 1; slot <= Slots; ++slot) {
        const Slot& controls = slots_[Index(slot)];
        for (QWidget* control :
             {static_cast<QWidget*>(controls.play), static_cast<QWidget*>(controls.clear),
              static_cast<QWidget*>(controls.stop), static_cast<QWidget*>(controls.load),
              static_cast<QWidget*>(controls.progress), static_cast<QWidget*>(SlotLevel(slot))})
            TFileDrop::Attach(control, [this, slot](const std::string& path) {
                Guarded([this, slot, &path] { LoadFile(slot, path); })();
            });
    }
}

// ---- start-up and shut-down -----------------------------------------------------------------

void TForm1::FormCreate() {
    DSPPlugin()->SetBufferSize(4096);
    // Settings the store could not take yet are tried again from a timer of the main thread.
    SetSettingsRetry([](int delayMs) {
        QTimer::singleShot(delayMs, QCoreApplication::instance(), [] { RetryPendingSettings(); });
    });
    const int top = ReadInteger(kValueTop, y());
    const int left = ReadInteger(kValueLeft, x());
    move(left, top);
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shown_ || event->spontaneous())
        return;
    shown_ = true;
    Guarded([this] { FormShow(); })();
    // Centred at the size the first show gave it (the light displays decide the height).
    PlaceCentred();
}

void TForm1::ShowWithoutBlocking(QWidget* window) {
    if (window == nullptr)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

void TForm1::PlaceCentred() {
    const QScreen* screen =
        this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = frameGeometry().size();
    move(area.left() + (area.width() - frame.width()) / 2,
         area.top() + (area.height() - frame.height()) / 2);
}

void TForm1::FormShow() {
    TrackBar1_->setValue(ReadKept(kValueLoudness, TrackBar1_->value()));
    CheckBox1_->setChecked(ReadKept(kValueLight, CheckBox1_->isChecked()) != 0);
    chb_comp_->setChecked(ReadKept(kValueComp, chb_comp_->isChecked()) != 0);
    const int designedBank = rg_bank_->ItemIndex();
    rg_bank_->SetItemIndex(std::clamp(ReadKept(kValueBank, designedBank), 0, 3));
    // Another bank than the designed one was restored by the bank selector's handler already;
    // restoring it again would load every file twice and report a bad one twice.
    const bool slotsRestored = rg_bank_->ItemIndex() != designedBank;
    openDialog_.InitialDir =
        ReadString(BankDirectoryValueName(BankIndex()), openDialog_.InitialDir);
    WaveOut()->SetDeviceID(ReadInteger(kValueDeviceOut, WaveOut()->GetDeviceID()));
    WaveOut()->SetCallBackMode(ReadInteger(kValueCallbackModeOut, WaveOut()->GetCallBackMode()));
    CheckBox1Click();
    if (windows_.skins != nullptr)
        windows_.skins->RestoreSkin();

    // Without its effect module the program plays on, the audio passing the effect stage
    // untouched: the module's set-up failing is shown once, and the slots are restored all the
    // same.
    try {
        SetUpEffectModule();
    } catch (...) {
        platform::HandleException(std::current_exception());
    }
    if (!slotsRestored)
        RestoreSlots();
}

void TForm1::SetUpEffectModule() {
    TMMDSPPlugin* host = DSPPlugin();
    if (!host->LoadPlugIn(effectModule_)) {
        // The program's own words first, then the reason, so that a module refused for where it
        // lies is told apart from one that is missing.
        std::string text = EffectModuleMissingText;
        if (!host->LoadError().empty())
            text += "\n\n" + host->LoadError();
        platform::ShowMessageBox(text, "Tessaro");
        return;
    }
    // The module reads its settings when it is initialised: the same ones at every start. A store
    // that cannot take them now keeps them waiting; the module's own defaults are the same
    // values, so it is set up all the same.
    WriteEffectDefaults();
    host->OpenModules();
    host->SelectModule(0);
    host->InitModule();
    host->SetEnabled(chb_comp_->isChecked());
    host->InitModule();
}

void TForm1::RestoreSlots() {
    // A file that cannot be loaded must not hide the slots after it: every slot is restored,
    // and then one box lists every slot that cannot play, so that all of them are known before
    // the first is fired.
    std::vector<std::string> failures;
    for (int slot = 1; slot <= Slots; ++slot) {
        // A slot that was never assigned stays empty.
        const std::string path = ReadString(BankFileValueName(BankIndex(), slot), "");
        if (path.empty())
            continue;
        try {
            RestoreSlot(slot, path);
        } catch (const ESlotError& error) {
            failures.emplace_back(error.what());
        } catch (const std::exception& error) {
            failures.emplace_back(SlotError(slot, path, error.what()).what());
        }
    }
    if (failures.empty())
        return;
    if (failures.size() == 1)
        throw ESlotError(failures.front());
    std::string text = std::to_string(failures.size()) + " slots of Bank " +
                       static_cast<char>('A' + BankIndex()) + " cannot play:";
    for (const std::string& failure : failures)
        text += "\n\n" + failure;
    throw ESlotError(text);
}

void TForm1::RestoreSlot(int slot, const std::string& path) {
    slotFiles_[Index(slot)] = path;
    PlayButton(slot)->setText(ReadableName(ExtractFileName(path)));
    const std::string fault = LoadSlotSource(slot, path);
    ProgressBar(slot)->SetMax(AudioFile(slot)->Duration());
    MarkSlot(slot, fault);
    if (!fault.empty())
        throw SlotError(slot, path, fault);
}

std::string TForm1::LoadSlotSource(int slot, const std::string& path) {
    TMMAudioFile* file = AudioFile(slot);
    std::string fault = SlotFileFault(path);
    if (fault.empty()) {
        try {
            file->SetFileName(path);
        } catch (const std::exception& error) {
            fault = error.what();
        }
    }
    if (!fault.empty())
        file->SetFileName(""); // the slot holds nothing that could sound
    return fault;
}

void TForm1::MarkSlot(int slot, const std::string& reason) {
    slotFaults_[Index(slot)] = reason;
    QPushButton* play = PlayButton(slot);
    play->setToolTip(reason.empty() ? QString()
                                    : QString::fromStdString(
                                          SlotError(slot, slotFiles_[Index(slot)], reason).what()));
    SetTextColor(play, TextColor(play)); // the mark shows in the caption's look
}

ESlotError TForm1::SlotError(int slot, const std::string& path, const std::string& message) const {
    std::string text = message + "\nSlot " + std::to_string(slot) + " of Bank " +
                       static_cast<char>('A' + BankIndex());
    text += path.empty() ? std::string(", no file") : ": " + ReadableName(path).toStdString();
    return ESlotError(text);
}

int32_t TForm1::ReadKept(const char* name, int32_t fallback) {
    bool unreadable = false;
    const int32_t value =
        std::get<int32_t>(RegReadValue(kSettingsRoot, kSettingsKey, name, fallback, unreadable));
    if (unreadable)
        unreadAtShow_[name] = value;
    return value;
}

void TForm1::WriteKept(const char* name, int32_t value) {
    const auto unread = unreadAtShow_.find(name);
    if (unread != unreadAtShow_.end() && unread->second == value)
        return;
    WriteInteger(name, value);
}

void TForm1::FormClose() {
    WriteKept(kValueLoudness, TrackBar1_->value());
    WriteKept(kValueLight, CheckBox1_->isChecked() ? 1 : 0);
    WriteInteger(kValueTop, y());
    WriteInteger(kValueLeft, x());
    WriteKept(kValueComp, chb_comp_->isChecked() ? 1 : 0);
    WriteKept(kValueBank, rg_bank_->ItemIndex());
    // The program ends after this: what the store would not take is tried once more, and named.
    FinishSettingWrites();
}

void TForm1::closeEvent(QCloseEvent* event) {
    Guarded([this] { FormClose(); })();
    event->accept();
}

// ---- slots ----------------------------------------------------------------------------------

void TForm1::ResetSlots() {
    for (int slot = 1; slot <= Slots; ++slot) {
        TMMAudioFile* file = AudioFile(slot);
        file->SetEnabled(false);
        file->SetFileName("");
        ProgressBar(slot)->SetPosition(0);
    }
    // Every Play button, and the other buttons numbered in that range, back to black.
    for (int number = 1; number <= 31; ++number)
        if (auto* button = client_->findChild<QPushButton*>(QStringLiteral("Button%1").arg(number)))
            SetTextColor(button, OtherSlotColor);
}

void TForm1::PlayClick(int slot) {
    CheckSlot(slot);
    if (timingLog_)
        timingLog_->BeginFire(slot);
    WaveOut()->CloseDevice();
    currentSlot_ = slot;
    ResetSlots();
    SetTextColor(PlayButton(slot), CurrentSlotColor);
    Connector(1)->SetLevel2(SlotLevel(slot));
    // The file the slot shows, which is the stored one unless storing it failed; a slot that
    // was never assigned plays nothing, not the last file chosen anywhere. A file that cannot
    // play marks the slot and says why; the output then stays closed.
    const std::string path = slotFiles_[Index(slot)];
    TMMAudioFile* file = AudioFile(slot);
    try {
        if (!path.empty()) {
            const std::string fault = LoadSlotSource(slot, path);
            MarkSlot(slot, fault);
            if (!fault.empty())
                throw SlotError(slot, path, fault);
        }
        file->SetEnabled(true);
        WaveOut()->StartDevice();
    } catch (const ESlotError&) {
        throw;
    } catch (const std::exception& error) {
        throw SlotError(slot, path, error.what());
    }
    if (timingLog_)
        timingLog_->EndFire();
}

void TForm1::LoadClick(int slot) {
    CheckSlot(slot);
    if (!openDialog_.Execute())
        return;
    LoadFile(slot, openDialog_.FileName);
    if (slot == 1)
        WriteString(BankDirectoryValueName(BankIndex()), openDialog_.InitialDir);
}

void TForm1::LoadFile(int slot, const std::string& path) {
    CheckSlot(slot);
    try {
        // An empty name (a drop that was no local file) is no file: the probe refuses it.
        if (const std::string fault = path.empty() ? "" : SlotFileFault(path); !fault.empty())
            throw EMMAudioError(fault);
        {
            // Read once on its own first: loading the slot's source unloads its file before it
            // reads the new one.
            const TComponentPtr<TMMAudioFile> probe = MakeComponent<TMMAudioFile>(nullptr);
            probe->SetFileName(path);
            if (probe->IsEmpty()) // nothing to play: the source would unload without a word
                throw EMMAudioError("This is not a valid Audiofile");
        }
        TMMAudioFile* file = AudioFile(slot);
        file->SetFileName(path);
        slotFiles_[Index(slot)] = path;
        PlayButton(slot)->setText(ReadableName(ExtractFileName(path)));
        ProgressBar(slot)->SetMax(file->Duration());
        MarkSlot(slot, "");
        WriteString(BankFileValueName(BankIndex(), slot), path);
    } catch (const std::exception& error) {
        throw SlotError(slot, path, error.what());
    }
}

void TForm1::StopClick(int slot) {
    CheckSlot(slot);
    TMMAudioFile* file = AudioFile(slot);
    file->SetEnabled(false);
    file->SetPosition(0);
    ProgressBar(slot)->SetPosition(0);
    WaveOut()->CloseDevice();
}

void TForm1::ClearClick(int slot) {
    CheckSlot(slot);
    AudioFile(slot)->SetFileName("");
    slotFiles_[Index(slot)].clear();
    MarkSlot(slot, ""); // no file, nothing that could fail
    PlayButton(slot)->setText(QStringLiteral("Start"));
    WriteString(BankFileValueName(BankIndex(), slot), "");
}

// ---- master section and menu ----------------------------------------------------------------

void TForm1::MMConnector1Trigger() {
    // The connector runs its passes for every chunk heard since it last woke, one after the
    // other: the bar and the time show where the slot is once they are through, once.
    if (positionShowPending_)
        return;
    positionShowPending_ = true;
    QMetaObject::invokeMethod(
        this, [this] { ShowPosition(); }, Qt::QueuedConnection);
}

void TForm1::ShowPosition() {
    positionShowPending_ = false;
    if (currentSlot_ < 1 || currentSlot_ > Slots)
        return;
    const int32_t position = AudioFile(currentSlot_)->GetPosition();
    ProgressBar(currentSlot_)->SetPosition(position);
    Label1_->setText(QString::fromStdString(FormatTimeMs(position)));
}

void TForm1::TrackBar1Change() {
    Volume()->SetVolume(TrackBar1_->value());
}

void TForm1::Button2Click() {
    WaveOut()->CloseDevice();
    close();
}

void TForm1::Close1Click() {
    close();
}

void TForm1::CheckBox1Click() {
    const bool lights = CheckBox1_->isChecked();
    for (int index = 1; index <= 2; ++index)
        Light(index)->setVisible(lights);
    resize(width(), lights ? HeightWithLights : HeightWithoutLights);
}

void TForm1::chb_compClick() {
    DSPPlugin()->SetEnabled(chb_comp_->isChecked());
}

void TForm1::rg_bankClick() {
    slotFiles_.fill({});
    for (int slot = 1; slot <= Slots; ++slot) {
        PlayButton(slot)->setText(QStringLiteral("Play"));
        MarkSlot(slot, "");
    }
    WaveOut()->CloseDevice();
    ResetSlots();
    RestoreSlots();
}

void TForm1::ProgramSkins1Click() {
    ShowWithoutBlocking(windows_.skins);
}

void TForm1::Hotkeys1Click() {
    ShowWithoutBlocking(windows_.hotkeys);
}

void TForm1::WaveOutdevice1Click() {
    WaveOut()->CloseDevice();
    ShowWithoutBlocking(windows_.device);
}

void TForm1::Info1Click() {
    ShowWithoutBlocking(windows_.info);
}

// ---- keys -----------------------------------------------------------------------------------

void TForm1::FormKeyDown(int Key, TShiftState Shift) {
    if (!cb_hotkey_->isChecked())
        return;
    if (Key == vk::Escape)
        WaveOut()->CloseDevice();
    for (int slot = 1; slot <= Slots; ++slot) {
        const TShortCut hotKey = windows_.hotkeys != nullptr
                                     ? windows_.hotkeys->Value(slot)
                                     : TfHotkeys::Defaults[static_cast<std::size_t>(slot - 1)];
        if (HotKeyFires(hotKey, Key, Shift))
            PlayClick(slot);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return QMainWindow::eventFilter(watched, event);
    // A key press goes to the control that has the keyboard (the window itself when none has)
    // and then up to its parents while none takes it: only the first delivery counts.
    QWidget* first = focusWidget() != nullptr ? focusWidget() : this;
    const auto* key = static_cast<QKeyEvent*>(event);
    // A key held down repeats; a slot fired again at every repeat would stutter.
    if (watched == first && !key->isAutoRepeat()) {
        const TKeyPress press = KeyPressOf(*key);
        Guarded([this, press] { FormKeyDown(press.Key, press.Shift); })();
    }
    return false;
}

// ---- state and lookup -----------------------------------------------------------------------

int TForm1::BankIndex() const {
    return rg_bank_->ItemIndex();
}

std::string TForm1::Bank() const {
    return std::to_string(BankIndex());
}

void TForm1::CheckSlot(int slot) {
    if (slot < 1 || slot > Slots)
        throw std::out_of_range("slot " + std::to_string(slot));
}

std::size_t TForm1::Index(int slot) {
    CheckSlot(slot);
    return static_cast<std::size_t>(slot - 1);
}

TMMLevel* TForm1::SlotLevel(int slot) const {
    CheckSlot(slot);
    return Find<TMMLevel>("MMLevel" + std::to_string(slot));
}

TMMAudioFile* TForm1::AudioFile(int slot) const {
    CheckSlot(slot);
    return Find<TMMAudioFile>("MMAudioFile" + std::to_string(slot));
}

TMMWaveOut* TForm1::WaveOut() const {
    return Find<TMMWaveOut>("MMWaveOut1");
}

TMMDSPPlugin* TForm1::DSPPlugin() const {
    return Find<TMMDSPPlugin>("DSPPlugin");
}

TMMVolume* TForm1::Volume() const {
    return Find<TMMVolume>("MMVolume1");
}

TMMConnector* TForm1::Connector(int index) const {
    return Find<TMMConnector>("MMConnector" + std::to_string(index));
}

TMMLevel* TForm1::MasterLevel() const {
    return Find<TMMLevel>("MMLevel17");
}

TMMLevelScale* TForm1::LevelScale() const {
    return Find<TMMLevelScale>("MMLevelScale1");
}

TMMLight* TForm1::Light(int index) const {
    return Find<TMMLight>("MMLight" + std::to_string(index));
}

void TForm1::SetTextColor(QPushButton* button, uint32_t color) {
    // A marked slot's caption is struck through, and greyed unless it is the current slot's
    // (which stays red: it is the slot that was fired last).
    bool marked = false;
    for (int slot = 1; slot <= Slots; ++slot)
        marked =
            marked || (slots_[Index(slot)].play == button && !slotFaults_[Index(slot)].empty());
    const uint32_t shown = marked && color != CurrentSlotColor ? MarkedSlotColor : color;
    // The button's own style sheet: it holds against every skin.
    TSkinData::SetTextColor(button, ToQColor(shown), marked);
    button->setProperty(TextColorProperty, color);
}

uint32_t TForm1::TextColor(const QPushButton* button) {
    return button->property(TextColorProperty).toUInt();
}

std::string TForm1::FormatTimeMs(int64_t ms) {
    ms = std::max<int64_t>(ms, 0);
    const auto part = [](int64_t value) { return static_cast<long long>(value); };
    char text[64];
    if (ms < 3600000)
        std::snprintf(text, sizeof text, "%lld:%2.2lld.%3.3lld", part(ms / 60000),
                      part(ms % 60000 / 1000), part(ms % 1000));
    else if (ms < 86400000)
        std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld.%3.3lld", part(ms / 3600000),
                      part(ms % 3600000 / 60000), part(ms % 60000 / 1000), part(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld:%2.2lld.%3.3lld",
                      part(ms / 86400000), part(ms % 86400000 / 3600000),
                      part(ms % 3600000 / 60000), part(ms % 60000 / 1000), part(ms % 1000));
    return text;
}
