/*
 * Exercises the wave reader and writer on crafted RIFF images, and also checks the format
 * conversion helpers. Each image is written to a temporary file or handed over as memory and
 * opened with WaveIOOpen, and the block it returns is checked field by field. The open parses the
 * file and closes it again, so every read needs WaveIOReopen first, and WaveIOFinish closes the
 * file and rewinds; the tests depend on that order. The expected offsets follow the chunk layout:
 * a 12-byte RIFF header, 8-byte chunk headers, a 16-byte PCM fmt body, and 18 bytes plus extra
 * bytes for other tags. Recording tests write files with WaveIOCreate or WaveIOAppend and then
 * parse them with the same reader.
 */
#include "sources/MMWaveIO.h"
#include "support/CodecFixture.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using testsupport::MakeWave;
using testsupport::PcmFormat;
using testsupport::RampBytes;
using testsupport::ReadFile;
using testsupport::RiffBuilder;
using testsupport::TempDir;

namespace {

// Form type passed to every WaveIOOpen; an image built with another form, as in the AVI case, is
// refused with WIOERR_FILEERROR.
constexpr FOURCC WaveForm = mmioFOURCC('W', 'A', 'V', 'E');

// Turns text into its bytes without a terminator, so Bytes("INFO") is exactly the four id bytes.
std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Little-endian 32-bit encoding, the way RIFF sizes and counts are stored: Le32(1000) gives 0xE8,
// 0x03, 0, 0.
std::vector<uint8_t> Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Joins byte vectors in the order given; used to lay out chunk bodies by hand.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A sub-chunk of a LIST body, padded to even length.
std::vector<uint8_t> SubChunk(const char* id, const std::vector<uint8_t>& data) {
    // The 4-byte id is followed by the unpadded size, so a 5-byte body declares 5 and takes up 14
    // bytes with its pad.
    auto out = Concat({Bytes(std::string(id, 4)), Le32(static_cast<uint32_t>(data.size())), data});
    if (data.size() % 2 != 0)
        out.push_back(0);
    return out;
}

// Copies count bytes starting at at, and the caller keeps at + count within bytes; for example,
// Slice(image, 44, 1000) is the data of a canonical PCM image.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, std::size_t at, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + count)};
}

const WAVEFORMATEX Stereo16 = PcmFormat(2, 8000, 16); // 4-byte blocks, 32000 bytes/s
// Mono16 has 2-byte blocks and 16000 bytes/s; Mono8 has 1-byte blocks and 8000 bytes/s, so every
// byte is a sample.
const WAVEFORMATEX Mono16 = PcmFormat(1, 8000, 16);
const WAVEFORMATEX Mono8 = PcmFormat(1, 8000, 8);

// IMA ADPCM, 8 kHz mono, 256-byte blocks of 505 samples.
WAVEFORMATEX ImaFormat() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    // 256-byte blocks of 505 samples at 8000 Hz give 8000 * 256 / 505 ≈ 4055.4 bytes/s, stored
    // here as 4055.
    format.nAvgBytesPerSec = 4055;
    format.nBlockAlign = 256;
    format.wBitsPerSample = 4;
    // cbSize 2 announces the two bytes of ImaExtra, which makes a 20-byte fmt body and puts the
    // data at 12 + 8 + 20 + 8 = 48.
    format.cbSize = 2;
    return format;
}
// The two extra bytes that cbSize 2 announces; they follow the 18-byte record inside the fmt
// chunk.
const std::vector<uint8_t> ImaExtra = {0xF9, 0x01};

// Copy of a format with its block size and byte rate replaced, for the cases where the parser must
// repair or refuse those two fields.
WAVEFORMATEX With(WAVEFORMATEX format, uint16_t blockAlign, uint32_t avgBytes) {
    format.nBlockAlign = blockAlign;
    format.nAvgBytesPerSec = avgBytes;
    return format;
}

// A format record of any tag; cbSize as given, whatever extra bytes the chunk holds.
WAVEFORMATEX Record(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                    uint16_t blockAlign, uint32_t avgBytes, uint16_t cbSize = 0) {
    WAVEFORMATEX format{};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nAvgBytesPerSec = avgBytes;
    format.nBlockAlign = blockAlign;
    format.wBitsPerSample = bits;
    // A cbSize larger than the bytes that follow in the chunk is how the extra-size cases make the
    // open fail with WIOERR_ERROR.
    format.cbSize = cbSize;
    return format;
}

// Microsoft ADPCM, 8 kHz mono, 256-byte blocks stating 500 samples, the standard table.
WAVEFORMATEX MsAdpcmFormat(uint32_t avgBytes) {
    // cbSize 32 covers MsAdpcmExtra, so the fmt body is 50 bytes and the data starts at 12 + 8 +
    // 50 + 8 = 78.
    return Record(WAVE_FORMAT_ADPCM, 1, 8000, 4, 256, avgBytes, 32);
}
// Extra bytes built by the fixture from 500 samples per block and the coefficient table it
// provides.
const std::vector<uint8_t> MsAdpcmExtra = testsupport::MsExtra(
    500, {testsupport::MsCoefficients.begin(), testsupport::MsCoefficients.end()});

// Frees the block on every way out of a test.
struct Block {
    // Left null when an open fails; the destructor skips a null pointer.
    PWaveIOCB block = nullptr;
    ~Block() {
        if (block != nullptr)
            WaveIOFree(block);
    }
    // Lets a test write opened->field instead of opened.block->field; the block must not be null
    // when this is used.
    PWaveIOCB operator->() const { return block; }
};

// Reads until the block reports the end; the bytes in order.
std::vector<uint8_t> ReadToEnd(PWaveIOCB block, int32_t readSize) {
    std::vector<uint8_t> out;
    // One buffer reused for every call; readSize must be positive.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(readSize));
    for (;;) {
        const int32_t got = WaveIORead(block, buffer.data(), readSize);
        // WaveIORead returns -1 once the range is used up or when no file is open, as the read
        // tests show; any count that is not positive ends the loop.
        if (got <= 0)
            break;
        // Only the got bytes of this read are kept, so a short last read adds no stale buffer
        // bytes.
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

} // namespace

// ---- parsing ---------------------------------------------------------------------------------

TEST(WaveIOOpen, ParsesCraftedFilesByTheChunkRules) {
    // One crafted image and what the open must report; the fields after result are checked only
    // when result is WIOERR_NOERROR, so failing cases leave them at 0.
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        int result;
        // Byte offset of the first data byte, counted from the start of the image.
        uint32_t dataOffset = 0;
        // Usable data bytes, after any part of a block that does not fit has been dropped.
        uint32_t dataBytes = 0;
        // Samples in those bytes; this is also the expected end of the play range.
        uint32_t samples = 0;
        uint16_t blockAlign = 0; // as the block holds it after the open
        // Byte rate as the block holds it after the open, repaired for PCM.
        uint32_t avgBytes = 0;
    };
    // 1000 bytes of stereo 16-bit PCM are 250 whole 4-byte samples.
    const auto ramp1000 = RampBytes(1000);
    // A LIST body made of the INFO type and one padded INAM entry; placed after the data, it ends
    // the data at its header.
    const auto info = Concat({Bytes("INFO"), SubChunk("INAM", Bytes("Name"))});
    // Offsets follow the layout: 12 + 8 + 16 + 8 = 44 for PCM, 46 for an 18-byte record, and 48
    // for IMA with its 2 extra bytes. A 1003-byte data body at 4 bytes per sample keeps 1000
    // bytes, which is 250 samples. In the mu-law case, 1000 bytes at 12000 bytes/s and 8000 Hz are
    // 666.7 samples, rounded up to 667. IMA keeps 4 blocks of 505, or 2020 samples. Microsoft
    // ADPCM with a byte rate of 0 gets 256 * 8000 / 500 = 4096 bytes/s and 4 * 500 = 2000 samples.
    const Case cases[] = {
        {"canonical PCM", MakeWave(Stereo16, ramp1000), WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"data declares more than the file holds, part block dropped",
         RiffBuilder().Format(Stereo16).Chunk("data", RampBytes(1003), 100000, false).Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"RIFF size larger than the file",
         RiffBuilder().Format(Stereo16).Chunk("data", ramp1000).Build(1000000), WIOERR_NOERROR, 44,
         1000, 250, 4, 32000},
        {"data ends at the next header; pad byte short of a block dropped",
         RiffBuilder().Format(Stereo16).Chunk("data", RampBytes(1001)).Chunk("LIST", info).Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"pad byte that would complete a block is no sample",
         RiffBuilder().Format(Mono16).Chunk("data", RampBytes(1001)).Chunk("LIST", info).Build(),
         WIOERR_NOERROR, 44, 1000, 500, 2, 16000},
        {"8-bit mono: pad byte before the next chunk is no sample",
         RiffBuilder().Format(Mono8).Chunk("data", RampBytes(1001)).Chunk("LIST", info).Build(),
         WIOERR_NOERROR, 44, 1001, 1001, 1, 8000},
        {"8-bit mono: pad byte at the end of the file is no sample",
         RiffBuilder().Format(Mono8).Chunk("data", RampBytes(1001)).Build(), WIOERR_NOERROR, 44,
         1001, 1001, 1, 8000},
        {"PCM block size too small: data cut to whole blocks of the repaired size",
         RiffBuilder()
             .Format(With(Stereo16, 1, 32000))
             .Chunk("data", RampBytes(1002))
             .Chunk("LIST", info)
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"samples rounded up to a block stay inside the data",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_MULAW, 1, 8000, 8, 1, 12000))
             .Chunk("data", ramp1000)
             .Chunk("LIST", info)
             .Build(),
         WIOERR_NOERROR, 46, 1000, 667, 1, 12000},
        {"IMA ADPCM byte rate that its blocks contradict: the blocks' rate",
         RiffBuilder()
             .Format(With(ImaFormat(), 256, 0x7FFFFFFF), ImaExtra)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_NOERROR, 48, 1024, 2020, 256, 4055},
        {"IMA ADPCM byte rate rounded the other way is kept",
         RiffBuilder()
             .Format(With(ImaFormat(), 256, 4056), ImaExtra)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_NOERROR, 48, 1024, 2020, 256, 4056},
        {"Microsoft ADPCM byte rate of 0: the rate of the stated samples per block",
         RiffBuilder()
             .Format(MsAdpcmFormat(0), MsAdpcmExtra)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_NOERROR, 78, 1024, 2000, 256, 4096},
        {"headerless 4-bit ADPCM: one stereo frame per byte",
         RiffBuilder().Format(Record(0x0033, 2, 22050, 4, 2, 1000)).Chunk("data", ramp1000).Build(),
         WIOERR_NOERROR, 46, 1000, 1000, 2, 22050},
        {"PCM with a wrong block size: repaired, then cut by the repaired size",
         RiffBuilder().Format(With(Stereo16, 6, 12345)).Chunk("data", ramp1000).Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"PCM with a wrong byte rate is repaired",
         RiffBuilder().Format(With(Stereo16, 4, 11111)).Chunk("data", ramp1000).Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"PCM block size and byte rate 0 follow from channels and sample size",
         RiffBuilder().Format(With(Stereo16, 0, 0)).Chunk("data", ramp1000).Build(), WIOERR_NOERROR,
         44, 1000, 250, 4, 32000},
        {"PCM block size 65535 is repaired before the data is cut",
         RiffBuilder().Format(With(Mono16, 65535, 16000)).Chunk("data", ramp1000).Build(),
         WIOERR_NOERROR, 44, 1000, 500, 2, 16000},
        {"24-bit three channels with a 4-byte block keep their last frame",
         RiffBuilder()
             .Format(With(PcmFormat(3, 8000, 24), 4, 32000))
             .Chunk("data", RampBytes(9 * 111))
             .Build(),
         WIOERR_NOERROR, 44, 999, 111, 9, 72000},
        {"8-bit block size and byte rate 0, junk past the RIFF size behind the data",
         RiffBuilder()
             .Format(With(Mono8, 0, 0))
             .Chunk("data", RampBytes(1001))
             .Raw(RampBytes(333, 2))
             .Build(1038),
         WIOERR_NOERROR, 44, 1001, 1001, 1, 8000},
        {"8-bit data followed by a LIST past the RIFF size",
         RiffBuilder().Format(Mono8).Chunk("data", ramp1000).Chunk("LIST", info).Build(1036),
         WIOERR_NOERROR, 44, 1000, 1000, 1, 8000},
        {"the same fmt twice before the data",
         RiffBuilder().Format(Stereo16).Format(Stereo16).Chunk("data", ramp1000).Build(),
         WIOERR_NOERROR, 68, 1000, 250, 4, 32000},
        {"wrong fact count ignored, non-PCM format kept as stored",
         RiffBuilder()
             .Format(ImaFormat(), ImaExtra)
             .Chunk("fact", Le32(99999))
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_NOERROR, 60, 1024, 2020, 256, 4055},
        {"second fmt ends parsing, the first counts",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("data", ramp1000)
             .Format(PcmFormat(1, 8000, 8))
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"second data ends parsing, the first counts",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("data", ramp1000)
             .Chunk("data", RampBytes(500))
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"data before fmt", RiffBuilder().Chunk("data", ramp1000).Format(Stereo16).Build(),
         WIOERR_NOERROR, 20, 1000, 250, 4, 32000},
        {"chunk past the RIFF end after the data ends the data at its header",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("data", ramp1000)
             .Chunk("LIST", RampBytes(10), 100000)
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"samples behind a data chunk that declares too little are data to the end",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("data", Concat({{1, 0, 0xFF, 0xFF, 0, 0, 0, 0xF0}, RampBytes(994)}), 0)
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"bytes after the RIFF chunk behind a sized data chunk are no data",
         RiffBuilder().Format(Stereo16).Chunk("data", ramp1000).Raw(RampBytes(6, 1)).Build(1036),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"odd chunk without pad at the end, after the data",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("data", ramp1000)
             .Chunk("junk", {1, 2, 3}, -1, false)
             .Build(),
         WIOERR_NOERROR, 44, 1000, 250, 4, 32000},
        {"data outside a RIFF that ends after fmt: no samples",
         RiffBuilder().Format(Stereo16).Chunk("data", ramp1000).Build(28), WIOERR_NOERROR, 0, 0, 0,
         4, 32000},
        {"odd chunk without pad at the end, before any data",
         RiffBuilder().Format(Stereo16).Chunk("junk", {1, 2, 3}, -1, false).Build(),
         WIOERR_FILEERROR},
        {"no fmt chunk", RiffBuilder().Chunk("data", ramp1000).Build(), WIOERR_ERROR},
        {"cue before the data claims more than the file holds",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("cue ", RampBytes(28), 0xFFFFFF00)
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_FILEERROR},
        {"LIST before the data claims more than the file holds",
         RiffBuilder()
             .Format(Stereo16)
             .Chunk("LIST", info, 0xFFFFFF00)
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_FILEERROR},
        {"fact before the data claims more than the file holds",
         RiffBuilder()
             .Format(ImaFormat(), ImaExtra)
             .Chunk("fact", Le32(2020), 0xFFFFFF00)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_FILEERROR},
        {"fmt claims more than the file holds, the data behind it",
         RiffBuilder()
             .Chunk("fmt ", Slice(MakeWave(Stereo16, {}), 20, 16), 0x100000)
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"two different fmt chunks before the data",
         RiffBuilder().Format(Stereo16).Format(Mono8).Chunk("data", ramp1000).Build(),
         WIOERR_ERROR},
        {"IMA ADPCM block size 65535, larger than all the data",
         RiffBuilder()
             .Format(With(ImaFormat(), 65535, 4055), ImaExtra)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_ERROR},
        {"Microsoft ADPCM block size 65535, larger than all the data",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_ADPCM, 1, 8000, 4, 65535, 4096, 32), MsAdpcmExtra)
             .Chunk("data", RampBytes(1024))
             .Build(),
         WIOERR_ERROR},
        {"A-law byte rate that leaves the data without a sample",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_ALAW, 1, 8000, 8, 1, 0xFFFFFFF0))
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"IMA ADPCM extra size past its 20-byte chunk",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4, 256, 4055, 0xFFFF), ImaExtra)
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"Microsoft ADPCM extra size past its 19-byte chunk",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_ADPCM, 1, 8000, 4, 256, 4096, 0xFFFF), {0xF4})
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"IEEE float extra size past its 18-byte chunk",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32, 8, 352800, 0xFFFF))
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"extensible extra size past its chunk",
         RiffBuilder()
             .Format(Record(WAVE_FORMAT_EXTENSIBLE, 2, 44100, 16, 4, 176400, 22), {16, 0})
             .Chunk("data", ramp1000)
             .Build(),
         WIOERR_ERROR},
        {"non-PCM block size 0",
         RiffBuilder().Format(With(ImaFormat(), 0, 4055), ImaExtra).Chunk("data", ramp1000).Build(),
         WIOERR_ERROR},
        {"fmt cut short by the end of the file",
         RiffBuilder().Chunk("fmt ", {1, 0, 2, 0, 0x40, 0x1F}, 16, false).Build(), WIOERR_ERROR},
        {"RIFF of another form",
         RiffBuilder("AVI ").Format(Stereo16).Chunk("data", ramp1000).Build(), WIOERR_FILEERROR},
        {"text file", Bytes("This is not a wave file at all.\n"), WIOERR_FILEERROR},
        {"RIFF header cut short", {'R', 'I', 'F', 'F', 4, 0}, WIOERR_FILEERROR},
        {"empty file", {}, WIOERR_FILEERROR},
    };

    // Every case reuses one file name, and each write replaces the previous image.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("case.wav", c.image);
        Block opened;
        // Opens, parses and closes the file; the block keeps the parsed layout.
        const int result = WaveIOOpen(opened.block, path, WaveForm, RIFFWAVE_PLAIN);
        EXPECT_EQ(result, c.result);
        // IsValidWaveFile must agree with the open: it is true exactly when the open succeeds.
        EXPECT_EQ(IsValidWaveFile(path, RIFFWAVE_PLAIN), c.result == WIOERR_NOERROR);
        // The wrong result is already reported, and the checks below assume the expected one.
        if (result != c.result)
            continue;
        if (c.result != WIOERR_NOERROR) {
            // A failed open leaves no block behind.
            EXPECT_EQ(opened.block, nullptr);
            continue;
        }
        ASSERT_NE(opened.block, nullptr);
        EXPECT_EQ(opened->handle, nullptr); // parsed, then closed again
        // fileSize is the size of the whole image, including any bytes past the RIFF size.
        EXPECT_EQ(opened->fileSize, c.image.size());
        EXPECT_EQ(opened->dataOffset, c.dataOffset);
        EXPECT_EQ(opened->dataBytes, c.dataBytes);
        EXPECT_EQ(opened->sampleCount, c.samples);
        // Right after the open, the play range covers every sample.
        EXPECT_EQ(opened->rangeStart, 0);
        EXPECT_EQ(opened->rangeEnd, static_cast<int32_t>(c.samples));
        EXPECT_EQ(opened->Format()->nBlockAlign, c.blockAlign);
        EXPECT_EQ(opened->Format()->nAvgBytesPerSec, c.avgBytes);
        // Cases without data, such as the RIFF that ends after fmt, are not reopened.
        if (c.dataBytes > 0) {
            ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
            // 333-byte reads are not a multiple of the sample size, so the bytes must arrive
            // exactly and in order across read boundaries.
            EXPECT_EQ(ReadToEnd(opened.block, 333), Slice(c.image, c.dataOffset, c.dataBytes));
        }
    }
}

TEST(WaveIOOpen, KeepsStandardInfoEntriesAndDisplayChunks) {
    // The INFO walk keeps known ids and drops a trailing nul from the text. It skips IXYZ and
    // stops at the ISFT entry, whose size of 100 passes the end of the list. That leaves INAM,
    // ICMT and IART.
    const auto info =
        Concat({Bytes("INFO"), SubChunk("INAM", Bytes(std::string("Title\0", 6))),
                SubChunk("IXYZ", Bytes("skip")), // not a standard id
                SubChunk("ICMT", Bytes(std::string("Note\0", 5))), SubChunk("IART", Bytes("Me")),
                // reaches past the end of the list: ends the walk
                Bytes("ISFT"), Le32(100), Bytes("x")});
    // Besides the INFO list behind the data, this image holds chunks that must add nothing: a LIST
    // declaring 3 bytes, a DISP of only 4 bytes, and an adtl list whose INAM is no INFO entry.
    // Only the DISP of type 1 holding Pic is kept.
    const auto withFormat =
        RiffBuilder()
            .Format(Stereo16)
            .Chunk("LIST", Bytes("INFO"), 3) // too small to hold entries
            .Chunk("DISP", Concat({Le32(1), Bytes("Pic")}))
            .Chunk("DISP", Le32(8)) // too small to hold data
            .Chunk("LIST", Concat({Bytes("adtl"), SubChunk("INAM", Bytes("no"))}))
            .Chunk("data", RampBytes(400))
            .Chunk("LIST", info)
            .Build();
    // No fmt and no data; only an info-only open accepts this image.
    const auto withoutFormat = RiffBuilder().Chunk("LIST", info).Build();

    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t flags;
        int result;
        bool hasFormat;
    };
    // With the info-only flag no fmt is kept, so formatBytes stays empty even when the image has
    // one.
    const Case cases[] = {
        {"full open", withFormat, RIFFWAVE_PLAIN, WIOERR_NOERROR, true},
        {"info only", withFormat, RIFFWAVE_PLAIN | RIFFWAVE_INFOONLY, WIOERR_NOERROR, false},
        {"info only needs no fmt", withoutFormat, RIFFWAVE_INFOONLY, WIOERR_NOERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block opened;
        ASSERT_EQ(WaveIOOpen(opened.block, dir.Write("info.wav", c.image), WaveForm, c.flags),
                  c.result);
        EXPECT_EQ(!opened->formatBytes.empty(), c.hasFormat);
        ASSERT_EQ(opened->infoList.size(), 3u);
        EXPECT_EQ(opened->infoList[0].id, mmioFOURCC('I', 'N', 'A', 'M'));
        EXPECT_EQ(opened->infoList[0].text, "Title");
        EXPECT_EQ(opened->infoList[1].id, mmioFOURCC('I', 'C', 'M', 'T'));
        EXPECT_EQ(opened->infoList[1].text, "Note");
        EXPECT_EQ(opened->infoList[2].id, mmioFOURCC('I', 'A', 'R', 'T'));
        EXPECT_EQ(opened->infoList[2].text, "Me");
        // Only withFormat carries DISP chunks.
        if (c.image == withFormat) {
            ASSERT_EQ(opened->dispList.size(), 1u);
            EXPECT_EQ(opened->dispList[0].type, 1u);
            EXPECT_EQ(opened->dispList[0].data, Bytes("Pic"));
        }
        // The full open still finds the 400-byte data chunk between the LIST chunks.
        if (c.hasFormat) {
            EXPECT_EQ(opened->dataBytes, 400u);
        }
    }
    // Unlike the info-only opens above, flags of 1 on the image without fmt end in WIOERR_ERROR.
    Block plain;
    EXPECT_EQ(WaveIOOpen(plain.block, dir.Write("info.wav", withoutFormat), WaveForm, 1),
              WIOERR_ERROR);
}

TEST(WaveIOOpen, RefusesNamesThatAreNoWaveFile) {
    TempDir dir;
    const std::string wave = dir.Write("good.wav", MakeWave(Stereo16, RampBytes(100)));
    EXPECT_TRUE(IsValidWaveFile(wave, RIFFWAVE_PLAIN));
    EXPECT_TRUE(IsValidWaveFile(wave, RIFFWAVE_PLAIN | RIFFWAVE_PLAINFILE));
    // RIFFWAVE_RESOURCE refuses a plain file that the plain flags accept.
    EXPECT_FALSE(IsValidWaveFile(wave, RIFFWAVE_RESOURCE));
    EXPECT_FALSE(IsValidWaveFile("", RIFFWAVE_PLAIN));
    EXPECT_FALSE(IsValidWaveFile(dir.Path("missing.wav").string(), RIFFWAVE_PLAIN));
    // A directory path is not a wave file either.
    EXPECT_FALSE(IsValidWaveFile(dir.Path("").string(), RIFFWAVE_PLAIN));

    Block held;
    ASSERT_EQ(WaveIOOpen(held.block, wave, WaveForm, RIFFWAVE_PLAIN), WIOERR_NOERROR);
    PWaveIOCB block = held.block; // a failed open clears whatever the pointer held
    // An empty name counts as a bad parameter, not as a file error.
    EXPECT_EQ(WaveIOOpen(block, "", WaveForm, RIFFWAVE_PLAIN), WIOERR_BADPARAMS);
    EXPECT_EQ(block, nullptr);
    // Freeing a null block is refused with WIOERR_BADPARAMS; held still owns the first block and
    // frees it.
    EXPECT_EQ(WaveIOFree(block), WIOERR_BADPARAMS);
}

// ---- reading and seeking ---------------------------------------------------------------------

// Every byte of the data arrives once and in order, whatever the buffer and read sizes.
TEST(WaveIORead, ReadsTheWholeDataWithAwkwardSizes) {
    // 40003 data bytes, a pad byte and the LIST header: 40000 bytes of whole samples.
    const auto image = RiffBuilder()
                           .Format(Stereo16)
                           .Chunk("data", RampBytes(40003, 7))
                           .Chunk("LIST", Concat({Bytes("INFO"), SubChunk("INAM", Bytes("x"))}))
                           .Build();
    // 40003 bytes at 4 bytes per sample leave 40000; the 3 odd bytes and the pad are never read.
    const auto expected = Slice(image, 44, 40000);
    // File and PlainFile differ only in the RIFFWAVE_PLAINFILE flag; Memory opens the same bytes
    // from the vector.
    enum class Source { File, Memory, PlainFile };
    struct Case {
        const char* name;
        Source source;
        // Size handed to WaveIOSetBuffer; 0 stands for unbuffered on the memory source, and plain
        // files refuse any size.
        int32_t ioBuffer;
        // Bytes asked for in each WaveIORead; 40005 asks for more than the whole data in one call.
        int32_t readSize;
    };
    const Case cases[] = {
        {"file, 8192-byte buffer, 4095-byte reads", Source::File, 8192, 4095},
        {"file, 1-byte buffer, 7-byte reads", Source::File, 1, 7},
        {"file, 7-byte buffer, 1-byte reads", Source::File, 7, 1},
        {"file, 4095-byte buffer, 40005-byte read", Source::File, 4095, 40005},
        {"memory, 4095-byte buffer, 7-byte reads", Source::Memory, 4095, 7},
        {"memory, unbuffered, 4099-byte reads", Source::Memory, 0, 4099},
        {"plain file, 4095-byte reads", Source::PlainFile, 0, 4095},
        {"plain file, 3-byte reads", Source::PlainFile, 0, 3},
    };
    TempDir dir;
    const std::string path = dir.Write("ramp.wav", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block opened;
        switch (c.source) {
        case Source::File:
            ASSERT_EQ(WaveIOOpen(opened.block, path, WaveForm, RIFFWAVE_PLAIN), WIOERR_NOERROR);
            break;
        case Source::Memory:
            ASSERT_EQ(WaveIOOpenMemory(opened.block, image.data(), image.size()), WIOERR_NOERROR);
            break;
        case Source::PlainFile:
            ASSERT_EQ(WaveIOOpen(opened.block, path, WaveForm, RIFFWAVE_PLAIN | RIFFWAVE_PLAINFILE),
                      WIOERR_NOERROR);
            break;
        }
        EXPECT_EQ(WaveIOSetBuffer(opened.block, 8192), WIOERR_ERROR); // nothing open yet
        ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
        const bool plain = c.source == Source::PlainFile;
        // Plain-file sources take no I/O buffer; the others accept sizes from 0 up.
        EXPECT_EQ(WaveIOSetBuffer(opened.block, c.ioBuffer), plain ? WIOERR_ERROR : WIOERR_NOERROR);
        EXPECT_EQ(WaveIOSetBuffer(opened.block, -1), WIOERR_BADPARAMS);
        // bytesLeft counts the usable bytes from the read point to the end of the range: 10000
        // samples of 4 bytes.
        EXPECT_EQ(opened->bytesLeft, 40000);

        const auto got = ReadToEnd(opened.block, c.readSize);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(opened->bytesLeft, 0);
        // currentSample advances with the bytes read: 40000 / 4 = 10000.
        EXPECT_EQ(opened->currentSample, 10000);
    }
}

TEST(WaveIOSeek, LandsOnWholeSamplesInsideTheRange) {
    const auto data = RampBytes(1000); // 250 samples of 4 bytes
    TempDir dir;
    Block opened;
    ASSERT_EQ(WaveIOOpen(opened.block, dir.Write("seek.wav", MakeWave(Stereo16, data)), WaveForm,
                         RIFFWAVE_PLAIN),
              WIOERR_NOERROR);
    // The seeks below run with the file open, so bytesLeft follows each one.
    ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
    struct Case {
        int32_t request;
        int32_t current;
        int32_t bytesLeft;
    };
    // Each case gives the requested sample, where the read point lands, and the bytes left, which
    // are (250 - landing) * 4. Requests past the last sample, 250 or INT_MAX, land on sample 249
    // with 4 bytes left.
    const Case cases[] = {
        {0, 0, 1000}, {1, 1, 996}, {249, 249, 4}, {250, 249, 4}, {INT_MAX, 249, 4}, {100, 100, 600},
    };
    // The cases run in order on one block, and each read moves the point by one sample before the
    // next seek.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Seeks inside or past the range both succeed; only the landing point differs.
        ASSERT_EQ(WaveIOSeek(opened.block, c.request), WIOERR_NOERROR);
        EXPECT_EQ(opened->currentSample, c.current);
        EXPECT_EQ(opened->bytesLeft, c.bytesLeft);
        uint8_t sample[4] = {};
        ASSERT_EQ(WaveIORead(opened.block, sample, 4), 4);
        // The sample read is the one at byte 4 * current of the data, so the seek moved the file
        // position and not just the counter.
        EXPECT_EQ(std::vector<uint8_t>(sample, sample + 4), Slice(data, 4u * c.current, 4));
        EXPECT_EQ(opened->currentSample, c.current + 1);
    }
    // A negative sample is refused with WIOERR_FILEERROR.
    EXPECT_EQ(WaveIOSeek(opened.block, -1), WIOERR_FILEERROR);
    EXPECT_EQ(opened->currentSample, 101); // unchanged by the refused seek
    EXPECT_EQ(WaveIOSeek(nullptr, 0), WIOERR_FILEERROR);
}

TEST(WaveIOSeek, SnapsCompressedDataToBlockStarts) {
    // 1024 bytes are four 256-byte IMA blocks, with the data starting at byte 48.
    const auto image =
        RiffBuilder().Format(ImaFormat(), ImaExtra).Chunk("data", RampBytes(1024)).Build();
    Block opened;
    ASSERT_EQ(WaveIOOpenMemory(opened.block, image.data(), image.size()), WIOERR_NOERROR);
    ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
    // Sample 600 lies in the second 256-byte block, which begins at sample 1010 by the byte rate.
    ASSERT_EQ(WaveIOSeek(opened.block, 600), WIOERR_NOERROR);
    // 600 samples at 4055 bytes per 8000 samples are about 304 bytes. The expected read point is
    // byte 512, the block boundary after that, and 512 bytes map back to 512 * 8000 / 4055 ≈ 1010
    // samples.
    EXPECT_EQ(opened->currentSample, 1010);
    // 1024 - 512 = 512 bytes, two whole blocks, remain.
    EXPECT_EQ(opened->bytesLeft, 512);
    std::vector<uint8_t> block(256);
    ASSERT_EQ(WaveIORead(opened.block, block.data(), 256), 256);
    // The read returns data bytes 512 to 767, the block that starts at the landing point.
    EXPECT_EQ(block, Slice(image, 48 + 512, 256));
}

TEST(WaveIORead, EndOfRangeClosedFileAndReopenRules) {
    const auto data = RampBytes(1000);
    TempDir dir;
    Block opened;
    ASSERT_EQ(WaveIOOpen(opened.block, dir.Write("rules.wav", MakeWave(Stereo16, data)), WaveForm,
                         RIFFWAVE_PLAIN),
              WIOERR_NOERROR);
    uint8_t buffer[100];
    EXPECT_EQ(WaveIORead(opened.block, buffer, 100), -1); // no file open
    // A null block also reads as -1.
    EXPECT_EQ(WaveIORead(nullptr, buffer, 100), -1);

    // A seek while closed moves the read point only; the reopen resumes there.
    ASSERT_EQ(WaveIOSeek(opened.block, 100), WIOERR_NOERROR);
    // While the file is closed, the seek sets currentSample but leaves bytesLeft at 0 until the
    // reopen.
    EXPECT_EQ(opened->currentSample, 100);
    EXPECT_EQ(opened->bytesLeft, 0);
    ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
    // Reading resumes at sample 100, which is byte 400 of the data.
    ASSERT_EQ(WaveIORead(opened.block, buffer, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), Slice(data, 400, 4));

    // Asking for more than is left returns the rest and ends the range.
    ASSERT_EQ(WaveIOSeek(opened.block, 248), WIOERR_NOERROR);
    // From sample 248 only 2 samples, or 8 bytes, remain, so asking for 100 gives 8.
    EXPECT_EQ(WaveIORead(opened.block, buffer, 100), 8);
    EXPECT_EQ(opened->bytesLeft, 0);
    // Once the range is used up, the read point sits at 250, one past the last sample.
    EXPECT_EQ(opened->currentSample, 250);
    // Filling the buffer lets the next check show that a read at the end writes nothing.
    std::memset(buffer, 0xAB, sizeof buffer);
    // At the end of the range a read gives -1 and changes neither counter.
    EXPECT_EQ(WaveIORead(opened.block, buffer, 100), -1);
    EXPECT_EQ(opened->bytesLeft, 0);
    EXPECT_EQ(opened->currentSample, 250);
    EXPECT_EQ(buffer[0], 0xAB);

    // Finishing closes the file and rewinds; the block reopens from the start.
    EXPECT_EQ(WaveIOFinish(opened.block), WIOERR_NOERROR);
    // The handle is dropped as after the open, and the read point goes back to sample 0.
    EXPECT_EQ(opened->handle, nullptr);
    EXPECT_EQ(opened->currentSample, 0);
    // With the file closed again, reads fail until WaveIOReopen.
    EXPECT_EQ(WaveIORead(opened.block, buffer, 4), -1);
    ASSERT_EQ(WaveIOReopen(opened.block), WIOERR_NOERROR);
    ASSERT_EQ(WaveIORead(opened.block, buffer, 4), 4);
    // The reopen starts at sample 0, which is byte 0 of the data.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), Slice(data, 0, 4));
}

// ---- format helpers --------------------------------------------------------------------------

TEST(WaveFormatHelpers, MulDivRoundRoundsHalvesAwayFromZero) {
    // Each case holds a * b / c and the expected rounded result.
    struct Case {
        int32_t a, b, c, result;
    };
    // 5 * 1 / 2 = 2.5 rounds away from zero to 3, and -2.5 rounds to -3, whichever operand carries
    // the sign. 7 / 4 = 1.75 gives 2 and 5 / 4 = 1.25 gives 1. A divisor of 0 gives 0. (1 << 30) *
    // 6 needs more than 32 bits before the division by 8 brings it back to 805306368. Results past
    // the int32 range saturate: INT_MAX * 2 gives INT_MAX, and INT_MIN * -1 also gives INT_MAX.
    const Case cases[] = {
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        {5, 1, -2, -3},
        {-5, -1, 2, 3},
        {7, 1, 4, 2},
        {-7, 1, 4, -2},
        {5, 1, 4, 1},
        {-5, 1, 4, -1},
        {2, 1, 3, 1},
        {1, 1, 3, 0},
        {123, 456, 0, 0},
        {1 << 30, 6, 8, 805306368},
        {INT_MAX, 2, 1, INT_MAX},
        {INT_MIN, 2, 1, INT_MIN},
        {INT_MIN, -1, 1, INT_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDivRound(c.a, c.b, c.c), c.result) << c.a << " * " << c.b << " / " << c.c;
}

TEST(WaveFormatHelpers, ConversionsRoundAndFillBlocks) {
    using Conversion = int32_t (*)(const WAVEFORMATEX*, int32_t);
    // Stereo 16-bit at 44100 Hz: 4-byte blocks and 176400 bytes/s; time values are milliseconds.
    const WAVEFORMATEX cd = PcmFormat(2, 44100, 16);
    // 8-bit mono at 8000 Hz: one sample is 0.125 ms, so 4 samples are exactly half a millisecond.
    const WAVEFORMATEX phone = PcmFormat(1, 8000, 8);
    const WAVEFORMATEX ima = ImaFormat();
    struct Case {
        const char* name;
        Conversion convert;
        const WAVEFORMATEX* format;
        int32_t in, out;
    };
    // These round to nearest, with halves away from zero: 1002 bytes are 250.5 samples, giving
    // 251, and 23 samples are 0.52 ms, giving 1. Byte results are filled up to a whole block: 3 ms
    // is 529.2 bytes, which becomes 532, or 133 blocks of 4. IMA results use its byte rate and
    // 256-byte blocks: one sample already needs a block, 1000 samples (about 507 bytes) need 512,
    // and 1000 ms at 4055 bytes/s are filled to 4096.
    const Case cases[] = {
        {"BytesToSamples", BytesToSamples, &cd, 1000, 250},
        {"BytesToSamples half", BytesToSamples, &cd, 1002, 251},
        {"SamplesToBytes", SamplesToBytes, &cd, 250, 1000},
        {"SamplesToTime", SamplesToTime, &cd, 44100, 1000},
        {"SamplesToTime below half", SamplesToTime, &cd, 22, 0},
        {"SamplesToTime above half", SamplesToTime, &cd, 23, 1},
        {"SamplesToTime half", SamplesToTime, &phone, 4, 1},
        {"SamplesToTime negative half", SamplesToTime, &phone, -4, -1},
        {"TimeToSamples", TimeToSamples, &cd, 1, 44},
        {"TimeToBytes", TimeToBytes, &cd, 1, 176},
        {"TimeToBytes filled to a block", TimeToBytes, &cd, 3, 532},
        {"BytesToTime", BytesToTime, &cd, 176400, 1000},
        {"BytesToTime half rounds", BytesToTime, &cd, 89, 1},
        {"bytes of one compressed sample", SamplesToBytes, &ima, 1, 256},
        {"SamplesToBytes compressed", SamplesToBytes, &ima, 1000, 512},
        {"BytesToSamples compressed", BytesToSamples, &ima, 512, 1010},
        {"TimeToBytes compressed", TimeToBytes, &ima, 1000, 4096},
        {"BytesToTime compressed", BytesToTime, &ima, 4055, 1000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.convert(c.format, c.in), c.out) << c.name;

    // An all-zero format has no rate or block size, and every conversion gives 0 for it, as for a
    // null format.
    const WAVEFORMATEX empty{};
    for (const Conversion convert :
         {BytesToSamples, SamplesToBytes, SamplesToTime, TimeToSamples, TimeToBytes, BytesToTime}) {
        EXPECT_EQ(convert(nullptr, 1000), 0);
        EXPECT_EQ(convert(&empty, 1000), 0);
    }
}

TEST(WaveFormatHelpers, WideConversionsTruncate) {
    using Conversion = int64_t (*)(const WAVEFORMATEX*, int64_t);
    const WAVEFORMATEX cd = PcmFormat(2, 44100, 16);
    const WAVEFORMATEX ima = ImaFormat();
    struct Case {
        const char* name;
        Conversion convert;
        const WAVEFORMATEX* format;
        int64_t in, out;
    };
    // The 64-bit forms truncate toward zero instead of rounding: 1002 bytes are 250.5 samples,
    // giving 250, and -1002 bytes give -250. SamplesToBytes64 truncates before it fills the block:
    // 1000 IMA samples are 506.9 bytes, cut to 506 and filled to 512. 2021 samples are 1024.4
    // bytes, cut to 1024, which is already a boundary and stays. Values above 2^32 show the
    // arithmetic stays 64-bit.
    const Case cases[] = {
        {"BytesToSamples64 beyond 32 bits", BytesToSamples64, &cd, 1000000000000, 250000000000},
        {"BytesToSamples64 truncates a half", BytesToSamples64, &cd, 1002, 250},
        {"BytesToSamples64 truncates toward zero", BytesToSamples64, &cd, -1002, -250},
        {"SamplesToBytes64 beyond 32 bits", SamplesToBytes64, &cd, 3000000000, 12000000000},
        {"SamplesToBytes64 truncates, then fills the block", SamplesToBytes64, &ima, 1000, 512},
        {"SamplesToBytes64 on a block boundary", SamplesToBytes64, &ima, 2021, 1024},
        {"SamplesToTime64 truncates", SamplesToTime64, &cd, 44099, 999},
        {"SamplesToTime64 beyond 32 bits", SamplesToTime64, &cd, 441000000000, 10000000000},
        {"TimeToSamples64", TimeToSamples64, &cd, 10000000000, 441000000000},
        {"BytesToSamples64 compressed", BytesToSamples64, &ima, 512, 1010},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.convert(c.format, c.in), c.out) << c.name;

    const WAVEFORMATEX empty{};
    for (const Conversion convert :
         {BytesToSamples64, SamplesToBytes64, SamplesToTime64, TimeToSamples64}) {
        EXPECT_EQ(convert(nullptr, 1000), 0);
        EXPECT_EQ(convert(&empty, 1000), 0);
    }
}

TEST(WaveFormatHelpers, FormatNames) {
    // Tags without an entry, such as 0x1234, give Unknown, and so does tag 0; 0xFFFF has a name of
    // its own.
    const std::pair<uint16_t, const char*> cases[] = {
        {0x0000, "Unknown"},      {0x0001, "PCM"},
        {0x0011, "IMA ADPCM"},    {0x0209, "Dolby AC2"},
        {0x0055, "MPEG Layer-3"}, {0xFFFF, "*DEVELOPMENT ONLY TAG*"},
        {0x1234, "Unknown"},      {0x0003, "Mediavision's ADPCM"},
    };
    for (const auto& [tag, name] : cases)
        EXPECT_EQ(GetFormatName(tag), name) << tag;
}

// ---- recording -------------------------------------------------------------------------------

TEST(WaveIORecording, WrittenFilesReadBackWithTheirChunks) {
    // A format to record, any extra bytes to store after it, and how many data bytes to write.
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        std::vector<uint8_t> extra;
        std::size_t dataSize;
    };
    // IMA needs a fact chunk. 999 bytes of 24-bit mono are 333 samples of an odd data size, so the
    // file needs a pad byte.
    const Case cases[] = {
        {"16-bit stereo PCM", Stereo16, {}, 40000},
        {"IMA ADPCM gets a fact chunk", ImaFormat(), ImaExtra, 1024},
        {"24-bit mono, odd data size gets a pad byte", PcmFormat(1, 8000, 24), {}, 999},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = RampBytes(c.dataSize, 5);
        // The format is handed over as one buffer: the 18-byte record followed by the extra bytes
        // that cbSize announces.
        std::vector<uint8_t> formatBytes(sizeof(WAVEFORMATEX));
        std::memcpy(formatBytes.data(), &c.format, sizeof(WAVEFORMATEX));
        formatBytes.insert(formatBytes.end(), c.extra.begin(), c.extra.end());
        // Only a path; WaveIOCreate makes the file.
        const std::string path = dir.Path("take.wav").string();

        Block recorded;
        // The block takes its format from the buffer before any file exists.
        ASSERT_EQ(WaveIOFromFormat(recorded.block,
                                   reinterpret_cast<const WAVEFORMATEX*>(formatBytes.data())),
                  WIOERR_NOERROR);
        ASSERT_EQ(WaveIOCreate(recorded.block, path), WIOERR_NOERROR);
        // Info and display entries are added after the create and before the finish, so the finish
        // has to write them out.
        recorded->infoList.push_back({mmioFOURCC('I', 'N', 'A', 'M'), "Take 1"});
        recorded->dispList.push_back({1, Bytes("Pic")});
        std::size_t at = 0;
        // Writes alternate between 7 and 4095 bytes, so pieces cross sample and block boundaries;
        // the last piece takes what is left.
        for (int i = 0; at < data.size(); ++i) {
            const auto piece = std::min<std::size_t>(data.size() - at, i % 2 == 0 ? 7 : 4095);
            ASSERT_EQ(WaveIOWrite(recorded.block, data.data() + at, static_cast<int32_t>(piece)),
                      static_cast<int32_t>(piece));
            at += piece;
        }
        // The finish completes the sizes and chunks in the file and closes it.
        ASSERT_EQ(WaveIOFinish(recorded.block), WIOERR_NOERROR);

        const auto image = ReadFile(path);
        // The whole file has even length even with odd data, and the RIFF size at byte 4 is the
        // file size less 8.
        EXPECT_EQ(image.size() % 2, 0u);
        EXPECT_EQ(Slice(image, 4, 4), Le32(static_cast<uint32_t>(image.size() - 8)));

        Block parsed;
        ASSERT_EQ(WaveIOOpen(parsed.block, path, WaveForm, RIFFWAVE_PLAIN), WIOERR_NOERROR);
        EXPECT_EQ(parsed->dataBytes, c.dataSize);
        // PCM stores a 16-byte fmt body; the IMA record keeps its 18 bytes plus 2 extra.
        const std::size_t formatSize = c.format.wFormatTag == WAVE_FORMAT_PCM ? 16 : 20;
        EXPECT_EQ(Slice(parsed->formatBytes, 0, formatSize), Slice(formatBytes, 0, formatSize));
        ASSERT_EQ(parsed->infoList.size(), 1u);
        EXPECT_EQ(parsed->infoList[0].text, "Take 1");
        ASSERT_EQ(parsed->dispList.size(), 1u);
        EXPECT_EQ(parsed->dispList[0].data, Bytes("Pic"));

        // Walks the written file directly to check the fact chunk, which the block does not
        // expose.
        auto file = MMIOFile::Open(path, MMIOMode::Read);
        ASSERT_NE(file, nullptr);
        MMCKINFO riff{};
        // A descend with no parent enters the RIFF chunk at the start of the file.
        ASSERT_EQ(file->Descend(riff, nullptr, 0), MMIOERR_OK);
        MMCKINFO fact{};
        fact.ckid = mmioFOURCC('f', 'a', 'c', 't');
        if (c.format.wFormatTag == WAVE_FORMAT_PCM) {
            // PCM recordings carry no fact chunk.
            EXPECT_EQ(file->Descend(fact, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
        } else {
            ASSERT_EQ(file->Descend(fact, &riff, MMIO_FINDCHUNK), MMIOERR_OK);
            uint32_t samples = 0;
            // The fact count equals the sample count the reader derives from the data.
            ASSERT_EQ(file->Read(&samples, 4), 4);
            EXPECT_EQ(samples, parsed->sampleCount);
        }

        // The finished recording block plays back too.
        ASSERT_EQ(WaveIOReopen(recorded.block), WIOERR_NOERROR);
        // The recording block reads back exactly the bytes written, in order.
        EXPECT_EQ(ReadToEnd(recorded.block, 4095), data);
    }
}

TEST(WaveIORecording, EmptyRecordingHoldsFourZeroBytes) {
    TempDir dir;
    const std::string path = dir.Path("empty.wav").string();
    Block recorded;
    // Stereo16 blocks are 4 bytes, the size of the zero-filled data an empty recording gets.
    ASSERT_EQ(WaveIOFromFormat(recorded.block, &Stereo16), WIOERR_NOERROR);
    ASSERT_EQ(WaveIOCreate(recorded.block, path), WIOERR_NOERROR);
    ASSERT_EQ(WaveIOFinish(recorded.block), WIOERR_NOERROR);
    EXPECT_EQ(WaveIOWrite(recorded.block, "x", 1), -1); // finished

    const auto image = ReadFile(path);
    // 48 bytes: a 12-byte RIFF header, 24 bytes of fmt, an 8-byte data header and 4 zero bytes.
    ASSERT_EQ(image.size(), 48u);
    EXPECT_EQ(Slice(image, 36, 12), Concat({Bytes("data"), Le32(4), Le32(0)}));
    Block parsed;
    ASSERT_EQ(WaveIOOpen(parsed.block, path, WaveForm, RIFFWAVE_PLAIN), WIOERR_NOERROR);
    // Those 4 bytes count as one stereo 16-bit sample.
    EXPECT_EQ(parsed->sampleCount, 1u);
}

TEST(WaveIORecording, AppendingExtendsTheDataOnceAndKeepsTheChunks) {
    // An INFO list with one INAM entry whose text ends in a nul; it reads back as Old.
    const auto info = Concat({Bytes("INFO"), SubChunk("INAM", Bytes(std::string("Old\0", 4)))});
    // 1001 PCM bytes: the result holds the 1000 bytes of whole samples, then the appended bytes,
    // and the odd byte is not part of it.
    const auto pcmData = RampBytes(1001, 1);
    const auto imaData = RampBytes(512, 2);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        // Data that must survive ahead of the appended bytes.
        std::vector<uint8_t> usableData;
        std::size_t appended;
        // DISP chunks expected after the append.
        std::size_t displayChunks;
    };
    // The PCM image has no DISP and the IMA image has one; in both, a LIST behind the data must
    // still parse afterwards.
    const Case cases[] = {
        {"PCM: the part block is dropped, the LIST moves behind the new data",
         RiffBuilder().Format(Stereo16).Chunk("data", pcmData).Chunk("LIST", info).Build(),
         Slice(pcmData, 0, 1000), 400, 0},
        {"IMA ADPCM: fact before the data is updated in place",
         RiffBuilder()
             .Format(ImaFormat(), ImaExtra)
             .Chunk("fact", Le32(1))
             .Chunk("DISP", Concat({Le32(1), Bytes("Pic")}))
             .Chunk("data", imaData)
             .Chunk("LIST", info)
             .Build(),
         imaData, 512, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("append.wav", c.image);
        Block recorded;
        // The append takes its format from the file, so no WaveIOFromFormat is needed.
        ASSERT_EQ(WaveIOAppend(recorded.block, path), WIOERR_NOERROR);
        const auto more = RampBytes(c.appended, 3);
        ASSERT_EQ(WaveIOWrite(recorded.block, more.data(), static_cast<int32_t>(more.size())),
                  static_cast<int32_t>(more.size()));
        ASSERT_EQ(WaveIOFinish(recorded.block), WIOERR_NOERROR);

        const auto image = ReadFile(path);
        // The RIFF size is rewritten to cover the longer file.
        EXPECT_EQ(Slice(image, 4, 4), Le32(static_cast<uint32_t>(image.size() - 8)));
        Block parsed;
        ASSERT_EQ(WaveIOOpen(parsed.block, path, WaveForm, RIFFWAVE_PLAIN), WIOERR_NOERROR);
        // The data reads as the old usable bytes followed by the new ones, with nothing in
        // between.
        const auto expected = Concat({c.usableData, more});
        EXPECT_EQ(parsed->dataBytes, expected.size());
        ASSERT_EQ(WaveIOReopen(parsed.block), WIOERR_NOERROR);
        EXPECT_EQ(ReadToEnd(parsed.block, 4095), expected);
        ASSERT_EQ(parsed->infoList.size(), 1u);
        EXPECT_EQ(parsed->infoList[0].text, "Old");
        EXPECT_EQ(parsed->dispList.size(), c.displayChunks);

        // Only compressed formats carry a fact chunk to check.
        if (parsed->Format()->wFormatTag != WAVE_FORMAT_PCM) {
            auto file = MMIOFile::Open(path, MMIOMode::Read);
            ASSERT_NE(file, nullptr);
            MMCKINFO riff{};
            ASSERT_EQ(file->Descend(riff, nullptr, 0), MMIOERR_OK);
            MMCKINFO fact{};
            fact.ckid = mmioFOURCC('f', 'a', 'c', 't');
            ASSERT_EQ(file->Descend(fact, &riff, MMIO_FINDCHUNK), MMIOERR_OK);
            uint32_t samples = 0;
            ASSERT_EQ(file->Read(&samples, 4), 4);
            // The fact holds the new total sample count.
            EXPECT_EQ(samples, parsed->sampleCount);
            ASSERT_EQ(file->Ascend(fact), MMIOERR_OK);
            // No second fact follows the first, so the count was updated in place and not added.
            EXPECT_EQ(file->Descend(fact, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
        }
    }

    // The append refuses a file without a data chunk with WIOERR_ERROR and a missing file with
    // WIOERR_FILEERROR.
    Block refused;
    EXPECT_EQ(WaveIOAppend(refused.block,
                           dir.Write("nodata.wav", RiffBuilder().Format(Stereo16).Build())),
              WIOERR_ERROR);
    EXPECT_EQ(WaveIOAppend(refused.block, dir.Path("missing.wav").string()), WIOERR_FILEERROR);
    // Neither refusal leaves a block.
    EXPECT_EQ(refused.block, nullptr);
}
