// The display contract: what a connector needs of every display it feeds (level meters, light
// shows). The connector announces the PCM format, hands out one chunk of BytesPerStep bytes per
// trigger pass and clears the display when it stops.
//
// Threading: the connector calls all four operations on the main thread, inside its capture
// lock; they must not wait for the tick list, the audio service thread or another connector.
// ProcessPCMData must not keep the pointer after it returns. A display is attached to and
// detached from connectors on the main thread; destroying it detaches it from all of them.
#pragma once

#include "platform/MMSystem.h"

#include <cstdint>
#include <vector>

class TMMConnector;

// The channel a display measures in stereo data: the mean of both, the left or the right one.
enum TMMChannel { chBoth, chLeft, chRight };
// How a display lets its values fall: at once, held and falling by a factor per chunk, falling
// exponentially, or as the mean of the last chunks.
enum TMMDecayMode { dmNone, dmStepUp, dmExponential, dmUniform };

class TMMDisplay {
public:
    TMMDisplay() = default;
    virtual ~TMMDisplay();
    TMMDisplay(const TMMDisplay&) = delete;
    TMMDisplay& operator=(const TMMDisplay&) = delete;

    // Adopts sample width, channel count and sample rate of the PCM that follows. A display that
    // cannot show the format raises its own error.
    virtual void SetWaveFormat(const WAVEFORMATEX& format) = 0;
    // Analyses one chunk of BytesPerStep bytes and redraws.
    virtual void ProcessPCMData(const void* data) = 0;
    // Clears values, peaks and decay state and repaints.
    virtual void ResetData() = 0;
    // Bytes of PCM that one ProcessPCMData call reads.
    virtual int32_t BytesPerStep() const = 0;

private:
    friend class TMMConnector;
    // The connectors whose slots hold this display, once per slot.
    std::vector<TMMConnector*> connectors_;
};
