// The connector: a chain link behind the wave output that keeps a copy of the audio audible at
// the moment a played buffer comes back, and hands it out in small chunks to its displays (level
// meters, light shows), each chunk no earlier than the moment it is heard. After every trigger
// pass it raises OnTrigger.
//
// Threading: properties, slots, state operations and every trigger pass run on the main thread;
// OnTrigger and the displays are called there only. BufferReady and BufferLoad capture on the
// thread that delivers played buffers (the wave output's service thread): one copy (and, for a
// non-PCM input, one conversion) of at most BufferSize bytes under the connector's lock, no
// allocation, and a wake-up of the main thread that never blocks. The message-driven trigger
// loop sleeps until the next chunk falls due (at most once per display frame, catching up with
// every chunk due) or the next buffer arrives; it polls only when EnterIdle asks it to.
#pragma once

#include "chain/MMDSPObj.h"
#include "monitor/MMDisplay.h"
#include "monitor/MMHTimer.h"
#include "monitor/MMTiming.h"
#include "platform/Threads.h"
#include "sources/MMACMCvt.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

enum TMMTriggerMethod { tmMessage, tmTimer };
enum TMMTriggerMode { tmNone, tmUpFlank, tmDownFlank };

class TMMConnector : public TMMDSPComponent {
public:
    // Private messages of the connectors' hidden window (lParam: the connector's serial).
    static constexpr uint32_t MSG_CONNECTOR_START = 0xB1F5;
    static constexpr uint32_t MSG_CONNECTOR_TRIGGER = 0xB1F6;
    static constexpr uint32_t MSG_CONNECTOR_TICK = 0xB1F7;
    static constexpr int32_t MinSpeed = 1, MaxSpeed = 5000;
    static constexpr int32_t TimerInterval = 20; // ms, the connector's own timer
    // ms: the message-driven loop wakes at most once per display frame and then feeds every
    // chunk heard since (a chunk is a millisecond or two of audio; a screen shows 60 frames a
    // second), so the displays cost a hundred wake-ups a second rather than a thousand.
    static constexpr int32_t FrameIntervalMs = 10;

    explicit TMMConnector(TMMComponentOwner* owner);
    ~TMMConnector() override;
    const char* ClassName() const override { return "TMMConnector"; }

    // ---- properties
    TNotifyEvent OnTrigger;
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void SetEnabled(bool value);
    bool AutoConvert = true;
    bool AutoTrigger() const { return autoTrigger_.load(std::memory_order_relaxed); }
    void SetAutoTrigger(bool value);
    bool Synchronize() const { return synchronize_.load(std::memory_order_relaxed); }
    void SetSynchronize(bool value) { synchronize_.store(value, std::memory_order_relaxed); }
    int32_t Speed() const { return speed_; }
    void SetSpeed(int32_t value); // clamped to 1..5000
    TMMTriggerMethod TriggerMethod() const {
        return triggerMethod_.load(std::memory_order_relaxed);
    }
    void SetTriggerMethod(TMMTriggerMethod value);
    // Flank search of oscilloscope displays; level meters and light shows ignore it.
    TMMTriggerMode TriggerMode() const { return triggerMode_; }
    void SetTriggerMode(TMMTriggerMode value) { triggerMode_ = value; }
    int32_t TriggerLevel() const { return triggerLevel_; }
    void SetTriggerLevel(int32_t value) { triggerLevel_ = value; }
    bool RefreshOnStop = true;
    bool RealTime() const { return realTime_.load(std::memory_order_relaxed); }
    // Throws EMMConnectorError while the connector is opened.
    void SetRealTime(bool value);
    // One value for all connectors: keep the message loop turning while message-driven passes
    // run (the loop then checks for due chunks at every turn instead of sleeping until one is
    // due).
    static bool EnterIdle();
    static void SetEnterIdle(bool value);

    // ---- display slots (not owned)
    TMMDisplay* Level1() const { return slots_[Levels][0]; }
    TMMDisplay* Level2() const { return slots_[Levels][1]; }
    TMMDisplay* Light1() const { return slots_[Lights][0]; }
    TMMDisplay* Light2() const { return slots_[Lights][1]; }
    void SetLevel1(TMMDisplay* value) { SetSlot(Levels, 0, value); }
    void SetLevel2(TMMDisplay* value) { SetSlot(Levels, 1, value); }
    void SetLight1(TMMDisplay* value) { SetSlot(Lights, 0, value); }
    void SetLight2(TMMDisplay* value) { SetSlot(Lights, 1, value); }

    // ---- chain
    void SetPWaveFormat(const WAVEFORMATEX* format) override;
    void Start() override;
    void Pause() override;
    void Restart() override;
    void Stop() override;
    void Reset() override;
    void BufferReady(PMMChainHdr lpWaveHdr) override;
    void BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) override;

    // Copies one block into the capture buffers and re-arms the displays (any thread).
    virtual void CaptureBuffer(const void* Data, uint32_t Bytes);
    // Runs one pass now if allowed (main thread), or asks the main thread for one.
    virtual void Trigger();

    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;
    bool SetPublishedLink(std::string_view name, TMMComponent* value) override;

    // ---- state, for the owner and the tests
    bool CaptureStarted() const { return started_.load(std::memory_order_acquire); }
    bool Active() const { return active_.load(std::memory_order_acquire); }
    bool CapturePaused() const { return paused_.load(std::memory_order_acquire); }
    bool PCMDirect() const { return pcmDirect_.load(std::memory_order_relaxed); }
    bool Converting() const { return converting_.load(std::memory_order_relaxed); }
    // The PCM format the displays see; nullptr while not started.
    const WAVEFORMATEX* WorkingFormat() const { return workingFormat_; }
    TMMHiTimer* Timer() const { return timer_.get(); }
    bool PauseRefreshRunning() const { return refreshEntry_ != nullptr; }

    // ---- class-wide state (main thread)
    static int ConnectorCount();
    static int ActiveMessageConnectors();
    static int32_t HighestSpeed();
    static bool IdleHandlerInstalled();
    // Ticks of the message-driven loop run so far.
    static uint64_t TickCount();
    // How the loop last went to sleep: -1 until a message comes (nothing pending), 0 with a tick
    // posted, else the milliseconds until the next chunk is heard.
    static int LoopWaitMs();

protected:
    void Destroying() override;

private:
    friend class TMMDisplay;
    friend struct ConnectorClass;
    enum Kind { Levels, Lights, KindCount };
    struct KindState {
        bool pending = false;
        int32_t position = 0; // bytes into the data buffer
    };

    void SetSlot(int kind, int slot, TMMDisplay* value);
    // Gives the connector's own timer its interval while its ticks can do something, else none.
    void UpdateOwnTimer();
    void ForgetDisplay(TMMDisplay* display);
    void AnnounceFormat();
    // The trigger pass (main thread).
    void Pass();
    // Bytes per chunk of a kind: the larger step of its two displays, 0 without one.
    int32_t KindStep(int kind) const;
    void FeedKind(int kind);
    // When the next chunk of a pending kind falls due (INT64_MAX: none is pending).
    int64_t NextRelease();
    // The release time of the last chunk of the captured buffer that a pending kind has still to
    // show (the earliest over the kinds): the loop must have run by then, as the next buffer
    // replaces the capture. INT64_MAX when nothing is pending.
    int64_t LastRelease();
    // Pass-driving state: active off, the loop count and the timer let go.
    void Deactivate();
    void PostStart();
    void StartPauseRefresh();
    void StopPauseRefresh();
    void PauseRefresh(); // tick list thread
    void ClearPending();
    void ResetDisplays();
    void FreeCapture();
    bool MessageDriven() const { return AutoTrigger() && TriggerMethod() == tmMessage; }

    const uint64_t serial_;

    std::atomic<bool> enabled_{true};
    std::atomic<bool> autoTrigger_{true};
    std::atomic<bool> synchronize_{true};
    int32_t speed_ = MaxSpeed;
    std::atomic<TMMTriggerMethod> triggerMethod_{tmMessage};
    TMMTriggerMode triggerMode_ = tmNone;
    int32_t triggerLevel_ = 0;
    std::atomic<bool> realTime_{true};

    // Guards the capture buffers, the slots and the kinds' positions and flags; re-entrant.
    TMMCriticalSection lock_;
    // Written on the main thread, read by capture and by Trigger from other threads.
    std::atomic<bool> started_{false}, active_{false}, paused_{false};
    std::atomic<bool> pcmDirect_{false}, converting_{false};
    bool counted_ = false; // main thread: counted among the active message-driven connectors
    const WAVEFORMATEX* workingFormat_ = nullptr; // the input's own record, or ownedFormat_
    TMMFormatPtr ownedFormat_;
    WAVEFORMATEX suggestion_{}; // the PCM format announced before a converting start
    PMMConversionStream stream_ = nullptr;
    std::unique_ptr<uint8_t[]> inputBuffer_;
    int32_t inputSize_ = 0;
    uint8_t* dataBuffer_ = nullptr;
    int32_t workingSize_ = 0;
    int32_t validBytes_ = 0;
    uint8_t silence_ = 0;
    std::array<std::array<TMMDisplay*, 2>, KindCount> slots_{};
    std::array<KindState, KindCount> kinds_{};
    int64_t arrival_ = 0; // microseconds, the last captured buffer's arrival

    // Passes asked of the main thread: by Trigger from other threads (at most one at a time),
    // and one per buffer captured with RealTime off.
    std::atomic<int> pendingRequests_{0};
    std::atomic<int> owedPasses_{0};

    TComponentPtr<TMMHiTimer> timer_;
    PTickEntry refreshEntry_ = nullptr; // main thread
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// Makes "TMMConnector" known to descriptions of components.
void RegisterConnectorClass();
