// The program's windows, created in the order of its start: the info window first, shown at
// once and painted on top while the rest starts; then the main window, which becomes the
// application's main window; then the skin chooser, the hot key editor and the output device
// dialog, hidden. The main window's first show (when the caller shows it) restores the settings
// and applies the stored skin through the chooser.
//
// The program ends when the main window closes, whichever of the other windows are open then.
// The small windows go before the main window, whose skin engine and output device they use.
//
// Threading: main thread only; a QApplication must exist for the object's lifetime.
#pragma once

#include <QObject>

#include <memory>
#include <string>

class TForm1;
class TFrmInfo;
class TfDrvOut;
class TfHotkeys;
class TfOutfitSpec;

class TProgram : public QObject {
public:
    // programFolder: the folder of the program's data, ending in "/" (the skins and the manual
    // lie there); by default the running program's (ProgramFolders().data: beside the executable
    // in a build tree, PREFIX/share/tessaro when installed).
    explicit TProgram(std::string programFolder = {});
    ~TProgram() override;
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    TFrmInfo& Info() const { return *info_; }
    TForm1& Form() const { return *form_; }
    TfOutfitSpec& SkinChooser() const { return *skins_; }
    TfHotkeys& HotkeyEditor() const { return *hotkeys_; }
    TfDrvOut& DeviceDialog() const { return *device_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<TFrmInfo> info_;
    std::unique_ptr<TForm1> form_;
    std::unique_ptr<TfOutfitSpec> skins_;
    std::unique_ptr<TfHotkeys> hotkeys_;
    std::unique_ptr<TfDrvOut> device_;
};
