// Files dropped on the main window's slots from a file manager (a text/uri-list of file://
// URLs), off screen: a drop loads the slot as Load does, and a drop of something that cannot be
// played shows the file source's error and leaves the slot as it was.
#include "WindowFixture.h"

#include "app/FileDrop.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "monitor/MMLevel.h"
#include "output/MMWavOut.h"
#include "sources/MMAudio.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace windowtest;

std::unique_ptr<QMimeData> UriList(const QList<QUrl>& urls) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

QUrl FileUrl(const std::string& path) {
    return QUrl::fromLocalFile(QFile::decodeName(path.c_str()));
}

// Whether the control welcomes the drag as it enters.
bool Welcomes(QWidget* control, const QMimeData& data) {
    QDragEnterEvent enter(control->rect().center(), Qt::CopyAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(control, &enter);
    return enter.isAccepted();
}

struct FileDropTest : WindowTest {
    // Drags the data onto the control and drops it there, as a file manager does; then lets the
    // drop's handling run.
    void Drop(QWidget* control, const QMimeData& data) {
        ASSERT_TRUE(Welcomes(control, data));
        QDropEvent drop(QPointF(control->rect().center()), Qt::CopyAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(control, &drop);
        EXPECT_TRUE(drop.isAccepted());
        for (int turn = 0; turn < 3; ++turn)
            platform::ProcessMessages();
    }
    void DropFile(QWidget* control, const std::string& path) {
        Drop(control, *UriList({FileUrl(path)}));
    }
};

TEST_F(FileDropTest, AFileDroppedOnAnyControlOfASlotLoadsThatSlotAsLoadDoes) {
    Start();
    form->BankGroup()->SetItemIndex(2);
    const std::string first = Wave("first take.wav", Ramp(kRate, 1));
    const std::string second = Wave("second.wav", Ramp(kRate / 2, 2));
    struct Case {
        int slot;
        std::function<QWidget*(int)> control;
        const char* what;
    };
    for (const Case& item : {
             Case{2, [&](int slot) { return form->PlayButton(slot); }, "Play"},
             Case{5, [&](int slot) { return form->LoadButton(slot); }, "Load"},
             Case{7, [&](int slot) { return form->StopButton(slot); }, "Stop"},
             Case{11, [&](int slot) { return form->ClearButton(slot); }, "Clear"},
             Case{12, [&](int slot) { return form->ProgressBar(slot); }, "progress bar"},
             Case{16, [&](int slot) { return form->SlotLevel(slot); }, "meter"},
         }) {
        SCOPED_TRACE(item.what);
        const std::string& path = item.slot % 2 == 0 ? first : second;
        DropFile(item.control(item.slot), path);
        EXPECT_EQ(form->PlayButton(item.slot)->text(),
                  QString::fromStdString(std::filesystem::path(path).filename().string()));
        EXPECT_EQ(form->AudioFile(item.slot)->GetFileName(), path);
        EXPECT_EQ(form->ProgressBar(item.slot)->Max(), item.slot % 2 == 0 ? 1000 : 500);
        EXPECT_EQ(Stored<std::string>(BankFileValueName(2, item.slot), "?"), path);
        EXPECT_FALSE(IsStored(BankFileValueName(0, item.slot)));
    }
    // As Load, a drop neither plays nor enables, and leaves the other slots alone.
    EXPECT_EQ(form->CurrentSlot(), 0);
    EXPECT_FALSE(device->DeviceOpen());
    EXPECT_FALSE(form->AudioFile(2)->Enabled());
    EXPECT_EQ(form->PlayButton(1)->text(), "Play");
    EXPECT_TRUE(errors.empty());

    // The next start finds the dropped files in their bank.
    form.reset();
    Store(kValueBank, int32_t{2});
    Start();
    EXPECT_EQ(form->PlayButton(16)->text(), "first take.wav");
    EXPECT_EQ(form->ProgressBar(5)->Max(), 500);
}

TEST_F(FileDropTest, WhatCannotBePlayedIsReportedWithItsSlotAndFileAndChangesNothing) {
    const std::vector<int16_t> playing = Ramp(kRate, 3);
    const std::string kept = Wave("kept.wav", playing);
    Store(BankFileValueName(0, 1), kept);
    Store(kValueComp, false); // the effect stage passes the file through untouched
    Start();
    // Slot 1 sounds while the drops land on it.
    Click(form->PlayButton(1));
    PlayFrames(2048);

    struct Case {
        const char* what;
        QUrl url;
        std::string message; // before the slot and the file it names
        std::string path;    // the file the message names
    };
    const std::string broken = files.Write("broken.wav", {'R', 'I', 'F', 'F', 1, 2, 3});
    const std::string text = files.Write("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    std::filesystem::create_directories(files.Path("a folder.wav"));
    for (const Case& item : {
             Case{"a damaged wave file", FileUrl(broken), "", broken},
             Case{"a text file", FileUrl(text), "This is not a valid Audiofile", text},
             Case{"a folder", FileUrl(files.Path("a folder.wav").string()),
                  "This is a folder, not an audio file", files.Path("a folder.wav").string()},
             Case{"a file that is gone", FileUrl(files.Path("gone.wav").string()),
                  "The file is missing", files.Path("gone.wav").string()},
             Case{"a web address", QUrl(QStringLiteral("https://example.org/jingle.wav")),
                  "This is not a valid Audiofile", ""},
         }) {
        SCOPED_TRACE(item.what);
        errors.clear();
        Drop(form->PlayButton(1), *UriList({item.url}));
        ASSERT_EQ(errors.size(), 1u);
        if (!item.message.empty()) {
            EXPECT_EQ(errors.front(), SlotMessage(item.message, 1, 'A', item.path));
        }
        EXPECT_TRUE(errors.front().ends_with(SlotMessage("", 1, 'A', item.path))) << errors.front();
        EXPECT_EQ(form->PlayButton(1)->text(), "kept.wav");
        EXPECT_EQ(form->AudioFile(1)->GetFileName(), kept);
        EXPECT_EQ(form->ProgressBar(1)->Max(), 1000);
        EXPECT_EQ(Stored<std::string>(BankFileValueName(0, 1), "?"), kept);
    }
    // The slot played on through every one of them, without a gap.
    PlayFrames(2048);
    EXPECT_TRUE(BeginsWith(Heard(), playing, 4096));
}

TEST_F(FileDropTest, ADragOfSeveralFilesOrOfNoFileIsRefused) {
    Start();
    const std::string one = Wave("one.wav", Ramp(kRate, 1));
    const std::string two = Wave("two.wav", Ramp(kRate, 2));
    const std::unique_ptr<QMimeData> several = UriList({FileUrl(one), FileUrl(two)});
    QMimeData words;
    words.setText(QString::fromStdString(one));
    for (const QMimeData* data :
         {static_cast<const QMimeData*>(several.get()), static_cast<const QMimeData*>(&words)}) {
        EXPECT_FALSE(Welcomes(form->PlayButton(3), *data));
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form->PlayButton(3), &drop);
        platform::ProcessMessages();
        EXPECT_EQ(form->PlayButton(3)->text(), "Play");
        EXPECT_TRUE(form->AudioFile(3)->GetFileName().empty());
    }
    EXPECT_TRUE(errors.empty());
}

} // namespace
