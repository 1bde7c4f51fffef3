// The main window driven by a long seeded random run of what a person does on air: Play of any
// slot by click and by hot key, Stop, Escape, bank changes, Load through the open dialog (good
// files, files the sources refuse, a cancelled dialog), Clear, the master volume, the effect
// stage, the light shows and the hot keys switched. The real chain plays into a virtual device
// stepped by the test; after every step a model of what the window should do is held against
// what it does:
//   - at most one file source is enabled, and only the slots of the current bank are loaded;
//   - the device has heard only the slot fired last, from its start, at the master volume of
//     the moment each buffer was filled (every file is a ramp whose frames all differ);
//   - the settings store holds exactly the slots loaded and cleared, and every Play caption
//     shows the file stored for its slot in the current bank;
//   - the error box showed exactly the errors of the files the sources refuse.
//
// TESSARO_SOAK_STEPS (300 by default) and TESSARO_SOAK_SEED (fixed by default) set the run;
// scripts/soak makes a long run (100000 steps) with a fresh seed. A failure names its seed and
// the step to repeat it with, and the steps that led there.
#include "WindowFixture.h"

#include "app/Controls.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "monitor/MMLight.h"
#include "output/MMWavOut.h"
#include "platform/Registry.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "sources/MMAudio.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QSlider>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace windowtest;

constexpr int kBanks = 4;
constexpr int kBufferFrames = 1024; // the output's buffers: 4096 bytes of 16-bit stereo
constexpr int kQueuedBuffers = 10;  // filled by StartDevice before the device plays
// The last millisecond of a file fades out; its frames are not compared.
constexpr int kFadeOutFrames = 100;

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct SoakFile {
    std::string path;
    std::vector<int16_t> samples; // empty for a file the sources refuse
    int64_t Frames() const { return static_cast<int64_t>(samples.size()) / 2; }
};

// The state of the chain when the output filled one of its buffers.
struct Fill {
    int32_t gain = 16384;
    bool effect = false; // the effect module changed the sound: not compared
    bool ended = false;  // the sounding slot was loaded anew or cleared before this fill
};

// What the window should be doing.
struct Model {
    int bank = 0;
    std::array<std::array<std::optional<std::string>, TForm1::Slots + 1>, kBanks> stored;
    std::array<std::optional<std::string>, kBanks> directory;
    std::array<std::string, TForm1::Slots + 1> caption;
    std::array<std::string, TForm1::Slots + 1> loaded; // each slot's source's file
    int current = 0;                                   // the slot fired last
    int red = 0; // the slot whose Play caption is red, 0 for none
    int volume = 16384;
    bool effect = false, lights = false, hotkeys = true;
    size_t errors = 0;

    // The sound: the device open, playing `file` (nullptr: a slot without file), `heard`
    // frames heard since Play, one Fill per buffer filled since then.
    bool open = false;
    const SoakFile* file = nullptr;
    int64_t heard = 0;
    bool ended = false;
    std::vector<Fill> fills;

    Fill Now() const { return {volume, effect, ended}; }
};

class SoakTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        seed_ = EnvironmentNumber("TESSARO_SOAK_SEED", 20261212);
        steps_ = static_cast<int>(EnvironmentNumber("TESSARO_SOAK_STEPS", 300));
        random_.seed(seed_);
        // Lengths around and across the buffer size, from shorter than one buffer to seconds.
        int seed = 1;
        for (const int frames : {700, 2500, 9000, 30011, 70000, 150000}) {
            const std::vector<int16_t> ramp = Ramp(frames, seed * 997);
            good_.push_back({Wave("take " + std::to_string(seed) + ".wav", ramp), ramp});
            ++seed;
        }
        refused_.push_back(
            {files.Write("cut short.wav", {'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W'}), {}});
        refused_.push_back(
            {files.Write("notes.wav", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'}), {}});
    }

    // ---- the run

    void Run() {
        std::printf("soak: seed %llu, %d steps\n", static_cast<unsigned long long>(seed_), steps_);
        const auto began = std::chrono::steady_clock::now();
        // A run before this one left some slots in bank A, and the effect stage off so that
        // the files are heard as they are.
        for (int slot = 1; slot <= 4; ++slot) {
            const SoakFile& file = Pick(good_);
            Store(BankFileValueName(0, slot), file.path);
            model_.stored[0][static_cast<size_t>(slot)] = file.path;
        }
        Store(kValueComp, false);
        Start();
        Restored(0);
        CheckWindow();
        for (int step = 1; step <= steps_ && !HasFailure(); ++step) {
            step_ = step;
            RunOne();
            if (step % 10000 == 0)
                std::printf("soak: %d steps, %lld frames heard\n", step,
                            static_cast<long long>(framesHeard_));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (HasFailure()) {
            std::ostringstream trail;
            for (const std::string& line : recent_)
                trail << "\n  " << line;
            ADD_FAILURE() << "soak: seed " << seed_ << " failed at step " << step_
                          << "; repeat with TESSARO_SOAK_SEED=" << seed_
                          << " TESSARO_SOAK_STEPS=" << step_ << "; the last steps:" << trail.str();
            return;
        }
        std::printf("soak: %d steps passed in %.1f s (seed %llu): %lld frames heard, %lld "
                    "samples compared, %d plays, %d loads, %d errors shown as expected\n",
                    steps_, seconds, static_cast<unsigned long long>(seed_),
                    static_cast<long long>(framesHeard_), static_cast<long long>(compared_), plays_,
                    loads_, static_cast<int>(model_.errors));
    }

    void RunOne() {
        const int slot = Uniform(1, TForm1::Slots);
        // With the effect stage on, what is heard is not compared: it goes off again soon.
        const int choice = model_.effect && Uniform(0, 3) == 0 ? 75 : Uniform(0, 99);
        std::string op;
        if (choice < 16) {
            op = "click Play " + std::to_string(slot);
            Click(Form().PlayButton(slot));
            Played(slot);
        } else if (choice < 28) {
            op = "hot key of slot " + std::to_string(slot);
            PressHotKey(slot);
            if (model_.hotkeys)
                Played(slot);
        } else if (choice < 34) {
            op = "Stop " + std::to_string(slot);
            Click(Form().StopButton(slot));
            model_.open = false;
        } else if (choice < 39) {
            op = "Escape";
            QTest::keyClick(KeyTarget(), Qt::Key_Escape);
            if (model_.hotkeys)
                model_.open = false;
        } else if (choice < 44) {
            const int bank = Uniform(0, kBanks - 1);
            op = "bank " + std::to_string(bank);
            Tick(Form().BankGroup()->Button(bank));
            if (bank != model_.bank) {
                model_.bank = bank;
                model_.open = false;
                model_.red = 0;
                Restored(bank);
            }
        } else if (choice < 56) {
            const SoakFile& file = Pick(good_);
            op = "Load " + std::to_string(slot) + " " + file.path;
            Load(slot, file.path);
            ++loads_;
            LoadedAnew(slot, file.path);
            Stored(slot) = file.path;
            model_.caption[static_cast<size_t>(slot)] = ExtractFileName(file.path);
            if (slot == 1)
                model_.directory[static_cast<size_t>(model_.bank)] = files.Path("").parent_path();
        } else if (choice < 59) {
            const SoakFile& file = Pick(refused_);
            op = "Load " + std::to_string(slot) + " refused " + file.path;
            Load(slot, file.path);
            // Refused before the slot's source is touched: the slot keeps its file, and plays
            // on when it sounds.
            ++model_.errors;
        } else if (choice < 61) {
            op = "Load " + std::to_string(slot) + " cancelled";
            Load(slot, "");
        } else if (choice < 67) {
            op = "Clear " + std::to_string(slot);
            Click(Form().ClearButton(slot));
            LoadedAnew(slot, "");
            Stored(slot) = std::string();
            model_.caption[static_cast<size_t>(slot)] = "Start";
        } else if (choice < 75) {
            MoveVolume(op);
        } else if (choice < 78) {
            op = "effect stage";
            Tick(Form().CompressorBox());
            model_.effect = !model_.effect;
        } else if (choice < 81) {
            op = "light shows";
            Tick(Form().LightBox());
            model_.lights = !model_.lights;
        } else if (choice < 83) {
            op = "hot keys";
            Tick(Form().HotkeyBox());
            model_.hotkeys = !model_.hotkeys;
        } else {
            op = "listen";
        }
        // Then the device plays on for a while: nothing, a buffer, or up to a quarter second.
        static constexpr int kBuffersPlayed[] = {0, 0, 1, 1, 2, 3, 5, 10};
        const int buffers = kBuffersPlayed[Uniform(0, 7)];
        op += ", " + std::to_string(buffers) + " buffers played";
        recent_.push_back("step " + std::to_string(step_) + ": " + op);
        if (recent_.size() > 12)
            recent_.pop_front();
        PlayBuffers(buffers);
        CheckWindow();
    }

    // ---- what a person does

    void Played(int slot) {
        ++plays_;
        model_.current = slot;
        model_.red = slot;
        model_.open = true;
        model_.heard = 0;
        model_.ended = false;
        checked_ = 0;
        const std::optional<std::string>& path = Stored(slot);
        model_.loaded.fill(std::string());
        model_.loaded[static_cast<size_t>(slot)] = path.value_or("");
        model_.file = nullptr;
        for (const SoakFile& file : good_)
            if (path && *path == file.path)
                model_.file = &file;
        model_.fills.assign(kQueuedBuffers, model_.Now());
    }

    // The slot's source gets another file (or none). The file it holds already is no reload;
    // another one unloads it, and when it sounds, what the device has queued plays out and the
    // buffers filled after that are silent.
    void LoadedAnew(int slot, const std::string& path) {
        std::string& loaded = model_.loaded[static_cast<size_t>(slot)];
        if (loaded == path)
            return;
        if (model_.open && slot == model_.current)
            model_.ended = true;
        loaded = path;
    }

    // The bank's slots as the window restores them.
    void Restored(int bank) {
        for (int slot = 1; slot <= TForm1::Slots; ++slot) {
            const auto index = static_cast<size_t>(slot);
            model_.caption[index] = CaptionOf(bank, slot);
            model_.loaded[index] = model_.stored[static_cast<size_t>(bank)][index].value_or("");
        }
    }

    void PressHotKey(int slot) {
        // F1 ... F12 fire slots 1 ... 12, Ctrl+A ... Ctrl+D slots 13 ... 16.
        if (slot <= 12)
            QTest::keyClick(KeyTarget(), static_cast<Qt::Key>(Qt::Key_F1 + slot - 1));
        else
            QTest::keyClick(KeyTarget(), static_cast<Qt::Key>(Qt::Key_A + slot - 13),
                            Qt::ControlModifier);
    }

    void MoveVolume(std::string& op) {
        QSlider* slider = Form().TrackBar1();
        switch (Uniform(0, 3)) {
        case 0: {
            static constexpr int kPositions[] = {0, 1, 8192, 12345, 16383, 16384};
            const int position = kPositions[Uniform(0, 5)];
            op = "volume to " + std::to_string(position);
            slider->setValue(position);
            break;
        }
        case 1:
            op = "volume page up";
            QTest::keyClick(slider, Qt::Key_PageUp);
            break;
        case 2:
            op = "volume page down";
            QTest::keyClick(slider, Qt::Key_PageDown);
            break;
        default:
            op = "volume to the end";
            QTest::keyClick(slider, Uniform(0, 1) == 0 ? Qt::Key_Home : Qt::Key_End);
            break;
        }
        model_.volume = slider->value();
    }

    // A click where a person clicks a check box or a radio button: on its box.
    void Tick(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    QWidget* KeyTarget() {
        return Form().focusWidget() != nullptr ? Form().focusWidget() : &Form();
    }

    void PlayBuffers(int buffers) {
        TMMWaveOut* out = Form().WaveOut();
        for (int i = 0; i < buffers; ++i) {
            device->Advance(kBufferFrames);
            ASSERT_TRUE(PumpUntil([&] { return out->PendingCount() == out->QueuedCount(); }))
                << "the output did not fill its buffers again";
            if (model_.open) {
                model_.heard += kBufferFrames;
                model_.fills.push_back(model_.Now());
            }
        }
        platform::ProcessMessages();
    }

    // ---- the checks

    void CheckWindow() {
        TForm1& window = Form();
        CheckHeard();
        EXPECT_EQ(window.CurrentSlot(), model_.current);
        EXPECT_EQ(window.BankGroup()->ItemIndex(), model_.bank);
        EXPECT_EQ(device->DeviceOpen(), model_.open);
        if (model_.current > 0) {
            EXPECT_EQ(window.Connector(1)->Level2(),
                      static_cast<TMMDisplay*>(window.SlotLevel(model_.current)));
        }
        int enabled = 0;
        for (int slot = 1; slot <= TForm1::Slots; ++slot) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            const auto index = static_cast<size_t>(slot);
            TMMAudioFile* source = window.AudioFile(slot);
            enabled += source->Enabled() ? 1 : 0;
            // Loaded with its own file of the current bank, or unloaded by a Play.
            EXPECT_EQ(source->GetFileName(), model_.loaded[index]);
            EXPECT_EQ(window.PlayButton(slot)->text().toStdString(), model_.caption[index]);
            EXPECT_EQ(TForm1::TextColor(window.PlayButton(slot)),
                      slot == model_.red ? TForm1::CurrentSlotColor : TForm1::OtherSlotColor);
            if (slot != model_.current) {
                EXPECT_EQ(window.ProgressBar(slot)->Position(), 0);
            }
        }
        EXPECT_LE(enabled, 1) << "more than one slot is enabled";
        CheckStore();
        EXPECT_EQ(window.Volume()->Volume(), model_.volume);
        EXPECT_EQ(window.TrackBar1()->value(), model_.volume);
        EXPECT_EQ(window.DSPPlugin()->Enabled(), model_.effect);
        EXPECT_EQ(window.CompressorBox()->isChecked(), model_.effect);
        EXPECT_EQ(window.LightBox()->isChecked(), model_.lights);
        EXPECT_EQ(window.Light(1)->isVisible(), model_.lights);
        EXPECT_EQ(window.height(),
                  model_.lights ? TForm1::HeightWithLights : TForm1::HeightWithoutLights);
        EXPECT_EQ(window.HotkeyBox()->isChecked(), model_.hotkeys);
        EXPECT_EQ(errors.size(), model_.errors) << (errors.empty() ? "" : errors.back());
    }

    // Every slot of every bank, and the banks' folders, as stored.
    void CheckStore() {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKeyReadOnly(kSettingsKey));
        auto read = [&](const std::string& name) -> std::optional<std::string> {
            if (!registry.ValueExists(name))
                return std::nullopt;
            return registry.ReadString(name);
        };
        for (int bank = 0; bank < kBanks; ++bank) {
            const auto b = static_cast<size_t>(bank);
            EXPECT_EQ(read(BankDirectoryValueName(bank)), model_.directory[b]) << "bank " << bank;
            for (int slot = 1; slot <= TForm1::Slots; ++slot)
                EXPECT_EQ(read(BankFileValueName(bank, slot)),
                          model_.stored[b][static_cast<size_t>(slot)])
                    << "bank " << bank << " slot " << slot;
        }
    }

    // What the device played since the last check, frame by frame against the model.
    void CheckHeard() {
        const std::vector<int16_t> heard = Heard();
        device->ClearCapture();
        const auto frames = static_cast<int64_t>(heard.size()) / 2;
        framesHeard_ += frames;
        if (!model_.open) {
            EXPECT_EQ(frames, 0) << "heard with the output closed";
            return;
        }
        ASSERT_EQ(frames, model_.heard - checked_) << "frames heard";
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t frame = checked_ + i;
            const auto buffer = static_cast<size_t>(frame / kBufferFrames);
            const Fill& fill = model_.fills[buffer];
            // The effect stage fades from its module's sound back to the stream over the first
            // 20 ms it is off.
            const bool fading = buffer > 0 && model_.fills[buffer - 1].effect;
            for (int channel = 0; channel < 2; ++channel) {
                const std::optional<int16_t> expected =
                    fading ? std::nullopt : Expected(fill, frame, channel);
                const int16_t got = heard[static_cast<size_t>(2 * i + channel)];
                compared_ += expected ? 1 : 0;
                if (expected && *expected != got) {
                    ADD_FAILURE() << "frame " << frame << " of the play of slot " << model_.current
                                  << " channel " << channel << ": heard " << got << ", expected "
                                  << *expected << " ("
                                  << (model_.file ? model_.file->path : "no file") << ", gain "
                                  << fill.gain << (fill.ended ? ", ended" : "") << ")";
                    return;
                }
            }
        }
        checked_ = model_.heard;
    }

    // The sample the device should have played; nothing for a frame whose value depends on the
    // effect module or on a fade.
    std::optional<int16_t> Expected(const Fill& fill, int64_t frame, int channel) const {
        if (fill.effect)
            return std::nullopt;
        if (model_.file == nullptr || fill.ended || frame >= model_.file->Frames())
            return int16_t{0};
        if (frame < kFadeFrames || frame >= model_.file->Frames() - kFadeOutFrames)
            return std::nullopt;
        const int32_t sample = model_.file->samples[static_cast<size_t>(2 * frame + channel)];
        return static_cast<int16_t>((int64_t{sample} * fill.gain) >> 14);
    }

    // ---- helpers

    int Uniform(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }
    const SoakFile& Pick(const std::vector<SoakFile>& from) {
        return from[static_cast<size_t>(Uniform(0, static_cast<int>(from.size()) - 1))];
    }
    std::optional<std::string>& Stored(int slot) {
        return model_.stored[static_cast<size_t>(model_.bank)][static_cast<size_t>(slot)];
    }
    // The caption a slot of a bank shows when the bank is restored.
    std::string CaptionOf(int bank, int slot) const {
        const auto& path = model_.stored[static_cast<size_t>(bank)][static_cast<size_t>(slot)];
        return path && !path->empty() ? ExtractFileName(*path) : "Play";
    }

    uint64_t seed_ = 0;
    int steps_ = 0;
    int step_ = 0;
    std::mt19937_64 random_;
    std::vector<SoakFile> good_, refused_;
    Model model_;
    int64_t checked_ = 0; // frames of the current play already compared
    int64_t framesHeard_ = 0;
    int64_t compared_ = 0; // samples compared with the model
    int plays_ = 0, loads_ = 0;
    std::deque<std::string> recent_;
};

TEST_F(SoakTest, ARandomRunOfAPersonsActionsKeepsTheSoundTheStoreAndTheWindowInStep) {
    Run();
}

} // namespace
