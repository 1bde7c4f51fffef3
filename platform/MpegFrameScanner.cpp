/*
 * Walks the frame headers of an MPEG audio file through a buffered window of its bytes to find
 * where the stream lies. FindData sets the byte range to search: a RIFF data chunk, or the file
 * behind its ID3v2 tags. FindFirstFrame then looks for a run of agreeing frames in the leading
 * junk, and MapFrom follows frames from it, splitting the stream into runs wherever damage breaks
 * it. FindData must come first, because the other calls are bounded by its range. MapFrom sets
 * key_, which later runs must agree with, and freeBytes_, which FindFirstFrame resets.
 */
#include "platform/MpegFrameScanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace mpeg_scan {

namespace {

// Rows follow FrameHeader::version: 0 MPEG 1, 1 MPEG 2, 2 MPEG 2.5.
constexpr int32_t SampleRates[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
// kbit/s by [MPEG 1 or not][layer - 1][bit rate index].
constexpr int16_t BitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

// Example: MPEG 1 layer 3 at 128 kbit/s and 44100 Hz gives 144 × 128000 / 44100 = 417 bytes, or
// 418 with padding. A free-format header has bit rate 0, so its size is left 0 for FrameBytesAt to
// measure.
bool ParseHeader(const uint8_t* b, FrameHeader& header) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (b[1] >> 3) & 3; // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
    const int layerBits = (b[1] >> 1) & 3;   // 0 reserved, 1 layer 3, 2 layer 2, 3 layer 1
    const int bitRateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 15 || rateIndex == 3)
        return false;
    // Maps version bits 3, 2 and 0 to rows 0, 1 and 2 of SampleRates.
    header.version = versionBits == 3 ? 0 : (versionBits == 2 ? 1 : 2);
    header.layer = 4 - layerBits;
    header.rateIndex = rateIndex;
    header.mono = (b[3] >> 6) == 3;
    header.freeFormat = bitRateIndex == 0;
    // A protection bit of 0 means a 2-byte CRC follows the header, which shifts where ReadLameTag
    // looks.
    header.crc = (b[1] & 1) == 0;
    const bool padded = ((b[2] >> 1) & 1) != 0;
    header.padding = padded ? (header.layer == 1 ? 4 : 1) : 0;
    // MPEG 2 and 2.5 share the second bit-rate table.
    const int64_t bitRate = BitRates[header.version == 0 ? 0 : 1][header.layer - 1][bitRateIndex];
    const int64_t rate = SampleRates[header.version][rateIndex];
    // Layer 1 counts 4-byte slots: 32 kbit/s at 48000 Hz gives 12 × 32000 / 48000 = 8 slots, which
    // is 32 bytes.
    if (header.layer == 1)
        header.bytes = static_cast<int32_t>(12 * bitRate * 1000 / rate * 4);
    else if (header.layer == 3 && header.version != 0)
        header.bytes = static_cast<int32_t>(72 * bitRate * 1000 / rate);
    else
        header.bytes = static_cast<int32_t>(144 * bitRate * 1000 / rate);
    if (!header.freeFormat)
        header.bytes += header.padding;
    return true;
}

// Frames of one stream keep these; the bit rate and the padding change from frame to frame.
bool Agree(const FrameHeader& a, const FrameHeader& b) {
    // The CRC flag is not compared either. A coded-rate frame never continues a free-format
    // stream.
    return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex &&
           a.mono == b.mono && a.freeFormat == b.freeFormat;
}

uint32_t BigEndian32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
// RIFF chunk sizes are little-endian; the Xing flags read by BigEndian32 are big-endian.
uint32_t LittleEndian32(const uint8_t* b) {
    return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
}

} // namespace

// Fails on a negative offset or count, on bytes past end_, or when the window cannot be loaded to
// hold them.
bool FileWindow::Read(int64_t offset, void* out, int32_t count) {
    if (offset < 0 || count < 0 || offset + count > end_ || !Hold(offset, count))
        return false;
    std::memcpy(out, data_.data() + (offset - start_), static_cast<std::size_t>(count));
    return true;
}

// Scans only the filled part of the window with memchr, then reloads and goes on. A failed load
// ends the search at to, so callers must check error() to tell a read failure from no sync byte.
int64_t FileWindow::FindSyncByte(int64_t from, int64_t to) {
    to = std::min(to, end_);
    while (from < to) {
        if ((from < start_ || from >= start_ + fill_) && !Hold(from, 1))
            return to;
        const int64_t stop = std::min(to, start_ + fill_);
        const uint8_t* at = data_.data() + (from - start_);
        const void* found = std::memchr(at, 0xFF, static_cast<std::size_t>(stop - from));
        if (found != nullptr)
            return from + (static_cast<const uint8_t*>(found) - at);
        from = stop;
    }
    return to;
}

// Loads the window BackReach bytes before offset, clamped at 0, so a search that steps back does
// not reload. Example: offset 100000 loads from 83616. After the first failed read, error_ stays
// set and every later load fails. A short read returns false when it does not cover the request.
bool FileWindow::Hold(int64_t offset, int32_t count) {
    if (offset >= start_ && offset + count <= start_ + fill_)
        return true;
    if (error_ != 0)
        return false;
    const int64_t start = std::max<int64_t>(offset - BackReach, 0);
    const auto wanted = static_cast<size_t>(std::min<int64_t>(WindowBytes, end_ - start));
    ssize_t got = 0;
    do {
        got = pread(fd_, data_.data(), wanted, start);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error_ = errno;
        fill_ = 0;
        return false;
    }
    start_ = start;
    fill_ = got;
    return offset + count <= start_ + fill_;
}

// Without RIFF or ID3v2, the whole file is the data.
bool StreamScanner::FindData() {
    data_ = {0, window_.end()};
    uint8_t head[12];
    if (window_.Read(0, head, 12) && std::memcmp(head, "RIFF", 4) == 0) {
        // Walks the chunks from offset 12. Example: a "fmt " chunk of size 16 at 12 puts the next
        // chunk at 36. Odd sizes get a pad byte.
        for (int64_t at = 12; window_.Read(at, head, 8);) {
            const int64_t size = LittleEndian32(head + 4);
            if (std::memcmp(head, "data", 4) == 0) {
                // Writers that could not go back put 0 or the largest size there.
                const bool sized = size > 0 && at + 8 + size <= window_.end();
                // A size of 0, or one that runs past the file, means the data runs to the end of
                // the file.
                data_ = {at + 8, sized ? at + 8 + size : window_.end()};
                return true;
            }
            at += 8 + size + (size & 1);
        }
        return false;
    }
    // Skips consecutive ID3v2 tags. The size is synchsafe, 7 bits per byte, so any byte with its
    // high bit set means no tag. Example: 00 00 02 01 gives 257, and the data starts at 267.
    while (window_.Read(data_.begin, head, 10) && std::memcmp(head, "ID3", 3) == 0 &&
           head[3] != 0xFF && head[4] != 0xFF &&
           ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0) {
        const int64_t size =
            (int64_t{head[6]} << 21) | (int64_t{head[7]} << 14) | (int64_t{head[8]} << 7) | head[9];
        data_.begin += 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0); // with its footer
    }
    return true;
}

int64_t StreamScanner::FindFirstFrame() {
    freeBytes_ = 0;
    // With no key, a run of any kind is accepted. Only LeadingJunkLimit bytes past the start of
    // the data are searched.
    return FindRun(data_.begin, std::min(data_.begin + LeadingJunkLimit, data_.end), nullptr);
}

// last is the start of the last good frame. After damage the current run closes at last, dropping
// that frame. Example: frames at 0, 418 and 836, then damage at 1254, add the run [0, 836). A run
// of a single frame adds nothing. Returns false on a read error.
bool StreamScanner::MapFrom(int64_t first, StreamMap& map) {
    freeBytes_ = 0;
    if (!HeaderAt(first, key_) || FrameBytesAt(first, key_, freeBytes_) == 0)
        return false;
    ReadLameTag(first, map);
    map.runs.clear();
    int64_t runStart = first;
    int64_t frame = first;
    int64_t last = first;
    for (;;) {
        while (frame < data_.end) {
            FrameHeader header;
            if (!HeaderAt(frame, header) || !Agree(key_, header))
                break;
            const int32_t bytes = FrameBytesAt(frame, header, freeBytes_);
            if (bytes == 0)
                break;
            last = frame;
            frame += bytes;
        }
        if (frame >= data_.end || window_.error() != 0)
            break;
        // Damage at frame: the frame before it may hold some of it. The stream goes on
        // where the next run of frames that agree with it starts, without that frame.
        const int64_t next = FindRun(last + 1, data_.end, &key_);
        // frame is still the offset of the damage here, so the final run keeps the last frame
        // whole.
        if (next < 0)
            break; // the last frame of the stream; whatever follows it is not audio
        if (last > runStart)
            map.Add(runStart, last);
        runStart = next;
        frame = next;
        last = next;
    }
    map.Add(runStart, std::min(frame, data_.end));
    return window_.error() == 0;
}

bool StreamScanner::HeaderAt(int64_t offset, FrameHeader& header) {
    uint8_t bytes[4];
    return window_.Read(offset, bytes, 4) && ParseHeader(bytes, header);
}

// The caller decides whether a measured free-format size persists: MapFrom passes freeBytes_,
// while RunAt and ReadLameTag pass copies. Example: an agreeing header 626 bytes on, with padding
// 1, gives 626 bytes and freeBytes 625.
int32_t StreamScanner::FrameBytesAt(int64_t offset, const FrameHeader& header, int32_t& freeBytes) {
    int32_t bytes = header.bytes;
    if (header.freeFormat && freeBytes > 0) {
        bytes = freeBytes + header.padding;
    } else if (header.freeFormat) {
        bytes = 0;
        const int64_t limit = std::min(offset + MaxFrameBytes, data_.end);
        for (int64_t at = window_.FindSyncByte(offset + 5, limit); at < limit;
             at = window_.FindSyncByte(at + 1, limit)) {
            FrameHeader next;
            if (HeaderAt(at, next) && Agree(header, next)) {
                bytes = static_cast<int32_t>(at - offset);
                freeBytes = bytes - header.padding;
                break;
            }
        }
    }
    // 0 also when the frame would overrun the data, so no frame ever crosses data_.end.
    return bytes > 4 && offset + bytes <= data_.end ? bytes : 0;
}

// Fewer than AgreeingFrames frames are accepted in three cases: after at least 2 frames that are
// followed by a tag; when a coded-rate frame cut off by the end of the data follows at least 2
// frames; or when the frames end exactly at the data's end with at least 2 frames. A lone frame at
// the end is refused.
bool StreamScanner::RunAt(int64_t offset, const FrameHeader* key) {
    FrameHeader first;
    if (!HeaderAt(offset, first) || (key != nullptr && !Agree(*key, first)))
        return false;
    // Inside a stream its free-format size holds; a new stream measures its own.
    int32_t freeBytes = key != nullptr ? freeBytes_ : 0;
    int64_t at = offset;
    for (int frames = 0; frames < AgreeingFrames; ++frames) {
        FrameHeader header;
        if (!HeaderAt(at, header) || !Agree(first, header))
            return frames >= 2 && TagAt(at);
        const int32_t bytes = FrameBytesAt(at, header, freeBytes);
        if (bytes == 0) // a frame that does not fit: in a file cut short, its last
            return frames >= 2 && !header.freeFormat && at + header.bytes > data_.end;
        at += bytes;
        if (at == data_.end)
            return frames + 1 >= 2;
    }
    return true;
}

// Tries each 0xFF byte in turn. Returns -1 on a read error so that callers stop.
int64_t StreamScanner::FindRun(int64_t from, int64_t to, const FrameHeader* key) {
    for (int64_t at = window_.FindSyncByte(from, to); at < to;
         at = window_.FindSyncByte(at + 1, to)) {
        if (RunAt(at, key))
            return at;
        if (window_.error() != 0)
            return -1;
    }
    return -1;
}

bool StreamScanner::TagAt(int64_t offset) {
    char text[8];
    if (!window_.Read(offset, text, 3))
        return false;
    if (std::memcmp(text, "TAG", 3) == 0 || std::memcmp(text, "ID3", 3) == 0)
        return true;
    // The 8-byte APE and Lyrics3 markers are checked only when 8 bytes can be read.
    return window_.Read(offset, text, 8) &&
           (std::memcmp(text, "APETAGEX", 8) == 0 || std::memcmp(text, "LYRICSBE", 8) == 0);
}

// Delay and padding are set to -1 first, so any early return means there is no tag.
void StreamScanner::ReadLameTag(int64_t offset, StreamMap& map) {
    map.encoderDelay = -1;
    map.encoderPadding = -1;
    if (key_.layer != 3)
        return;
    int32_t freeBytes = freeBytes_;
    const int32_t bytes = FrameBytesAt(offset, key_, freeBytes);
    uint8_t frame[MaxFrameBytes];
    if (bytes == 0 || bytes > MaxFrameBytes || !window_.Read(offset, frame, bytes))
        return;
    // Side info is 17 or 32 bytes for MPEG 1 (mono or not) and 9 or 17 bytes otherwise. Example:
    // MPEG 1 stereo without a CRC puts the tag at 36.
    const int32_t sideInfo = key_.version == 0 ? (key_.mono ? 17 : 32) : (key_.mono ? 9 : 17);
    const int32_t tag = 4 + (key_.crc ? 2 : 0) + sideInfo;
    if (tag + 8 > bytes ||
        (std::memcmp(frame + tag, "Xing", 4) != 0 && std::memcmp(frame + tag, "Info", 4) != 0))
        return;
    const uint32_t flags = BigEndian32(frame + tag + 4);
    int32_t lame = tag + 8;
    lame += (flags & 1) != 0 ? 4 : 0;   // frame count
    lame += (flags & 2) != 0 ? 4 : 0;   // byte count
    lame += (flags & 4) != 0 ? 100 : 0; // seek table
    lame += (flags & 8) != 0 ? 4 : 0;   // quality
    // The LAME fields up to byte 24 must lie inside the frame.
    if (lame + 24 > bytes)
        return;
    const uint8_t* encoder = frame + lame;
    const bool known = std::memcmp(encoder, "LAME", 4) == 0 ||
                       std::memcmp(encoder, "L3.9", 4) == 0 ||
                       std::memcmp(encoder, "Lavf", 4) == 0 || std::memcmp(encoder, "Lavc", 4) == 0;
    if (!known)
        return;
    const uint8_t* delays = encoder + 21; // two 12-bit fields
    // Example: bytes 24 02 40 give a delay of 576 and padding of 576.
    map.encoderDelay = (delays[0] << 4) | (delays[1] >> 4);
    map.encoderPadding = ((delays[1] & 0x0F) << 8) | delays[2];
}

} // namespace mpeg_scan
