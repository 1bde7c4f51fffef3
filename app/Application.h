// The program's application object: the one place where an error that escapes an event handler
// is caught and shown, and the message boxes the components ask for.
//
// Threading: created and used on the main thread; errors of other threads reach the error box
// through platform::HandleException, which hands them to the main thread.
#pragma once

#include <QApplication>

class TApplication : public QApplication {
public:
    // Installs the error box and the message box of the program.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // An exception escaping the delivery of an event is shown in the error box; the event
    // counts as not handled and the program goes on.
    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows an error message in a modal box with the error symbol and an OK button, titled with the
// program's name.
void ShowErrorBox(const QString& text);
