// What the ALSA back end's files share: owners of ALSA handles and descriptors, the PCM
// settings of a wave format, opening and restricting a PCM, and the stream's sizes and
// timing bounds. Internal to the ALSA back end.
//
// Threading: plain values and functions; the caller holds what guards the PCM it passes.
#pragma once

#include "platform/WaveOut.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace alsa_detail {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};

struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

// The PCM settings a wave format stands for.
struct PcmFormat {
    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned frameBytes = 0;
};

// Plain PCM only; everything else must be converted before it reaches the device.
int DescribeFormat(const WAVEFORMATEX* format, PcmFormat& pcm);

int OpenPcm(const std::string& name, PcmHandle& pcm);

// Narrows the configuration space to the format: 0, or WAVERR_BADFORMAT when the device
// cannot take it (ALSA may resample to reach the rate exactly).
int RestrictToFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const PcmFormat& format);

// The period asked for (the device rounds it), and the buffer in periods. Short periods make
// Done and the position precise and pause and reset quick; a buffer of half a second holds
// what the output keeps queued and rides out a thread that wakes late on a busy machine.
constexpr unsigned kPeriodsPerSecond = 100;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 50;
// Headers a device can hold queued at once; the ring is sized at open.
constexpr std::size_t kMaxQueuedHeaders = 512;
// How much faster than the system's clock a device's may run (see UpdateHeard): a thousandth,
// ten times what a poor crystal is off by.
constexpr int64_t kClockTolerance = 1000;
// How long the estimate alone must say the device has played everything before it is believed
// without the device reporting that it ran out (see UpdateHeard).
constexpr std::chrono::milliseconds kRunOutWait{100};

} // namespace alsa_detail
