// The program's audio chain, built from its description and played as the main window plays
// it, on a virtual device stepped by the test.
#include "app/AudioChain.h"
#include "chain/MMMsgs.h"
#include "monitor/MMConect.h"
#include "output/MMWavOut.h"
#include "platform/WaveOutVirtual.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "processing/MMWMixer.h"
#include "sources/MMADCvt.h"
#include "sources/MMAudio.h"
#include "support/CodecFixture.h"
#include "support/MainThreadPump.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr int kRate = 44100;

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Keeps a failed output beside the test's temporary folder, to be listened to.
void Keep(const std::string& name, const std::vector<int16_t>& samples) {
    const auto wave = MakeWave(PcmFormat(2, kRate, 16), Bytes(samples));
    std::ofstream out(std::filesystem::path(::testing::TempDir()) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wave.data()),
              static_cast<std::streamsize>(wave.size()));
}

// The level of a tone of `hz` in one channel (amplitude), by a single-bin transform.
double ToneLevel(const std::vector<int16_t>& stereo, int channel, double hz, int rate) {
    std::complex<double> sum = 0;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 0; i < frames; ++i)
        sum += static_cast<double>(stereo[2 * i + channel]) *
               std::polar(1.0, -2 * M_PI * hz * static_cast<double>(i) / rate);
    return 2 * std::abs(sum) / static_cast<double>(frames);
}

struct AudioChainTest : ::testing::Test {
    std::shared_ptr<TVirtualWaveOutService> device =
        std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 1);
    TempDir dir;
    std::unique_ptr<TAudioChain> chain;

    void SetUp() override {
        SetWaveOutService(device);
        chain = std::make_unique<TAudioChain>();
    }
    void TearDown() override {
        chain.reset();
        SetWaveOutService(nullptr);
    }

    // Plays `frames` frames on the stepped device, one buffer at a time, each refilled before
    // the next plays.
    void PlayFrames(int64_t frames) {
        TMMWaveOut* out = chain->WaveOut();
        for (int64_t played = 0; played < frames; played += 1024) {
            device->Advance(std::min<int64_t>(1024, frames - played));
            ASSERT_TRUE(PumpUntil([&] { return out->PendingCount() == out->QueuedCount(); }));
        }
    }
    std::vector<int16_t> Heard() { return Samples(device->Captured()); }

    std::string StereoWave(const std::string& name, const std::vector<int16_t>& samples) {
        return dir.Write(name, MakeWave(PcmFormat(2, kRate, 16), Bytes(samples)));
    }
};

std::vector<int16_t> Ramp(int frames, int seed) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>((i * 37 + seed) % 20011 - 10000);
        samples[2 * i + 1] = static_cast<int16_t>(-((i * 53 + seed) % 20011 - 10000));
    }
    return samples;
}

TEST_F(AudioChainTest, TheDescriptionLinksSixteenSlotsThroughFiveMixersToTheOutput) {
    for (int slot = 1; slot <= SlotCount; ++slot) {
        TMMWaveMixer* mixer = chain->Mixer((slot - 1) / 4 + 1);
        ASSERT_NE(chain->AudioFile(slot), nullptr) << slot;
        EXPECT_EQ(mixer->PortInput((slot - 1) % 4), chain->AudioFile(slot)) << slot;
    }
    for (int mixer = 1; mixer <= 4; ++mixer)
        EXPECT_EQ(chain->Mixer(5)->PortInput(mixer - 1), chain->Mixer(mixer));
    EXPECT_EQ(chain->Volume()->GetInput(), chain->Mixer(5));
    // The effect stage between the volume stage and the output, without a module until the
    // main window loads one.
    EXPECT_EQ(chain->DSPPlugin()->GetInput(), chain->Volume());
    EXPECT_EQ(chain->DSPPlugin()->BufferSize(), 4096);
    EXPECT_FALSE(chain->DSPPlugin()->IsLoaded());
    EXPECT_EQ(chain->WaveOut()->GetInput(), chain->DSPPlugin());
    EXPECT_EQ(chain->WaveOut()->BufferSize(), 4096);
    EXPECT_EQ(chain->WaveOut()->GetNumBuffers(), 10);
    EXPECT_EQ(chain->WaveOut()->GetCallBackMode(), cmThread);
    EXPECT_EQ(chain->WaveOut()->Priority(), tpHighest);
    EXPECT_EQ(chain->WaveOut()->GetDeviceID(), MapperId);
    ASSERT_NE(chain->WaveOut()->GetPWaveFormat(), nullptr);
    EXPECT_EQ(chain->WaveOut()->GetPWaveFormat()->nSamplesPerSec, 44100u);
    // The monitors behind the output; without displays their slots stay empty.
    EXPECT_EQ(chain->Connector(1)->GetInput(), chain->WaveOut());
    EXPECT_EQ(chain->Connector(2)->GetInput(), chain->Connector(1));
    EXPECT_FALSE(TMMConnector::EnterIdle());
    EXPECT_EQ(chain->MasterLevel(), nullptr);
    EXPECT_EQ(chain->Connector(1)->Level1(), nullptr);
}

TEST_F(AudioChainTest, BothConnectorsCaptureWhatIsPlayedAndTheFirstTriggers) {
    int triggers = 0;
    chain->Connector(1)->OnTrigger = [&](TObject*) { ++triggers; };
    chain->Play(1, StereoWave("ramp.wav", Ramp(kRate / 4, 3)));
    EXPECT_TRUE(chain->Connector(1)->CaptureStarted());
    EXPECT_TRUE(chain->Connector(2)->CaptureStarted());
    PlayFrames(8192);
    EXPECT_TRUE(PumpUntil([&] { return triggers > 0; }));
    chain->WaveOut()->CloseDevice();
    EXPECT_FALSE(chain->Connector(1)->CaptureStarted());
    EXPECT_FALSE(chain->Connector(2)->CaptureStarted());
}

TEST_F(AudioChainTest, AFilePlaysThroughTheChainUnchangedButForItsFirstAndLastMillisecond) {
    const int frames = kRate / 2;
    const std::vector<int16_t> file = Ramp(frames, 1);
    chain->Play(1, StereoWave("ramp.wav", file));
    PlayFrames(frames + 8192);
    const std::vector<int16_t> heard = Heard();
    ASSERT_GE(heard.size(), file.size());
    const int edge = 45; // a millisecond, rounded up to whole frames
    bool same = true;
    for (int i = 2 * edge; i < 2 * (frames - edge); ++i)
        same = same && heard[static_cast<std::size_t>(i)] == file[static_cast<std::size_t>(i)];
    if (!same)
        Keep("chain-heard.wav", heard);
    EXPECT_TRUE(same) << "the chain changed the file";
    EXPECT_EQ(heard[0], 0); // faded in from silence
    for (int i = 2 * (frames - edge + 1); i < static_cast<int>(heard.size()); ++i)
        ASSERT_EQ(heard[static_cast<std::size_t>(i)], 0) << i; // silent from the end on
}

TEST_F(AudioChainTest, AHalfRateMonoFileComesOutAtFullRateStereoAtItsPitchAndLevel) {
    const int rate = 22050;
    std::vector<int16_t> mono(static_cast<std::size_t>(rate));
    for (int i = 0; i < rate; ++i)
        mono[static_cast<std::size_t>(i)] =
            static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000 * i / rate)));
    chain->Play(1, dir.Write("mono.wav", MakeWave(PcmFormat(1, rate, 16), Bytes(mono))));
    PlayFrames(kRate + 4096);
    const std::vector<int16_t> heard = Heard();
    ASSERT_GE(heard.size(), static_cast<std::size_t>(kRate));
    // The middle half second, away from the envelope's edges.
    const std::vector<int16_t> middle(heard.begin() + kRate / 4 * 2,
                                      heard.begin() + kRate * 3 / 4 * 2);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(ToneLevel(middle, channel, 1000, kRate), 12000, 12000 * 0.02) << channel;
        EXPECT_LT(ToneLevel(middle, channel, 500, kRate), 100) << channel;
        EXPECT_LT(ToneLevel(middle, channel, 2000, kRate), 100) << channel;
    }
}

TEST_F(AudioChainTest, TheMasterVolumeScalesTheMix) {
    struct Case {
        int32_t volume;
        double factor;
    };
    const std::vector<int16_t> file = Ramp(kRate / 4, 2);
    const std::string path = StereoWave("volume.wav", file);
    for (const Case& item : {Case{16384, 1.0}, Case{8192, 0.5}, Case{0, 0.0}}) {
        SCOPED_TRACE(item.volume);
        device->ClearCapture();
        chain->Volume()->SetVolume(item.volume);
        chain->Play(1, path);
        PlayFrames(4096 * 4);
        const std::vector<int16_t> heard = Heard();
        ASSERT_GE(heard.size(), 2u * 4096);
        for (int i = 2 * 100; i < 2 * 4096; ++i) {
            // The stage shifts right: halves round towards minus infinity.
            const int expected =
                static_cast<int>(std::floor(file[static_cast<std::size_t>(i)] * item.factor));
            ASSERT_EQ(heard[static_cast<std::size_t>(i)], expected) << i;
        }
    }
}

TEST_F(AudioChainTest, PlayingAnotherSlotLeavesOnlyThatSlotFromItsStart) {
    const std::vector<int16_t> first = Ramp(kRate, 3);
    const std::vector<int16_t> third = Ramp(kRate, 4);
    // Before any Play no slot is enabled.
    for (int slot = 1; slot <= SlotCount; ++slot)
        EXPECT_FALSE(chain->AudioFile(slot)->Enabled()) << slot;
    chain->Play(1, StereoWave("first.wav", first));
    PlayFrames(8192);
    EXPECT_TRUE(chain->AudioFile(1)->Enabled());

    device->ClearCapture();
    chain->Play(3, StereoWave("third.wav", third));
    EXPECT_FALSE(chain->AudioFile(1)->Enabled());
    EXPECT_TRUE(chain->AudioFile(1)->IsEmpty());
    EXPECT_TRUE(chain->AudioFile(3)->Enabled());
    PlayFrames(8192);
    const std::vector<int16_t> heard = Heard();
    ASSERT_GE(heard.size(), 2u * 8192);
    // Slot 3 from its start (after the first millisecond's fade), and nothing of slot 1.
    for (int i = 2 * 45; i < 2 * 8192; ++i)
        ASSERT_EQ(heard[static_cast<std::size_t>(i)], third[static_cast<std::size_t>(i)]) << i;

    // Playing it again starts it again.
    device->ClearCapture();
    chain->Play(3, chain->AudioFile(3)->GetFileName());
    PlayFrames(4096);
    const std::vector<int16_t> again = Heard();
    for (int i = 2 * 45; i < 2 * 4096; ++i)
        ASSERT_EQ(again[static_cast<std::size_t>(i)], third[static_cast<std::size_t>(i)]) << i;
}

TEST_F(AudioChainTest, TheOutputGoesOnWithSilenceAfterTheFileEnds) {
    const std::vector<int16_t> file = Ramp(4000, 5);
    bool stopped = false;
    chain->WaveOut()->OnStop = [&](TObject*) { stopped = true; };
    chain->Play(2, StereoWave("short.wav", file));
    PlayFrames(kRate / 2);
    platform::ProcessMessages();
    EXPECT_FALSE(stopped); // the mixers never end their stream
    EXPECT_EQ(chain->WaveOut()->State(), TMMWaveOut::wosOpen | TMMWaveOut::wosPlay);
    const std::vector<int16_t> heard = Heard();
    for (std::size_t i = 2 * 4000; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0) << i;
    EXPECT_GE(chain->AudioFile(2)->GetPosition(), chain->AudioFile(2)->Duration());

    chain->Stop(2);
    EXPECT_EQ(chain->WaveOut()->State(), TMMWaveOut::wosClosed);
    EXPECT_FALSE(chain->AudioFile(2)->Enabled());
}

TEST_F(AudioChainTest, AfterStopTheStoppedSlotReadsItsStart) {
    const std::vector<int16_t> file = Ramp(kRate, 6);
    chain->Play(1, StereoWave("stop.wav", file));
    PlayFrames(8192);
    TMMAudioFile* slot = chain->AudioFile(1);
    EXPECT_GT(slot->GetPosition(), 100);
    // The Stop button's steps, with the refills a running device makes between the seek and the
    // close: they deliver silence, which the position counts while the output runs.
    slot->SetEnabled(false);
    slot->SetPosition(0);
    PlayFrames(4096);
    chain->WaveOut()->CloseDevice();
    EXPECT_EQ(slot->GetPosition(), 0);

    // A slot that played to its end keeps showing its end.
    chain->Play(2, StereoWave("short.wav", Ramp(2000, 7)));
    PlayFrames(8192);
    chain->WaveOut()->CloseDevice();
    EXPECT_GE(chain->AudioFile(2)->GetPosition(), chain->AudioFile(2)->Duration());
}

// A reader of "*.undecodable" files: a format no converter here makes PCM of (Antex ADPCME in
// six channels), and silence of it. It stands for a file that loads but that nothing decodes,
// whatever the wave reader accepts.
class UndecodableFile : public TMMCustomFile {
public:
    explicit UndecodableFile(TMMComponentOwner* owner) : TMMCustomFile(owner) {
        SetPublishedLinks(plOutput);
    }
    const char* ClassName() const override { return "UndecodableFile"; }
    static TMMAudioFileType GetFileType() { return ftWave; }
    static bool CanLoadFile(const std::string& name, TMMDecryptCallback, int, void*) {
        return name.ends_with(".undecodable");
    }
    static std::string GetFileFilter() { return "Undecodable (*.undecodable)|*.undecodable"; }
    static std::string GetFileMask() { return "*.undecodable"; }
    static void Register() {
        RegisterAudioFileClass(
            {"UndecodableFile", &GetFileType, &CanLoadFile, &GetFileFilter, &GetFileMask,
             [](TMMComponentOwner* owner) -> TMMCustomFile* { return new UndecodableFile(owner); }},
            0);
    }

    TMMAudioFileType FileType() const override { return ftWave; }
    int32_t GetBlockAlign() const override { return 6; }
    void SetTrailingHeader(int32_t) override {}
    int32_t GetTrailingHeader() const override { return 0; }
    bool IsEmpty() const override { return name_.empty(); }
    int32_t GetTime() const override { return name_.empty() ? 0 : 1000; }
    std::string GetFileName() const override { return name_; }
    void SetFileName(const std::string& name) override {
        name_ = name;
        const FormatRecord format = MakeRecord(WAVE_FORMAT_ANTEX_ADPCME, 6, 22050, 4, 6, 22050 * 3);
        SetPWaveFormat(name.empty() ? nullptr : format.get());
        DoFileChange();
    }
    int32_t GetPosition() const override { return 0; }
    void SetPosition(int32_t) override {}
    int32_t GetTimePosition() const override { return 0; }
    void SetTimePosition(int32_t) override {}
    void BufferLoad(PMMChainHdr header, bool& more) override {
        std::memset(header->lpData, 0, header->dwBufferLength);
        header->dwBytesRecorded = header->dwBufferLength;
        more = true;
    }

private:
    std::string name_;
};

// Files that load but that nothing decodes: Play ends with the converter's error, raised after
// the file source's OnError and through the output's error path to the caller (the window's
// exception handler shows it), not with silence.
TEST_F(AudioChainTest, PlayingAFileNothingDecodesRaisesTheConverterError) {
    UndecodableFile::Register();
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        // The chain behind the mixer's port cannot open: no converter takes the format.
        {"a codec nothing decodes", dir.Write("six.undecodable", std::vector<uint8_t>(6000, 0x17))},
        // The codec opens, but its data gives nothing: the converter gives up while pulling.
        // (MPEG audio without a frame is refused at load; AC-3 is not looked into there.)
        {"AC-3 audio in a wave file without a frame",
         dir.Write("empty-ac3.wav", WaveImage(MakeRecord(0x2000, 2, 48000, 0, 1, 24000),
                                              std::vector<uint8_t>(60000, 0)))},
    };
    const std::string good = StereoWave("good.wav", Ramp(kRate, 8));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::vector<std::string> events;
        chain->AudioFile(1)->OnError = [&](TObject*, bool&) { events.push_back("source"); };
        chain->WaveOut()->OnError = [&](TObject*) { events.push_back("output"); };
        try {
            chain->Play(1, item.path);
            FAIL() << "played";
        } catch (const EMMConverterError& error) {
            EXPECT_STREQ(error.what(), "Unable to convert to destination format");
        }
        EXPECT_EQ(events, (std::vector<std::string>{"source", "output"}));
        EXPECT_EQ(chain->WaveOut()->State(), TMMWaveOut::wosClosed);

        // The program goes on: the next Play plays.
        device->ClearCapture();
        chain->Play(2, good);
        PlayFrames(4096);
        const std::vector<int16_t> heard = Heard();
        ASSERT_GE(heard.size(), 2u * 4096);
        EXPECT_EQ(heard[2 * 1000], Ramp(kRate, 8)[2 * 1000]);
        chain->AudioFile(1)->OnError = nullptr;
        chain->WaveOut()->OnError = nullptr;
    }

    // A handler of the source's OnError that takes the error leaves the slot silent.
    chain->AudioFile(1)->OnError = [](TObject*, bool& handled) { handled = true; };
    device->ClearCapture();
    chain->Play(1, cases[0].path);
    PlayFrames(4096);
    EXPECT_EQ(chain->WaveOut()->State(), TMMWaveOut::wosOpen | TMMWaveOut::wosPlay);
    const std::vector<int16_t> heard = Heard();
    ASSERT_GE(heard.size(), 2u * 4096);
    for (int16_t sample : heard)
        ASSERT_EQ(sample, 0);
}

// The window's Clear and Load leave the output running, so the slot that sounds may be unloaded
// or given another file at any moment while the service thread pulls it. Run under the
// sanitizers: the file's reader, its converters and formats change under a running pull.
TEST(AudioChainWhilePlaying, ClearingOrReloadingTheSoundingSlotIsSafe) {
    auto device = std::make_shared<TVirtualWaveOutService>(TVirtualClock::Instant, 1);
    device->SetCapture(false);
    SetWaveOutService(device);
    TempDir dir;
    // The mix's own format, and one the mixer converts (another rate, mono).
    const std::string stereo =
        dir.Write("stereo.wav", MakeWave(PcmFormat(2, kRate, 16), Bytes(Ramp(kRate, 9))));
    std::vector<int16_t> mono(22050);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<int16_t>(std::lround(9000 * std::sin(0.05 * static_cast<double>(i))));
    const std::string other = dir.Write("mono.wav", MakeWave(PcmFormat(1, 22050, 16), Bytes(mono)));
    {
        TAudioChain chain;
        TMMWaveOut* out = chain.WaveOut();
        std::atomic<int> refills{0};
        out->OnBufferFilled = [&](TObject*, PMMChainHdr) { refills.fetch_add(1); };
        auto refillsAfter = [&](int count) {
            const int target = refills.load() + count;
            return PumpUntil([&] { return refills.load() >= target; });
        };
        TMMAudioFile* slot = chain.AudioFile(1);
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE(round);
            chain.Play(1, round % 2 == 0 ? stereo : other);
            ASSERT_TRUE(refillsAfter(2));
            slot->SetVolume(8192 + round * 100);
            slot->SetPanning(round % 2 == 0 ? 4000 : -4000);
            switch (round % 3) {
            case 0:
                slot->SetFileName(""); // Clear
                break;
            case 1:
                slot->SetFileName(round % 2 == 0 ? other : stereo); // Load of another file
                break;
            default:
                slot->SetFileName(""); // Load of the same file: unloaded first, then loaded
                slot->SetFileName(round % 2 == 0 ? stereo : other);
                break;
            }
            ASSERT_TRUE(refillsAfter(3));
            EXPECT_EQ(out->State(), TMMWaveOut::wosOpen | TMMWaveOut::wosPlay);
        }
        out->CloseDevice();
    }
    SetWaveOutService(nullptr);
}

} // namespace
