/*
 * Loads and checks the MPEG decoder library once, then wraps one decoder handle in TMMMpeg and
 * puts TMMMPEGFile over it as a chain source that hands out 16-bit PCM blocks. The decoder's
 * change notification runs TMMMpeg::Changed, which reloads the stream information and PCM format
 * and raises OnChange; TMMMPEGFile forwards that to its own format and file-change events. Open
 * opens the decoder file and records the start frame, Start seeks back to it, and BufferLoad then
 * pulls PCM until the stream ends or loops. The class-level probes (CanLoadFile, GetFileInfo,
 * HoldsMpegStream) use a short-lived decoder of their own, so they never touch an instance's
 * state.
 */
#include "sources/MMMPEG.h"

#include "chain/MMMsgs.h"
#include "platform/MainThread.h"
#include "sources/FileNames.h"
#include "sources/MMWaveIO.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

// Decoders reporting a lower version fail LoadMpegLibrary with the version dialog.
constexpr int32_t MinimumDecoderVersion = 25;

// What the user is told when the decoder cannot be used.
constexpr const char* ErrorCaption = "Error";
constexpr const char* InvalidVersionText = "Invalid Mpeg Decoder DLL version";
std::string UnableToLoadText() {
    return LoadResStr(SUnableToLoad) + " MMMPEG32.DLL";
}

// Guards libraryChecks and libraryLoaded, which LoadMpegLibrary and SetMpegLibraryChecks share.
std::mutex libraryMutex;
TMpegLibraryChecks libraryChecks;
bool libraryLoaded = false;

// A failure to fetch the text yields an empty string rather than an error, so building an
// exception message never throws a second time.
std::string ErrorText(int code) {
    std::string text;
    if (mpeg_GetErrorText(code, text) != 0)
        text.clear();
    return text;
}

// Names the decoder may be given: an existing file, or one of the addresses it resolves itself.
bool ProbeMpegFile(const std::string& name) {
    // The library check comes first: without a usable decoder, every name is rejected.
    if (!LoadMpegLibrary() || name.empty())
        return false;
    std::error_code error;
    if (std::filesystem::is_regular_file(name, error))
        return true;
    const std::string upper = UpperCase(name);
    return upper.find("RESOURCE://") != std::string::npos ||
           upper.find("POINTER://") != std::string::npos;
}

// A decoder of its own for the class operations, released on every path.
struct ProbeDecoder {
    TMpegHandle handle = nullptr;
    ProbeDecoder() {
        int32_t code = 0;
        // No notify callback is given, so a probe never reaches any TMMMpeg; the handle stays null
        // when init fails, and callers must test it.
        handle = mpeg_Init(code, nullptr, nullptr);
    }
    ~ProbeDecoder() {
        if (handle != nullptr)
            mpeg_Done(handle);
    }
    ProbeDecoder(const ProbeDecoder&) = delete;
    ProbeDecoder& operator=(const ProbeDecoder&) = delete;
};

} // namespace

bool LoadMpegLibrary() {
    // The checks are copied under the lock so they can run after it is released; a later
    // SetMpegLibraryChecks does not affect a check already in progress.
    TMpegLibraryChecks checks;
    {
        std::lock_guard lock(libraryMutex);
        if (libraryLoaded)
            return true;
        checks = libraryChecks;
    }
    // The dialogs are shown without the lock: a dialog may run events that come back here.
    const bool loaded = checks.load != nullptr ? checks.load() : mpeg_LoadLibrary();
    if (!loaded) {
        platform::ShowMessageBox(UnableToLoadText(), ErrorCaption);
        return false;
    }
    const int32_t version = checks.version != nullptr ? checks.version() : mpeg_Version();
    if (version < MinimumDecoderVersion) {
        platform::ShowMessageBox(InvalidVersionText, ErrorCaption);
        return false;
    }
    // Success is recorded only after both checks pass, so any failure is checked and reported
    // again on the next call.
    std::lock_guard lock(libraryMutex);
    libraryLoaded = true;
    return true;
}

void SetMpegLibraryChecks(const TMpegLibraryChecks& checks) {
    std::lock_guard lock(libraryMutex);
    libraryChecks = checks;
    // Clearing the flag makes the next LoadMpegLibrary run the new checks instead of returning an
    // earlier success.
    libraryLoaded = false;
}

// ---- TMMMpeg --------------------------------------------------------------------------------

TMMMpeg::TMMMpeg() {
    if (!LoadMpegLibrary())
        throw EMMMpegError(UnableToLoadText());
    int32_t code = 0;
    // Passing this as userData is what routes the decoder's notifications to Changed on this
    // instance.
    handle_ = mpeg_Init(code, &TMMMpeg::MpegNotify, this);
    if (handle_ == nullptr)
        throw EMMMpegError(ErrorText(code));
}

TMMMpeg::~TMMMpeg() {
    if (handle_ != nullptr)
        mpeg_Done(handle_); // closes the file
}

void TMMMpeg::MpegNotify(int32_t, void* userData) {
    if (userData != nullptr)
        static_cast<TMMMpeg*>(userData)->Changed();
}

void TMMMpeg::Check(int result) const {
    if (result != 0)
        throw EMMMpegError(ErrorText(result));
}

void TMMMpeg::Changed() {
    // Without a file, info_ is reset to zeros, so the published views and UpdatePCMFormat see no
    // stream.
    if (mpeg_GetEmpty(handle_) == 0)
        Check(mpeg_GetFileInfo(handle_, info_));
    else
        info_ = TMpegFileInfo{};
    // The format must be rebuilt before DoChange, because listeners read PCMFormat.
    UpdatePCMFormat();
    DoChange();
}

void TMMMpeg::UpdatePCMFormat() {
    hasFormat_ = !IsEmpty() && info_.SampleRate > 0;
    if (!hasFormat_) {
        pcmFormat_ = WAVEFORMATEX{};
        return;
    }
    // Example: a stereo stream with channel mode cmLeft decodes to one channel; only cmBoth on a
    // multi-channel stream gives two.
    const bool mono = info_.Mode == smSingleChannel || ChannelMode() != cmBoth;
    pcmFormat_.wFormatTag = WAVE_FORMAT_PCM;
    pcmFormat_.nChannels = mono ? 1 : 2;
    pcmFormat_.nSamplesPerSec = static_cast<uint32_t>(info_.SampleRate);
    pcmFormat_.wBitsPerSample = 16;
    // Two bytes per 16-bit sample per channel; at 44100 Hz stereo this gives a block of 4 bytes
    // and 176400 bytes per second.
    pcmFormat_.nBlockAlign = static_cast<uint16_t>(pcmFormat_.nChannels * 2);
    pcmFormat_.nAvgBytesPerSec = pcmFormat_.nSamplesPerSec * pcmFormat_.nBlockAlign;
    pcmFormat_.cbSize = 0;
}

void TMMMpeg::SetFileName(const std::string& name) {
    // Closing first means the decoder never switches files while one is open, and fileOpen_ is
    // cleared before the new name is set.
    CloseFile();
    Check(mpeg_SetFileName(handle_, name));
}

std::string TMMMpeg::GetFileName() const {
    std::string name;
    if (mpeg_GetFileName(handle_, name) != 0)
        name.clear();
    return name;
}

bool TMMMpeg::IsEmpty() const {
    return mpeg_GetEmpty(handle_) != 0;
}

void TMMMpeg::OpenFile() {
    if (IsEmpty() || fileOpen_)
        return;
    // The seek scratch block is made here, not on the pulling thread.
    seekScratch_.assign(static_cast<std::size_t>(std::max(GetFrameBytes(), 4)), 0);
    Check(mpeg_OpenFile(handle_));
    fileOpen_ = true;
}

void TMMMpeg::CloseFile() {
    if (!fileOpen_)
        return;
    // The flag is cleared before the call, so a close that throws still leaves the object counted
    // as closed.
    fileOpen_ = false;
    Check(mpeg_CloseFile(handle_));
}

void TMMMpeg::ResetFile() {
    if (fileOpen_)
        Check(mpeg_ResetFile(handle_));
}

int32_t TMMMpeg::ReadData(void* buffer, int32_t count) {
    if (!fileOpen_)
        return 0;
    const int32_t result = mpeg_ReadDataBytes(handle_, buffer, count);
    // A negative count from the decoder is a negated error code; it is turned back into a positive
    // one for its text.
    if (result < 0)
        Check(-result);
    return result;
}

bool TMMMpeg::IsDone() const {
    return mpeg_GetDone(handle_) != 0;
}

int32_t TMMMpeg::GetPosition() const {
    return mpeg_GetPosition(handle_);
}

void TMMMpeg::SetPosition(int32_t frame) {
    // Example: with the file open, frame 1 starts decoding at frame 0 and frame 5 at frame 3; with
    // the file closed, the decoder goes straight to the frame, and negative frames become 0.
    const int32_t start = std::max(fileOpen_ ? frame - 2 : frame, 0);
    const int result = mpeg_SetPosition(handle_, start);
    if (result != 0)
        throw EMMMpegError(ErrorText(result) + ": " + std::to_string(frame));
    if (!fileOpen_)
        return;
    const auto frameBytes = static_cast<int32_t>(seekScratch_.size());
    // Each pass decodes one frame's PCM into the scratch block and throws it away; the loop stops
    // at the target frame, at the end, or after ten reads, whichever comes first.
    for (int i = 0; i < 10; ++i) {
        if (GetPosition() >= frame || IsDone())
            break;
        ReadData(seekScratch_.data(), frameBytes);
    }
}

void TMMMpeg::AbortRead() {
    if (fileOpen_)
        mpeg_AbortReadData(handle_);
}

void TMMMpeg::Clear() {
    // The close result is ignored here so that mpeg_Clear still runs and is the call that reports
    // failure.
    fileOpen_ = false;
    mpeg_CloseFile(handle_);
    Check(mpeg_Clear(handle_));
}

void TMMMpeg::SetTrailingHeader(int32_t value) {
    // An unchanged value makes no decoder call at all.
    if (value == trailingHeader_)
        return;
    trailingHeader_ = value;
    Check(mpeg_SetTrailingHeader(handle_, value));
}

void TMMMpeg::SetExactposition(bool value) {
    exactposition_ = value;
    Check(mpeg_SetExactPosition(handle_, value));
}

TChannelMode TMMMpeg::ChannelMode() const {
    return mpeg_GetChannelMode(handle_);
}

void TMMMpeg::SetChannelMode(TChannelMode value) {
    // The PCM channel count depends on this mode, so it cannot change under an open stream.
    if (fileOpen_)
        throw EMMMpegError(LoadResStr(SChangeWhileOpen));
    Check(mpeg_SetChannelMode(handle_, value));
    UpdatePCMFormat();
}

void TMMMpeg::SetDecryptCallback(TMMDecryptCallback code, void* data) {
    Check(mpeg_SetDecryptCallback(handle_, code, data));
}

void TMMMpeg::SetDecryptMode(int32_t mode) {
    Check(mpeg_SetDecryptMode(handle_, mode));
}

void TMMMpeg::ScanFile(TMpegNotify progress, void* data, int32_t flags) {
    if (IsEmpty())
        return;
    Check(mpeg_ScanFile(handle_, progress, data, flags));
    // Scanning can change the frame count and length, so the information is fetched again; the PCM
    // format and OnChange are not refreshed here.
    Check(mpeg_GetFileInfo(handle_, info_));
}

void TMMMpeg::ScanFileEx(TMpegNotify progress, void* data) {
    if (IsEmpty())
        return;
    Check(mpeg_ScanFileEx(handle_, progress, data));
    Check(mpeg_GetFileInfo(handle_, info_));
}

void TMMMpeg::EncryptFile(const std::string& source, const std::string& target) {
    Check(mpeg_EncryptFile(handle_, source, target));
}

void TMMMpeg::ReadID3Tag(const std::string& name, TMpegID3Tag& tag) {
    Check(mpeg_ReadID3Tag(handle_, name, tag));
}

TMpegVersion TMMMpeg::Version() const {
    return IsEmpty() ? v1 : info_.Version;
}
int32_t TMMMpeg::Layer() const {
    return IsEmpty() ? 0 : info_.Layer;
}
TSampleMode TMMMpeg::Mode() const {
    return IsEmpty() ? smStereo : info_.Mode;
}
int32_t TMMMpeg::BitRate() const {
    return IsEmpty() ? 0 : info_.BitRate;
}
int32_t TMMMpeg::SampleRate() const {
    return IsEmpty() ? 0 : info_.SampleRate;
}
int32_t TMMMpeg::Frames() const {
    return IsEmpty() ? 0 : info_.Frames;
}
int32_t TMMMpeg::Time() const {
    return IsEmpty() ? 0 : info_.Length;
}

int32_t TMMMpeg::GetFrameBytes() const {
    if (!hasFormat_)
        return 0;
    // Bytes per second times milliseconds per frame: 176400 × 26.12 / 1000 = 4607.6, which rounds
    // to 4608 and is already a multiple of 4.
    const auto bytes = static_cast<int32_t>(
        std::lround(pcmFormat_.nAvgBytesPerSec * info_.MillisecondsPerFrame / 1000.0));
    return bytes - bytes % 4;
}

// ---- TMMMPEGFile ----------------------------------------------------------------------------

TMMMPEGFile::TMMMPEGFile(TMMComponentOwner* owner)
    : TMMCustomFile(owner), mpeg_(std::make_unique<TMMMpeg>()) {
    // Every decoder change reaches the chain as a new wave format followed by a file-change event.
    mpeg_->OnChange = [this](TObject*) { MpegChanged(); };
    SetPublishedLinks(plOutput);
}

TMMMPEGFile::~TMMMPEGFile() {
    // Detached before the members are destroyed, so nothing that mpeg_ raises from here on calls
    // back into this object.
    mpeg_->OnChange = nullptr;
}

void TMMMPEGFile::Destroying() {
    // Close runs first, while OnChange is still attached, so events from closing still reach the
    // chain.
    Close();
    mpeg_->OnChange = nullptr;
    TMMCustomFile::Destroying();
}

bool HoldsMpegStream(const std::string& name) {
    if (!ProbeMpegFile(name))
        return false;
    ProbeDecoder probe;
    // A probe decoder that fails to initialise counts as not MPEG, not as an error.
    return probe.handle != nullptr && mpeg_ProbeFile(probe.handle, name) == 0;
}

bool TMMMPEGFile::CanLoadFile(const std::string& name, TMMDecryptCallback code, int mode,
                              void* data) {
    const std::string extension = UpperCase(ExtensionOf(name));
    // Example: ".MP3" is found in "*.MP2;*.MP3;*.ATX" and passes, ".WAV" does not; the test is a
    // substring search on the uppercased mask.
    if (!extension.empty() && UpperCase(GetFileMask()).find(extension) == std::string::npos)
        return false;
    if (!ProbeMpegFile(name))
        return false;
    PWaveIOCB block = nullptr;
    // Only files that open as RIFF WAVE are held to the format tag; bare streams skip this test,
    // and the block is freed before the tag decides.
    if (WaveIOOpen(block, name, mmioFOURCC('W', 'A', 'V', 'E'), RIFFWAVE_PLAIN) == WIOERR_NOERROR) {
        const uint16_t tag = block->Format()->wFormatTag;
        WaveIOFree(block);
        // A wave file that says it holds MPEG audio must hold it, like any other file.
        if (tag != WAVE_FORMAT_MPEG && tag != WAVE_FORMAT_MPEGLAYER3)
            return false;
    }
    ProbeDecoder probe;
    if (probe.handle == nullptr)
        return false;
    // The probe gets the caller's decrypt setup, so encrypted files can be recognised too.
    if (code != nullptr) {
        mpeg_SetDecryptCallback(probe.handle, code, data);
        mpeg_SetDecryptMode(probe.handle, mode);
    }
    // Only whether the stream starts as MPEG audio: the load that follows counts the frames.
    return mpeg_ProbeFile(probe.handle, name) == 0;
}

int TMMMPEGFile::GetFileInfo(const std::string& name, TMMAudioFileInfo& info) {
    if (!ProbeMpegFile(name))
        return 0;
    ProbeDecoder probe;
    TMpegFileInfo stream{};
    if (probe.handle == nullptr || mpeg_SetFileName(probe.handle, name) != 0 ||
        mpeg_GetFileInfo(probe.handle, stream) != 0)
        return 0;
    // Only the length and the name without its directories are filled; the other fields of info
    // keep what the caller put there.
    info.Length = stream.Length;
    info.FileName = std::filesystem::path(name).filename().string();
    return 1;
}

std::string TMMMPEGFile::GetFileFilter() {
    // Pairs of description and pattern list, separated by '|'.
    return "MPEG Files (*.mp?;*.atx)|*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx";
}

int32_t TMMMPEGFile::GetBlockAlign() const {
    return mpeg_->GetFrameBytes();
}

void TMMMPEGFile::SetTrailingHeader(int32_t value) {
    mpeg_->SetTrailingHeader(value);
}

int32_t TMMMPEGFile::GetTrailingHeader() const {
    return mpeg_->TrailingHeader();
}

bool TMMMPEGFile::IsEmpty() const {
    return mpeg_->IsEmpty();
}

int32_t TMMMPEGFile::GetTime() const {
    return mpeg_->Time();
}

std::string TMMMPEGFile::GetFileName() const {
    return mpeg_->GetFileName();
}

void TMMMPEGFile::SetFileName(const std::string& name) {
    mpeg_->SetFileName(name);
}

int32_t TMMMPEGFile::GetPosition() const {
    return mpeg_->GetPosition();
}

void TMMMPEGFile::SetPosition(int32_t value) {
    mpeg_->SetPosition(value);
}

// The last frame may be short: its start plus a whole frame lies behind the end.
int32_t TMMMPEGFile::GetTimePosition() const {
    // Example: frame 38 at 26.12 ms per frame is 992.56, which rounds to 993 ms; the clamp keeps a
    // short last frame from reporting more than the stream's length.
    const auto ms =
        static_cast<int32_t>(std::lround(GetPosition() * mpeg_->Info().MillisecondsPerFrame));
    return std::min(ms, GetTime());
}

void TMMMPEGFile::SetTimePosition(int32_t ms) {
    const double perFrame = mpeg_->Info().MillisecondsPerFrame;
    // A time at or past the length goes to the frame count, so the reader ends exactly at the end
    // rather than a rounded frame short.
    if (ms >= GetTime() && !IsEmpty())
        SetPosition(Frames()); // the end, even when the last frame is short
    else
        SetPosition(perFrame > 0 ? static_cast<int32_t>(std::lround(ms / perFrame)) : 0);
}

int32_t TMMMPEGFile::GetSampleRate() const {
    return mpeg_->SampleRate();
}

int32_t TMMMPEGFile::GetBitRate() const {
    return mpeg_->BitRate();
}

void TMMMPEGFile::AbortRead() {
    // Guarded here as well as inside TMMMpeg, so a reader that was never opened does not reach the
    // decoder.
    if (fileOpen_)
        mpeg_->AbortRead();
}

void TMMMPEGFile::SetDecryptCallback(TMMDecryptCallback code, void* data) {
    mpeg_->SetDecryptCallback(code, data);
}

void TMMMPEGFile::SetDecryptMode(int32_t mode) {
    mpeg_->SetDecryptMode(mode);
}

void TMMMPEGFile::ScanFile(TMpegNotify progress, void* data, int32_t flags) {
    mpeg_->ScanFile(progress, data, flags);
}

void TMMMPEGFile::ScanFileEx(TMpegNotify progress, void* data) {
    mpeg_->ScanFileEx(progress, data);
}

void TMMMPEGFile::EncryptFile(const std::string& source, const std::string& target) {
    mpeg_->EncryptFile(source, target);
}

void TMMMPEGFile::ReadID3Tag(const std::string& name, TMpegID3Tag& tag) {
    mpeg_->ReadID3Tag(name, tag);
}

void TMMMPEGFile::MpegChanged() {
    SetPWaveFormat(mpeg_->PCMFormat());
    DoFileChange();
}

bool TMMMPEGFile::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (name == "TrailingHeader" && number != nullptr) {
        // Out-of-range numbers are clamped rather than rejected: -5 becomes 0.
        SetTrailingHeader(static_cast<int32_t>(std::clamp<int64_t>(*number, 0, INT32_MAX)));
        return true;
    }
    if (name == "Exactposition" && flag != nullptr) {
        SetExactposition(*flag);
        return true;
    }
    if (name == "ChannelMode" && number != nullptr) {
        // Numbers are clamped to the enumeration's range from cmLeft to cmDownMix before the cast,
        // so no value outside it reaches the decoder.
        SetChannelMode(static_cast<TChannelMode>(std::clamp<int64_t>(*number, cmLeft, cmDownMix)));
        return true;
    }
    return TMMCustomFile::SetPublishedValue(name, value);
}

void TMMMPEGFile::Open() {
    // The base class opens first; the decoder file is opened once, however often Open is called.
    TMMCustomFile::Open();
    if (!fileOpen_) {
        mpeg_->OpenFile();
        fileOpen_ = mpeg_->FileOpen();
        // This frame is where Start rewinds to, so each Start replays from the position the reader
        // had when it was opened.
        startPosition_ = mpeg_->GetPosition();
    }
}

void TMMMPEGFile::Start() {
    TMMCustomFile::Start();
    // Only the first Start after a Stop seeks; repeated Starts leave the running position alone.
    if (!readerStarted_.load() && fileOpen_) {
        readerStarted_.store(true);
        mpeg_->SetPosition(startPosition_);
    }
}

void TMMMPEGFile::Stop() {
    // Clearing the flag makes later pulls return silence while the file stays open.
    if (fileOpen_ && readerStarted_.load())
        readerStarted_.store(false);
    TMMCustomFile::Stop();
}

void TMMMPEGFile::Close() {
    if (fileOpen_) {
        // Stopping first makes pulls stop reading before the decoder file is closed.
        Stop();
        mpeg_->CloseFile();
        fileOpen_ = false;
    }
    TMMCustomFile::Close();
}

void TMMMPEGFile::BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    try {
        Pull(lpWaveHdr, MoreBuffers);
    } catch (...) {
        bool handled = false;
        // An OnError handler that sets handled swallows the failure; otherwise the exception
        // passes on to the caller.
        if (OnError)
            OnError(this, handled);
        if (!handled)
            throw;
        // A handled failure leaves a short silent block behind.
        std::memset(lpWaveHdr->lpData, 0, std::min<uint32_t>(lpWaveHdr->dwBufferLength, 4));
        // Four bytes are reported even when at most dwBufferLength of them were zeroed.
        lpWaveHdr->dwBytesRecorded = 4;
    }
}

void TMMMPEGFile::Pull(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    if (mpeg_->IsEmpty()) {
        // With no file, MoreBuffers is left as it was and no bytes are recorded.
        lpWaveHdr->dwBytesRecorded = 0;
        return;
    }
    if (!readerStarted_.load() || !GetEnabled()) {
        // A silent reader never ends the stream, and its position stays.
        std::memset(lpWaveHdr->lpData, 0, lpWaveHdr->dwBufferLength);
        lpWaveHdr->dwBytesRecorded = lpWaveHdr->dwBufferLength;
        MoreBuffers = true;
        return;
    }
    const int32_t got = fileOpen_ ? mpeg_->ReadData(lpWaveHdr->lpData,
                                                    static_cast<int32_t>(lpWaveHdr->dwBufferLength))
                                  : 0;
    lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(got);
    // A read of nothing records zero bytes and leaves MoreBuffers as it was.
    if (got == 0)
        return;
    if (!mpeg_->IsDone()) {
        MoreBuffers = true;
        return;
    }
    // Without looping, the block that reached the end is the last one.
    if (lpWaveHdr->dwLooping == 0)
        return;
    if (lpWaveHdr->dwLoopCount > 0)
        --lpWaveHdr->dwLoopsLeft;
    // A loop count of 0 loops forever; otherwise, with dwLoopsLeft at 1, the first end drops it to
    // 0 and rewinds, and the next end drops it to -1 and ends the stream.
    if (lpWaveHdr->dwLoopCount == 0 || lpWaveHdr->dwLoopsLeft >= 0) {
        mpeg_->ResetFile();
        MoreBuffers = true;
        lpWaveHdr->dwLoopWrapped = MMChainTrue;
    }
}

void RegisterMpegFileClass() {
    // The factory lets a component description create the reader by its class name.
    RegisterComponentClass("TMMMPEGFile", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMMPEGFile(owner);
    });
}
