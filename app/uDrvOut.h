// The output device dialog "Output Preferences": the device the chain plays to (the desktop's
// default device first, then every ALSA playback device) and how the output hears of played
// buffers. OK hands both to the output device and stores what it holds then as "DeviceID out"
// and "CBMode out", from which the next start restores them; Cancel changes nothing.
//
// The dialog does not own the output device. It refuses nothing itself: with the device open
// the output's setter raises "Change to property while device was open", which the program's
// error box shows, and the dialog stays open with nothing stored. "Interrupt" is never offered
// here (the output refuses that mode on this platform).
//
// Threading: main thread only.
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TMMWaveOut;

class TfDrvOut : public QDialog {
public:
    static constexpr int DesignWidth = 363;
    static constexpr int DesignHeight = 350;

    explicit TfDrvOut(TMMWaveOut& waveOut, QWidget* parent = nullptr);

    // Fills the list and the callback choice from the output device; runs at every show.
    void FormShow();
    // Applies, stores and closes; throws the output device's error (nothing stored then).
    void btnOkClick();
    // Closes; nothing changes.
    void btnCancelClick();

    QComboBox* PlayCombo() const { return PlayCombo_; }
    QRadioButton* RadioWindow() const { return radioWindow_; }
    QRadioButton* RadioThread() const { return radioThread_; }
    QRadioButton* RadioInterrupt() const { return radioInterrupt_; }
    QPushButton* OkButton() const { return btnOk_; }
    QPushButton* CancelButton() const { return btnCancel_; }

    // Escape and the title bar's close button cancel.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    TMMWaveOut& waveOut_;
    QTabWidget* pages_ = nullptr;
    QComboBox* PlayCombo_ = nullptr;
    QRadioButton* radioWindow_ = nullptr;
    QRadioButton* radioThread_ = nullptr;
    QRadioButton* radioInterrupt_ = nullptr;
    QPushButton* btnOk_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
};
