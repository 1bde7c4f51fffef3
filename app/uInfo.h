// The info window "Programm Info": the product's picture and name, its release year, a link to
// the program's manual and one that starts a mail about the program, and "Close". It has no
// frame, stays on top, and is shown first at every start while the rest of the program starts,
// and again from "About" → "Info".
//
// The links open addresses through the desktop ("open" of a URL): the manual installed beside
// the program as a file, and a new mail whose subject names the program; the user chooses whom
// to write to, as the program names no maker's address. The program does not wait for the
// browser or the mail program and ignores whether one started.
//
// Threading: main thread only.
#pragma once

#include <QDialog>
#include <QImage>
#include <QUrl>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

// The product picture, size × size pixels: the sixteen keys of a cart player with the one that
// plays lit, and a level meter under them. Drawn by the program, so it is sharp at any size.
QImage ProductPicture(int size);

class TFrmInfo : public QDialog {
public:
    static constexpr int DesignWidth = 380;
    static constexpr int DesignHeight = 228;
    static constexpr int ReleaseYear = 2026;
    static constexpr const char* ManualFile = "manual.html";

    // programFolder: the folder of the running program, ending in "/", where the manual is.
    explicit TFrmInfo(const std::string& programFolder, QWidget* parent = nullptr);

    // The addresses of the two links.
    QUrl ManualAddress() const;
    QUrl MailAddress() const;

    // "Close": hides the window.
    void Button1Click();
    // The manual link: opens the manual.
    void MMLabel3Click();
    // The mail link: starts a new mail.
    void MMLabel7Click();

    // How an address is opened: the desktop's "open" unless replaced (tests watch it here).
    std::function<void(const QUrl&)> OpenAddress;

    QLabel* ManualLink() const { return MMLabel3_; }
    QLabel* MailLink() const { return MMLabel7_; }
    QPushButton* CloseButton() const { return Button1_; }

protected:
    // Centred on the screen: without a frame, the window's own rectangle is what shows.
    void showEvent(QShowEvent* event) override;

private:
    std::string programFolder_;
    QLabel* MMLabel3_ = nullptr;
    QLabel* MMLabel7_ = nullptr;
    QPushButton* Button1_ = nullptr;
};
