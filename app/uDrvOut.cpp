/*
 * Builds the output device dialog and moves values between it and the output device it refers to.
 * Each show the program makes refills the list and the callback choice from the output. OK passes
 * the selected index and radio choice back through the output's setters, stores what the output
 * then reports, and hides. List item 0 is the mapper and item k is device k - 1, so the index and
 * the identifier are always one apart. Cancel, Escape and the close button only hide.
 */
#include "app/uDrvOut.h"

#include "app/Settings.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/WaveOut.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTabWidget>

#include <exception>
#include <utility>

namespace {

// Creates the widget from the given arguments with its parent last, so the parent owns it, and
// sets the object name that other code finds it by.
template <typename Widget, typename... Args>
Widget* Place(QWidget* parent, const char* name, QRect geometry, Args&&... args) {
    auto* widget = new Widget(std::forward<Args>(args)..., parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    return widget;
}

// The name the platform reports for a device, or an empty text when it reports none.
QString DeviceName(int id) {
    TWaveOutCaps caps;
    // A failed lookup still yields an item, just an empty one, so the later devices keep their
    // index.
    if (WaveOutService().GetDevCaps(id, caps) != MMSYSERR_NOERROR)
        return {};
    return QString::fromStdString(caps.productName);
}

} // namespace

TfDrvOut::TfDrvOut(TMMWaveOut& waveOut, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), waveOut_(waveOut) {
    setObjectName(QStringLiteral("fDrvOut"));
    setWindowTitle(QStringLiteral("Output Preferences"));
    setFixedSize(DesignWidth, DesignHeight);
    // Not modal, so the main window stays usable while the dialog is open.
    setModal(false);

    pages_ = Place<QTabWidget>(this, "PageControl1", QRect(8, 8, 347, 298));
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet1"));
    pages_->addTab(page, QStringLiteral("Audio"));

    auto* device = Place<QGroupBox>(page, "GroupBox1", QRect(8, 8, 325, 84),
                                    QStringLiteral(" Playback Device "));
    Place<QLabel>(device, "Label1", QRect(12, 22, 300, 16),
                  QStringLiteral("Select audio device to use for playback "));
    PlayCombo_ = Place<QComboBox>(device, "PlayCombo", QRect(12, 44, 300, 24));
    PlayCombo_->setEditable(false);

    auto* callback = Place<QGroupBox>(page, "GroupBox2", QRect(8, 104, 325, 116),
                                      QStringLiteral(" Playback Callback "));
    Place<QLabel>(callback, "Label2", QRect(12, 22, 300, 16),
                  QStringLiteral("Select the callback method to be used"));
    radioWindow_ = Place<QRadioButton>(callback, "radioWindow", QRect(12, 46, 96, 20),
                                       QStringLiteral("Window"));
    radioThread_ = Place<QRadioButton>(callback, "radioThread", QRect(112, 46, 96, 20),
                                       QStringLiteral("Thread"));
    radioInterrupt_ = Place<QRadioButton>(callback, "radioInterrupt", QRect(212, 46, 100, 20),
                                          QStringLiteral("Interrupt"));
    Place<QLabel>(callback, "Label3", QRect(12, 80, 300, 16),
                  QStringLiteral("Changing this may improve stability of playback"));

    btnOk_ = Place<QPushButton>(this, "btnOk", QRect(196, 316, 75, 25), QStringLiteral("OK"));
    // Return presses OK; Cancel never takes the default role, even when it has the focus.
    btnOk_->setDefault(true);
    btnCancel_ =
        Place<QPushButton>(this, "btnCancel", QRect(280, 316, 75, 25), QStringLiteral("Cancel"));
    btnCancel_->setAutoDefault(false);
    // Only OK can throw, because its setters refuse changes while the device is open; the catch
    // shows the error and the dialog stays open.
    QObject::connect(btnOk_, &QPushButton::clicked, this, [this] {
        try {
            btnOkClick();
        } catch (...) {
            platform::HandleException(std::current_exception());
        }
    });
    QObject::connect(btnCancel_, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

void TfDrvOut::FormShow() {
    PlayCombo_->clear();
    // With no devices the list stays empty and nothing is selected.
    if (waveOut_.NumDevs() > 0) {
        PlayCombo_->addItem(DeviceName(MapperId));
        // The output's identifier plus one is the index: with three devices, identifier 1 selects
        // item 2 and item 0 is the mapper.
        for (int id = 0; id < waveOut_.NumDevs(); ++id)
            PlayCombo_->addItem(DeviceName(id));
        // An identifier outside the list selects nothing.
        PlayCombo_->setCurrentIndex(
            waveOut_.GetDeviceID() + 1 < PlayCombo_->count() ? waveOut_.GetDeviceID() + 1 : -1);
    }
    // Device notifications never reach the program at interrupt time on this platform.
    radioInterrupt_->setEnabled(false);
    switch (waveOut_.GetCallBackMode()) {
    case cmWindow:
        radioWindow_->setChecked(true);
        break;
    case cmThread:
        radioThread_->setChecked(true);
        break;
    // Any mode other than Window or Thread checks the disabled Interrupt choice; OK then hands the
    // output cmCallback, because neither enabled choice is checked.
    default:
        radioInterrupt_->setChecked(true);
        break;
    }
}

void TfDrvOut::btnOkClick() {
    // -1 - 1: no item selected is the invalid identifier.
    waveOut_.SetDeviceID(PlayCombo_->currentIndex() - 1);
    // If either setter throws, the writes and hide() below are skipped.
    waveOut_.SetCallBackMode(radioWindow_->isChecked()   ? cmWindow
                             : radioThread_->isChecked() ? cmThread
                                                         : cmCallback);
    // What the output holds now: it may have refused a choice.
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueDeviceOut, waveOut_.GetDeviceID());
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueCallbackModeOut,
                  static_cast<int32_t>(waveOut_.GetCallBackMode()));
    hide();
}

void TfDrvOut::btnCancelClick() {
    hide();
}

void TfDrvOut::reject() {
    // Sends Escape and the title bar's close button through Cancel's hide instead of QDialog's own
    // reject.
    btnCancelClick();
}

void TfDrvOut::showEvent(QShowEvent* event) {
    // Shown by the program, not given back by the window manager after minimising.
    if (!event->spontaneous())
        FormShow();
    // The refill runs before the base handler; a spontaneous show keeps choices the user made but
    // has not confirmed.
    QDialog::showEvent(event);
}
