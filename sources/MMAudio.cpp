/*
 * Keeps a priority-ordered list of reader classes and builds on it the audio file source, which
 * loads a file with the first class whose CanLoadFile accepts it. The source owns a private
 * sub-chain: the reader feeds an ADPCM converter, which feeds a PCM converter, which feeds the
 * source. Each state operation goes to that sub-chain under lock_ before the source's own base
 * operation runs. Each pull runs the sub-chain's BufferLoad and applies a volume and panning
 * envelope built from the fades. It also counts the delivered bytes, which give the position while
 * started. A stream ends with one short silent block, or loops by seeking back to zero.
 */
#include "sources/MMAudio.h"

#include "chain/MMMsgs.h"
#include "sources/FileNames.h"
#include "sources/MMACMCvt.h"
#include "sources/MMADCvt.h"
#include "sources/MMMPEG.h"
#include "sources/MMWave.h"
#include "sources/MMWaveIO.h"

#include <algorithm>
#include <cstring>
#include <mutex>

TMMCustomFile::TMMCustomFile(TMMComponentOwner* owner) : TMMDSPComponent(owner) {}

// Both format getters answer 0 while this component has no format record.
int32_t TMMCustomFile::GetSampleRate() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    return format != nullptr ? static_cast<int32_t>(format->nSamplesPerSec) : 0;
}

int32_t TMMCustomFile::GetChannels() const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    return format != nullptr ? format->nChannels : 0;
}

// A known name with a value of the wrong type falls through to the base class, like any other
// name.
bool TMMCustomFile::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    if (const auto* text = std::get_if<std::string>(&value);
        text != nullptr && name == "FileName") {
        SetFileName(*text);
        return true;
    }
    if (const auto* flag = std::get_if<bool>(&value); flag != nullptr && name == "Enabled") {
        SetEnabled(*flag);
        return true;
    }
    return TMMDSPComponent::SetPublishedValue(name, value);
}

void TMMCustomFile::DoFileChange() {
    if (OnChange)
        OnChange(this);
    if (OnChanged)
        OnChanged(this);
}

// ---- reader classes -------------------------------------------------------------------------

namespace {

// Guards classList, whose order is the probing order used by loads.
std::mutex classListMutex;
std::vector<std::pair<TMMAudioFileClass, int>> classList;

// Packs a reader type's static class operations with a factory that allocates one with new;
// LoadWith takes the result into a TComponentPtr.
template <typename Reader> TMMAudioFileClass ClassOf(const char* name) {
    return {name,
            &Reader::GetFileType,
            &Reader::CanLoadFile,
            &Reader::GetFileFilter,
            &Reader::GetFileMask,
            [](TMMComponentOwner* owner) -> TMMCustomFile* { return new Reader(owner); }};
}

// The silent block that ends a stream (and stands in for a pull whose error was handled): at
// least this many bytes, in whole frames.
constexpr uint32_t SilentTailBytes = 4;

} // namespace

void RegisterAudioFileClass(const TMMAudioFileClass& fileClass, int priority) {
    std::lock_guard lock(classListMutex);
    // The first registration of a name wins and keeps its priority, so the constructor's call on
    // every new source adds nothing after the first.
    for (const auto& entry : classList)
        if (entry.first.name == fileClass.name)
            return;
    // A smaller priority goes earlier, and equal ones keep registration order. Example: wave (5)
    // is alone, then MPEG (1) finds wave as the first entry above 1 and goes before it, giving
    // MPEG, wave. A negative-priority entry is never an insertion point.
    auto before = std::find_if(classList.begin(), classList.end(), [&](const auto& entry) {
        return entry.second >= 0 && entry.second > priority;
    });
    classList.insert(before, {fileClass, priority});
}

void RegisterStandardAudioFileClasses() {
    RegisterAudioFileClass(ClassOf<TMMWaveFile>("TMMWaveFile"), 5);
    RegisterAudioFileClass(ClassOf<TMMMPEGFile>("TMMMPEGFile"), 1);
}

// Hands out a copy, so callers probe the classes without holding the mutex.
std::vector<TMMAudioFileClass> AudioFileClasses() {
    std::lock_guard lock(classListMutex);
    std::vector<TMMAudioFileClass> classes;
    for (const auto& entry : classList)
        classes.push_back(entry.first);
    return classes;
}

// ---- the audio file source ------------------------------------------------------------------

TMMCustomAudioFile::TMMCustomAudioFile(TMMComponentOwner* owner) : TMMDSPComponent(owner) {
    SetPublishedLinks(plOutput);
    RegisterStandardAudioFileClasses();
    // Both converters are created without an owner and are released in Destroying.
    adpcm_.reset(new TMMADPCMConverter(nullptr));
    pcm_.reset(new TMMPCMConverter(nullptr));
    // The private sub-chain reader -> ADPCM converter -> PCM converter -> this component. This
    // component takes no Input from outside, so it allows one just for its own converter.
    AllowInput = true;
    pcm_->SetOutput(this);
    AllowInput = false;
    // The reader end of the sub-chain stays empty until LoadWith sets the ADPCM converter's input.
    adpcm_->SetOutput(pcm_.get());
}

TMMCustomAudioFile::~TMMCustomAudioFile() = default;

void TMMCustomAudioFile::Destroying() {
    // Closing first stops and closes the sub-chain while all its links still exist; then the links
    // are released in flow order.
    Close();
    reader_.reset();
    adpcm_.reset();
    pcm_.reset();
    TMMDSPComponent::Destroying();
}

void TMMCustomAudioFile::ReaderChanged() {
    // Reached through the reader's OnChanged, which LoadWith routes here.
    if (OnChange)
        OnChange(this);
}

// The reader pointer changes only on the main thread (loads), under the lock; these getters run
// there too.
std::string TMMCustomAudioFile::GetFileName() const {
    return reader_ ? reader_->GetFileName() : std::string();
}

TMMAudioFileType TMMCustomAudioFile::GetFileType() const {
    return reader_ ? reader_->FileType() : ftNone;
}

bool TMMCustomAudioFile::IsEmpty() const {
    return !reader_ || reader_->IsEmpty();
}

int32_t TMMCustomAudioFile::GetBlockAlign() const {
    return IsEmpty() ? 0 : reader_->GetBlockAlign();
}

template <typename Operation> void TMMCustomAudioFile::ForEachSubChainLink(Operation operation) {
    // Flow order, reader first; null links are skipped, as happens before any load or after
    // Destroying.
    for (TMMDSPComponent* link :
         {static_cast<TMMDSPComponent*>(reader_.get()), static_cast<TMMDSPComponent*>(adpcm_.get()),
          static_cast<TMMDSPComponent*>(pcm_.get())})
        if (link != nullptr)
            operation(link);
}

void TMMCustomAudioFile::EndStreamForLoad() {
    // The pulls that follow deliver nothing: the puller sees the end and closes its port (and
    // this component with it).
    if (started_.load())
        StopRun(false);
    // Every link is stopped before any link is closed.
    if (subChainOpen_) {
        ForEachSubChainLink([](TMMDSPComponent* link) { link->Stop(); });
        ForEachSubChainLink([](TMMDSPComponent* link) { link->Close(); });
        subChainOpen_ = false;
    }
}

TComponentPtr<TMMCustomFile> TMMCustomAudioFile::DetachReader() {
    std::lock_guard lock(lock_);
    EndStreamForLoad();
    // With no held position, GetPosition falls back to the reader, and to 0 once the reader is
    // gone.
    holdPosition_.store(false);
    // The converters and this component lose their formats with the reader.
    adpcm_->SetInput(nullptr);
    playStart_.store(0);
    // The fade and range fields go to 0 along with the counters, so Duration answers 0 until the
    // next load.
    fadeInTime_ = fadeOutTime_ = fadeOutStart_ = 0;
    duration_.store(0);
    rangeEnd_ = 0;
    return std::move(reader_);
}

void TMMCustomAudioFile::FreeReader() {
    TComponentPtr<TMMCustomFile> old = DetachReader();
    // The old reader is released here, after DetachReader has dropped the lock.
    if (old) {
        old->SetFileName(""); // its change handling tells our OnChange
        old.reset();
    }
}

void TMMCustomAudioFile::SetFileName(const std::string& name) {
    // Naming the loaded file again does nothing; the names are compared as given, without case
    // folding.
    if (IsDestroying() || name == GetFileName())
        return;
    // The old file goes before the new name is checked, so a missing or unreadable name still
    // leaves the source empty.
    FreeReader();
    if (name.empty())
        return;
    const std::string upper = UpperCase(name);
    if (!FileExists(name) && upper.find("RESOURCE://") == std::string::npos &&
        upper.find("POINTER://") == std::string::npos)
        return; // a file that is not there unloads, without an error
    for (const TMMAudioFileClass& fileClass : AudioFileClasses()) {
        // Classes are asked in probing order; the first that accepts the name reads it, and no
        // other class is asked.
        if (fileClass.CanLoadFile(name, nullptr, 0, nullptr)) {
            LoadWith(fileClass, name);
            return;
        }
    }
    throw EMMAudioError("This is not a valid Audiofile");
}

void TMMCustomAudioFile::LoadWith(const TMMAudioFileClass& fileClass, const std::string& name) {
    // The reader opens and parses its file before it is linked, outside the lock: a pull of
    // this component never waits for the disk.
    TComponentPtr<TMMCustomFile> reader(fileClass.Create(nullptr));
    // The reader gets the source's Enabled flag before its file is read.
    reader->SetEnabled(enabled_.load());
    reader->OnChanged = [this](TObject*) { ReaderChanged(); };
    if (OnFileLoading)
        OnFileLoading(this);
    reader->SetFileName(name);
    // The length is read before the lock is taken. It becomes the fade-out start, and through
    // ResetPlayRange it also becomes the duration and the range end.
    const int32_t length = reader->GetTime();
    try {
        {
            std::lock_guard lock(lock_);
            reader_ = std::move(reader);
            fadeOutStart_ = length;
            adpcm_->SetInput(reader_.get());
            // The ADPCM converter runs only when CanTakeInput answers true for the reader just
            // linked.
            adpcm_->SetEnabled(adpcm_->CanTakeInput());
            // Re-enters lock_, which is re-entrant, to set the play range from the fade-out start.
            ResetPlayRange();
        }
        if (OnFileLoaded)
            OnFileLoaded(this);
    } catch (...) {
        DetachReader(); // freed here without a word: the load failed
        throw;
    }
}

void TMMCustomAudioFile::ResetPlayRange() {
    std::lock_guard lock(lock_);
    playStart_.store(0);
    // fadeOutStart_ serves as the length here, because LoadWith sets it to the reader's time just
    // before.
    duration_.store(fadeOutStart_);
    rangeEnd_ = fadeOutStart_;
}

std::string TMMCustomAudioFile::GetFileFilter() const {
    // Example with two classes giving "W|*.wav" and "M|*.mp3": joined is "W|*.wav|M|*.mp3" and
    // patterns is "*.wav;*.mp3". The result is "All Audio Files (*.wav;*.mp3)|*.wav;*.mp3|"
    // followed by joined.
    const std::vector<TMMAudioFileClass> classes = AudioFileClasses();
    std::string joined;
    for (const TMMAudioFileClass& fileClass : classes) {
        if (!joined.empty())
            joined += "|";
        joined += fileClass.GetFileFilter();
    }
    // With one class or none, the combined entry is left out.
    if (classes.size() <= 1)
        return joined;
    // "All Audio Files" first: every pattern (the 2nd, 4th, ... fields) once.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = joined.find('|', start);
        // The last field has no bar after it, so substr with npos takes the rest of the text.
        fields.push_back(joined.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::string patterns;
    for (std::size_t i = 1; i < fields.size(); i += 2) {
        // A field found anywhere in the text built so far, even inside a longer pattern, is not
        // added again.
        if (patterns.find(fields[i]) != std::string::npos)
            continue;
        if (!patterns.empty())
            patterns += ";";
        patterns += fields[i];
    }
    return "All Audio Files (" + patterns + ")|" + patterns + "|" + joined;
}

void TMMCustomAudioFile::SetEnabled(bool value) {
    if (value == enabled_.load())
        return;
    enabled_.store(value);
    if (reader_)
        reader_->SetEnabled(value); // a flag the reader's pull reads atomically
}

void TMMCustomAudioFile::SetVolume(int32_t value) {
    // The value is clamped before the compare, so an out-of-range value that clamps to the stored
    // one changes nothing.
    value = std::clamp<int32_t>(value, 0, 32768);
    std::lock_guard lock(lock_);
    if (value == volume_.load(std::memory_order_relaxed))
        return;
    volume_.store(value, std::memory_order_relaxed);
    // The envelope is rebuilt only while started; Start rebuilds it anyway.
    if (started_.load())
        UpdateEnvelope();
}

void TMMCustomAudioFile::SetPanning(int32_t value) {
    value = std::clamp<int32_t>(value, -MaxPan, MaxPan);
    std::lock_guard lock(lock_);
    if (value == panning_.load(std::memory_order_relaxed))
        return;
    panning_.store(value, std::memory_order_relaxed);
    if (started_.load())
        UpdateEnvelope();
}

int32_t TMMCustomAudioFile::MpegTrailingHeader() const {
    // Readers of other types answer 0 here, and the setter leaves them untouched.
    return reader_ && reader_->FileType() == ftMpeg ? reader_->GetTrailingHeader() : 0;
}

void TMMCustomAudioFile::SetMpegTrailingHeader(int32_t value) {
    if (reader_ && reader_->FileType() == ftMpeg)
        reader_->SetTrailingHeader(value);
}

int64_t TMMCustomAudioFile::TimeToBytes64(int64_t ms) const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    if (format == nullptr || format->nBlockAlign == 0)
        return 0;
    const int64_t product = ms * static_cast<int64_t>(format->nAvgBytesPerSec);
    // Rounds milliseconds times bytes per second to the nearest byte, with halves going away from
    // zero.
    const int64_t bytes = product >= 0 ? (product + 500) / 1000 : -((-product + 500) / 1000);
    const int64_t align = format->nBlockAlign;
    // Both branches round up to a multiple of the block, because C++ division truncates toward
    // zero, which is upward for negatives. Example: at 176400 bytes/s with align 4, 3 ms gives
    // (529200+500)/1000 = 529, then 532.
    return bytes >= 0 ? (bytes + align - 1) / align * align : bytes / align * align;
}

int32_t TMMCustomAudioFile::GetPosition() const {
    // While started the counters tell, without the lock: a pull may be running.
    const WAVEFORMATEX* format = GetPWaveFormat();
    if (started_.load() && format != nullptr && format->nAvgBytesPerSec > 0) {
        const int64_t bytes = bytesDelivered_.load();
        // Converts delivered bytes to milliseconds, rounded to nearest: 88200 bytes at 176400
        // bytes/s is 500 ms after the play start.
        const int64_t ms = (bytes * 1000 + format->nAvgBytesPerSec / 2) / format->nAvgBytesPerSec;
        return static_cast<int32_t>(std::min<int64_t>(playStart_.load() + ms, INT32_MAX));
    }
    if (holdPosition_.load())
        return heldPosition_.load();
    // The reader's own position: under the lock, since a run may be starting on the pulling
    // thread.
    std::lock_guard lock(lock_);
    return reader_ ? reader_->GetTimePosition() : 0;
}

void TMMCustomAudioFile::SetPosition(int32_t ms) {
    // The seek is under the lock too, so that it never lands in the middle of a pull.
    std::lock_guard lock(lock_);
    holdPosition_.store(false);
    // The seek never passes the end of the play range.
    const int32_t position = std::min(ms, duration_.load());
    if (!IsEmpty())
        reader_->SetTimePosition(position);
    // When not started, only the reader moves, and GetPosition reads the position from there.
    if (!started_.load())
        return;
    // While started, the run's counters restart at the new position, as in BeginRun, and the
    // envelope is rebuilt for it.
    endReached_ = tailSent_ = false;
    bytesDelivered_.store(0);
    playStart_.store(position);
    bytesToPlay_ = TimeToBytes64(duration_.load() - position);
    adpcm_->Reset();
    pcm_->Reset();
    UpdateEnvelope();
}

void TMMCustomAudioFile::UpdateEnvelope() {
    std::lock_guard lock(lock_);
    // Without a file or a format there is nothing to build, and the old envelope stays.
    if (IsEmpty() || GetPWaveFormat() == nullptr || !useEnvelope_)
        return;
    envelope_.Clear();
    // Example: a 10000 ms file with no fades, volume 16384 and start at 0. The fade-out start
    // becomes min(10000, 9999) = 9999 and fadeIn becomes 0. The points are silence at 0, full
    // volume at 1 ms and 9999 ms, and silence at 9999 ms and 20000 ms.
    const int32_t fadeOutStart = std::max(std::min(fadeOutStart_, rangeEnd_ - 1), 1);
    const int32_t fadeIn = std::max(std::min(fadeInTime_, fadeOutStart - 1), 0);
    // True when the fade-out ends before the range does; Pull then ends the stream once the
    // position passes the fade's end.
    earlyEnd_ = fadeOutStart < rangeEnd_ - 1;
    const int64_t playStart = playStart_.load();
    const int32_t volume = volume_.load(std::memory_order_relaxed);
    const int32_t panning = panning_.load(std::memory_order_relaxed);
    envelope_.Add(TimeToBytes64(0), 0, panning);
    // Starting mid-file adds a silent point at the start, so the fade-in begins there rather than
    // at 0.
    if (playStart > 0)
        envelope_.Add(TimeToBytes64(playStart), 0, panning);
    envelope_.Add(TimeToBytes64(playStart + fadeIn + 1), volume, panning);
    envelope_.Add(TimeToBytes64(fadeOutStart), volume, panning);
    envelope_.Add(TimeToBytes64(static_cast<int64_t>(fadeOutStart) + fadeOutTime_), 0, panning);
    // A last silent point 10 s past the duration keeps the envelope defined beyond the end.
    envelope_.Add(TimeToBytes64(static_cast<int64_t>(duration_.load()) + 10000), 0, panning);
    envelope_.Sort();
    envelope_.CurrentIndex = 1;
    // While started, this is the play start plus the delivered bytes; before started_ is set, it
    // is the reader's position.
    envelope_.CurrentPosition = TimeToBytes64(GetPosition());
    PanGains(envelope_.InterpolateVolume(envelope_.CurrentPosition), panning, envelope_.CurrentLeft,
             envelope_.CurrentRight);
}

void TMMCustomAudioFile::SetFades(int32_t fadeIn, int32_t fadeOut) {
    std::lock_guard lock(lock_);
    // Example: a duration of 10000 ms with a 2000 ms fade-out gives a fade-out start of 8000; a
    // fade-out longer than the file starts it at 0.
    fadeInTime_ = std::max(fadeIn, 0);
    fadeOutTime_ = std::max(fadeOut, 0);
    // A fade-out ends with the file.
    fadeOutStart_ = std::max(duration_.load() - fadeOutTime_, 0);
    if (started_.load())
        UpdateEnvelope();
}

void TMMCustomAudioFile::FadeOutAndStop(int32_t ms) {
    std::lock_guard lock(lock_);
    if (!started_.load())
        return;
    // stopFade_ keeps Pull from looping and marks the fade fields as saved for RestoreFade.
    stopFade_ = true;
    savedFadeOutStart_ = fadeOutStart_;
    savedFadeOutTime_ = fadeOutTime_;
    const int32_t position = GetPosition();
    fadeOutStart_ = position;
    // The fade starts now and lasts ms, cut to the rest of the range: at 9500 of 10000 ms, a 2000
    // ms request fades for 500 ms.
    fadeOutTime_ = std::min(ms, rangeEnd_ - position);
    UpdateEnvelope();
}

void TMMCustomAudioFile::RestoreFade() {
    // Acts only after FadeOutAndStop, whose saved values are the ones to put back.
    if (!stopFade_)
        return;
    fadeOutStart_ = savedFadeOutStart_;
    fadeOutTime_ = savedFadeOutTime_;
}

void TMMCustomAudioFile::AbortRead() {
    // Not under the lock: it is meant to cut short a read that holds it.
    if (opened_.load() && started_.load() && reader_)
        reader_->AbortRead();
}

void TMMCustomAudioFile::BeginRun() {
    // Cleared first, so the GetPosition below reads the reader rather than a held end.
    holdPosition_.store(false);
    const int32_t position = GetPosition(); // the reader's while not started
    endReached_ = tailSent_ = false;
    bytesDelivered_.store(0);
    playStart_.store(position);
    bytesToPlay_ = TimeToBytes64(duration_.load() - position);
}

void TMMCustomAudioFile::StopRun(bool hold) {
    // The held position is read before started_ is cleared, so it comes from the delivered-byte
    // counters.
    if (hold) {
        heldPosition_.store(GetPosition());
        holdPosition_.store(true);
    }
    // Pulls after this deliver nothing and send no silent tail.
    endReached_ = tailSent_ = true;
    RestoreFade();
    stopFade_ = earlyEnd_ = false;
    started_.store(false);
}

void TMMCustomAudioFile::OpenSubChain() {
    // Every link gets this component's buffer size before it opens.
    const int32_t size = BufferSize();
    try {
        ForEachSubChainLink([size](TMMDSPComponent* link) {
            link->SetBufferSize(size);
            link->Open();
        });
        subChainOpen_ = true;
    } catch (...) {
        // Closes every link, including any that had not opened yet.
        ForEachSubChainLink([](TMMDSPComponent* link) { link->Close(); });
        bool handled = false;
        if (OnError)
            OnError(this, handled);
        // When the exception is not handled, it leaves Open before opened_ is set.
        if (!handled)
            throw;
        openFailed_ = true; // handled: this run delivers nothing
    }
}

void TMMCustomAudioFile::Open() {
    {
        std::lock_guard lock(lock_);
        if (!opened_.load()) {
            openFailed_ = false;
            if (!subChainOpen_)
                OpenSubChain();
            endReached_ = tailSent_ = false;
            opened_.store(true);
        }
    }
    // The base Open runs even when this component was already open or its sub-chain failed to
    // open.
    TMMDSPComponent::Open();
}

void TMMCustomAudioFile::Start() {
    {
        std::lock_guard lock(lock_);
        if (opened_.load() && !started_.load()) {
            // A load while this component stayed open closed the sub-chain: it opens again.
            if (!subChainOpen_ && !openFailed_)
                OpenSubChain();
            if (subChainOpen_) {
                // The sub-chain starts even without a file; started_ then stays false, so
                // BufferLoad returns at once.
                ForEachSubChainLink([](TMMDSPComponent* link) { link->Start(); });
                if (!IsEmpty()) {
                    // The counters come first, then the envelope, which reads their play start,
                    // and only then started_, since GetPosition changes its source with it.
                    BeginRun();
                    UpdateEnvelope();
                    started_.store(true);
                }
            }
        }
    }
    TMMDSPComponent::Start();
}

void TMMCustomAudioFile::Pause() {
    {
        std::lock_guard lock(lock_);
        // Pause, Restart and Looped each reach the sub-chain only while it is open, then call the
        // base.
        if (subChainOpen_)
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Pause(); });
    }
    TMMDSPComponent::Pause();
}

void TMMCustomAudioFile::Restart() {
    {
        std::lock_guard lock(lock_);
        if (subChainOpen_)
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Restart(); });
    }
    TMMDSPComponent::Restart();
}

void TMMCustomAudioFile::Looped() {
    {
        std::lock_guard lock(lock_);
        if (subChainOpen_)
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Looped(); });
    }
    TMMDSPComponent::Looped();
}

void TMMCustomAudioFile::Stop() {
    {
        std::lock_guard lock(lock_);
        if (subChainOpen_)
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Stop(); });
        // Only a run that reached the end of its data keeps its position: after a seek (the
        // Stop button seeks to the start first) the position is the reader's again.
        if (started_.load())
            StopRun(endReached_);
    }
    TMMDSPComponent::Stop();
}

void TMMCustomAudioFile::Reset() {
    {
        std::lock_guard lock(lock_);
        if (subChainOpen_)
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Reset(); });
        if (opened_.load()) {
            const int32_t position = GetPosition(); // before the counters start again
            endReached_ = tailSent_ = false;
            bytesDelivered_.store(0);
            playStart_.store(position);
            bytesToPlay_ = TimeToBytes64(duration_.load() - position);
            // A stop-fade from FadeOutAndStop is undone by a reset.
            RestoreFade();
            stopFade_ = false;
            UpdateEnvelope();
        }
    }
    TMMDSPComponent::Reset();
}

void TMMCustomAudioFile::Close() {
    {
        std::lock_guard lock(lock_);
        if (opened_.load()) {
            endReached_ = tailSent_ = true;
            opened_.store(false);
        }
        if (subChainOpen_) {
            ForEachSubChainLink([](TMMDSPComponent* link) { link->Close(); });
            subChainOpen_ = false;
        }
        openFailed_ = false;
    }
    TMMDSPComponent::Close();
}

uint32_t TMMCustomAudioFile::FillSilence(PMMChainHdr lpWaveHdr, uint32_t bytes) const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    const uint32_t frame = format != nullptr && format->nBlockAlign > 0 ? format->nBlockAlign : 1;
    // 8-bit PCM samples are unsigned, so their silence is 128; other formats use zero bytes.
    const uint8_t silence =
        format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 8
            ? 128
            : 0;
    // Example: with frame 6, a request of 4 bytes rounds up to 6, capped at the whole frames that
    // fit in the buffer; a buffer smaller than one frame gets 0.
    const uint32_t count =
        std::min((bytes + frame - 1) / frame * frame, lpWaveHdr->dwBufferLength / frame * frame);
    std::memset(lpWaveHdr->lpData, silence, count);
    return count;
}

void TMMCustomAudioFile::BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    // A cheap check without the lock; started_ is checked again once the lock is held.
    if (!opened_.load() || !started_.load())
        return;
    std::lock_guard lock(lock_);
    if (!started_.load())
        return; // a load ended the run while this pull waited
    try {
        Pull(lpWaveHdr, MoreBuffers);
    } catch (...) {
        bool handled = false;
        if (OnError)
            OnError(this, handled);
        if (!handled)
            throw;
        // Handled: the stream goes on with a short silent block.
        lpWaveHdr->dwBytesRecorded = FillSilence(lpWaveHdr, SilentTailBytes);
    }
}

void TMMCustomAudioFile::Pull(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    const WAVEFORMATEX* format = GetPWaveFormat();
    if (endReached_ || lpWaveHdr->dwBufferLength < 1) {
        // An ended run or a zero-length buffer records nothing, and that counts as the end below.
        lpWaveHdr->dwBytesRecorded = 0;
    } else {
        const uint32_t length = lpWaveHdr->dwBufferLength;
        const bool looping = lpWaveHdr->dwLooping != 0;
        lpWaveHdr->dwLooping = 0; // the readers below must not loop by themselves
        TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
        lpWaveHdr->dwLooping = looping ? MMChainTrue : 0;
        // The buffer length is put back to the size given to the links below.
        lpWaveHdr->dwBufferLength = length;
        // A converter or reader must not report more than it was given room for.
        lpWaveHdr->dwBytesRecorded = std::min(lpWaveHdr->dwBytesRecorded, length);
        // This counter is what GetPosition turns into milliseconds while started.
        bytesDelivered_.fetch_add(lpWaveHdr->dwBytesRecorded);
        if (useEnvelope_)
            ApplyEnvelope(format, lpWaveHdr->lpData,
                          static_cast<int32_t>(lpWaveHdr->dwBytesRecorded), envelope_);
    }
    // The stream ends on an empty block, on MoreBuffers coming back false, or when an early
    // fade-out has finished.
    const bool ended = lpWaveHdr->dwBytesRecorded == 0 || !MoreBuffers ||
                       (earlyEnd_ && GetPosition() >= fadeOutStart_ + fadeOutTime_);
    if (ended) {
        MoreBuffers = false;
        endReached_ = true;
        if (!stopFade_ && lpWaveHdr->dwLooping != 0) {
            // A dwLoopCount of 0 loops without end; otherwise each end uses up one loop. From
            // dwLoopsLeft 1, the first end leaves 0 and loops, and the next leaves -1 and stops.
            if (lpWaveHdr->dwLoopCount > 0)
                --lpWaveHdr->dwLoopsLeft;
            if (lpWaveHdr->dwLoopCount == 0 || lpWaveHdr->dwLoopsLeft >= 0) {
                // SetPosition re-enters lock_ and, while started, restarts the counters,
                // converters and envelope at 0.
                SetPosition(0);
                playStart_.store(0);
                adpcm_->Reset();
                pcm_->Reset();
                MoreBuffers = true;
                lpWaveHdr->dwLoopWrapped = MMChainTrue;
                endReached_ = false;
            }
        }
    }
    // The tail goes out once; if the buffer holds less than a frame, tailSent_ stays false and the
    // next pull tries again.
    if (lpWaveHdr->dwBytesRecorded == 0 && endReached_ && !tailSent_) {
        // The end of a file: one short block of silence, then nothing.
        lpWaveHdr->dwBytesRecorded = FillSilence(lpWaveHdr, SilentTailBytes);
        tailSent_ = lpWaveHdr->dwBytesRecorded > 0;
    }
}

bool TMMCustomAudioFile::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (name == "FileName" && text != nullptr) {
        SetFileName(*text);
        return true;
    }
    if (name == "Enabled" && flag != nullptr) {
        SetEnabled(*flag);
        return true;
    }
    if (name == "Volume" && number != nullptr) {
        // Wide numbers are clamped to int32 first; the setters then clamp them to their own
        // ranges.
        SetVolume(static_cast<int32_t>(std::clamp<int64_t>(*number, INT32_MIN, INT32_MAX)));
        return true;
    }
    if (name == "Panning" && number != nullptr) {
        SetPanning(static_cast<int32_t>(std::clamp<int64_t>(*number, INT32_MIN, INT32_MAX)));
        return true;
    }
    if (name == "MpegTrailingHeader" && number != nullptr) {
        SetMpegTrailingHeader(static_cast<int32_t>(*number));
        return true;
    }
    return TMMDSPComponent::SetPublishedValue(name, value);
}

TMMAudioFile::TMMAudioFile(TMMComponentOwner* owner) : TMMCustomAudioFile(owner) {}

void RegisterAudioFileComponentClass() {
    RegisterComponentClass("TMMAudioFile", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMAudioFile(owner);
    });
}
