#include "app/Program.h"

#include "app/Unit1.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uSpecOutfit.h"
#include "platform/ProgramFolders.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace {

// The program's font, "MS Sans Serif" 8 pt or the nearest sans-serif face the desktop has. It is
// the application's, so that every window keeps it under every skin.
QFont ProgramFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

TProgram::TProgram(std::string programFolder) {
    if (programFolder.empty())
        programFolder = ProgramFolders().data;
    QApplication::setFont(ProgramFont());
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(ProductPicture(64))));

    info_ = std::make_unique<TFrmInfo>(programFolder);
    info_->show();
    // Painted now: the message loop runs only once everything is created.
    info_->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    form_ = std::make_unique<TForm1>();
    skins_ = std::make_unique<TfOutfitSpec>(*form_->SkinData1(), programFolder);
    hotkeys_ = std::make_unique<TfHotkeys>();
    device_ = std::make_unique<TfDrvOut>(*form_->WaveOut());
    form_->SetSmallWindows({info_.get(), skins_.get(), hotkeys_.get(), device_.get()});
    form_->installEventFilter(this);
}

TProgram::~TProgram() {
    form_->removeEventFilter(this);
    form_->SetSmallWindows({});
    device_.reset();
    hotkeys_.reset();
    skins_.reset();
    form_.reset();
    info_.reset();
}

bool TProgram::eventFilter(QObject* watched, QEvent* event) {
    // The main window always accepts its close; the program ends once the close is handled,
    // even while the info window or a dialog is open.
    if (watched == form_.get() && event->type() == QEvent::Close)
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}
