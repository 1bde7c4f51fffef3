// The MPEG frame scanner: where the MPEG audio of a file lies, found from its frame headers
// before the decoder sees the file. Internal to the MPEG decoder.
//
// Threading: a window and its scanner belong to the thread that loads the file.
#pragma once

#include <cstdint>
#include <vector>

namespace mpeg_scan {

// ---- where the MPEG audio of a file lies --------------------------------------------------------
//
// Before libmpg123 sees a file, the file's frame headers are walked here. A stream begins only
// where AgreeingFrames consecutive frames agree on version, layer, sample rate and channels
// (fewer when they run to the end of the data or into a tag); noise that happens to hold frame
// sync words does not. The same holds after damage inside the stream: the stream resumes at
// the next such run of frames that agree with it. The decoder is given the runs only, each
// behind a few zero bytes in place of the damage (with the frame before it, which the damage
// may have cut): it never sees noise it could take for frames, and it knows where the stream
// broke, so that it does not build frames from the bits of frames that are gone.

constexpr int AgreeingFrames = 4;
// Junk before the first frame (behind ID3v2 tags, or at the start of a RIFF data chunk) that
// is searched for it.
constexpr int64_t LeadingJunkLimit = 64 * 1024;
// The largest frame with a coded bit rate is 2881 bytes (layer 2 at 160 kbit/s and 8 kHz);
// free-format frames are held to this bound too.
constexpr int32_t MaxFrameBytes = 4096;
// Zero bytes in place of damage: not a frame header, so the decoder searches past them.
constexpr int64_t DamageFiller = 16;

struct FrameHeader {
    int version = 0; // 0 MPEG 1, 1 MPEG 2, 2 MPEG 2.5
    int layer = 0;
    int rateIndex = 0;
    bool mono = false;
    bool freeFormat = false; // the bit rate is not coded: the distance between frames tells it
    bool crc = false;
    int32_t padding = 0; // bytes the padding bit adds
    int32_t bytes = 0;   // the whole frame with its padding; 0 for free format
};

// Random access to a file for the scan, through a window of its bytes.
class FileWindow {
public:
    FileWindow(int fd, int64_t end) : fd_(fd), end_(end), data_(WindowBytes) {}

    // Exactly count bytes (at most MaxFrameBytes) at offset, or false: past the end, or the
    // read failed (error() tells).
    bool Read(int64_t offset, void* out, int32_t count);
    // The first offset in [from, to) that holds the byte 0xFF, or to.
    int64_t FindSyncByte(int64_t from, int64_t to);
    int64_t end() const { return end_; }
    int error() const { return error_; }

private:
    static constexpr int32_t WindowBytes = 64 * 1024;
    // A search reads a few frames ahead of where it goes on from; the window keeps that much
    // behind a read so that the search does not read the same bytes again.
    static constexpr int64_t BackReach = AgreeingFrames * MaxFrameBytes;

    bool Hold(int64_t offset, int32_t count);

    int fd_;
    int64_t end_;
    std::vector<uint8_t> data_;
    int64_t start_ = 0;
    int64_t fill_ = 0;
    int error_ = 0;
};

// A range of file offsets, [begin, end).
struct ByteRange {
    int64_t begin = 0;
    int64_t end = 0;
};

// Frames in a row of the stream: file offsets, and where the run starts in what the decoder
// reads (the runs one after the other, DamageFiller zero bytes between them).
struct StreamRun {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t at = 0;
};

struct StreamMap {
    std::vector<StreamRun> runs; // at least one
    int32_t encoderDelay = -1;   // samples, from a LAME tag; -1 without one
    int32_t encoderPadding = -1;

    void Add(int64_t begin, int64_t end) {
        const int64_t at = runs.empty() ? 0 : runs.back().at + Length(runs.back()) + DamageFiller;
        runs.push_back({begin, end, at});
    }
    static int64_t Length(const StreamRun& run) { return run.end - run.begin; }
    int64_t Size() const { return runs.empty() ? 0 : runs.back().at + Length(runs.back()); }
};

class StreamScanner {
public:
    StreamScanner(FileWindow& window) : window_(window) {}

    // Where the data lies: the "data" chunk of a RIFF file, or the file behind its ID3v2 tags.
    // False when a RIFF file has no data chunk.
    bool FindData();

    // The first frame of the stream, or -1.
    int64_t FindFirstFrame();

    // Every run of agreeing frames from the first one on, and the damage between them.
    bool MapFrom(int64_t first, StreamMap& map);

    int error() const { return window_.error(); }
    const ByteRange& data() const { return data_; }

private:
    bool HeaderAt(int64_t offset, FrameHeader& header);

    // The size of the whole frame at offset if it lies inside the data, else 0. Free-format
    // frames of a stream all have one size (freeBytes, without padding); when that is still 0
    // the frame at offset measures it: it runs to the next header that agrees with it.
    int32_t FrameBytesAt(int64_t offset, const FrameHeader& header, int32_t& freeBytes);

    // Whether a run of frames that agree (with key, when given) starts at offset.
    bool RunAt(int64_t offset, const FrameHeader* key);

    // The first offset in [from, to) where a run of agreeing frames starts, or -1.
    int64_t FindRun(int64_t from, int64_t to, const FrameHeader* key);

    // A tag that may follow the last frame: ID3v1, APE, Lyrics3 or an appended ID3v2.
    bool TagAt(int64_t offset);

    // The encoder's delay and padding from the LAME tag of an Info or Xing frame.
    void ReadLameTag(int64_t offset, StreamMap& map);

    FileWindow& window_;
    ByteRange data_;
    FrameHeader key_;       // the stream's first frame, which the others agree with
    int32_t freeBytes_ = 0; // the size of the stream's free-format frames without padding
};

} // namespace mpeg_scan
