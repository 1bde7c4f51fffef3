#include "app/Application.h"

#include "platform/MainThread.h"

#include <QMessageBox>

#include <cstdio>
#include <exception>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Tessaro"));
    setApplicationDisplayName(QStringLiteral("Tessaro"));
    // The menu entry the desktop shows the program's windows under (its icon on Wayland).
    setDesktopFileName(QStringLiteral("org.tessaro.Tessaro"));
    platform::SetExceptionHandler(
        [](const std::string& message) { ShowErrorBox(QString::fromStdString(message)); });
    platform::SetMessageBoxHandler([](const std::string& text, const std::string&) {
        ShowErrorBox(QString::fromStdString(text));
    });
}

TApplication::~TApplication() {
    platform::SetExceptionHandler(nullptr);
    platform::SetMessageBoxHandler(nullptr);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // Application-wide event filters (the skin engine's) see posted events before their
    // receiver does.
    platform::ReceivePostedHandOffs();
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        platform::HandleException(std::current_exception());
        return false;
    }
}

void ShowErrorBox(const QString& text) {
    // Also in the program's output, where a desktop's journal keeps it.
    std::fprintf(stderr, "tessaro: %s\n", text.toLocal8Bit().constData());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tessaro"), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}
