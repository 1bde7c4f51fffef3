/*
 * Loads a wave file through the WaveIO layer, refuses one whose format no stage plays, and serves
 * its play range as byte reads for a chain source. TMMWave keeps the parsed block, a play range
 * cut into one segment, and a position kept in samples. Time-format values are converted to
 * samples on every call. The order it needs is SetFileName, then OpenFile, then SetPosition and
 * ReadData, and finally CloseFile. TMMCustomWaveFile owns a TMMWave and observes its change events
 * to follow its format. It fills pulled buffers from the file, with silence and looping, or, when
 * it has an Input, records passing buffers into a new or appended file and reloads that file once
 * it is complete.
 */
#include "sources/MMWave.h"

#include "chain/MMMsgs.h"
#include "platform/AudioCodec.h"
#include "processing/MMPCM.h"
#include "sources/FileNames.h"
#include "sources/MMADCvt.h"
#include "sources/MMMPEG.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Falls back to the name as given when no absolute path can be made. An empty name stays empty, so
// SetFileName still treats it as a request to clear.
std::string FullPath(const std::string& name) {
    if (name.empty())
        return name;
    std::error_code ignored;
    std::filesystem::path path = std::filesystem::absolute(name, ignored);
    if (path.empty())
        path = name;
    return path.lexically_normal().string();
}

// The size of the file on disk, or -1 when it does not exist.
int64_t DiskFileSize(const std::string& name) {
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    // A vanished file gives -1, which never equals a stored block size, so SetFileName does not
    // skip the reload.
    return error ? -1 : static_cast<int64_t>(size);
}

// Whether a parsed wave file plays. MPEG audio in a wave file must hold real frames: the
// codec finds a frame in any noise that holds a sync word, and would play that instead.
bool PlaysAsWave(const TWaveIOBlock& block, const std::string& name) {
    if (!CanPlayWaveFormat(block.Format()))
        return false;
    const uint16_t tag = platform::EffectiveFormatTag(*block.Format());
    if (tag == WAVE_FORMAT_MPEG || tag == WAVE_FORMAT_MPEGLAYER3)
        return HoldsMpegStream(name);
    return true;
}

} // namespace

bool CanPlayWaveFormat(const WAVEFORMATEX* format) {
    if (format == nullptr)
        return false;
    // The PCM that reaches the mixers: the file's own, or what a decoder makes of it.
    WAVEFORMATEX pcm{};
    // PCM has no extra bytes, so cbSize is zeroed before the record is handed on.
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        pcm = *format;
        pcm.cbSize = 0;
    } else if (TMMADPCMConverter::CanDecode(format)) {
        // The ADPCM converter's output is 16-bit PCM with the file's channels and rate.
        MakePCMFormat(pcm, 16, format->nChannels, format->nSamplesPerSec);
    } else {
        SuggestPCMFormat(format, pcm); // tag 0 when no codec decodes the format
        if (pcm.wFormatTag != WAVE_FORMAT_PCM)
            return false;
    }
    WAVEFORMATEX converted{};
    // The file plays only if the codec layer also accepts that PCM for conversion.
    return platform::AudioCodecSuggest(pcm, converted, 0);
}

// ---- TMMWave --------------------------------------------------------------------------------

TMMWave::TMMWave() = default;

TMMWave::~TMMWave() {
    if (block_ != nullptr)
        WaveIOFree(block_);
}

// The assigning_ counter defers every Changed call made by the setters, so one event fires at the
// end. On an exception the counter is restored and the pending change is dropped, so no event
// reports a partial assignment. The file name is set last, so its load sees the new time format.
void TMMWave::Assign(const TMMWave& other) {
    if (&other == this)
        return;
    ++assigning_;
    try {
        FileMustExist = other.FileMustExist;
        SetTimeFormat(other.timeFormat_);
        SetIOBufferSize(other.ioBufferSize_);
        SetFileName(other.fileName_);
    } catch (...) {
        --assigning_;
        changedWhileAssigning_ = false;
        throw;
    }
    // Only the outermost assignment fires the deferred event.
    if (--assigning_ == 0 && changedWhileAssigning_) {
        changedWhileAssigning_ = false;
        Changed();
    }
}

// WaveIOFree also sets block_ to null. fileName_ is left for the caller to set.
void TMMWave::FreeState() {
    if (block_ != nullptr)
        WaveIOFree(block_);
    segments_.Clear();
    playRangeStart_ = playRangeEnd_ = 0;
    position_ = 0;
    bytesLeft_ = 0;
    totalPlayBytes_ = 0;
    currentSegment_ = 0;
    segmentBytesLeft_ = 0;
    opened_ = false;
}

void TMMWave::SetFileName(const std::string& name) {
    const std::string fullName = FullPath(name);
    // The same file is skipped only while its size on disk still matches the parsed size. A file
    // that grew, such as one just recorded into, is parsed again.
    if (fullName == fileName_ && block_ != nullptr && DiskFileSize(fullName) == block_->fileSize)
        return;
    if (fullName.empty()) {
        Clear();
        return;
    }
    const bool exists = FileExists(fullName);
    PWaveIOCB loaded = nullptr;
    // A file that parses but fails PlaysAsWave is freed, which nulls loaded, so it takes the error
    // path below.
    if (exists &&
        WaveIOOpen(loaded, fullName, mmioFOURCC('W', 'A', 'V', 'E'), RIFFWAVE_PLAIN) ==
            WIOERR_NOERROR &&
        !PlaysAsWave(*loaded, fullName))
        WaveIOFree(loaded); // what no stage plays is refused as an invalid file
    if (loaded != nullptr) {
        // The old state is freed only after the new file loaded, so any failure keeps the previous
        // file.
        FreeState();
        block_ = loaded;
        playRangeStart_ = block_->rangeStart;
        playRangeEnd_ = block_->rangeEnd;
        position_ = 0;
        bytesLeft_ = 0;
        fileName_ = fullName;
        BuildSegments();
        Changed();
        return;
    }
    if (exists || FileMustExist) {
        // A file that is missing or cannot be read is a read error; one that reads but does not
        // parse is not a wave file. The previous file stays loaded.
        const bool readable = exists && access(fullName.c_str(), R_OK) == 0;
        throw EMMWaveError(LoadResStr(readable ? SInvalidWaveFile : SErrorReadingWaveFile));
    }
    // When FileMustExist is false, a missing file is kept as a bare name with no block;
    // OpenRecording can later create it.
    FreeState();
    fileName_ = fullName;
    Changed();
}

// Raises no event when there is already nothing to clear.
void TMMWave::Clear() {
    if (fileName_.empty() && block_ == nullptr)
        return;
    if (block_ != nullptr)
        WaveIOFinish(block_);
    FreeState();
    fileName_.clear();
    Changed();
}

void TMMWave::SetTimeFormat(TMMTimeFormats value) {
    if (value == timeFormat_)
        return;
    // Positions are stored in samples, so only later conversions change. No change event is
    // raised.
    timeFormat_ = value;
    BuildSegments();
}

void TMMWave::SetIOBufferSize(int32_t value) {
    // Small sizes are raised to a minimum, e.g. 4096 becomes 8192. An open file takes the new size
    // at once; a closed one takes it in OpenFile.
    value = std::max<int32_t>(value, 8192);
    if (value == ioBufferSize_)
        return;
    ioBufferSize_ = value;
    if (opened_ && block_ != nullptr && WaveIOSetBuffer(block_, ioBufferSize_) != WIOERR_NOERROR)
        throw EMMWaveError(LoadResStr(SUnableToSetupIOBuffer));
}

WAVEFORMATEX* TMMWave::GetPWaveFormat() const {
    return block_ != nullptr ? block_->Format() : nullptr;
}

uint16_t TMMWave::BitLength() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    return format != nullptr ? format->wBitsPerSample : 0;
}

TMMMode TMMWave::Mode() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    if (format == nullptr || format->nChannels < 2)
        return mMono;
    return format->nChannels == 2 ? mStereo : mMultiChannel;
}

uint16_t TMMWave::FormatTag() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    return format != nullptr ? format->wFormatTag : 0;
}

std::string TMMWave::FormatString() const {
    return GetFormatName(FormatTag());
}

int32_t TMMWave::SampleRate() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    // Without a file, the rate reads as 11025.
    return format != nullptr ? static_cast<int32_t>(format->nSamplesPerSec) : 11025;
}

int32_t TMMWave::FileSize() const {
    return block_ != nullptr ? static_cast<int32_t>(block_->fileSize) : 0;
}

int32_t TMMWave::DataSize() const {
    // For example, 44100 samples at 44100 Hz read as 1000 under tfMillisecond.
    return block_ != nullptr ? SamplesToTimeFormat(static_cast<int32_t>(block_->sampleCount)) : 0;
}

int32_t TMMWave::SamplesToBytes(int32_t samples) const {
    return ::SamplesToBytes(GetPWaveFormat(), samples);
}

int32_t TMMWave::BytesToSamples(int32_t bytes) const {
    return ::BytesToSamples(GetPWaveFormat(), bytes);
}

int32_t TMMWave::SamplesToTimeFormat(int32_t samples) const {
    switch (timeFormat_) {
    case tfMillisecond:
        return SamplesToTime(GetPWaveFormat(), samples);
    case tfByte:
        return SamplesToBytes(samples);
    case tfSample:
        break;
    }
    // tfSample, and any value outside the enum, passes the sample count through unchanged.
    return samples;
}

int32_t TMMWave::TimeFormatToSamples(int32_t value) const {
    switch (timeFormat_) {
    case tfMillisecond:
        return TimeToSamples(GetPWaveFormat(), value);
    case tfByte:
        return BytesToSamples(value);
    case tfSample:
        break;
    }
    return value;
}

// Builds a single segment covering the play range, with byte fields rounded up to whole blocks by
// SamplesToBytes. Without a format the list stays empty.
void TMMWave::BuildSegments() {
    segments_.Clear();
    if (GetPWaveFormat() == nullptr)
        return;
    TMMCutRecord segment{};
    segment.firstSample = playRangeStart_;
    segment.byteOffset = SamplesToBytes(playRangeStart_);
    segment.sampleCount = playRangeEnd_ - playRangeStart_;
    segment.byteCount = SamplesToBytes(segment.sampleCount);
    segments_.Add(segment);
}

void TMMWave::OpenFile() {
    if (block_ == nullptr)
        return;
    if (WaveIOReopen(block_) != WIOERR_NOERROR)
        throw EMMWaveError(LoadResStr(SUnableToOpenWaveFile));
    if (WaveIOSetBuffer(block_, ioBufferSize_) != WIOERR_NOERROR)
        throw EMMWaveError(LoadResStr(SUnableToSetupIOBuffer));
    BuildSegments();
    // opened_ must be set first, because SetPosition only seeks on an open file.
    // SetPosition(GetPosition()) then seeks to the stored position.
    opened_ = true;
    SetPosition(GetPosition());
}

// The block stays loaded, so format and size remain readable; the position restarts at 0.
void TMMWave::CloseFile() {
    if (block_ != nullptr)
        WaveIOFinish(block_);
    opened_ = false;
    position_ = 0;
    bytesLeft_ = 0;
}

void TMMWave::SetPosition(int32_t value) {
    if (block_ == nullptr)
        return;
    // The position is stored even on a closed file; OpenFile seeks to it later.
    position_ = TimeFormatToSamples(value);
    if (!opened_)
        return;
    int32_t total = 0;
    for (int32_t i = 0; i < segments_.Count(); ++i)
        total += segments_[i].sampleCount;
    if (segments_.Count() == 0)
        total = playRangeEnd_ - playRangeStart_;
    const int32_t target = std::clamp(position_, 0, total);
    // Samples round up to whole blocks, which must not reach past the data.
    totalPlayBytes_ =
        std::min<int32_t>(SamplesToBytes(total), static_cast<int32_t>(block_->dataBytes));
    // Example with 16-bit stereo at 44100 Hz over a range of 44100 samples: totalPlayBytes_ is
    // 176400. Target 11025 leaves 176400 - 44100 = 132300 bytes.
    bytesLeft_ = std::max(totalPlayBytes_ - SamplesToBytes(target), 0);
    int32_t sum = 0;
    for (int32_t i = 0; i < segments_.Count(); ++i) {
        const TMMCutRecord& segment = segments_[i];
        sum += segment.sampleCount;
        if (sum < target)
            continue;
        // In the example the segment sum is 44100, so the seek goes to 0 + 44100 - 33075 = 11025,
        // and segmentBytesLeft_ becomes the bytes of 33075 samples, 132300.
        const int32_t sample = segment.firstSample + segment.sampleCount - (sum - target);
        // A failed seek is tried once more before it counts as an error.
        if (WaveIOSeek(block_, sample) != WIOERR_NOERROR &&
            WaveIOSeek(block_, sample) != WIOERR_NOERROR)
            throw EMMWaveError(LoadResStr(SErrorSeekingPosition));
        segmentBytesLeft_ = SamplesToBytes(sum - target);
        currentSegment_ = i;
        return;
    }
    // Reached only when there are no segments.
    throw EMMWaveError(LoadResStr(SErrorSeekingPosition));
}

int32_t TMMWave::GetPosition() const {
    return block_ != nullptr ? SamplesToTimeFormat(position_) : -1;
}

// WaveIORead keeps its own count of bytes left in the range and returns -1 once that count is
// spent.
int32_t TMMWave::ReadBytes(void* buffer, int32_t count) {
    return WaveIORead(block_, buffer, count);
}

int32_t TMMWave::ReadData(void* buffer, int32_t count) {
    if (block_ == nullptr || bytesLeft_ <= 0)
        return -1;
    auto* out = static_cast<char*>(buffer);
    // A read never passes the play range: it is capped by bytesLeft_ as well as by count.
    int32_t wanted = std::min(count, bytesLeft_);
    int32_t total = 0;
    while (wanted > 0) {
        if (segmentBytesLeft_ > 0) {
            const int32_t got = ReadBytes(out + total, std::min(wanted, segmentBytesLeft_));
            if (got <= 0)
                break;
            wanted -= got;
            segmentBytesLeft_ -= got;
            total += got;
        }
        if (segmentBytesLeft_ <= 0) {
            // When a segment runs out, the next one starts at its first sample. Past the last one,
            // the whole range is done.
            if (currentSegment_ + 1 < segments_.Count()) {
                ++currentSegment_;
                segmentBytesLeft_ = segments_[currentSegment_].byteCount;
                // A failing seek here shows as a short read at the next step.
                WaveIOSeek(block_, segments_[currentSegment_].firstSample);
            } else {
                bytesLeft_ = 0;
                break;
            }
        }
    }
    if (total > 0) {
        bytesLeft_ = std::max(bytesLeft_ - total, 0);
        // The position follows from the bytes consumed. In the example above, after 44100 bytes
        // from the start, bytesLeft_ is 132300 and the position is 11025 samples.
        position_ = BytesToSamples(totalPlayBytes_ - bytesLeft_);
        return total;
    }
    // The file gave nothing although bytes were left: it shrank. One short silent block ends it:
    // at least four bytes, in whole blocks of the format's silence (128 for 8-bit PCM).
    const WAVEFORMATEX* format = GetPWaveFormat();
    const int32_t align = format != nullptr && format->nBlockAlign > 0 ? format->nBlockAlign : 1;
    const int silence =
        format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 8
            ? 128
            : 0;
    // The silence is four bytes rounded up to whole blocks but no more than whole blocks of count.
    // For example, a block size of 6 gives 6 bytes; 8-bit PCM gives 4 bytes of 128; a count
    // smaller than one block gives 0.
    const int32_t silent = std::min((4 + align - 1) / align * align, count / align * align);
    std::memset(buffer, silence, static_cast<std::size_t>(std::max(silent, 0)));
    bytesLeft_ = 0;
    segmentBytesLeft_ = 0;
    position_ = playRangeEnd_;
    return std::max(silent, 0);
}

// While Assign runs, only a flag is set. Otherwise the object's own change event runs before the
// observers.
void TMMWave::Changed() {
    if (assigning_ > 0) {
        changedWhileAssigning_ = true;
        return;
    }
    DoChange();
    observable_.NotifyObservers(this);
}

// ---- TMMCustomWaveFile ----------------------------------------------------------------------

TMMCustomWaveFile::TMMCustomWaveFile(TMMComponentOwner* owner)
    : TMMCustomFile(owner), wave_(new TMMWave()) {
    // Every change of the wave reaches WaveChanged. The destructor removes the observer before
    // deleting the wave.
    observer_.OnNotify = [this](TMMObserver*, TObject*) { WaveChanged(); };
    wave_->Observable().AddObserver(&observer_);
}

TMMCustomWaveFile::~TMMCustomWaveFile() {
    if (recordBlock_ != nullptr)
        WaveIOFree(recordBlock_);
    wave_->Observable().RemoveObserver(&observer_);
    delete wave_;
}

void TMMCustomWaveFile::Destroying() {
    // Closing first finishes a recording and stops the reader while the object is still whole.
    Close();
    TMMCustomFile::Destroying();
}

bool TMMCustomWaveFile::CanLoadFile(const std::string& name, TMMDecryptCallback, int, void*) {
    const std::string extension = UpperCase(ExtensionOf(name));
    // A name whose uppercased extension is not found in the mask is refused without being parsed.
    // A name with no extension is parsed.
    if (!extension.empty() && UpperCase(GetFileMask()).find(extension) == std::string::npos)
        return false;
    return IsValidWaveFile(name, RIFFWAVE_PLAIN);
}

// Returns 1 with the length in milliseconds and the bare file name, or 0 when the file does not
// parse.
int TMMCustomWaveFile::GetFileInfo(const std::string& name, TMMAudioFileInfo& info) {
    PWaveIOCB block = nullptr;
    if (WaveIOOpen(block, name, mmioFOURCC('W', 'A', 'V', 'E'), RIFFWAVE_PLAIN) != WIOERR_NOERROR)
        return 0;
    info.Length = SamplesToTime(block->Format(), static_cast<int32_t>(block->sampleCount));
    info.FileName = std::filesystem::path(name).filename().string();
    WaveIOFree(block);
    return 1;
}

std::string TMMCustomWaveFile::GetFileFilter() {
    return LoadResStr(SWaveFileFilter);
}

int32_t TMMCustomWaveFile::GetBlockAlign() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    return format != nullptr ? format->nBlockAlign : 0;
}

bool TMMCustomWaveFile::IsEmpty() const {
    return wave_ == nullptr || wave_->DataSize() == 0;
}

int32_t TMMCustomWaveFile::GetTime() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    if (format == nullptr)
        return 0;
    // The data size in the current time format goes back to samples, then to milliseconds.
    return SamplesToTime(format, wave_->TimeFormatToSamples(wave_->DataSize()));
}

int32_t TMMCustomWaveFile::GetTimePosition() const {
    return SamplesToTime(GetPWaveFormat(), wave_->TimeFormatToSamples(GetPosition()));
}

void TMMCustomWaveFile::SetTimePosition(int32_t ms) {
    // Milliseconds become samples, then the wave's time format, which SetPosition converts back to
    // samples.
    wave_->SetPosition(wave_->SamplesToTimeFormat(TimeToSamples(GetPWaveFormat(), ms)));
}

// OnChange fires first. OnChanged fires last from the guard's destructor, so it fires even when
// SetPWaveFormat throws.
void TMMCustomWaveFile::WaveChanged() {
    if (OnChange)
        OnChange(this);
    struct ChangedLast {
        TMMCustomWaveFile* self;
        ~ChangedLast() {
            if (self->OnChanged)
                self->OnChanged(self);
        }
    } changedLast{this};
    // With no format and FileMustExist false, the format held before stays.
    if (wave_->FileMustExist || wave_->GetPWaveFormat() != nullptr)
        SetPWaveFormat(wave_->GetPWaveFormat());
}

void TMMCustomWaveFile::SetPWaveFormat(const WAVEFORMATEX* format) {
    TMMCustomFile::SetPWaveFormat(format);
    const WAVEFORMATEX* held = GetPWaveFormat();
    // The silence byte is 128 for 8-bit PCM and 0 for every other format. It is taken from the
    // format as the base class stored it.
    silenceByte_ =
        (held != nullptr && held->wFormatTag == WAVE_FORMAT_PCM && held->wBitsPerSample == 8) ? 128
                                                                                              : 0;
}

// Each name is taken only with a value of its matching type; anything else goes to the base class.
bool TMMCustomWaveFile::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (name == "Wave.FileName" && text != nullptr) {
        wave_->SetFileName(*text);
        return true;
    }
    if (name == "Wave.FileMustExist" && flag != nullptr) {
        wave_->FileMustExist = *flag;
        return true;
    }
    if (name == "Wave.TimeFormat" && number != nullptr) {
        // Out-of-range numbers map to the nearest format, e.g. 5 becomes tfSample.
        wave_->SetTimeFormat(static_cast<TMMTimeFormats>(std::clamp<int64_t>(*number, 0, 2)));
        return true;
    }
    if (name == "Wave.IOBufferSize" && number != nullptr) {
        wave_->SetIOBufferSize(static_cast<int32_t>(*number));
        return true;
    }
    if (name == "OverwriteExisting" && flag != nullptr) {
        OverwriteExisting = *flag;
        return true;
    }
    return TMMCustomFile::SetPublishedValue(name, value);
}

void TMMCustomWaveFile::Open() {
    // In recording, the output file is opened only on the change from closed to open.
    if (Recording()) {
        const bool wasOpen = Opened();
        TMMCustomFile::Open();
        if (!wasOpen)
            OpenRecording();
        return;
    }
    TMMCustomFile::Open();
    // An empty wave is never opened, so its pulls return no bytes. The position at opening is kept
    // as the start for Start.
    if (!fileOpen_ && wave_->DataSize() != 0) {
        wave_->OpenFile();
        startPosition_ = wave_->GetPosition();
        fileOpen_ = true;
    }
    if (fileOpen_ && OnOpen)
        DSPSynchronize([this] { OnOpen(this); });
}

void TMMCustomWaveFile::Start() {
    TMMCustomFile::Start();
    // Only the first Start after a Stop seeks back to startPosition_; repeated Starts do not
    // rewind.
    if (!readerStarted_.load() && fileOpen_) {
        readerStarted_.store(true);
        wave_->SetPosition(startPosition_);
    }
}

void TMMCustomWaveFile::Stop() {
    if (fileOpen_ && readerStarted_.load())
        readerStarted_.store(false);
    TMMCustomFile::Stop();
}

void TMMCustomWaveFile::Reset() {
    TMMCustomFile::Reset();
}

void TMMCustomWaveFile::Close() {
    // The recording is completed and reloaded before the reader is stopped and closed.
    if (recordBlock_ != nullptr)
        CloseRecording();
    if (fileOpen_) {
        Stop();
        wave_->CloseFile();
        fileOpen_ = false;
        if (OnClose)
            DSPSynchronize([this] { OnClose(this); });
    }
    TMMCustomFile::Close();
}

void TMMCustomWaveFile::BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    if (Recording()) {
        TMMCustomFile::BufferLoad(lpWaveHdr, MoreBuffers);
        AppendRecorded(lpWaveHdr);
        return;
    }
    // A zero byte count with MoreBuffers left unchanged ends the stream.
    if (wave_->DataSize() == 0) {
        lpWaveHdr->dwBytesRecorded = 0;
        return;
    }
    if (!readerStarted_.load() || !GetEnabled()) {
        // A silent reader never ends the stream.
        std::memset(lpWaveHdr->lpData, silenceByte_, lpWaveHdr->dwBufferLength);
        lpWaveHdr->dwBytesRecorded = lpWaveHdr->dwBufferLength;
        MoreBuffers = true;
        return;
    }
    const int32_t got =
        wave_->ReadData(lpWaveHdr->lpData, static_cast<int32_t>(lpWaveHdr->dwBufferLength));
    lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(std::max(got, 0));
    // Bytes still left, or an unfinished loop, keep the stream going; otherwise it ends after this
    // buffer.
    if (lpWaveHdr->dwBytesRecorded == 0)
        return;
    if (wave_->BytesLeft() > 0) {
        MoreBuffers = true;
        return;
    }
    if (lpWaveHdr->dwLooping == 0)
        return;
    // dwLoopCount 0 loops without end. Otherwise dwLoopsLeft is counted down and the loop repeats
    // while it stays non-negative; from 1, one more pass runs before it ends at -1.
    if (lpWaveHdr->dwLoopCount > 0)
        --lpWaveHdr->dwLoopsLeft;
    if (lpWaveHdr->dwLoopCount == 0 || lpWaveHdr->dwLoopsLeft >= 0) {
        // Rewinds to the start of the play range in place, so the next pull continues without
        // reopening.
        wave_->SetPosition(0);
        if (OnLooping)
            OnLooping(this);
        MoreBuffers = true;
        lpWaveHdr->dwLoopWrapped = MMChainTrue;
    }
}

void TMMCustomWaveFile::BufferReady(PMMChainHdr lpWaveHdr) {
    if (Recording())
        AppendRecorded(lpWaveHdr);
    TMMCustomFile::BufferReady(lpWaveHdr);
}

// ---- recording ------------------------------------------------------------------------------

void TMMCustomWaveFile::OpenRecording() {
    const WAVEFORMATEX* format = GetInput()->GetPWaveFormat();
    const std::string name = wave_->FileName();
    // Without an input format or a file name, nothing is recorded and no error is raised.
    if (format == nullptr || name.empty())
        return;
    SetPWaveFormat(format);
    PWaveIOCB block = nullptr;
    int result = WIOERR_ERROR;
    // A new file is created when overwriting or when the wave holds nothing; otherwise samples are
    // appended to the existing file.
    if (OverwriteExisting || wave_->DataSize() == 0) {
        result = WaveIOFromFormat(block, format);
        if (result == WIOERR_NOERROR)
            result = WaveIOCreate(block, name);
    } else {
        result = WaveIOAppend(block, name);
    }
    // A block made by WaveIOFromFormat is freed when the create fails.
    if (result != WIOERR_NOERROR) {
        if (block != nullptr)
            WaveIOFree(block);
        throw EMMWaveError(LoadResStr(SUnableToOpenWaveFile));
    }
    recordBlock_ = block;
}

void TMMCustomWaveFile::AppendRecorded(PMMChainHdr lpWaveHdr) {
    if (recordBlock_ == nullptr || lpWaveHdr->dwBytesRecorded == 0)
        return;
    const int32_t count = static_cast<int32_t>(lpWaveHdr->dwBytesRecorded);
    // Recording stops before the disk is full, leaving room to complete the file.
    struct statvfs disk {};
    const std::string folder = std::filesystem::path(wave_->FileName()).parent_path().string();
    // Example: with a 32768-byte buffer and 4096 recorded bytes, recording stops when fewer than
    // 47104 bytes are free. If statvfs fails, space counts as sufficient.
    const bool lowSpace =
        statvfs(folder.c_str(), &disk) == 0 &&
        static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize <
            static_cast<uint64_t>(wave_->IOBufferSize()) + static_cast<uint64_t>(count) + 10240;
    // A write that stores fewer bytes than given also ends the recording.
    if (lowSpace || WaveIOWrite(recordBlock_, lpWaveHdr->lpData, count) != count)
        CloseRecording();
}

void TMMCustomWaveFile::CloseRecording() {
    PWaveIOCB block = recordBlock_;
    // recordBlock_ is cleared first, so Close and later appends no longer see the finished block.
    recordBlock_ = nullptr;
    WaveIOFinish(block);
    WaveIOFree(block);
    // The finished file replaces what the wave object held. The recording is complete on disk
    // either way, so a reload that fails leaves the wave as it was.
    try {
        // The finished file's size differs from the stored one, or no block was loaded, so
        // SetFileName parses it again.
        wave_->SetFileName(wave_->FileName());
    } catch (const EMMWaveError&) {
    }
}

TMMWaveFile::TMMWaveFile(TMMComponentOwner* owner) : TMMCustomWaveFile(owner) {
    // Publishes both links; with an Input set, the component records instead of playing.
    SetPublishedLinks(plInput | plOutput);
}

void RegisterWaveFileClass() {
    // The factory creates a TMMWaveFile for the given owner.
    RegisterComponentClass("TMMWaveFile", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMWaveFile(owner);
    });
}
