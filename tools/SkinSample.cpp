/*
 * Builds a sample main window in code and renders a picture of it with a menu and a drop-down list
 * open. Every control gets a fixed pixel geometry and an object name through Place, and AddSlot
 * and AudioPage build the repeated or nested parts. MakeSkinSample shows the window and stages
 * hover and press states. RenderSkinSample stages them again, grabs the window, then opens the
 * Settings menu and the device list in turn, grabs each and closes it. Finally it paints all the
 * shots onto one image. The names "play2", "stop2", "light", "settingsMenu" and "device" are
 * looked up with findChild, so they must match the names the builders give.
 */
#include "tools/SkinSample.h"

#include "app/SkinData.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>

#include <algorithm>

namespace {

// Hover and press, as if a mouse were there; a change of style may clear them.
void StageStates(QMainWindow& window) {
    // WA_UnderMouse makes the style draw the hover look with no cursor present, and setDown draws
    // the pressed look without a click.
    window.findChild<QPushButton*>("play2")->setAttribute(Qt::WA_UnderMouse);
    window.findChild<QPushButton*>("stop2")->setDown(true);
    window.findChild<QCheckBox*>("light")->setAttribute(Qt::WA_UnderMouse);
}

// The arguments go ahead of the parent, as Qt constructors take them: Place<QPushButton>(p,
// "close", r, "Close") becomes new QPushButton("Close", p). The parent then owns the widget.
template <typename Widget, typename... Args>
Widget* Place(QWidget* parent, const QByteArray& name, QRect geometry, Args&&... args) {
    auto* widget = new Widget(std::forward<Args>(args)..., parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    return widget;
}

// A slot as the main window draws it: the Play button, Clear, Stop and Load beside it, the
// progress bar below.
void AddSlot(QWidget* parent, int number, QPoint origin, const QString& caption, bool current) {
    // The number becomes a name suffix, so slot 1 gives "play1", "clear1", "stop1", "load1" and
    // "progress1".
    const QByteArray n = QByteArray::number(number);
    auto* play = Place<QPushButton>(parent, "play" + n, QRect(origin, QSize(145, 81)), caption);
    TSkinData::SetTextColor(play, current ? QColor(255, 0, 0) : QColor(0, 0, 0));
    // The side column sits 151 px right of the origin: the 145 px Play button plus a 6 px gap.
    const int x = origin.x() + 151;
    Place<QPushButton>(parent, "clear" + n, QRect(x, origin.y(), 50, 25), "Clear");
    // The three 25 px buttons at offsets 0, 28 and 56 end at 81, which is the Play button's
    // height.
    Place<QPushButton>(parent, "stop" + n, QRect(x, origin.y() + 28, 50, 25), "Stop");
    Place<QPushButton>(parent, "load" + n, QRect(x, origin.y() + 56, 50, 25), "Load");
    auto* progress =
        Place<QProgressBar>(parent, "progress" + n, QRect(origin.x(), origin.y() + 84, 145, 9));
    progress->setTextVisible(false);
    progress->setRange(0, 1000);
    // With the range 0..1000, the current slot's 420 shows a bar 42% full.
    progress->setValue(current ? 420 : 0);
}

// The page of the output preferences: the device list and the callback choice.
QWidget* AudioPage() {
    // The page is made without a parent; addTab later hands it to the tab widget.
    auto* page = new QWidget;
    auto* device = Place<QGroupBox>(page, "deviceGroup", QRect(8, 6, 246, 74), " Playback Device ");
    Place<QLabel>(device, "deviceLabel", QRect(10, 20, 226, 18),
                  "Select audio device to use for playback ");
    auto* combo = Place<QComboBox>(device, "device", QRect(10, 40, 226, 24));
    combo->addItems({"Default output (ALSA)", "HDA Intel PCH: ALC892 Analog",
                     "USB Audio CODEC: Studio Out", "PipeWire Sound Server"});
    auto* callback =
        Place<QGroupBox>(page, "callbackGroup", QRect(8, 86, 246, 96), " Playback Callback ");
    Place<QLabel>(callback, "callbackLabel", QRect(10, 20, 226, 18),
                  "Select the callback method to be used");
    Place<QRadioButton>(callback, "window", QRect(10, 42, 80, 20), "Window");
    // Radio buttons in one group box exclude each other, so only "thread" is checked.
    Place<QRadioButton>(callback, "thread", QRect(90, 42, 80, 20), "Thread")->setChecked(true);
    Place<QRadioButton>(callback, "interrupt", QRect(160, 42, 80, 20), "Interrupt")
        ->setEnabled(false);
    Place<QLabel>(callback, "callbackNote", QRect(10, 68, 226, 18),
                  "Changing this may improve stability");
    return page;
}

} // namespace

std::unique_ptr<QMainWindow> MakeSkinSample() {
    // The program's font, "MS Sans Serif" 8 pt or the nearest face the desktop has, is the
    // application's: under a skin, Qt passes no window's font on to its controls.
    QApplication::setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    auto window = std::make_unique<QMainWindow>();
    window->setObjectName("sample");
    window->setWindowTitle("Tessaro");

    // menuBar creates the bar on its first call, so the name set here is the one findChild later
    // sees.
    QMenuBar* bar = window->menuBar();
    bar->setObjectName("menuBar");
    bar->addMenu("File")->addAction("Close");
    QMenu* settings = bar->addMenu("Settings");
    settings->setObjectName("settingsMenu");
    settings->addAction("Program Skins");
    settings->addAction("Hotkeys");
    settings->addSeparator();
    settings->addAction("Wave Out device");
    // The separator counts among the menu's actions, so "Hotkeys" is at index 1 and this item is
    // at index 4.
    settings->addAction("Unavailable item")->setEnabled(false);
    bar->addMenu("About")->addAction("Info");

    auto* central = new QWidget;
    central->setObjectName("central");
    window->setCentralWidget(central);

    // Two slots and the master section, as in the main window.
    AddSlot(central, 1, QPoint(12, 10), "jingle-open.wav", true);
    // Slot 2 starts at x 230, clear of slot 1's side column, which ends at 12 + 151 + 50 = 213.
    AddSlot(central, 2, QPoint(230, 10), "Play", false);

    Place<QLabel>(central, "timeLabel", QRect(12, 118, 44, 22), "Time:");
    auto* time = Place<QLabel>(central, "time", QRect(58, 114, 120, 28), "1:05.432");
    QFont timeFont(QStringLiteral("Arial"), 12);
    timeFont.setBold(true);
    time->setFont(timeFont);
    auto* volume =
        Place<QSlider>(central, "volume", QRect(12, 146, 200, 26), Qt::Orientation::Horizontal);
    // The slider's range of 0..16384 puts 11000 at about two thirds.
    volume->setRange(0, 16384);
    volume->setValue(11000);
    Place<QCheckBox>(central, "comp", QRect(12, 178, 220, 20), "Compressor/ Limiter/ Enhancer")
        ->setChecked(true);
    Place<QCheckBox>(central, "light", QRect(12, 200, 220, 20), "Show Rizorazad");
    Place<QCheckBox>(central, "hotkeys", QRect(12, 222, 220, 20), "Hotkeys")->setChecked(true);
    auto* locked = Place<QCheckBox>(central, "locked", QRect(12, 244, 220, 20), "Disabled option");
    locked->setChecked(true);
    locked->setEnabled(false);

    auto* bank = Place<QGroupBox>(central, "bank", QRect(240, 118, 200, 74), " Load Bank  ");
    Place<QRadioButton>(bank, "bankA", QRect(12, 22, 86, 20), "Bank A")->setChecked(true);
    Place<QRadioButton>(bank, "bankB", QRect(104, 22, 86, 20), "Bank B");
    Place<QRadioButton>(bank, "bankC", QRect(12, 46, 86, 20), "Bank C");
    Place<QRadioButton>(bank, "bankD", QRect(104, 46, 86, 20), "Bank D");

    Place<QPushButton>(central, "close", QRect(240, 204, 62, 25), "Close");
    Place<QPushButton>(central, "disabled", QRect(308, 204, 70, 25), "Disabled")->setEnabled(false);
    auto* plain = Place<QPushButton>(central, "plain", QRect(384, 204, 56, 25), "Plain");
    plain->setProperty(TSkinData::TagProperty, TSkinData::PlainTag);

    // The output preferences.
    auto* tabs = Place<QTabWidget>(central, "tabs", QRect(462, 10, 266, 222));
    tabs->addTab(AudioPage(), "Audio");
    // The empty page adds a second tab, so that both a selected and an unselected tab show.
    tabs->addTab(new QWidget, "Advanced");
    // setDefault gives OK the default button's frame.
    Place<QPushButton>(central, "ok", QRect(582, 240, 70, 25), "OK")->setDefault(true);
    Place<QPushButton>(central, "cancel", QRect(658, 240, 70, 25), "Cancel");

    // Hot-key fields, a file name field and a file list, as the hot key editor and the open
    // dialog show them.
    Place<QLabel>(central, "hotkeyLabel1", QRect(12, 276, 60, 18), "File 1");
    Place<QKeySequenceEdit>(central, "hotkey1", QRect(12, 294, 64, 24), QKeySequence(Qt::Key_F1));
    Place<QLabel>(central, "hotkeyLabel13", QRect(84, 276, 60, 18), "File 13");
    Place<QKeySequenceEdit>(central, "hotkey13", QRect(84, 294, 64, 24),
                            QKeySequence(Qt::CTRL | Qt::Key_A));
    Place<QLabel>(central, "pathLabel", QRect(12, 326, 150, 18), "File name:");
    Place<QLineEdit>(central, "path", QRect(12, 344, 208, 24), "/srv/jingles/station-id.wav");
    auto* files = Place<QListWidget>(central, "files", QRect(240, 276, 200, 92));
    for (const char* name : {"ad-break-in.wav", "ad-break-out.wav", "news-bed.mp2",
                             "station-id.wav", "traffic.mp3", "weather-sting.wav", "zz-spare.atx"})
        files->addItem(name);
    // Row 3 is "station-id.wav", the file that the path field names.
    files->setCurrentRow(3);
    Place<QLabel>(central, "note", QRect(462, 276, 266, 18), "We recommend the number block 1-4");
    auto* choose = Place<QPushButton>(central, "choose", QRect(462, 300, 120, 25), "Program Skins");
    // A checkable button that is checked shows the latched, pushed-in look.
    choose->setCheckable(true);
    choose->setChecked(true);

    auto* statusText = new QLabel("Program Skins ");
    statusText->setObjectName("statusText");
    statusText->setAlignment(Qt::AlignCenter);
    window->statusBar()->setObjectName("status");
    // A stretch of 1 lets the label span the bar, so the centre alignment centres the text across
    // the whole strip.
    window->statusBar()->addWidget(statusText, 1);

    // The tab widget ends at 462 + 266 = 728, which leaves a 12 px margin in the 740 px width.
    window->resize(740, 440);
    window->show();
    // The states are staged after show, so that the window as first drawn already carries them.
    StageStates(*window);
    return window;
}

QImage RenderSkinSample(QMainWindow& window) {
    // A skin applied between making and rendering the window may have cleared the staged states.
    StageStates(window);
    // Pending layout and paint events run first, so that grab sees the current look.
    QApplication::processEvents();
    const QImage shot = window.grab().toImage();
    // The window's origin in global coordinates; subtracting it from the popup's top-level
    // position gives where the popup lies over the window.
    const QPoint client = window.mapToGlobal(QPoint(0, 0));

    // The "Settings" menu open on "Hotkeys", its item lit in the menu bar; the menu itself is
    // shown beside the window so that it hides nothing.
    QMenuBar* bar = window.menuBar();
    auto* settings = window.findChild<QMenu*>("settingsMenu");
    // Activating the menu's action lights it in the bar and opens the menu; the events let the
    // menu show before an item is chosen.
    bar->setActiveAction(settings->menuAction());
    QApplication::processEvents();
    settings->setActiveAction(settings->actions().at(1));
    // A grab of the window leaves out top-level popups, so the bar, while lit, and the menu are
    // grabbed on their own.
    const QImage barShot = bar->grab().toImage();
    const QImage menuShot = settings->grab().toImage();
    settings->hide();
    // The menu is closed and the bar unlit, so that the device list opens with no menu over it.
    bar->setActiveAction(nullptr);

    // The device list dropped down, where it opens.
    auto* combo = window.findChild<QComboBox*>("device");
    combo->showPopup();
    QApplication::processEvents();
    QWidget* popup = combo->view()->window();
    // Row 2 ("USB Audio CODEC: Studio Out") is made both current and selected, so that it draws
    // highlighted.
    combo->view()->setCurrentIndex(combo->model()->index(2, 0));
    combo->view()->selectionModel()->select(combo->model()->index(2, 0),
                                            QItemSelectionModel::ClearAndSelect);
    const QPoint popupAt = popup->pos() - client;
    const QImage popupShot = popup->grab().toImage();
    combo->hidePopup();
    QApplication::processEvents();

    constexpr int Margin = 16;
    // For example, a 740 px window and a 180 px menu give 740 + 180 + 32 = 952 px. The height is
    // the taller of the window and the menu with its two margins.
    QImage image(shot.width() + menuShot.width() + 2 * Margin,
                 std::max(shot.height(), menuShot.height() + 2 * Margin), QImage::Format_RGB32);
    // The fill shows wherever no shot is painted, such as around the menu.
    image.fill(QColor(0x6b, 0x70, 0x78)); // a neutral desktop
    QPainter painter(&image);
    painter.drawImage(0, 0, shot);
    // Painting the bar over the window's own bar replaces the unlit Settings item with the lit
    // one.
    painter.drawImage(bar->mapTo(&window, QPoint(0, 0)), barShot);
    painter.drawImage(popupAt, popupShot);
    // The menu goes Margin px right of the window shot and Margin px from the top.
    painter.drawImage(shot.width() + Margin, Margin, menuShot);
    return image;
}
