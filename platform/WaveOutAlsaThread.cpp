// The service thread of an ALSA output device: it opens the PCM and sets up the stream, feeds
// the queued frames, follows what has been heard and notifies Done. The helpers it shares
// with the callers' side run under the device's mutex.
#include "platform/WaveOutAlsaDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace alsa_detail {

void AlsaOutputDevice::Fail(int err) {
    failure_ = err;
    readyCount_ = count_;
    feedIndex_ = count_;
}

bool AlsaOutputDevice::Recover(int err) {
    if (err == -EPIPE || err == -ESTRPIPE)
        heard_ = written_;
    running_ = false;
    ranDry_ = false;
    endEstimated_ = false;
    const int result = snd_pcm_recover(pcm_.get(), err, 1);
    if (result < 0) {
        Fail(result);
        return false;
    }
    return true;
}

void AlsaOutputDevice::UpdateHeard() {
    if (failure_ != 0 || written_ == heard_)
        return;
    snd_pcm_t* pcm = pcm_.get();
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_XRUN:
        PlayOut();
        return;
    case SND_PCM_STATE_SUSPENDED:
        Recover(-ESTRPIPE);
        return;
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
        break;
    default:
        return; // not started or paused: nothing has moved
    }
    snd_pcm_sframes_t avail = 0;
    snd_pcm_sframes_t delay = 0;
    const int err = snd_pcm_avail_delay(pcm, &avail, &delay);
    if (err == -EAGAIN)
        return;
    if (err == -EPIPE) {
        PlayOut();
        return;
    }
    if (err < 0) {
        Recover(err);
        return;
    }
    int64_t audible = written_ - std::max<snd_pcm_sframes_t>(delay, 0);
    // Nothing can have been heard faster than real time since the stream started, give or
    // take the device's clock. A sound server's estimate runs ahead of that: right after a
    // start (it counts from when it was asked to start), and by up to tens of milliseconds
    // when its timing reports come late on a busy machine; a Done that early lets a stop
    // after the last one cut the end of the sound.
    const auto running = std::chrono::steady_clock::now() - runningSince_;
    const int64_t frames = std::chrono::duration_cast<std::chrono::microseconds>(running).count() *
                           format_.rate / 1000000;
    audible = std::min(audible, heardWhenStarted_ + frames + frames / kClockTolerance);
    // The last frame written is heard once the device reports that it has run out (an
    // underrun, PlayOut): the estimate says so some milliseconds early when it runs ahead,
    // and a stop right after that Done would cut them. A device that never reports it is
    // believed after kRunOutWait.
    if (audible < written_) {
        endEstimated_ = false;
    } else {
        const auto now = std::chrono::steady_clock::now();
        if (!endEstimated_) {
            endEstimated_ = true;
            endEstimatedSince_ = now;
        }
        if (now - endEstimatedSince_ < kRunOutWait)
            audible = written_ - 1;
    }
    heard_ = std::clamp(audible, heard_, written_);
}

void AlsaOutputDevice::PlayOut() {
    const auto now = std::chrono::steady_clock::now();
    if (!ranDry_) {
        ranDry_ = true;
        ranDrySince_ = now;
        heardWhenDry_ = heard_;
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - ranDrySince_).count();
    heard_ = std::clamp(heardWhenDry_ + us * format_.rate / 1000000, heard_, written_);
}

void AlsaOutputDevice::MarkRunning() {
    running_ = true;
    runningSince_ = std::chrono::steady_clock::now();
    heardWhenStarted_ = heard_;
}

void AlsaOutputDevice::DropAndRewind() {
    UpdateHeard();
    if (failure_ != 0)
        return;
    snd_pcm_drop(pcm_.get());
    running_ = false;
    ranDry_ = false;
    endEstimated_ = false;
    const int err = snd_pcm_prepare(pcm_.get());
    if (err < 0) {
        Fail(err);
        return;
    }
    written_ = heard_;
    feedIndex_ = readyCount_;
}

void AlsaOutputDevice::Feed() {
    snd_pcm_t* pcm = pcm_.get();
    for (;;) {
        while (feedIndex_ < count_ && At(feedIndex_).endFrame <= written_)
            ++feedIndex_;
        if (failure_ != 0 || feedIndex_ == count_)
            break;
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            if (avail == -EAGAIN || !Recover(static_cast<int>(avail)))
                break;
            continue;
        }
        if (avail == 0)
            break;
        const int64_t frames = Gather(avail);
        const snd_pcm_sframes_t done =
            snd_pcm_writei(pcm, staging_.data(), static_cast<snd_pcm_uframes_t>(frames));
        if (done == -EAGAIN)
            break;
        if (done < 0) {
            if (!Recover(static_cast<int>(done)))
                break;
            continue;
        }
        written_ += done;
    }
    // Everything there is, or a full buffer, is in: play.
    if (failure_ == 0 && written_ > heard_ && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(pcm);
        if (err < 0)
            Recover(err);
    }
    if (!running_ && failure_ == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING)
        MarkRunning();
}

int64_t AlsaOutputDevice::Gather(int64_t limit) {
    const int64_t frameBytes = format_.frameBytes;
    limit = std::min<int64_t>(limit, static_cast<int64_t>(staging_.size()) / frameBytes);
    int64_t frames = 0;
    for (std::size_t index = feedIndex_; index < count_ && frames < limit; ++index) {
        const Entry& entry = At(index);
        const int64_t from = std::max(entry.startFrame, written_ + frames);
        const int64_t count = std::min(entry.endFrame - from, limit - frames);
        if (count <= 0)
            continue;
        std::memcpy(staging_.data() + frames * frameBytes,
                    entry.hdr->lpData + (from - entry.startFrame) * frameBytes,
                    static_cast<std::size_t>(count * frameBytes));
        frames += count;
    }
    return frames;
}

void AlsaOutputDevice::Service() {
    UpdateHeard();
    if (!paused_)
        Feed();
    // Only fed headers can have been heard; Feed steps over empty ones.
    while (readyCount_ < feedIndex_ && At(readyCount_).endFrame <= heard_)
        ++readyCount_;
}

void AlsaOutputDevice::NotifyReady(std::unique_lock<std::mutex>& lock) {
    while (readyCount_ > 0) {
        WAVEHDR* hdr = ring_[head_].hdr;
        head_ = (head_ + 1) % ring_.size();
        ++takenCount_;
        --count_;
        --readyCount_;
        --feedIndex_;
        hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        lock.unlock();
        if (callback_)
            callback_(TWaveOutNotification::Done, hdr);
        lock.lock();
        ++doneCount_;
        doneChanged_.notify_all();
    }
}

bool AlsaOutputDevice::TakeWarmStream() {
    if (!standby_)
        return false;
    std::optional<WarmStream> warm = standby_->Take(name_, format_, useDevicePause_, priority_);
    if (!warm || snd_pcm_prepare(warm->pcm.get()) < 0)
        return false;
    const int descriptors = snd_pcm_poll_descriptors_count(warm->pcm.get());
    if (descriptors < 0)
        return false;
    pcm_ = std::move(warm->pcm);
    period_ = warm->period;
    buffer_ = warm->buffer;
    canPause_ = warm->canPause;
    periodMs_ = std::max(1, static_cast<int>(period_ * 1000 / format_.rate));
    staging_.resize(buffer_ * format_.frameBytes);
    pollFds_.resize(static_cast<std::size_t>(descriptors) + 1);
    return true;
}

int AlsaOutputDevice::OpenStream(const std::string& name, bool useDevicePause) {
    if (TakeWarmStream())
        return MMSYSERR_NOERROR;
    int err = OpenPcm(name, pcm_);
    if (err < 0)
        return err;
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw;
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw;
    {
        snd_pcm_hw_params_t* rawHw = nullptr;
        snd_pcm_sw_params_t* rawSw = nullptr;
        if (snd_pcm_hw_params_malloc(&rawHw) < 0 || snd_pcm_sw_params_malloc(&rawSw) < 0) {
            snd_pcm_hw_params_free(rawHw);
            return MMSYSERR_NOMEM;
        }
        hw.reset(rawHw);
        sw.reset(rawSw);
    }
    snd_pcm_t* pcm = pcm_.get();
    if ((err = RestrictToFormat(pcm, hw.get(), format_)) != 0)
        return err;
    snd_pcm_uframes_t period = std::max(1u, format_.rate / kPeriodsPerSecond);
    int direction = 0;
    // Rounded by the device; what it grants is read back below.
    snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, &direction);
    snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
    if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0)
        return err;
    snd_pcm_hw_params_get_period_size(hw.get(), &period, &direction);
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
    canPause_ = useDevicePause && snd_pcm_hw_params_can_pause(hw.get()) != 0;
    period_ = period;
    buffer_ = buffer;
    periodMs_ = std::max(1, static_cast<int>(period * 1000 / format_.rate));
    staging_.resize(buffer * format_.frameBytes);

    // A stream starts once a period is in, and Feed puts in everything there is with one
    // write, so it starts with all of it. The threshold is also what a sound server waits
    // for before it plays again after running dry: it must never exceed what the caller
    // keeps queued, or the stream would wait for ever.
    if ((err = snd_pcm_sw_params_current(pcm, sw.get())) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), period)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw.get())) < 0)
        return err;
    if ((err = snd_pcm_prepare(pcm)) < 0)
        return err;
    const int descriptors = snd_pcm_poll_descriptors_count(pcm);
    if (descriptors < 0)
        return descriptors;
    pollFds_.resize(static_cast<std::size_t>(descriptors) + 1);
    return MMSYSERR_NOERROR;
}

void AlsaOutputDevice::Run(const std::string& name, bool useDevicePause, TThreadPriority priority) {
    std::unique_lock lock(mutex_);
    name_ = name;
    useDevicePause_ = useDevicePause;
    priority_ = priority;
    writerThreadId_ = static_cast<int>(gettid());
    ApplyThreadPriority(pthread_self(), writerThreadId_, PlatformThreadPriority(priority));
    openResult_ = OpenStream(name, useDevicePause);
    streamSetUp_ = true;
    doneChanged_.notify_all();
    if (openResult_ != MMSYSERR_NOERROR)
        return;
    while (!stopping_) {
        Service();
        if (readyCount_ > 0) {
            NotifyReady(lock);
            continue; // the callback may have written more
        }
        // Wait for room in the device while there is more to feed, and look at the delay
        // again after a period while frames are on their way.
        const bool running = failure_ == 0 && !paused_;
        const bool waitForRoom = running && feedIndex_ < count_;
        const int timeoutMs = running && written_ > heard_ ? periodMs_ : -1;
        pollFds_[0] = {wake_.fd, POLLIN, 0};
        int descriptors = 0;
        if (waitForRoom) {
            descriptors = snd_pcm_poll_descriptors(pcm_.get(), &pollFds_[1],
                                                   static_cast<unsigned>(pollFds_.size() - 1));
            descriptors = std::max(descriptors, 0);
        }
        lock.unlock();
        poll(pollFds_.data(), static_cast<nfds_t>(descriptors + 1), timeoutMs);
        uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t ignored = read(wake_.fd, &wakes, sizeof wakes);
        lock.lock();
        if (descriptors > 0) {
            // Lets plug-ins that signal through their own descriptors reset them; what
            // the device is ready for is read from its state when serviced.
            unsigned short events = 0;
            snd_pcm_poll_descriptors_revents(pcm_.get(), &pollFds_[1],
                                             static_cast<unsigned>(descriptors), &events);
        }
    }
}

} // namespace alsa_detail
