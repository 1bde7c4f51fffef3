/*
 * Exercises the wave file reader by pulling its buffers the way a playback device would, and
 * checks the bytes it delivers. PullAll drives BufferLoad in a loop and fills a Pull record. The
 * fixture tests cover buffer sizing, looping, silence, positions, shrinking files, loading errors
 * and recording through an Input. The free tests cover static helpers and the formats accepted at
 * load. Those format tests compare the reader's judgement with that of a TMMAudioFile source
 * loading the same file.
 */
#include "sources/MMWave.h"
#include "chain/MMMsgs.h"
#include "support/CodecFixture.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Pulls a reader as a device does and collects what it delivers.
struct Pull {
    // Concatenation of every delivered byte, in pull order.
    std::vector<uint8_t> bytes;
    std::vector<int32_t> recorded; // dwBytesRecorded of every pull
    // The more flag reported by the final pull; true means the reader still had data when the pull
    // limit stopped the loop.
    bool lastMore = false;
    // Number of pulls in which the reader set dwLoopWrapped to MMChainTrue.
    int wraps = 0;
};

// A loopCount of -1 pulls without looping, 0 asks for endless looping, and N asks for N extra
// passes. The loop ends on the first pull that records nothing, on a false more flag, or after
// maxPulls pulls. One buffer is reused for every pull, so its bytes are copied out before the next
// call.
Pull PullAll(TMMDSPComponent& reader, int32_t bufferLength, int32_t loopCount = -1,
             int maxPulls = 100000) {
    Pull result;
    std::vector<char> data(static_cast<std::size_t>(bufferLength));
    TMMChainHdr header{};
    header.lpData = data.data();
    int32_t loopsLeft = loopCount;
    for (int i = 0; i < maxPulls; ++i) {
        // The header fields are reset before each pull, so what the reader leaves in them cannot
        // carry into the next call, except dwLoopsLeft.
        header.dwBufferLength = static_cast<uint32_t>(bufferLength);
        header.dwBytesRecorded = 0;
        header.dwLooping = loopCount >= 0 ? MMChainTrue : 0;
        header.dwLoopCount = loopCount;
        header.dwLoopsLeft = loopsLeft;
        header.dwLoopWrapped = 0;
        bool more = false;
        reader.BufferLoad(&header, more);
        // The reader's updated dwLoopsLeft is fed back into the next header, so the loop count
        // carries across pulls as it would with a device.
        loopsLeft = header.dwLoopsLeft;
        const auto got = static_cast<int32_t>(header.dwBytesRecorded);
        result.recorded.push_back(got);
        result.lastMore = more;
        if (header.dwLoopWrapped == MMChainTrue)
            ++result.wraps;
        // A pull with zero bytes recorded is kept in recorded but ends the loop before anything is
        // copied.
        if (got <= 0)
            break;
        result.bytes.insert(result.bytes.end(), data.begin(), data.begin() + got);
        if (!more)
            break;
    }
    return result;
}

struct WaveReaderTest : ::testing::Test {
    TempDir dir;
    TMMComponentOwner owner;
    // Members are initialised in declaration order, so owner already exists when the reader is
    // constructed with it.
    TMMWaveFile* reader = new TMMWaveFile(&owner);

    std::string WriteWave(const std::string& name, const WAVEFORMATEX& format,
                          const std::vector<uint8_t>& data) {
        return dir.Write(name, MakeWave(format, data));
    }
    // The buffer size is set before Open; the reader may adjust it, so callers read it back with
    // GetBufferSize.
    void OpenAndStart(int32_t bufferSize) {
        reader->SetBufferSize(bufferSize);
        reader->Open();
        reader->Start();
    }
};

TEST_F(WaveReaderTest, DeliversEveryByteOfTheFileWithAwkwardBufferSizes) {
    // 6-byte blocks (24-bit stereo) and buffer sizes that do not divide them.
    const auto format = PcmFormat(2, 48000, 24);
    const auto data = RampBytes(6 * 10007);
    const std::string path = WriteWave("ramp.wav", format, data);
    // 6 is a single block, 4097 and 70000 are not multiples of 6, and 4096 is a power of two that
    // 6 does not divide.
    for (int32_t bufferSize : {6, 4096, 4097, 70000}) {
        SCOPED_TRACE(bufferSize);
        reader->SetFileName(path);
        OpenAndStart(bufferSize);
        const int32_t real = reader->GetBufferSize();
        // The reader rounds the requested size to whole 6-byte blocks, so a pull never splits a
        // sample frame.
        EXPECT_EQ(real % 6, 0);
        Pull pull = PullAll(*reader, real);
        EXPECT_EQ(pull.bytes, data);
        EXPECT_FALSE(pull.lastMore);
        // The last pull with data ends the stream; a further one delivers nothing.
        EXPECT_GT(pull.recorded.back(), 0);
        Pull after = PullAll(*reader, real);
        // Once the stream has ended, the first pull records 0 bytes, which stops PullAll after a
        // single entry.
        EXPECT_EQ(after.recorded, std::vector<int32_t>{0});
        reader->Close();
    }
}

TEST_F(WaveReaderTest, LoopCountsGiveTheirPassesAndZeroNeverEnds) {
    const auto format = PcmFormat(1, 8000, 16);
    const auto data = RampBytes(2 * 1000);
    reader->SetFileName(WriteWave("loop.wav", format, data));
    OpenAndStart(512);

    // A loop count of 2 plays the 2000-byte file three times and wraps twice.
    Pull twice = PullAll(*reader, 512, 2);
    std::vector<uint8_t> expected;
    for (int pass = 0; pass < 3; ++pass)
        expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(twice.bytes, expected);
    EXPECT_EQ(twice.wraps, 2);

    // Rewinding lets the endless run start at the first byte.
    reader->SetPosition(0);
    // At 512 bytes a pull, 200 pulls read 102400 bytes, about 51 passes of the 2000-byte file, so
    // at least 40 wraps is a loose bound.
    Pull endless = PullAll(*reader, 512, 0, 200);
    EXPECT_EQ(endless.recorded.size(), 200u);
    EXPECT_TRUE(endless.lastMore);
    EXPECT_GE(endless.wraps, 40);
}

TEST_F(WaveReaderTest, SilentWhenDisabledOrNotStartedAndNeverEnds) {
    struct Case {
        uint16_t bits;
        uint8_t silence;
    };
    // The silence byte is the centre of the sample range: 128 for unsigned 8-bit data and 0 for
    // signed 16-bit data.
    for (const Case& item : {Case{8, 128}, Case{16, 0}}) {
        reader->SetFileName(WriteWave("s" + std::to_string(item.bits) + ".wav",
                                      PcmFormat(1, 8000, item.bits), RampBytes(64)));
        EXPECT_EQ(reader->SilenceByte(), item.silence);
        reader->SetBufferSize(1000);
        reader->Open(); // opened, not started
        // The first pass is opened but not started; the second is started but disabled. Both must
        // give full silent buffers and never end.
        for (bool started : {false, true}) {
            if (started) {
                reader->Start();
                reader->SetEnabled(false);
            }
            Pull pull = PullAll(*reader, reader->GetBufferSize(), -1, 3);
            ASSERT_EQ(pull.recorded.size(), 3u);
            EXPECT_TRUE(pull.lastMore);
            // Three pulls of 1000 bytes each, every byte equal to the format's silence value.
            EXPECT_EQ(pull.bytes, std::vector<uint8_t>(3 * 1000, item.silence));
        }
        reader->SetEnabled(true);
        reader->Close();
    }
}

TEST_F(WaveReaderTest, AReaderWithoutDataEndsAtOnce) {
    // With FileMustExist false, naming a missing file does not throw; the reader is left empty
    // with no format.
    reader->Wave().FileMustExist = false;
    reader->SetFileName(dir.Path("missing.wav").string());
    EXPECT_TRUE(reader->IsEmpty());
    EXPECT_EQ(reader->GetPWaveFormat(), nullptr);
    OpenAndStart(4096);
    EXPECT_FALSE(reader->FileOpen());
    // With no file open, the first pull records nothing and the stream ends.
    EXPECT_EQ(PullAll(*reader, 4096).recorded, std::vector<int32_t>{0});
}

TEST_F(WaveReaderTest, PositionsAreClampedAndTheEndDeliversNothing) {
    const auto format = PcmFormat(2, 44100, 16);
    const auto data = RampBytes(4 * 44100);
    reader->SetFileName(WriteWave("pos.wav", format, data));
    // The file holds 44100 four-byte frames at 44100 Hz, which is one second, or 1000 ms.
    EXPECT_EQ(reader->GetTime(), 1000);
    OpenAndStart(4096);
    // 500 ms at 44100 Hz is frame 22050, so delivery starts at byte 4 × 22050.
    reader->SetTimePosition(500);
    EXPECT_EQ(reader->GetTimePosition(), 500);
    Pull half = PullAll(*reader, 4096);
    EXPECT_EQ(half.bytes, std::vector<uint8_t>(data.begin() + 4 * 22050, data.end()));

    // Positions are counted in frames: 44100 is exactly the end, and 1 << 30 lies far past it and
    // is clamped there. In both cases the first pull is empty.
    for (int32_t position : {44100, 1 << 30}) {
        reader->SetPosition(position);
        EXPECT_EQ(PullAll(*reader, 4096).recorded, std::vector<int32_t>{0});
    }
    // Start seeks back to the position kept at Open.
    reader->Stop();
    reader->Start();
    // Although earlier pulls reached the end, the restart plays the whole file from byte 0 again.
    EXPECT_EQ(PullAll(*reader, 4096).bytes, data);
}

TEST_F(WaveReaderTest, AFileThatShrinksWhilePlayingEndsWithAShortSilentBlock) {
    const auto format = PcmFormat(2, 44100, 16);
    const auto data = RampBytes(4 * 40000);
    const std::string path = WriteWave("shrink.wav", format, data);
    reader->SetFileName(path);
    OpenAndStart(4096);
    // One pull of 4096 bytes, 1024 stereo 16-bit frames, is taken before the file is cut short on
    // disk.
    Pull first = PullAll(*reader, 4096, -1, 1);
    ASSERT_EQ(first.recorded, std::vector<int32_t>{4096});
    std::filesystem::resize_file(path, 44 + 4 * 10000);
    Pull rest = PullAll(*reader, 4096);
    ASSERT_GE(rest.recorded.size(), 2u);
    // The final pull is a single 4-byte block of zeros, and more is false, so the stream ends
    // there.
    EXPECT_EQ(rest.recorded.back(), 4);
    EXPECT_FALSE(rest.lastMore);
    EXPECT_EQ(std::vector<uint8_t>(rest.bytes.end() - 4, rest.bytes.end()),
              std::vector<uint8_t>(4, 0));
    const std::vector<uint8_t> played(rest.bytes.begin(), rest.bytes.end() - 4);
    // Every byte before that block continues the original data from the point where the first pull
    // stopped.
    EXPECT_TRUE(std::equal(played.begin(), played.end(), data.begin() + 4096));
    EXPECT_EQ(PullAll(*reader, 4096).recorded, std::vector<int32_t>{0});
}

TEST_F(WaveReaderTest, LoadingRulesAndErrors) {
    const auto format = PcmFormat(1, 8000, 8);
    const std::string good = WriteWave("good.wav", format, RampBytes(800));
    int changes = 0;
    // OnChanged counts reloads, so the test can tell whether SetFileName actually reloaded the
    // file.
    reader->OnChanged = [&](TObject*) { ++changes; };

    reader->SetFileName(good);
    EXPECT_EQ(changes, 1);
    reader->SetFileName(good); // same name, same size: nothing happens
    EXPECT_EQ(changes, 1);
    // The name is unchanged, but the new data size makes SetFileName reload, as the second change
    // and the 1600-byte data size show.
    WriteWave("good.wav", format, RampBytes(1600)); // rewritten with a new size: reloaded
    reader->SetFileName(good);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(reader->Wave().DataSize(), 1600);

    // Five bytes of text cannot hold a wave header, so loading them throws EMMWaveError.
    const std::string text = dir.Write("text.wav", {'h', 'e', 'l', 'l', 'o'});
    try {
        reader->SetFileName(text);
        FAIL() << "a text file loaded";
    } catch (const EMMWaveError& error) {
        EXPECT_STREQ(error.what(), "Invalid wave file...");
    }
    try {
        reader->SetFileName(dir.Path("missing.wav").string());
        FAIL() << "a missing file loaded";
    } catch (const EMMWaveError& error) {
        EXPECT_STREQ(error.what(), "Error reading wave file");
    }
    // The failed loads kept the file that was loaded.
    EXPECT_EQ(reader->GetFileName(), good);
    EXPECT_EQ(reader->Wave().DataSize(), 1600);

    // An empty name unloads the file and clears the format.
    reader->SetFileName("");
    EXPECT_TRUE(reader->IsEmpty());
    EXPECT_EQ(reader->GetPWaveFormat(), nullptr);
}

TEST(WaveReaderClass, CanLoadFileJudgesTheExtensionThenTheContent) {
    TempDir dir;
    const auto wave = MakeWave(PcmFormat(1, 8000, 16), RampBytes(100));
    struct Case {
        const char* name;
        std::vector<uint8_t> content;
        bool expected;
    };
    // Each case shows one part of the rule. Case does not matter in the extension, a name without
    // an extension is judged by its content, another extension is refused at once, valid content
    // is required, and a directory name containing .wav does not count.
    const Case cases[] = {
        {"a.wav", wave, true},  {"b.WAV", wave, true},   {"noextension", wave, true},
        {"c.mp3", wave, false}, {"d.wav", {'x'}, false}, {"dir.wav.d/e", wave, true},
    };
    std::filesystem::create_directory(dir.Path("dir.wav.d"));
    for (const Case& item : cases)
        EXPECT_EQ(TMMCustomWaveFile::CanLoadFile(dir.Write(item.name, item.content)), item.expected)
            << item.name;
    EXPECT_EQ(TMMCustomWaveFile::GetFileFilter(), "Wave Files(*.wav)|*.wav");
    TMMAudioFileInfo info;
    // GetFileInfo returns 1 for a readable file and fills the info record.
    EXPECT_EQ(TMMCustomWaveFile::GetFileInfo(dir.Path("a.wav").string(), info), 1);
    // 100 bytes of mono 16-bit audio are 50 samples; at 8000 Hz that is 6.25 ms, reported as 6.
    EXPECT_EQ(info.Length, 6); // 50 samples at 8000 Hz
    // FileName holds only the file's own name, without its directory.
    EXPECT_EQ(info.FileName, "a.wav");
}

TEST_F(WaveReaderTest, OpenAndCloseEventsAndTheDescription) {
    // The class must be registered before form.Load can create a TMMWaveFile from its class name.
    RegisterWaveFileClass();
    const std::string path = WriteWave("d.wav", PcmFormat(2, 22050, 16), RampBytes(4 * 100));
    TMMComponentOwner form;
    // Properties are applied by name: Wave.FileName loads the file while the description is read,
    // which is why the format is available before Open.
    form.Load(
        {{{"TMMWaveFile", "Reader", {{"Wave.FileName", path}, {"BufferSize", int64_t{64}}}}}, {}});
    auto* described = form.Find<TMMWaveFile>("Reader");
    ASSERT_NE(described, nullptr);
    ASSERT_NE(described->GetPWaveFormat(), nullptr);
    EXPECT_EQ(described->GetPWaveFormat()->nSamplesPerSec, 22050u);

    std::vector<std::string> events;
    described->OnOpen = [&](TObject*) { events.push_back("open"); };
    described->OnClose = [&](TObject*) { events.push_back("close"); };
    described->Open();
    described->Start();
    // 4 × 100 bytes were written, and all 400 come back through 64-byte buffers.
    EXPECT_EQ(PullAll(*described, described->GetBufferSize()).bytes.size(), 400u);
    described->Close();
    // Open and Close each fire their event exactly once, in that order.
    EXPECT_EQ(events, (std::vector<std::string>{"open", "close"}));
}

// A source that hands out a known stream, for recording through a reader with an Input.
class RampSource : public TMMDSPComponent {
public:
    RampSource(TMMComponentOwner* owner, std::vector<uint8_t> data, const WAVEFORMATEX& format)
        : TMMDSPComponent(owner), data_(std::move(data)) {
        SetPublishedLinks(plOutput);
        SetPWaveFormat(&format);
    }
    void BufferLoad(PMMChainHdr header, bool& more) override {
        // count is the smaller of the buffer length and the bytes still unread, so at_ never
        // passes data_.size(). Once all bytes are handed out, later calls copy nothing.
        const std::size_t count = std::min<std::size_t>(header->dwBufferLength, data_.size() - at_);
        std::memcpy(header->lpData, data_.data() + at_, count);
        at_ += count;
        header->dwBytesRecorded = static_cast<uint32_t>(count);
        // more turns false on the call that hands out the last byte.
        more = at_ < data_.size();
    }

private:
    std::vector<uint8_t> data_;
    std::size_t at_ = 0;
};

TEST_F(WaveReaderTest, RecordingWritesWhatPassesThroughIntoANewFile) {
    const auto format = PcmFormat(2, 44100, 16);
    const auto data = RampBytes(4 * 3000);
    auto* source = new RampSource(&owner, data, format);
    reader->Wave().FileMustExist = false;
    const std::string path = dir.Path("recorded.wav").string();
    reader->SetFileName(path);
    // With an Input set, the reader pulls from the source and writes what passes into the named
    // file.
    reader->SetInput(source);
    ASSERT_EQ(reader->Input(), source);
    OpenAndStart(1000);
    Pull pull = PullAll(*reader, reader->GetBufferSize());
    // Recording does not alter the stream: the bytes pulled from the reader equal the source's
    // bytes.
    EXPECT_EQ(pull.bytes, data); // passed on unchanged
    reader->Close();

    // The completed file reads back as the same stream.
    TMMComponentOwner other;
    auto* player = new TMMWaveFile(&other);
    player->SetFileName(path);
    ASSERT_NE(player->GetPWaveFormat(), nullptr);
    // The first 16 bytes of WAVEFORMATEX are the fields before cbSize: tag, channels, rate, byte
    // rate, block align and bits. They must survive the round trip.
    EXPECT_EQ(std::memcmp(player->GetPWaveFormat(), &format, 16), 0);
    player->Open();
    player->Start();
    EXPECT_EQ(PullAll(*player, 4096).bytes, data);
}

// ---- formats at load -----------------------------------------------------------------------

FormatRecord PcmRecord(uint16_t channels, uint32_t rate, uint16_t bits) {
    // Block align is the channel count times the sample width rounded up to whole bytes. For
    // example, 7 bits give 1 byte, 12 bits give 2, and stereo 24-bit gives 6; the byte rate is
    // rate × align.
    const auto align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    return MakeRecord(WAVE_FORMAT_PCM, channels, rate, bits, align, rate * align);
}

FormatRecord WithExtraSize(FormatRecord record, uint16_t cbSize) {
    // Offset 16 of a WAVEFORMATEX record is cbSize, the count of extra bytes that follow.
    std::memcpy(record.bytes.data() + 16, &cbSize, sizeof cbSize);
    return record;
}

FormatRecord WithByteRate(FormatRecord record, uint32_t avgBytes) {
    // Offset 8 of a WAVEFORMATEX record is nAvgBytesPerSec.
    std::memcpy(record.bytes.data() + 8, &avgBytes, sizeof avgBytes);
    return record;
}

// MPEG layer 3 at 44.1 kHz named by the sub-format GUID of WAVE_FORMAT_EXTENSIBLE.
FormatRecord ExtensibleMp3() {
    FormatRecord record =
        WithByteRate(ExtensibleRecord(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 3), 16000);
    const uint16_t blockAlign = 1;
    // Offset 12 is nBlockAlign, overwritten here to 1.
    std::memcpy(record.bytes.data() + 12, &blockAlign, sizeof blockAlign);
    return record;
}

// Loads name into a fresh audio file source; the error text, or empty when it loaded.
std::string LoadIntoSource(TMMAudioFile& source, const std::string& name) {
    // Errors are caught as the base EMMError, so messages from both the reader's check and the
    // source's own probe come back as text.
    try {
        source.SetFileName(name);
        return {};
    } catch (const EMMError& error) {
        return error.what();
    }
}

TEST(WaveFormatsAtLoad, RefusesWhatNoStageCanPlayAndLoadsTheRest) {
    std::vector<int> standard(MsCoefficients.begin(), MsCoefficients.end());
    std::vector<int> altered = standard;
    // Changing one entry of the standard table makes a coefficient set that differs from it.
    altered[2] = 500;
    std::vector<uint8_t> mpegExtra;
    // Each value is appended to the format's extra bytes as a 16-bit field.
    for (int value : {1, 2, 0, 418, 1, 1393})
        Put16(mpegExtra, value);
    struct Case {
        const char* name;
        FormatRecord format;
        bool plays;
    };
    const Case cases[] = {
        {"PCM 8-bit at 1000 Hz", PcmRecord(1, 1000, 8), true},
        {"PCM 16-bit stereo", PcmRecord(2, 44100, 16), true},
        {"PCM 24-bit at 384000 Hz", PcmRecord(2, 384000, 24), true},
        {"PCM 32-bit with 8 channels", PcmRecord(8, 48000, 32), true},
        {"PCM 7-bit", PcmRecord(1, 22050, 7), false},
        {"PCM 12-bit", PcmRecord(1, 22050, 12), false},
        {"PCM 33-bit", PcmRecord(1, 22050, 33), false},
        {"PCM 64-bit", PcmRecord(1, 22050, 64), false},
        {"PCM at 1 Hz", PcmRecord(1, 1, 16), false},
        {"PCM at 999 Hz", PcmRecord(1, 999, 16), false},
        {"PCM at 384001 Hz", PcmRecord(1, 384001, 16), false},
        {"PCM at 4000000000 Hz", PcmRecord(1, 4000000000u, 8), false},
        {"PCM with 9 channels", PcmRecord(9, 44100, 16), false},
        {"IEEE float", MakeRecord(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32, 8, 352800), true},
        {"extensible float", ExtensibleRecord(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, 3), true},
        {"IEEE float of 16 bits", MakeRecord(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 16, 2, 16000), false},
        {"unknown tag", MakeRecord(0x1234, 1, 22050, 8, 1, 22050), false},
        {"IMA ADPCM", MakeRecord(WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4, 256, 4055, {0xF9, 0x01}), true},
        {"IMA ADPCM with an extra size past its chunk",
         WithExtraSize(MakeRecord(WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4, 256, 4055, {0xF9, 0x01}),
                       0xFFFF),
         false},
        {"Microsoft ADPCM",
         MakeRecord(WAVE_FORMAT_ADPCM, 1, 8000, 4, 256, 4096, MsExtra(500, standard)), true},
        {"Microsoft ADPCM at 1 Hz",
         MakeRecord(WAVE_FORMAT_ADPCM, 1, 1, 4, 256, 1, MsExtra(500, standard)), false},
        {"Microsoft ADPCM with other coefficients",
         MakeRecord(WAVE_FORMAT_ADPCM, 1, 8000, 4, 256, 4096, MsExtra(500, altered)), false},
        {"Antex ADPCME", MakeRecord(WAVE_FORMAT_ANTEX_ADPCME, 2, 22050, 4, 2, 22050), true},
        {"4-bit ADPCM of tag 3", MakeRecord(WAVE_FORMAT_IEEE_FLOAT, 1, 22050, 4, 1, 11025), true},
        {"Microsoft ADPCM with 5 channels",
         MakeRecord(WAVE_FORMAT_ADPCM, 5, 8000, 4, 1280, 8097, MsExtra(500, standard)), false},
        // The data of every case is a ramp, which holds no MPEG audio frame.
        {"MPEG layer 3 in a wave file, without frames",
         MakeRecord(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 1, 16000, mpegExtra), false},
        {"MPEG layer 2 in a wave file, without frames",
         MakeRecord(WAVE_FORMAT_MPEG, 2, 44100, 0, 418, 16000, mpegExtra), false},
        {"MPEG layer 3 in an extensible wave file, without frames", ExtensibleMp3(), false},
    };
    TempDir dir;
    const std::string good =
        dir.Write("good.wav", MakeWave(PcmFormat(1, 8000, 16), RampBytes(800)));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Every case rewrites the same case.wav, and each gets a fresh owner, reader and source,
        // so no state carries between cases.
        const std::string path = dir.Write("case.wav", WaveImage(item.format, RampBytes(4096)));
        TMMComponentOwner owner;
        auto* reader = new TMMWaveFile(&owner);
        // A good file is loaded first so that a refused load can be checked to leave it in place.
        reader->SetFileName(good);
        auto* source = new TMMAudioFile(&owner);
        const std::string error = LoadIntoSource(*source, path);
        // A playable format must load in both the reader and the source, and the source must
        // report a positive duration.
        if (item.plays) {
            reader->SetFileName(path);
            EXPECT_EQ(reader->GetFileName(), path);
            EXPECT_EQ(error, "");
            EXPECT_FALSE(source->IsEmpty());
            EXPECT_GT(source->Duration(), 0);
            continue;
        }
        try {
            reader->SetFileName(path);
            ADD_FAILURE() << "the reader loaded it";
        } catch (const EMMWaveError& refused) {
            EXPECT_STREQ(refused.what(), "Invalid wave file...");
        }
        // A failed load leaves the reader exactly as it was before.
        EXPECT_EQ(reader->GetFileName(), good); // the file loaded before stays
        // The source refuses it at load, by the reader's judgement or by its own probe.
        EXPECT_TRUE(error == "Invalid wave file..." || error == "This is not a valid Audiofile")
            << error;
        EXPECT_TRUE(source->IsEmpty());
        // The source keeps no name for a file it refused.
        EXPECT_EQ(source->GetFileName(), "");
    }
}

// MPEG audio in a wave file loads when its data holds real frames, whichever header names it.
TEST(WaveFormatsAtLoad, MpegInAWaveFileWithRealFramesLoads) {
    const std::vector<uint8_t> layer3 =
        ReadFile(std::string(TESSARO_FIXTURES_DIR) + "/mpeg/riff-l3.wav");
    const std::vector<uint8_t> layer2 =
        ReadFile(std::string(TESSARO_FIXTURES_DIR) + "/mpeg/riff-l2.wav");
    // The layer 3 fixture's frames behind a header that names them by the sub-format GUID.
    const std::vector<uint8_t> frames(layer3.begin() + 58 + 8, layer3.end());
    const std::vector<uint8_t> extensible = WaveImage(ExtensibleMp3(), frames);
    TempDir dir;
    for (const auto& [name, image] : {std::pair{"layer3.wav", layer3},
                                      {"layer2.wav", layer2},
                                      {"extensible.wav", extensible}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.Write(name, image);
        TMMComponentOwner owner;
        auto* reader = new TMMWaveFile(&owner);
        reader->SetFileName(path);
        // Each fixture's reported length must exceed 900 ms.
        EXPECT_GT(reader->GetTime(), 900);
        auto* source = new TMMAudioFile(&owner);
        EXPECT_EQ(LoadIntoSource(*source, path), "");
        EXPECT_GT(source->Duration(), 900);
    }
}

// The decoders make samples by the block layout: a byte rate that contradicts it must neither
// shorten the file nor let the envelope mute it.
TEST(WaveFormatsAtLoad, AnAdpcmFileWithALyingByteRatePlaysToItsEnd) {
    struct Case {
        int channels;
        uint32_t rate;
    };
    TempDir dir;
    for (const Case& item : {Case{1, 22050}, Case{2, 44100}}) {
        SCOPED_TRACE(item.channels);
        const auto tone =
            SineFrames(static_cast<int>(item.rate), item.channels, item.rate, 1000, 0.5);
        const Encoded encoded = EncodeImaWav(ToInt16(tone), item.channels, item.rate, 1024);
        const std::string honest = dir.Write("honest.wav", WaveImage(encoded.format, encoded.data));
        const std::string lying = dir.Write(
            "lying.wav", WaveImage(WithByteRate(encoded.format, 0x7FFFFFFF), encoded.data));

        TMMComponentOwner owner;
        auto* reference = new TMMAudioFile(&owner);
        reference->SetFileName(honest);
        auto* source = new TMMAudioFile(&owner);
        auto* puller = new TMMSectionDriver(&owner);
        // The source is linked to the driver, whose Open and Start come before the pulls; PullAll
        // then reads the source directly.
        source->SetOutput(puller);
        source->SetFileName(lying);
        ASSERT_FALSE(source->IsEmpty());
        // The lying file must report the same duration as the honest one, about one second.
        EXPECT_EQ(source->Duration(), reference->Duration());
        EXPECT_NEAR(source->Duration(), 1000, 50);

        puller->SetBufferSize(4096);
        puller->Open();
        puller->Start();
        const std::vector<int16_t> samples =
            Samples16(PullAll(*source, source->GetBufferSize()).bytes);
        const std::vector<double> left = Channel(samples, item.channels, 0);
        // More than nine tenths of a second's worth of samples must come out, so the file is not
        // cut short.
        ASSERT_GT(left.size(), item.rate * 9 / 10);
        // The last tenth of the tone, up to 10 ms before the end, plays at its level.
        const auto end = static_cast<long>(item.rate) * (source->Duration() - 10) / 1000;
        const std::vector<double> last(left.begin() + end - item.rate / 10, left.begin() + end);
        // A sine with a peak of 0.5 has an RMS of 0.5 / √2, about 0.354, so a muted tail would
        // fail this check.
        EXPECT_NEAR(Rms(last), 0.5 / std::sqrt(2.0), 0.05);
        puller->Close();
    }
}

} // namespace
