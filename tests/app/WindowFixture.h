// The main window's test fixture: the real chain on a virtual device stepped by the test, a
// settings store of each test's own, the error box and message boxes caught, and helpers that
// drive the window as a person does and listen to what it plays.
#pragma once

#include "app/Program.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/Threads.h"
#include "platform/WaveOutVirtual.h"
#include "support/CodecFixture.h"
#include "support/MainThreadPump.h"
#include "support/WavFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace windowtest {

using namespace testsupport;

inline constexpr int kRate = 44100;

// A stereo ramp whose frames all differ, so that a frame out of place shows.
inline std::vector<int16_t> Ramp(int frames, int seed) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>((i * 37 + seed) % 20011 - 10000);
        samples[2 * i + 1] = static_cast<int16_t>(-((i * 53 + seed) % 20011 - 10000));
    }
    return samples;
}

inline std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) // nothing heard: no buffers to copy between
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Answers the next open dialog as a person does: types the path into its file name field and
// presses Return; an empty path presses Escape.
inline void AnswerOpenDialog(const std::string& path) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (path.empty() || name == nullptr) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
        // The dialog has the keyboard, as on a desktop.
        QApplication::setActiveWindow(dialog);
        name->setFocus();
        QTest::keyClicks(name, QString::fromStdString(path));
        QTest::keyClick(name, Qt::Key_Return);
    });
    poll->start(5);
}

struct WindowTest : ::testing::Test {
    TempDir config; // the settings store's folder
    TempDir files;
    std::shared_ptr<TVirtualWaveOutService> device =
        std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 1);
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TProgram> program; // the whole program, with its small windows
    std::vector<std::string> errors;   // what the error box showed
    std::vector<std::string> boxes;    // what message boxes showed

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.Path("").c_str(), 1);
        SetWaveOutService(device);
        platform::SetExceptionHandler([this](const std::string& text) { errors.push_back(text); });
        platform::SetMessageBoxHandler(
            [this](const std::string& text, const std::string&) { boxes.push_back(text); });
    }
    void TearDown() override {
        program.reset();
        form.reset();
        SetWaveOutService(nullptr);
        platform::SetExceptionHandler(nullptr);
        platform::SetMessageBoxHandler(nullptr);
    }

    TForm1& Start() {
        form = std::make_unique<TForm1>();
        form->show();
        return *form;
    }
    // The program as it starts: its windows in their order, then the main window shown.
    TForm1& StartProgram() {
        program = std::make_unique<TProgram>();
        program->Form().show();
        return program->Form();
    }
    // The main window, alone or the program's.
    TForm1& Form() { return program ? program->Form() : *form; }

    std::string Wave(const std::string& name, const std::vector<int16_t>& samples) {
        return files.Write(name, MakeWave(PcmFormat(2, kRate, 16), Bytes(samples)));
    }

    // Plays `frames` frames on the stepped device, one buffer at a time, each refilled before
    // the next plays.
    void PlayFrames(int64_t frames) {
        TMMWaveOut* out = Form().WaveOut();
        for (int64_t played = 0; played < frames; played += 1024) {
            device->Advance(std::min<int64_t>(1024, frames - played));
            ASSERT_TRUE(PumpUntil([&] { return out->PendingCount() == out->QueuedCount(); }));
        }
    }
    std::vector<int16_t> Heard() { return Samples(device->Captured()); }

    void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // The settings store as a run before this one left it, and as this run leaves it.
    static void Store(const std::string& name, const TRegValue& value) {
        RegWriteValue(kSettingsRoot, kSettingsKey, name, value);
    }
    template <typename T> static T Stored(const std::string& name, T missing) {
        return std::get<T>(RegReadValue(kSettingsRoot, kSettingsKey, name, missing));
    }
    // Whether anything is stored under the name.
    static bool IsStored(const std::string& name) {
        return Stored<int32_t>(name, 1) != 1 || Stored<int32_t>(name, 2) != 2 ||
               Stored<std::string>(name, "?") != "?";
    }
    void Load(int slot, const std::string& path) {
        AnswerOpenDialog(path);
        Click(Form().LoadButton(slot));
    }
};

// An error of a slot as the window shows it: the message, then the slot, its bank and its file.
inline std::string SlotMessage(const std::string& message, int slot, char bank,
                               const std::string& path) {
    return message + "\nSlot " + std::to_string(slot) + " of Bank " + bank +
           (path.empty() ? std::string(", no file") : ": " + path);
}

// Pixels of a control's picture that are clearly red, as the current slot's caption is.
inline int RedPixels(QWidget* control) {
    const QImage image = control->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor color = image.pixelColor(x, y);
            count += color.red() > 180 && color.green() < 90 && color.blue() < 90 ? 1 : 0;
        }
    return count;
}

// The first millisecond of a file fades in, and so does the last one out.
inline constexpr int kFadeFrames = 45;

// Whether `heard` begins with `file`, but for the fade at its start.
inline ::testing::AssertionResult BeginsWith(const std::vector<int16_t>& heard,
                                             const std::vector<int16_t>& file, int frames) {
    if (heard.size() < 2u * frames)
        return ::testing::AssertionFailure() << "only " << heard.size() / 2 << " frames heard";
    for (int i = 2 * kFadeFrames; i < 2 * frames; ++i)
        if (heard[static_cast<std::size_t>(i)] != file[static_cast<std::size_t>(i)])
            return ::testing::AssertionFailure() << "sample " << i << " differs";
    return ::testing::AssertionSuccess();
}

} // namespace windowtest
