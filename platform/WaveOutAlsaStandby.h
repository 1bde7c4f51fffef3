// The kept stream: a closed device's PCM, still set up, kept for the next open of the same
// device in the same format, and let go of by its own thread when its time is up.
//
// Threading: every member of WarmStandby may be called from any thread.
#pragma once

#include "platform/Threads.h"
#include "platform/WaveOutAlsaInternal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace alsa_detail {

// How long a closed device's PCM is kept set up for the next open (see the top of
// WaveOutAlsa.cpp).
constexpr std::chrono::milliseconds kWarmStreamMs{30000};

// A PCM set up for a format, with what its setup granted.
struct WarmStream {
    PcmHandle pcm;
    std::string name;
    PcmFormat format;
    bool useDevicePause = false;
    TThreadPriority priority = tpNormal;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    bool canPause = false;

    bool Fits(const std::string& otherName, const PcmFormat& other) const {
        return name == otherName && format.sampleFormat == other.sampleFormat &&
               format.channels == other.channels && format.rate == other.rate;
    }
};

// Keeps at most one closed device's PCM for kWarmStreamMs; its own thread closes it when the
// time is up. Every member may be called from any thread.
class WarmStandby {
public:
    WarmStandby() = default;
    WarmStandby(const WarmStandby&) = delete;
    WarmStandby& operator=(const WarmStandby&) = delete;
    ~WarmStandby();

    // Keeps stream in place of what was kept.
    void Keep(WarmStream stream);

    // The kept stream when it fits; otherwise the kept one is closed and nothing comes back.
    std::optional<WarmStream> Take(const std::string& name, const PcmFormat& format,
                                   bool useDevicePause, TThreadPriority priority);

    // Whether the kept stream plays format on name; a kept stream of the same device in another
    // format is closed, so that the device can be opened for the question.
    bool Holds(const std::string& name, const PcmFormat& format);

    void Drop();

private:
    void CloseWhenDue();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<WarmStream> kept_;
    std::chrono::steady_clock::time_point deadline_;
    bool stopping_ = false;
    std::thread closer_;
};

} // namespace alsa_detail
