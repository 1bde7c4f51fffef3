/*
 * Tests TMMAudioFile through a Puller that stands where an output device would be: each test
 * writes a wave file into a temporary folder, loads it, plays the puller and pulls fixed-size
 * blocks through the file's BufferLoad. The checks cover the samples, the block sizes, the
 * end-of-stream flag and the position in milliseconds. SetUp connects the file's output to the
 * puller, so a test calls Play (buffer size, Open, Start) before pulling and Close before playing
 * again. Loop passes carry from pull to pull in Puller::loopsLeft.
 */
#include "sources/MMAudio.h"
#include "chain/MMMsgs.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Drives the state of the section upstream of it, as the output device does.
class Puller : public TMMSectionDriver {
public:
    using TMMSectionDriver::TMMSectionDriver;

    // One pull of `length` bytes.
    std::vector<uint8_t> Pull(uint32_t length, bool& more, int32_t loopCount = -1) {
        // Pre-filled with 0xEE so that any recorded byte the source did not write shows up as
        // neither silence nor sample data.
        data_.assign(length, 0xEE);
        TMMChainHdr header{};
        header.lpData = reinterpret_cast<char*>(data_.data());
        header.dwBufferLength = length;
        // A negative loopCount means no looping; otherwise the header is marked looping and
        // carries the count.
        header.dwLooping = loopCount >= 0 ? MMChainTrue : 0;
        header.dwLoopCount = loopCount;
        // The source reads the passes left and writes them back, and the next pull passes on what
        // this one left.
        header.dwLoopsLeft = loopsLeft;
        more = false;
        GetInput()->BufferLoad(&header, more);
        loopsLeft = header.dwLoopsLeft;
        wrapped = header.dwLoopWrapped == MMChainTrue;
        // Trimmed to what the source recorded, so a short or empty pull gives a short or empty
        // vector.
        data_.resize(header.dwBytesRecorded);
        return data_;
    }
    // Set by a test before a looping run; updated after every pull.
    int32_t loopsLeft = 0;
    // Whether the last pull reported that it rewound to the start.
    bool wrapped = false;

private:
    std::vector<uint8_t> data_;
};

// Reads the bytes as native-order 16-bit samples; an odd trailing byte is dropped, and the copy is
// skipped for an empty input.
std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Each test gets its own folder, owner, file and puller.
struct AudioFileTest : ::testing::Test {
    TempDir dir;
    TMMComponentOwner owner;
    TMMAudioFile* file = new TMMAudioFile(&owner);
    Puller* puller = new Puller(&owner);

    void SetUp() override { file->SetOutput(puller); }

    // A 16-bit stereo 44100 Hz file of constant samples (left, right).
    std::string ConstantWave(const std::string& name, int frames, int16_t left, int16_t right) {
        // Interleaved left/right, so two samples per frame; the size_t cast keeps frames * 2 out
        // of int arithmetic.
        std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            samples[2 * i] = left;
            samples[2 * i + 1] = right;
        }
        return dir.Write(name, MakeWave(PcmFormat(2, 44100, 16), Bytes(samples)));
    }
    void Play() {
        // The same size PullAll asks for on every pull.
        puller->SetBufferSize(4096);
        puller->Open();
        puller->Start();
    }
    // Everything up to the end of the stream, and the pulls' sizes.
    std::vector<int16_t> PullAll(std::vector<std::size_t>* sizes = nullptr) {
        std::vector<uint8_t> all;
        // The cap keeps a stream that never ends from hanging the test; the pull that clears
        // `more` is still collected before the loop stops.
        for (int i = 0; i < 100000; ++i) {
            bool more = false;
            const auto block = puller->Pull(4096, more);
            if (sizes != nullptr)
                sizes->push_back(block.size());
            all.insert(all.end(), block.begin(), block.end());
            if (!more)
                break;
        }
        return Samples(all);
    }
};

TEST_F(AudioFileTest, TheStreamEndsWithOneShortSilentBlockThenNothing) {
    file->SetFileName(ConstantWave("a.wav", 10000, 1000, -1000));
    EXPECT_EQ(file->GetFileType(), ftWave);
    // 10000 / 44100 s is 226.8 ms, which comes out as 227.
    EXPECT_EQ(file->Duration(), 227); // 10000 frames at 44100 Hz
    Play();
    std::vector<std::size_t> sizes;
    const std::vector<int16_t> data = PullAll(&sizes);
    EXPECT_EQ(data.size(), 20000u);
    // 10000 stereo 16-bit frames are 40000 bytes = 9 * 4096 + 3136, so the tenth pull holds 3136
    // bytes.
    EXPECT_EQ(sizes.back(), 40000u % 4096); // the last data block is short and ends the stream
    bool more = true;
    // After the data comes exactly one silent stereo frame (4 bytes), then only empty pulls.
    EXPECT_EQ(puller->Pull(4096, more), std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(more);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(puller->Pull(4096, more).empty());
        EXPECT_FALSE(more);
    }
}

TEST_F(AudioFileTest, TheEnvelopeFadesInTheFirstMillisecondAndSilencesTheLast) {
    const int frames = 44100; // one second
    file->SetFileName(ConstantWave("b.wav", frames, 20000, -20000));
    Play();
    const std::vector<int16_t> data = PullAll();
    ASSERT_EQ(data.size(), static_cast<std::size_t>(frames) * 2);
    EXPECT_EQ(data[0], 0);
    // 1 ms at 44100 Hz is 44.1 frames, so frames 1..44 may still be fading: the left must rise and
    // the right fall towards their constant values.
    for (int f = 1; f < 45; ++f) {
        EXPECT_GE(data[2 * f], data[2 * f - 2]) << f;
        EXPECT_LE(data[2 * f + 1], data[2 * f - 1]) << f;
    }
    // (999 * 44100 + 999) / 1000 = 44056899 / 1000 = 44056, so frames 44056..44099 (44 frames)
    // must be zero.
    const int lastMs = (999 * 44100 + 999) / 1000; // the frame at 999 ms, rounded up
    for (int f = 45; f < lastMs; ++f) {
        ASSERT_EQ(data[2 * f], 20000) << f;
        ASSERT_EQ(data[2 * f + 1], -20000) << f;
    }
    for (int f = lastMs; f < frames; ++f) {
        ASSERT_EQ(data[2 * f], 0) << f;
        ASSERT_EQ(data[2 * f + 1], 0) << f;
    }
}

TEST_F(AudioFileTest, VolumeAndPanning) {
    struct Case {
        int32_t volume, panning;
        int16_t left, right;
    };
    // 16384 is unity here: 8192 halves 20000 to 10000, 32768 doubles it and saturates to the
    // 16-bit range; panning +32768 silences the left, -32768 the right.
    const Case cases[] = {
        {0, 0, 0, 0},
        {32768, 0, 32767, -32768}, // doubled, saturated
        {8192, 0, 10000, -10000},
        {16384, 32768, 0, -20000}, // the left silenced
        {16384, -32768, 20000, 0}, // the right silenced
        {99999, -99999, 32767, 0}, // clamped to 32768 and -32768
    };
    const std::string path = ConstantWave("c.wav", 4410, 20000, -20000);
    for (const Case& item : cases) {
        SCOPED_TRACE(std::to_string(item.volume) + "/" + std::to_string(item.panning));
        // Clearing the name first forces a real reload, since setting the same name again does
        // nothing.
        file->SetFileName("");
        file->SetFileName(path);
        file->SetVolume(item.volume);
        file->SetPanning(item.panning);
        Play();
        const std::vector<int16_t> data = PullAll();
        ASSERT_GT(data.size(), 2000u);
        // Frame 1000 lies well past the 1 ms fade-in.
        EXPECT_EQ(data[2 * 1000], item.left);
        EXPECT_EQ(data[2 * 1000 + 1], item.right);
        puller->Close();
    }
}

TEST_F(AudioFileTest, ADisabledSourceIsSilentNeverEndsAndItsPositionGrows) {
    file->SetFileName(ConstantWave("d.wav", 2000, 5000, 5000));
    Play();
    // Disabled after Start, so the source is already playing.
    file->SetEnabled(false);
    int32_t last = file->GetPosition();
    for (int i = 0; i < 20; ++i) {
        bool more = false;
        const auto block = puller->Pull(4096, more);
        ASSERT_EQ(block.size(), 4096u);
        EXPECT_TRUE(more);
        EXPECT_EQ(block, std::vector<uint8_t>(4096, 0));
        EXPECT_GT(file->GetPosition(), last);
        last = file->GetPosition();
    }
    // 20 pulls of 4096 bytes are 20480 frames, about 464 ms, far past the 2000-frame (45 ms) file.
    EXPECT_GT(last, file->Duration()); // past the file's own length
}

TEST_F(AudioFileTest, SeekingBeyondTheEndEndsTheStreamAndLoopsReplay) {
    file->SetFileName(ConstantWave("e.wav", 8820, 3000, 3000)); // 200 ms
    Play();
    // The position is in milliseconds and is clamped to the duration: 8820 frames at 44100 Hz are
    // 200 ms.
    file->SetPosition(5000);
    EXPECT_EQ(file->GetPosition(), 200);
    bool more = true;
    EXPECT_EQ(puller->Pull(4096, more), std::vector<uint8_t>(4, 0)); // straight to the tail
    EXPECT_FALSE(more);

    // Two extra passes: three times the file, the wrap reported on the pulls that rewound.
    file->SetPosition(0);
    // Two passes left together with a loop count of 2 give the first pass plus two replays.
    puller->loopsLeft = 2;
    std::size_t total = 0;
    int wraps = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto block = puller->Pull(4096, more, 2);
        total += block.size();
        wraps += puller->wrapped ? 1 : 0;
        if (!more)
            break;
    }
    EXPECT_EQ(wraps, 2);
    // 3 passes of 8820 frames of 4 bytes are 105840 bytes; the total has no room for the silent
    // tail block.
    EXPECT_EQ(total, 3u * 8820 * 4);
}

TEST_F(AudioFileTest, LoadingRules) {
    int changes = 0;
    file->OnChange = [&](TObject*) { ++changes; };
    const std::string path = ConstantWave("f.wav", 4410, 1, 1);
    file->SetFileName(path);
    const int afterLoad = changes;
    EXPECT_GE(afterLoad, 1);
    // Setting the name already loaded fires no change.
    file->SetFileName(file->GetFileName()); // the same name: nothing
    EXPECT_EQ(changes, afterLoad);

    file->SetFileName("");
    EXPECT_GT(changes, afterLoad);
    EXPECT_EQ(file->Duration(), 0);
    EXPECT_EQ(file->GetFileType(), ftNone);
    EXPECT_EQ(file->GetPosition(), 0);
    EXPECT_TRUE(file->IsEmpty());

    file->SetFileName(path);
    // A missing file unloads the current one and clears the name without throwing.
    file->SetFileName(dir.Path("missing.wav").string()); // unloads, no error
    EXPECT_TRUE(file->IsEmpty());
    EXPECT_EQ(file->GetFileName(), "");

    // 300 'x' bytes are refused under any extension or none, and each time the valid file loaded
    // just before is gone as well.
    for (const char* name : {"text.wav", "text.mp3", "text"}) {
        file->SetFileName(path);
        const std::string text = dir.Write(name, std::vector<uint8_t>(300, 'x'));
        try {
            file->SetFileName(text);
            FAIL() << name << " loaded";
        } catch (const EMMAudioError& error) {
            EXPECT_STREQ(error.what(), "This is not a valid Audiofile");
        }
        EXPECT_TRUE(file->IsEmpty()) << name; // the previous file is unloaded already
    }

    // Without a loaded file the value is not kept.
    file->SetMpegTrailingHeader(77); // no file: dropped
    EXPECT_EQ(file->MpegTrailingHeader(), 0);
}

TEST(AudioFileClasses, MpegIsProbedBeforeWave) {
    RegisterStandardAudioFileClasses();
    // The second registration adds nothing: still two classes, MPEG first, and the filter string
    // follows that order.
    RegisterStandardAudioFileClasses(); // a class is listed once
    const auto classes = AudioFileClasses();
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "TMMMPEGFile");
    EXPECT_EQ(classes[1].name, "TMMWaveFile");

    TMMComponentOwner owner;
    auto* file = new TMMAudioFile(&owner);
    EXPECT_EQ(file->GetFileFilter(),
              "All Audio Files (*.mp2;*.mp3;*.atx;*.wav)|*.mp2;*.mp3;*.atx;*.wav|"
              "MPEG Files (*.mp?;*.atx)|*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx|"
              "Wave Files(*.wav)|*.wav");
}

TEST_F(AudioFileTest, AFileThatShrinksWhilePlayingEndsInWholeFramesOfItsSilence) {
    struct Case {
        uint16_t channels, bits;
        uint8_t silence;
    };
    // 8-bit silence is 128, not 0; a 24-bit stereo frame is 6 bytes, more than the 4-byte tail.
    for (const Case& item : {Case{1, 8, 128}, Case{2, 24, 0}}) {
        SCOPED_TRACE(std::to_string(item.bits) + " bits");
        // Bytes per frame: 1 for 8-bit mono, 6 for 24-bit stereo.
        const int frame = item.channels * item.bits / 8;
        const std::string path = dir.Write("shrink" + std::to_string(item.bits) + ".wav",
                                           MakeWave(PcmFormat(item.channels, 44100, item.bits),
                                                    std::vector<uint8_t>(100000u * frame, 0x55)));
        file->SetFileName("");
        file->SetFileName(path);
        Play();
        // 3600 bytes divide evenly into frames of both 1 and 6 bytes.
        const uint32_t length = 600 * 6; // whole frames of both formats
        bool more = false;
        std::vector<uint8_t> heard = puller->Pull(length, more);
        ASSERT_TRUE(more);
        // Well beyond what the reader's 32 KiB read buffer holds already.
        std::filesystem::resize_file(path, 44 + 50000u * frame);
        for (int pulls = 0; pulls < 100; ++pulls) {
            const std::vector<uint8_t> block = puller->Pull(length, more);
            // An empty pull ends the stream; every non-empty block must hold whole frames.
            if (block.empty())
                break;
            EXPECT_EQ(block.size() % frame, 0u) << "pull " << pulls;
            heard.insert(heard.end(), block.begin(), block.end());
        }
        ASSERT_GT(heard.size(), 50000u * frame);
        EXPECT_EQ(heard.size() % frame, 0u);
        // Everything delivered past the cut must be the format's silence value.
        for (std::size_t i = 50000u * frame; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], item.silence) << i;
        puller->Close();
    }
}

TEST_F(AudioFileTest, LoadingWhilePlayingEndsTheStreamAndTheNewFilePlaysFromTheNextStart) {
    const std::string first = ConstantWave("first.wav", 44100, 1000, 1000);
    const std::string second = ConstantWave("second.wav", 4410, 3000, -3000);
    // The first pass unloads (empty name), the second replaces the playing file.
    for (const std::string& next : {std::string(), second}) {
        SCOPED_TRACE(next.empty() ? "unloaded" : "replaced");
        file->SetFileName("");
        file->SetFileName(first);
        Play();
        bool more = false;
        ASSERT_EQ(puller->Pull(4096, more).size(), 4096u);
        ASSERT_TRUE(more);
        file->SetFileName(next);
        // A load during playback ends the stream at once: the next pull is empty with `more`
        // cleared, and the position is 0.
        EXPECT_TRUE(puller->Pull(4096, more).empty());
        EXPECT_FALSE(more);
        EXPECT_EQ(file->GetPosition(), 0);
        // The second file's 4410 frames at 44100 Hz are 100 ms.
        EXPECT_EQ(file->Duration(), next.empty() ? 0 : 100);

        // Started again (without a Close in between), the new file plays from its start.
        puller->Stop();
        puller->Start();
        std::vector<uint8_t> all;
        for (int pulls = 0; pulls < 20; ++pulls) {
            const std::vector<uint8_t> block = puller->Pull(4096, more);
            all.insert(all.end(), block.begin(), block.end());
            if (!more)
                break;
        }
        EXPECT_FALSE(more);
        const std::vector<int16_t> samples = Samples(all);
        if (next.empty()) {
            EXPECT_TRUE(samples.empty());
        } else {
            ASSERT_EQ(samples.size(), 2u * 4410);
            // Frame 1000 is past the fade-in, so the constants come through unchanged.
            EXPECT_EQ(samples[2 * 1000], 3000);
            EXPECT_EQ(samples[2 * 1000 + 1], -3000);
        }
        puller->Close();
    }
}

} // namespace
