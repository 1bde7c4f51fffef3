// The skin engine on the sample window: every skin file loads and restyles it readably, leaving
// the program's own text colours and the plain controls alone; unusable files are refused whole;
// the built-in look, the plain style and marks that follow tags and parents.
#include "SkinFiles.h"

#include "app/SkinData.h"
#include "tools/SkinSample.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

using namespace skintest;

QImage Grab(QWidget& widget) {
    QApplication::processEvents();
    return widget.grab().toImage();
}

QWidget* Find(QMainWindow& window, const char* name) {
    auto* widget = window.findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// A widget's rectangle in the window's picture.
QRect RectOf(QMainWindow& window, QWidget* widget) {
    return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
}
QRect RectOf(QMainWindow& window, const char* name) {
    return RectOf(window, Find(window, name));
}

// Relative luminance and contrast ratio as used for readable text (1 … 21).
double Luminance(QRgb rgb) {
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) +
           0.0722 * channel(qBlue(rgb));
}
double Contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The contrast of text in an area that it does not fill: the area's median luminance is its
// background, the pixel farthest from it the text. Only pixels the filter admits count as text.
template <typename Filter> double TextContrast(const QImage& shot, QRect area, Filter isText) {
    area &= shot.rect();
    std::vector<double> luminances;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            luminances.push_back(Luminance(shot.pixel(x, y)));
    }
    if (luminances.empty())
        return 0;
    std::nth_element(luminances.begin(), luminances.begin() + luminances.size() / 2,
                     luminances.end());
    const double background = luminances[luminances.size() / 2];
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (isText(shot.pixel(x, y)))
                best = std::max(best, Contrast(background, Luminance(shot.pixel(x, y))));
        }
    }
    return best;
}
double TextContrast(const QImage& shot, QRect area) {
    return TextContrast(shot, area, [](QRgb) { return true; });
}

bool IsRed(QRgb rgb) {
    return qRed(rgb) > 180 && qGreen(rgb) < 90 && qBlue(rgb) < 90;
}
bool IsBlack(QRgb rgb) {
    return std::max({qRed(rgb), qGreen(rgb), qBlue(rgb)}) < 70;
}
template <typename Filter> int Count(const QImage& shot, QRect area, Filter filter) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            count += filter(shot.pixel(x, y)) ? 1 : 0;
    }
    return count;
}

// A spot of the central area that no control covers: the window's own background.
QPoint BackgroundSpot(QMainWindow& window) {
    return Find(window, "central")->mapTo(&window, QPoint(221, 60));
}

struct SkinTest : ::testing::Test {
    void TearDown() override { EXPECT_TRUE(qApp->styleSheet().isEmpty()); }
};

// ---- the fourteen skins ---------------------------------------------------------------------

struct EachSkin : SkinTest, ::testing::WithParamInterface<const char*> {};

TEST_P(EachSkin, RestylesReadablyAndLeavesTheProgramsColoursAndPlainControlsAlone) {
    TSkinData skin;
    auto window = MakeSkinSample();
    skin.SetActive(false);
    const QImage plain = Grab(*window);
    // Not its edges, which blend with the window; the menu bar's height may move it.
    const QRect plainButtonThen = RectOf(*window, "plain").adjusted(4, 4, -4, -4);
    skin.SetActive(true);

    const std::string path = SkinPath(GetParam());
    ASSERT_NO_THROW(skin.SetSkinFile(path));
    EXPECT_EQ(skin.SkinFile(), path);
    const QImage shot = Grab(*window);

    // Fonts stay the program's: the geometry of its windows is fixed.
    const QFont programFont = QApplication::font();
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QFont expected = widget->objectName() == "time" ? QFont("Arial", 12) : programFont;
        EXPECT_EQ(widget->font().family(), expected.family()) << widget->objectName().toStdString();
        EXPECT_EQ(widget->font().pointSizeF(), expected.pointSizeF())
            << widget->objectName().toStdString();
    }

    // A new look: the window's background and the face of a Play button.
    const QPoint background = BackgroundSpot(*window);
    EXPECT_NE(plain.pixel(background), shot.pixel(background));
    const QRect face = RectOf(*window, "play2");
    EXPECT_TRUE(plain.pixel(face.topLeft() + QPoint(8, 8)) !=
                    shot.pixel(face.topLeft() + QPoint(8, 8)) ||
                plain.pixel(face.bottomLeft() + QPoint(8, -8)) !=
                    shot.pixel(face.bottomLeft() + QPoint(8, -8)));

    // The control tagged plain is drawn exactly as without a skin.
    const QRect plainButton = RectOf(*window, "plain").adjusted(4, 4, -4, -4);
    EXPECT_TRUE(plain.copy(plainButtonThen) == shot.copy(plainButton));

    // The current slot's Play text stays red, the others' black, readable on their faces.
    const QRect play1 = RectOf(*window, "play1").adjusted(4, 4, -4, -4);
    const QRect play2 = RectOf(*window, "play2").adjusted(4, 4, -4, -4);
    EXPECT_GT(Count(shot, play1, IsRed), 20);
    EXPECT_EQ(Count(shot, play2, IsRed), 0);
    EXPECT_GT(Count(shot, play2, IsBlack), 20);
    EXPECT_GE(TextContrast(shot, play1, IsRed), 3.0);
    EXPECT_GE(TextContrast(shot, play2, IsBlack), 4.5);

    // Text against its background, where text is drawn on the window, on panels, in fields,
    // lists, tabs, the menu bar and the status strip. Indicators and borders are left out.
    std::vector<std::pair<const char*, QRect>> texts = {
        {"time label", RectOf(*window, "timeLabel")},
        {"time display", RectOf(*window, "time")},
        {"check box", RectOf(*window, "comp").adjusted(24, 0, 0, 0)},
        {"radio button", RectOf(*window, "bankA").adjusted(22, 0, 0, 0)},
        {"label in a group", RectOf(*window, "deviceLabel")},
        {"button", RectOf(*window, "close").adjusted(4, 4, -4, -4)},
        {"line edit", RectOf(*window, "path").adjusted(4, 4, -4, -4)},
        {"hot-key field", RectOf(*window, "hotkey1").adjusted(4, 4, -4, -4)},
        {"status strip", RectOf(*window, "statusText").adjusted(0, 2, 0, -2)},
    };
    auto* files = static_cast<QListWidget*>(Find(*window, "files"));
    for (const int row : {0, 3}) {
        const QRect item = files->visualItemRect(files->item(row));
        texts.emplace_back(
            row == 3 ? "selected list item" : "list item",
            QRect(files->viewport()->mapTo(window.get(), item.topLeft()), item.size())
                .adjusted(2, 0, -2, 0));
    }
    QTabBar* tabBar = static_cast<QTabWidget*>(Find(*window, "tabs"))->tabBar();
    for (const int tab : {0, 1}) {
        const QRect rect = tabBar->tabRect(tab);
        texts.emplace_back(
            tab == 0 ? "selected tab" : "tab",
            QRect(tabBar->mapTo(window.get(), rect.topLeft()), rect.size()).adjusted(4, 4, -4, -3));
    }
    QMenuBar* bar = window->menuBar();
    const QRect menu = bar->actionGeometry(bar->actions().at(1));
    texts.emplace_back(
        "menu bar",
        QRect(bar->mapTo(window.get(), menu.topLeft()), menu.size()).adjusted(2, 2, -2, -2));
    for (const auto& [what, area] : texts)
        EXPECT_GE(TextContrast(shot, area), 4.5) << what;
}

INSTANTIATE_TEST_SUITE_P(SkinFiles, EachSkin, ::testing::ValuesIn(SkinFiles),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return "Skin" + std::to_string(param.index + 1);
                         });

// Each skin looks like itself: no two share the colours of the window, the Play face, the menu
// bar, the progress bar's chunk and the selection.
TEST_F(SkinTest, TheFourteenSkinsLookClearlyDifferent) {
    TSkinData skin;
    auto window = MakeSkinSample();
    auto* files = static_cast<QListWidget*>(Find(*window, "files"));
    const QPoint spots[] = {
        BackgroundSpot(*window),
        RectOf(*window, "play2").topLeft() + QPoint(8, 8),
        RectOf(*window, "menuBar").topRight() + QPoint(-20, 4),
        RectOf(*window, "progress1").topLeft() + QPoint(20, 4),
        files->viewport()->mapTo(window.get(),
                                 files->visualItemRect(files->item(3)).topRight() + QPoint(-4, 2)),
    };
    std::vector<std::vector<QRgb>> looks;
    for (const char* file : SkinFiles) {
        skin.SetSkinFile(SkinPath(file));
        const QImage shot = Grab(*window);
        std::vector<QRgb> look;
        for (const QPoint& spot : spots)
            look.push_back(shot.pixel(spot));
        looks.push_back(look);
    }
    const auto distance = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
               std::abs(qBlue(a) - qBlue(b));
    };
    for (std::size_t i = 0; i < looks.size(); ++i) {
        for (std::size_t j = i + 1; j < looks.size(); ++j) {
            int largest = 0;
            for (std::size_t spot = 0; spot < std::size(spots); ++spot)
                largest = std::max(largest, distance(looks[i][spot], looks[j][spot]));
            EXPECT_GE(largest, 60) << SkinFiles[i] << " and " << SkinFiles[j];
        }
    }
}

// ---- unusable files -------------------------------------------------------------------------

// The bytes of a literal, zero bytes included, without its terminating zero.
template <std::size_t Size> QByteArray Bytes(const char (&text)[Size]) {
    return QByteArray(text, Size - 1);
}

TEST_F(SkinTest, RefusesAnUnusableFileWholeAndKeepsTheCurrentLook) {
    struct Case {
        const char* what;
        QByteArray content; // written to the file unless it is missing or a folder
        const char* inMessage;
    };
    const QByteArray huge = "QWidget { color: red; }\n" + QByteArray(TSkinData::MaxFileSize, ' ');
    const Case cases[] = {
        {"missing", {}, "not found"},
        {"folder", {}, "not a file"},
        {"empty", "", "empty"},
        {"blank", " \n\t\r\n", "empty"},
        {"only comments", "/* nothing here */\n", "no style rules"},
        {"not text", Bytes("QWidget { color: \xff\xfe red; }"), "not UTF-8"},
        {"a zero byte", Bytes("QWidget { color: red; }\0"), "not UTF-8"},
        {"too large", huge, "larger"},
        {"rule not closed before the next", "QPushButton { color: red;\nQLabel { color: blue; }",
         "line 2"},
        {"rule not closed at the end", "QPushButton { color: red;", "closing"},
        {"stray brace", "QPushButton { color: red; }\n}", "line 2"},
        {"declaration outside a rule", "color: red;", "before the rule"},
        {"declaration without ':'", "QPushButton { color red; }", "without ':'"},
        {"declaration without value", "QPushButton { color: ; }", "without a value"},
        {"unknown combinator", "QPushButton + QLabel { color: red; }", "'+'"},
        {"empty selector in a list", "QPushButton, { color: red; }", "empty selector"},
        {"attribute not closed", "QPushButton[flat=\"true\" { color: red; }", "']'"},
        {"state without a name", "QPushButton: { color: red; }", "name missing"},
        {"comment not closed", "QPushButton { color: red; }\n/* the end", "line 2"},
        {"string not closed", "QLabel { font-family: \"DejaVu Sans; }", "string"},
        {"at-rule", "@import url(other.skn);\n", "@-rules"},
        {"missing image", "QCheckBox::indicator { image: url(parts/none.png); }", "not there"},
        {"bracket not closed",
         "QPushButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1; }", "')'"},
        {"a rule Qt refuses",
         "QLabel { color: red; }\nQPushButton { background: qlineargradient(x1:0, y1:[0); }",
         "line 2: a rule Qt does not accept"},
        {"good rule, then a broken one", "QPushButton { background: red; }\nQLabel { color: blue; ",
         "closing"},
    };

    TSkinData skin;
    const std::string current = SkinPath("mxskin59.skn");
    skin.SetSkinFile(current);
    auto window = MakeSkinSample();
    const QImage before = Grab(*window);
    const QString sheet = qApp->styleSheet();

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string path = folder.filePath(QString("skin%1.skn").arg(index++)).toStdString();
        if (std::string_view(test.what) == "folder") {
            path = folder.path().toStdString();
        } else if (std::string_view(test.what) != "missing") {
            QFile file(QString::fromStdString(path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(test.content);
        }
        try {
            skin.SetSkinFile(path);
            ADD_FAILURE() << "no exception";
        } catch (const ESkinError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(test.inMessage), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(skin.SkinFile(), current);
        EXPECT_EQ(qApp->styleSheet(), sheet);
    }
    EXPECT_TRUE(Grab(*window) == before);
}

// ---- the built-in look, the plain style, marks ----------------------------------------------

// The pictures of controls that keep no state of their own across a change of style (a list
// scrolls to keep its current item in view when its metrics change).
std::vector<QImage> Looks(QMainWindow& window) {
    QApplication::processEvents();
    std::vector<QImage> looks;
    for (const char* name : {"menuBar", "play1", "close", "comp", "volume", "progress1", "bank",
                             "tabs", "time", "path", "statusText"})
        looks.push_back(Find(window, name)->grab().toImage());
    return looks;
}

TEST_F(SkinTest, ShowsTheBuiltInLookUntilAFileIsChosenAndThePlainStyleWhileInactive) {
    auto window = MakeSkinSample(); // made before the engine: it must be marked too
    const auto plain = Looks(*window);
    {
        TSkinData skin;
        EXPECT_TRUE(skin.Active());
        EXPECT_EQ(skin.SkinFile(), "");
        const auto builtIn = Looks(*window);
        EXPECT_FALSE(builtIn == plain);

        // The built-in look is the studio skin.
        skin.SetSkinFile(SkinPath("mxskin56.skn"));
        EXPECT_TRUE(Looks(*window) == builtIn);

        // Inactive: plain, also when a file is chosen meanwhile; active again: that file.
        skin.SetActive(false);
        EXPECT_TRUE(Looks(*window) == plain);
        skin.SetSkinFile(SkinPath("mxskin30.skn"));
        EXPECT_TRUE(Looks(*window) == plain);
        skin.SetActive(true);
        const auto chosen = Looks(*window);
        EXPECT_FALSE(chosen == plain);
        EXPECT_FALSE(chosen == builtIn);
    }
    // Gone with the engine.
    EXPECT_TRUE(Looks(*window) == plain);
}

// The colour that covers most of a picture.
QRgb Background(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    }
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

TEST_F(SkinTest, PlainTagsTakeEffectAtOnceAndTheControlsPartsFollowThem) {
    TSkinData skin;
    auto window = MakeSkinSample();
    const auto look = [&](const char* name) {
        QApplication::processEvents();
        return Find(*window, name)->grab().toImage();
    };
    auto* combo = static_cast<QComboBox*>(Find(*window, "device"));
    const auto list = [&] {
        combo->showPopup();
        QApplication::processEvents();
        const QImage image = combo->view()->grab().toImage();
        combo->hidePopup();
        return image;
    };
    skin.SetActive(false);
    const QImage plainClose = look("close"), plainHotkey = look("hotkey1"), plainList = list(),
                 plainBank = look("bankA");
    skin.SetActive(true);
    const QImage skinnedClose = look("close"), skinnedHotkey = look("hotkey1"),
                 skinnedList = list();
    ASSERT_FALSE(skinnedClose == plainClose);

    Find(*window, "close")->setProperty(TSkinData::TagProperty, TSkinData::PlainTag);
    EXPECT_TRUE(look("close") == plainClose);
    Find(*window, "close")->setProperty(TSkinData::TagProperty, 0);
    EXPECT_TRUE(look("close") == skinnedClose);

    // The hot-key field's inner line edit and the drop-down's list are parts of their controls:
    // they show the plain colours (their metrics may differ by a pixel under a style sheet).
    ASSERT_NE(Background(skinnedHotkey), Background(plainHotkey));
    ASSERT_NE(Background(skinnedList), Background(plainList));
    Find(*window, "hotkey1")->setProperty(TSkinData::TagProperty, TSkinData::PlainTag);
    EXPECT_EQ(Background(look("hotkey1")), Background(plainHotkey));
    combo->setProperty(TSkinData::TagProperty, TSkinData::PlainTag);
    EXPECT_EQ(Background(list()), Background(plainList));

    // A plain group keeps its own controls skinned: they are controls, not parts.
    Find(*window, "bank")->setProperty(TSkinData::TagProperty, TSkinData::PlainTag);
    EXPECT_FALSE(look("bankA") == plainBank);
}

// A widget polished while it was a window of its own, then put into a window, is a control.
TEST_F(SkinTest, AWidgetPutIntoAWindowIsSkinnedAsAControl) {
    TSkinData skin;
    auto window = MakeSkinSample();
    QWidget* close = Find(*window, "close");
    auto* late = new QPushButton("Close");
    late->ensurePolished();
    late->setParent(close->parentWidget());
    late->setGeometry(close->geometry().translated(0, 40));
    late->show();
    QApplication::processEvents();
    EXPECT_TRUE(late->grab().toImage() == close->grab().toImage());
}

TEST_F(SkinTest, TextColourSetByTheProgramWinsInEverySkinState) {
    TSkinData skin;
    auto window = MakeSkinSample();
    QWidget* play = Find(*window, "play2"); // hovered
    const QRect area = RectOf(*window, play).adjusted(4, 4, -4, -4);
    for (const char* file : SkinFiles) {
        SCOPED_TRACE(file);
        skin.SetSkinFile(SkinPath(file));
        TSkinData::SetTextColor(play, QColor(255, 0, 0));
        EXPECT_GT(Count(Grab(*window), area, IsRed), 20);
        static_cast<QPushButton*>(play)->setDown(true);
        EXPECT_GT(Count(Grab(*window), area, IsRed), 20);
        static_cast<QPushButton*>(play)->setDown(false);
        TSkinData::SetTextColor(play, QColor(0, 0, 0));
        EXPECT_EQ(Count(Grab(*window), area, IsRed), 0);
    }
}

} // namespace

// ---- a skin only styles ---------------------------------------------------------------------

// Images come from the skin's own folder only: a declaration whose url() leads anywhere else is
// dropped, and the rest of the skin applies.
TEST_F(SkinTest, ReadsImagesFromItsOwnFolderOnly) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dir(root.path());
    ASSERT_TRUE(dir.mkpath("skin/parts"));
    ASSERT_TRUE(QFile::copy(":/tessaro/skins/parts/check-black.png",
                            dir.filePath("skin/parts/inside.png")));
    ASSERT_TRUE(QFile::copy(":/tessaro/skins/parts/check-black.png", dir.filePath("secret.png")));
    ASSERT_TRUE(QFile::link(dir.filePath("secret.png"), dir.filePath("skin/parts/out.png")));
    const QString secret = dir.filePath("secret.png");

    struct Case {
        const char* what;
        QString url;
    };
    const Case outside[] = {
        {"an absolute path", secret},
        {"an absolute path, quoted", "\"" + secret + "\""},
        {"a path that climbs out", "../secret.png"},
        {"a path that climbs out and back", "parts/../../skin/parts/inside.png"},
        {"a link that leads out", "parts/out.png"},
        {"a compiled-in resource", ":/tessaro/skins/parts/check-black.png"},
        {"a resource address", "qrc:/tessaro/skins/parts/check-black.png"},
        {"a file address", "'file:" + secret + "'"},
    };
    TSkinData skin;
    const QString file = dir.filePath("skin/test.skn");
    for (const Case& test : outside) {
        SCOPED_TRACE(test.what);
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(("QCheckBox::indicator { image: url(" + test.url +
                   "); width: 13px; }\nQPushButton { color: #123456; }\n"
                   "QRadioButton::indicator { image: url(parts/inside.png); }\n")
                      .toUtf8());
        out.close();
        ASSERT_NO_THROW(skin.SetSkinFile(file.toStdString()));
        EXPECT_FALSE(skin.Sheet().contains("secret")) << skin.Sheet().toStdString();
        EXPECT_FALSE(skin.Sheet().contains("check-black")) << skin.Sheet().toStdString();
        EXPECT_EQ(skin.Sheet().count("image:"), 1) << "the declaration goes";
        EXPECT_TRUE(skin.Sheet().contains("width: 13px")) << "the rest of its rule stays";
        EXPECT_TRUE(skin.Sheet().contains("color: #123456"));
        EXPECT_TRUE(skin.Sheet().contains(
            QString("url(\"%1\")").arg(dir.filePath("skin/parts/inside.png"))))
            << skin.Sheet().toStdString();
    }
}

// A skin never changes what a control holds or does: every declaration that would set a property
// is dropped, whatever its case or spacing, and the controls keep their state.
TEST_F(SkinTest, NeverChangesAControlsStateOrValue) {
    TSkinData skin;
    auto window = MakeSkinSample();
    QApplication::processEvents();
    auto* close = Find(*window, "close");
    auto* volume = static_cast<QSlider*>(Find(*window, "volume"));
    auto* comp = static_cast<QCheckBox*>(Find(*window, "comp"));
    auto* path = static_cast<QLineEdit*>(Find(*window, "path"));
    const int value = volume->value();
    const QString text = path->text();

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath("props.skn");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("QPushButton { qproperty-enabled: false; color: #123456; }\n"
              "QSlider { QPROPERTY-value : 0 ; }\n"
              "QCheckBox {\n  qProperty-checked:false }\n"
              "QLineEdit { background: white; qproperty-text: \"changed\" }\n"
              "QWidget { qproperty-toolTip: \"skinned\" }\n"
              "QPushButton { border: 1px solid rgb(1, 2, 3); }\n"
              // A value this reader takes whole but Qt would end at the first ')'.
              "QPushButton { background: rgb(a(;x);qproperty-enabled:false;) }\n");
    out.close();
    ASSERT_NO_THROW(skin.SetSkinFile(file.toStdString()));
    window->show();
    QApplication::processEvents();

    EXPECT_FALSE(skin.Sheet().contains("qproperty", Qt::CaseInsensitive))
        << skin.Sheet().toStdString();
    EXPECT_TRUE(skin.Sheet().contains("color: #123456")) << "what styles stays";
    EXPECT_TRUE(skin.Sheet().contains("background: white"));
    EXPECT_TRUE(close->isEnabled());
    EXPECT_EQ(volume->value(), value);
    EXPECT_TRUE(comp->isChecked());
    EXPECT_EQ(path->text().toStdString(), text.toStdString());
    EXPECT_TRUE(close->toolTip().isEmpty());
}
