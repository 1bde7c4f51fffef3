// Feeds arbitrary bytes to the wave parser and reader, and as a file on disk through the wave
// file reader and the audio file source as a slot plays it: loaded, opened, pulled for a few
// buffers, sought near the end and pulled again. Every open, seek, copy of the format and read
// must stay inside its buffers and come to an end, whatever the chunks and the format claim.
#include "chain/MMMsgs.h"
#include "sources/MMAudio.h"
#include "sources/MMWave.h"
#include "sources/MMWaveIO.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr FOURCC WaveForm = mmioFOURCC('W', 'A', 'V', 'E');

// Reads with sizes that do not divide any block size, seeks into the middle and past the end.
void PlayThrough(PWaveIOCB block, std::size_t seed) {
    if (WaveIOReopen(block) != WIOERR_NOERROR)
        return;
    const int32_t bufferSizes[] = {1, 7, 4095};
    WaveIOSetBuffer(block, bufferSizes[seed % 3]);
    static std::vector<uint8_t> buffer(4099);
    const int32_t readSizes[] = {1, 7, 4095, 4099};
    for (int i = 0; i < 6; ++i) {
        if (WaveIORead(block, buffer.data(), readSizes[(seed + i) % 4]) <= 0)
            break;
    }
    WaveIOSeek(block, static_cast<int32_t>(block->sampleCount / 2));
    WaveIORead(block, buffer.data(), 7);
    WaveIOSeek(block, INT32_MAX);
    WaveIORead(block, buffer.data(), 4099);
    WaveIORead(block, buffer.data(), 1);
    WaveIOFinish(block);
}

// Pulls up to `pulls` buffers as a device does; false once the stream has ended.
bool Pull(TMMDSPComponent& source, int pulls) {
    static std::vector<char> data(65536);
    const auto length = static_cast<uint32_t>(
        std::min<int32_t>(source.GetBufferSize(), static_cast<int32_t>(data.size())));
    for (int i = 0; i < pulls; ++i) {
        TMMChainHdr header{};
        header.lpData = data.data();
        header.dwBufferLength = length;
        bool more = false;
        source.BufferLoad(&header, more);
        if (header.dwBytesRecorded == 0 || !more)
            return false;
    }
    return true;
}

// The wave file reader alone, in the file's own format.
void PlayThroughReader(const std::string& path, std::size_t seed) {
    TMMComponentOwner owner;
    auto* reader = new TMMWaveFile(&owner);
    try {
        reader->SetFileName(path);
    } catch (const EMMError&) {
        return; // refused at load
    }
    if (reader->IsEmpty())
        return;
    const int32_t bufferSizes[] = {1, 4095, 4096};
    reader->SetBufferSize(bufferSizes[seed % 3]);
    reader->Open();
    reader->Start();
    if (Pull(*reader, 4)) {
        reader->SetTimePosition(reader->GetTime() - 1);
        Pull(*reader, 2);
    }
    reader->Close();
}

// The audio file source of a slot: reader, converters, envelope.
void PlayThroughSource(const std::string& path, std::size_t seed) {
    TMMComponentOwner owner;
    auto* source = new TMMAudioFile(&owner);
    auto* puller = new TMMSectionDriver(&owner);
    source->SetOutput(puller);
    try {
        source->SetFileName(path);
    } catch (const EMMError&) {
        return; // refused at load
    }
    if (source->IsEmpty())
        return;
    const int32_t bufferSizes[] = {4, 4095, 4096};
    puller->SetBufferSize(bufferSizes[seed % 3]);
    try {
        puller->Open();
        puller->Start();
        if (Pull(*source, 8)) {
            source->SetPosition(source->Duration() - 1);
            Pull(*source, 4);
        }
    } catch (const EMMError&) {
        // Data that a codec cannot convert ends the stream with the source's error.
    }
    puller->Close();
}

// A file of this process in the temporary folder, removed at exit. Plain storage, so that it
// outlives every destructor that runs at exit.
const char* ScratchPath() {
    static char path[4096] = {};
    if (path[0] == '\0') {
        const auto file = std::filesystem::temp_directory_path() /
                          ("tessaro-fuzz-waveio-" + std::to_string(getpid()) + ".wav");
        std::snprintf(path, sizeof path, "%s", file.c_str());
        std::atexit([] { unlink(path); });
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PWaveIOCB block = nullptr;
    if (WaveIOOpenMemory(block, data, size) == WIOERR_NOERROR) {
        PlayThrough(block, size);
        WaveIOFree(block);
    }
    const std::string image(reinterpret_cast<const char*>(data), size);
    if (WaveIOOpen(block, image, WaveForm, RIFFWAVE_MEMORY | RIFFWAVE_INFOONLY) == WIOERR_NOERROR)
        WaveIOFree(block);

    {
        std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    PlayThroughReader(ScratchPath(), size);
    PlayThroughSource(ScratchPath(), size);
    // Every eighth input also goes through the I/O layer from the file, on each data path.
    if (size % 8 == 0) {
        for (const uint32_t flags : {RIFFWAVE_PLAIN, RIFFWAVE_PLAIN | RIFFWAVE_PLAINFILE}) {
            if (WaveIOOpen(block, ScratchPath(), WaveForm, flags) == WIOERR_NOERROR) {
                PlayThrough(block, size / 8);
                WaveIOFree(block);
            }
        }
    }
    return 0;
}
