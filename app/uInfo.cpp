/*
 * Builds the info dialog: a picture painted in code, the program name, a release line, two link
 * lines and Close. ProductPicture draws the picture, and each picture widget renders it once. The
 * links call OpenAddress with either the manual's local file address or a mailto address, so
 * replacing that one function intercepts both. Close only hides the dialog. A show the program
 * makes centres the frameless dialog on its screen when a screen is found.
 */
#include "app/uInfo.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QShowEvent>

#include <functional>
#include <utility>

namespace {

// A line of text that acts as a link: a hand over it, underlined, and it runs OnClick when
// clicked or, having the keyboard, on Return or Space. Its colour is the skin's text colour, so
// it reads in every skin.
class TLinkLabel : public QLabel {
public:
    // Tab focus lets the keyboard reach the link; the underline is set on a copy of the inherited
    // font, so family and size stay.
    TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        QFont underlined = font();
        underlined.setUnderline(true);
        setFont(underlined);
    }

    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acting on release, and only inside the label, lets a press that is dragged off cancel;
        // with no OnClick nothing happens.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            OnClick)
            OnClick();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
             event->key() == Qt::Key_Space) &&
            OnClick) {
            OnClick();
            return;
        }
        // Other keys, and these keys when no OnClick is set, go on to QLabel.
        QLabel::keyPressEvent(event);
    }
};

// The picture as a widget.
class TProductImage : public QWidget {
public:
    // The picture is rendered once here and only copied onto the widget at each paint.
    TProductImage(int size, QWidget* parent) : QWidget(parent), picture_(ProductPicture(size)) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, picture_); }

private:
    QImage picture_;
};

} // namespace

QImage ProductPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The scale lets every coordinate below be written on the 128 grid; a size of 64 halves each
    // of them.
    painter.scale(size / 128.0, size / 128.0); // drawn on a 128 × 128 grid

    // The console: a dark rounded face with a light edge at the top.
    QLinearGradient face(0, 0, 0, 128);
    face.setColorAt(0, QColor(0x3a, 0x40, 0x4a));
    face.setColorAt(1, QColor(0x15, 0x18, 0x1d));
    painter.setPen(QPen(QColor(0x0b, 0x0c, 0x0f), 2));
    painter.setBrush(face);
    painter.drawRoundedRect(QRectF(2, 2, 124, 124), 14, 14);
    painter.setPen(QPen(QColor(255, 255, 255, 40), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(4.5, 4.5, 119, 119), 12, 12);

    // Sixteen keys, four by four; the third of the second row plays.
    constexpr double Left = 14, Top = 12, Key = 21, Pitch = 26;
    constexpr int PlayingRow = 1, PlayingColumn = 2;
    // Column c starts at x = 14 + 26c, so the fourth spans 92 to 113; rows use the same pitch from
    // y 12, and the last ends at 111, above the meter.
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            const QRectF key(Left + column * Pitch, Top + row * Pitch, Key, Key);
            const bool playing = row == PlayingRow && column == PlayingColumn;
            if (playing) {
                // The glow, radius 21 around the key's centre, is drawn before the cap, so the cap
                // covers its middle and only the halo shows.
                QRadialGradient glow(key.center(), Key);
                glow.setColorAt(0, QColor(255, 80, 40, 150));
                glow.setColorAt(1, QColor(255, 80, 40, 0));
                painter.setPen(Qt::NoPen);
                painter.setBrush(glow);
                painter.drawEllipse(key.center(), Key, Key);
            }
            QLinearGradient cap(key.topLeft(), key.bottomLeft());
            cap.setColorAt(0, playing ? QColor(0xff, 0x7a, 0x52) : QColor(0x9a, 0xa3, 0xb0));
            cap.setColorAt(1, playing ? QColor(0xd0, 0x20, 0x10) : QColor(0x5c, 0x64, 0x70));
            painter.setPen(QPen(QColor(0x0b, 0x0c, 0x0f), 1));
            painter.setBrush(cap);
            painter.drawRoundedRect(key, 4, 4);
            if (playing) {
                // The play mark.
                QPainterPath mark;
                const QPointF c = key.center();
                // A right-pointing triangle, 10 wide and 12 high, around the key's centre.
                mark.moveTo(c.x() - 4, c.y() - 6);
                mark.lineTo(c.x() + 6, c.y());
                mark.lineTo(c.x() - 4, c.y() + 6);
                mark.closeSubpath();
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor(255, 255, 255, 230));
                painter.drawPath(mark);
            }
        }
    }

    // The level meter: green, then yellow, then red segments, lit to two thirds.
    constexpr int Segments = 16;
    constexpr double MeterLeft = 14, MeterTop = 116, MeterWidth = 99, MeterHeight = 5;
    // Each segment is 99 / 16 ≈ 6.19 units wide and is drawn 1.5 narrower, leaving a gap.
    const double segment = MeterWidth / Segments;
    for (int i = 0; i < Segments; ++i) {
        QColor colour = i < 10   ? QColor(0x3c, 0xd0, 0x5a)
                        : i < 13 ? QColor(0xf0, 0xc8, 0x30)
                                 : QColor(0xf0, 0x40, 0x30);
        // Segments 0 to 9 are green, 10 to 12 yellow and 13 to 15 red; darkening from 11 on leaves
        // ten green segments and one yellow lit.
        if (i >= 11)
            colour = colour.darker(320); // unlit
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRect(QRectF(MeterLeft + i * segment, MeterTop, segment - 1.5, MeterHeight));
    }
    return image;
}

TFrmInfo::TFrmInfo(const std::string& programFolder, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      OpenAddress([](const QUrl& address) { QDesktopServices::openUrl(address); }),
      programFolder_(programFolder) {
    setObjectName(QStringLiteral("FrmInfo"));
    setWindowTitle(QStringLiteral("Programm Info"));
    setFixedSize(DesignWidth, DesignHeight);
    setModal(false);

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("Panel1"));
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(2);
    frame->setGeometry(0, 0, DesignWidth, DesignHeight);

    auto* picture = new TProductImage(128, frame);
    picture->setObjectName(QStringLiteral("Image1"));
    picture->move(20, 20);

    constexpr int TextLeft = 168, TextWidth = DesignWidth - TextLeft - 16;
    auto* name = new QLabel(QStringLiteral("Tessaro"), frame);
    name->setObjectName(QStringLiteral("MMLabel1"));
    QFont large(QStringLiteral("Arial"), 26);
    large.setStyleHint(QFont::SansSerif);
    large.setBold(true);
    name->setFont(large);
    name->setGeometry(TextLeft, 18, TextWidth, 46);

    auto* year = new QLabel(QStringLiteral("Release %1").arg(ReleaseYear), frame);
    year->setObjectName(QStringLiteral("MMLabel2"));
    year->setGeometry(TextLeft, 66, TextWidth, 18);

    auto* manual = new TLinkLabel(QStringLiteral("Read the Tessaro manual"), frame);
    manual->setObjectName(QStringLiteral("MMLabel3"));
    manual->setGeometry(TextLeft, 104, TextWidth, 18);
    // The tool tip shows the manual's file address.
    manual->setToolTip(ManualAddress().toString());
    manual->OnClick = [this] { MMLabel3Click(); };
    MMLabel3_ = manual;

    auto* mail = new TLinkLabel(QStringLiteral("Write a mail about Tessaro"), frame);
    mail->setObjectName(QStringLiteral("MMLabel7"));
    mail->setGeometry(TextLeft, 128, TextWidth, 18);
    mail->OnClick = [this] { MMLabel7Click(); };
    MMLabel7_ = mail;

    Button1_ = new QPushButton(QStringLiteral("Close"), frame);
    Button1_->setObjectName(QStringLiteral("Button1"));
    // Close sits 16 pixels in from the bottom-right corner.
    Button1_->setGeometry(DesignWidth - 16 - 75, DesignHeight - 16 - 25, 75, 25);
    QObject::connect(Button1_, &QPushButton::clicked, this, [this] { Button1Click(); });
}

QUrl TFrmInfo::ManualAddress() const {
    // The folder and the file name are joined as they are, with no separator added, so one of them
    // must carry it.
    return QUrl::fromLocalFile(QString::fromStdString(programFolder_ + ManualFile));
}

QUrl TFrmInfo::MailAddress() const {
    // The address names no recipient, only the subject.
    return QUrl(QStringLiteral("mailto:?subject=Tessaro"));
}

void TFrmInfo::Button1Click() {
    hide();
}

void TFrmInfo::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show the program makes is centred; one given back by the window manager keeps its
    // position.
    if (event->spontaneous())
        return;
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // Example: on an available area of 1920 × 1040 at the origin, a 400 × 300 dialog moves to
    // (760, 370), centre to centre; with no screen it stays where it is.
    if (shown != nullptr)
        move(shown->availableGeometry().center() - rect().center());
}

void TFrmInfo::MMLabel3Click() {
    // With OpenAddress empty, both links do nothing.
    if (OpenAddress)
        OpenAddress(ManualAddress());
}

void TFrmInfo::MMLabel7Click() {
    if (OpenAddress)
        OpenAddress(MailAddress());
}
