#include "monitor/MMConect.h"

#include "chain/MMMsgs.h"
#include "platform/MainThread.h"
#include "platform/WakeSignal.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// ---- display contract -----------------------------------------------------------------------

TMMDisplay::~TMMDisplay() {
    const std::vector<TMMConnector*> connectors = connectors_;
    for (TMMConnector* connector : connectors)
        connector->ForgetDisplay(this);
}

// ---- class-wide state -----------------------------------------------------------------------

// Shared by all connectors of the process; main thread only, except the wake signal, which
// capture raises from the audio service thread.
struct ConnectorClass {
    // Never destroyed: it holds Qt objects that must not outlive the application at exit.
    static ConnectorClass& Get() {
        static auto* state = new ConnectorClass;
        return *state;
    }

    std::vector<TMMConnector*> list;
    uint64_t lastSerial = 0;
    std::unique_ptr<TMessageWindow> window;
    // Raised by capture and the pause refresh; read there while connectors exist. Release on
    // creation, acquire by the raising thread.
    std::atomic<TWakeSignal*> wake{nullptr};
    std::unique_ptr<TWakeSignal> ownedWake;
    std::unique_ptr<QTimer> releaseTimer; // the next chunk's release time
    std::unique_ptr<QTimer> idleHandler;  // installed while EnterIdle keeps the loop turning
    int activeMessageConnectors = 0;
    int32_t highestSpeed = TMMConnector::MaxSpeed;
    bool enterIdle = false;
    bool tickPosted = false; // a tick message waits in the queue
    bool inTick = false;
    bool tickAgain = false;  // a tick came while one ran
    bool loopFailed = false; // a pass of the loop raised: no tick until the next start
    int handling = 0;        // depth of our handlers of the window and the wake signal
    uint64_t ticks = 0;
    int64_t tickStart = 0; // microseconds, when the last tick began
    int lastWaitMs = -1;
    static constexpr int MaxPassesPerTick = 256;

    struct Handling {
        explicit Handling(int& depth) : depth_(depth) { ++depth_; }
        ~Handling() { --depth_; }
        int& depth_;
    };

    TMMConnector* Find(uint64_t serial) const {
        for (TMMConnector* connector : list)
            if (connector->serial_ == serial)
                return connector;
        return nullptr;
    }

    void Register(TMMConnector* connector) {
        if (list.empty()) {
            window = std::make_unique<TMessageWindow>(
                [this](uint32_t message, intptr_t, intptr_t lParam) {
                    HandleMessage(message, static_cast<uint64_t>(lParam));
                });
            ownedWake = std::make_unique<TWakeSignal>([this] { Woken(); });
            wake.store(ownedWake.get(), std::memory_order_release);
            releaseTimer = std::make_unique<QTimer>();
            releaseTimer->setSingleShot(true);
            releaseTimer->setTimerType(Qt::PreciseTimer);
            QObject::connect(releaseTimer.get(), &QTimer::timeout, [this] { PostTick(); });
            tickPosted = inTick = tickAgain = loopFailed = false;
        }
        list.push_back(connector);
        RecomputeSpeed();
    }

    void Unregister(TMMConnector* connector) {
        auto found = std::find(list.begin(), list.end(), connector);
        if (found == list.end())
            return;
        list.erase(found);
        RecomputeSpeed();
        if (!list.empty())
            return;
        RemoveIdleHandler();
        releaseTimer.reset();
        wake.store(nullptr, std::memory_order_release);
        if (handling > 0) {
            // Not inside their own handlers: freed when the event loop comes back.
            ownedWake.release()->deleteLater();
            window.release()->deleteLater();
        } else {
            ownedWake.reset();
            window.reset();
        }
        tickPosted = false;
    }

    void RecomputeSpeed() {
        int32_t highest = TMMConnector::MinSpeed;
        for (TMMConnector* connector : list)
            highest = std::max(highest, connector->speed_);
        highestSpeed = list.empty() ? TMMConnector::MaxSpeed : highest;
    }

    void Post(uint32_t message, const TMMConnector* connector) {
        if (window)
            window->PostMessage(message, 0, static_cast<intptr_t>(connector->serial_));
    }

    void PostTick() {
        if (tickPosted || !window)
            return;
        tickPosted = true;
        window->PostMessage(TMMConnector::MSG_CONNECTOR_TICK);
    }

    void Count(TMMConnector* connector) {
        if (connector->counted_)
            return;
        connector->counted_ = true;
        ++activeMessageConnectors;
    }

    void Uncount(TMMConnector* connector) {
        if (!connector->counted_)
            return;
        connector->counted_ = false;
        --activeMessageConnectors;
        if (activeMessageConnectors == 0) {
            RemoveIdleHandler();
            if (releaseTimer)
                releaseTimer->stop();
            lastWaitMs = -1;
        }
    }

    void InstallIdleHandler(const TMMConnector* connector) {
        if (!connector->MessageDriven() || !enterIdle || idleHandler || list.empty())
            return;
        // A zero-interval timer runs at every turn of the event loop, so the loop never waits.
        idleHandler = std::make_unique<QTimer>();
        idleHandler->setInterval(0);
        QObject::connect(idleHandler.get(), &QTimer::timeout, [this] { PostTick(); });
        idleHandler->start();
    }

    void RemoveIdleHandler() { idleHandler.reset(); }

    void HandleMessage(uint32_t message, uint64_t serial) {
        Handling scope(handling);
        switch (message) {
        case TMMConnector::MSG_CONNECTOR_START:
            if (TMMConnector* connector = Find(serial))
                StartMessage(connector);
            break;
        case TMMConnector::MSG_CONNECTOR_TRIGGER:
            if (TMMConnector* connector = Find(serial))
                TriggerMessage(connector);
            break;
        case TMMConnector::MSG_CONNECTOR_TICK:
            Tick();
            break;
        default:
            break;
        }
    }

    void StartMessage(TMMConnector* connector) {
        // A second start message for a connector that is active already would count it twice.
        if (!connector->CaptureStarted() || connector->Active())
            return;
        connector->pendingRequests_.store(0, std::memory_order_relaxed);
        connector->active_.store(true, std::memory_order_release);
        if (!connector->AutoTrigger())
            return;
        if (connector->TriggerMethod() == tmTimer) {
            connector->timer_->SetEnabled(true);
            return;
        }
        Count(connector);
        loopFailed = false;
        PostTick();
    }

    void TriggerMessage(TMMConnector* connector) {
        struct Served {
            TMMConnector* connector;
            std::weak_ptr<int> alive;
            ~Served() {
                // Always taken back, or Trigger from other threads would stay refused.
                if (!alive.expired())
                    connector->pendingRequests_.fetch_sub(1, std::memory_order_relaxed);
            }
        } served{connector, connector->lifetime_};
        if (connector->Enabled() &&
            (connector->Active() || (!connector->RealTime() && connector->CaptureStarted())))
            connector->Pass();
    }

    // One turn of the message-driven loop: the message loop's share, then a pass for every
    // message-driven connector, then sleep until the next chunk falls due.
    void Tick() {
        tickPosted = false;
        if (inTick) {
            tickAgain = true;
            return;
        }
        inTick = true;
        ++ticks;
        tickStart = MicrosecondClock();
        // The message loop's share: up to 5001 - Speed rounds of message processing, ending
        // early when a round finds nothing to do.
        const int rounds = TMMConnector::MaxSpeed + 1 - highestSpeed;
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
            for (int round = 0; round < rounds; ++round) {
                platform::ServeSynchronizedCalls();
                if (!dispatcher->processEvents(QEventLoop::AllEvents))
                    break;
            }
        }
        try {
            if (activeMessageConnectors > 0 && !QCoreApplication::closingDown())
                RunLoopPasses();
        } catch (...) {
            inTick = false;
            loopFailed = true; // not rescheduled: the loop waits for the next start message
            if (releaseTimer)
                releaseTimer->stop();
            throw;
        }
        inTick = false;
        ScheduleNextTick();
    }

    // Every chunk that has fallen due, one pass per chunk: the loop wakes once a display frame,
    // not once a chunk, and catches up with the chunks heard since.
    void RunLoopPasses() {
        std::vector<uint64_t> serials;
        serials.reserve(list.size());
        for (TMMConnector* connector : list)
            serials.push_back(connector->serial_);
        // Looked up again each time: a handler may destroy connectors.
        auto passing = [this](uint64_t serial) {
            TMMConnector* connector = Find(serial);
            return connector != nullptr && connector->MessageDriven() && connector->Enabled() &&
                           connector->Active()
                       ? connector
                       : nullptr;
        };
        for (uint64_t serial : serials) {
            TMMConnector* connector = passing(serial);
            if (connector == nullptr)
                continue;
            connector->Pass();
            // Bounded: a display that reads tiny steps must not hold the main thread.
            for (int more = 1; more < MaxPassesPerTick; ++more) {
                connector = passing(serial);
                if (connector == nullptr || connector->NextRelease() > MicrosecondClock())
                    break;
                connector->Pass();
            }
        }
    }

    void ScheduleNextTick() {
        lastWaitMs = -1;
        if (!releaseTimer)
            return;
        if (activeMessageConnectors <= 0 || list.empty() || loopFailed ||
            QCoreApplication::closingDown()) {
            releaseTimer->stop();
            return;
        }
        if (tickAgain) {
            tickAgain = false;
            lastWaitMs = 0;
            PostTick();
            return;
        }
        int64_t next = std::numeric_limits<int64_t>::max();
        int64_t last = std::numeric_limits<int64_t>::max();
        for (TMMConnector* connector : list)
            if (connector->MessageDriven() && connector->Enabled() && connector->Active()) {
                next = std::min(next, connector->NextRelease());
                last = std::min(last, connector->LastRelease());
            }
        if (next == std::numeric_limits<int64_t>::max()) {
            releaseTimer->stop(); // nothing pending: the next buffer's arrival wakes the loop
            return;
        }
        const int64_t now = MicrosecondClock();
        if (next <= now) {
            lastWaitMs = 0;
            PostTick();
            return;
        }
        // Not before the next display frame: the chunks heard until then are shown together.
        // But no later than a buffer's last chunk falls due, so that every chunk of it is shown
        // before the next buffer takes its place.
        next = std::max(next, std::min(tickStart + int64_t{TMMConnector::FrameIntervalMs} * 1000,
                                       std::max(last, next)));
        // Rounded up: never before the release time. Bounded, in case the clock jumps.
        lastWaitMs = static_cast<int>(std::min<int64_t>((next - now + 999) / 1000, 60000));
        releaseTimer->start(lastWaitMs);
    }

    // A buffer arrived or a pause refresh re-armed the displays (main thread).
    void Woken() {
        Handling scope(handling);
        std::vector<uint64_t> serials;
        for (TMMConnector* connector : list)
            serials.push_back(connector->serial_);
        for (uint64_t serial : serials) {
            TMMConnector* connector = Find(serial);
            if (connector == nullptr)
                continue;
            // One pass per buffer captured with RealTime off, here on the main thread.
            int owed = connector->owedPasses_.exchange(0, std::memory_order_acq_rel);
            std::weak_ptr<int> alive = connector->lifetime_;
            while (owed-- > 0 && !alive.expired() && !connector->RealTime() &&
                   connector->AutoTrigger()) {
                try {
                    connector->Pass();
                } catch (...) {
                    platform::HandleException(std::current_exception());
                }
            }
        }
        if (activeMessageConnectors > 0 && !loopFailed && !inTick)
            PostTick();
        else if (inTick)
            tickAgain = true;
    }
};

// ---- TMMConnector ---------------------------------------------------------------------------

namespace {

int32_t ToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

} // namespace

TMMConnector::TMMConnector(TMMComponentOwner* owner)
    : TMMDSPComponent(owner), serial_(++ConnectorClass::Get().lastSerial) {
    SetPublishedLinks(plInput | plOutput);
    timer_.reset(new TMMHiTimer(nullptr));
    // The timer keeps its own default state, enabled, and calls Trigger, which decides whether a
    // tick does anything. It holds a system timer (its 20 ms interval) only while a tick can do
    // something, so that an idle program is not woken fifty times a second per connector.
    timer_->SetInterval(0);
    timer_->SetOnTimer([this](TObject*) { Trigger(); });
    ConnectorClass::Get().Register(this);
}

TMMConnector::~TMMConnector() {
    // Normally Destroying has run; a connector deleted without it still lets go of everything.
    if (CaptureStarted())
        Stop();
    ConnectorClass::Get().Unregister(this);
    for (auto& kind : slots_)
        for (TMMDisplay*& display : kind)
            if (display != nullptr) {
                auto& held = display->connectors_;
                held.erase(std::find(held.begin(), held.end(), this));
                display = nullptr;
            }
    timer_.reset();
}

void TMMConnector::Destroying() {
    Stop();
    ConnectorClass::Get().Unregister(this);
    if (timer_)
        timer_->SetEnabled(false);
    timer_.reset();
    TMMDSPComponent::Destroying();
}

// ---- properties

void TMMConnector::SetEnabled(bool value) {
    if (value == Enabled())
        return;
    enabled_.store(value, std::memory_order_relaxed);
    UpdateOwnTimer();
    ConnectorClass& shared = ConnectorClass::Get();
    if (!value) {
        if (Active()) {
            active_.store(false, std::memory_order_release);
            shared.Uncount(this);
        }
        ResetDisplays();
    } else if (CaptureStarted() && RealTime()) {
        shared.InstallIdleHandler(this);
        PostStart();
    }
}

void TMMConnector::SetAutoTrigger(bool value) {
    if (value == AutoTrigger())
        return;
    autoTrigger_.store(value, std::memory_order_relaxed);
    UpdateOwnTimer();
    ConnectorClass& shared = ConnectorClass::Get();
    if (!value) {
        if (Active()) {
            active_.store(false, std::memory_order_release);
            shared.Uncount(this);
        }
    } else if (CaptureStarted() && Enabled() && RealTime()) {
        shared.InstallIdleHandler(this);
        PostStart();
    }
}

void TMMConnector::SetSpeed(int32_t value) {
    value = std::clamp(value, MinSpeed, MaxSpeed);
    if (value == speed_)
        return;
    speed_ = value;
    ConnectorClass::Get().RecomputeSpeed();
}

void TMMConnector::SetTriggerMethod(TMMTriggerMethod value) {
    const TMMTriggerMethod old = TriggerMethod();
    if (value == old)
        return;
    if (old == tmMessage)
        timer_->SetEnabled(false); // the next start message enables it again for tmTimer
    // An active connector moves to the new driver: the old one lets go of it (so that the loop
    // count stays true), and a start message hands it to the new one.
    const bool wasDriven = Active() && AutoTrigger();
    if (wasDriven)
        Deactivate();
    triggerMethod_.store(value, std::memory_order_relaxed);
    UpdateOwnTimer();
    if (wasDriven && CaptureStarted() && Enabled() && RealTime()) {
        ConnectorClass::Get().InstallIdleHandler(this);
        PostStart();
    }
}

void TMMConnector::SetRealTime(bool value) {
    if (value == RealTime())
        return;
    if (Opened())
        throw EMMConnectorError(LoadResStr(SChangeWhileOpen));
    realTime_.store(value, std::memory_order_relaxed);
}

bool TMMConnector::EnterIdle() {
    return ConnectorClass::Get().enterIdle;
}

void TMMConnector::SetEnterIdle(bool value) {
    ConnectorClass& shared = ConnectorClass::Get();
    shared.enterIdle = value;
    if (!value)
        shared.RemoveIdleHandler(); // nothing left to keep the loop turning for
}

int TMMConnector::ConnectorCount() {
    return static_cast<int>(ConnectorClass::Get().list.size());
}
int TMMConnector::ActiveMessageConnectors() {
    return ConnectorClass::Get().activeMessageConnectors;
}
int32_t TMMConnector::HighestSpeed() {
    return ConnectorClass::Get().highestSpeed;
}
bool TMMConnector::IdleHandlerInstalled() {
    return ConnectorClass::Get().idleHandler != nullptr;
}
uint64_t TMMConnector::TickCount() {
    return ConnectorClass::Get().ticks;
}
int TMMConnector::LoopWaitMs() {
    return ConnectorClass::Get().lastWaitMs;
}

void TMMConnector::UpdateOwnTimer() {
    // A tick does something only while capturing, and only for passes by the timer or by hand.
    const bool useful =
        CaptureStarted() && Enabled() && (!AutoTrigger() || TriggerMethod() == tmTimer);
    const int32_t interval = useful ? TimerInterval : 0;
    if (timer_ && timer_->Interval() != interval)
        timer_->SetInterval(interval);
}

void TMMConnector::Deactivate() {
    if (!Active())
        return;
    active_.store(false, std::memory_order_release);
    if (AutoTrigger() && TriggerMethod() == tmTimer)
        timer_->SetEnabled(false);
    ConnectorClass::Get().Uncount(this);
}

void TMMConnector::PostStart() {
    ConnectorClass::Get().Post(MSG_CONNECTOR_START, this);
}

// ---- display slots

void TMMConnector::SetSlot(int kind, int slot, TMMDisplay* value) {
    auto& kindSlots = slots_[static_cast<std::size_t>(kind)];
    if (kindSlots[static_cast<std::size_t>(slot)] == value)
        return;
    if (value != nullptr && kindSlots[static_cast<std::size_t>(1 - slot)] == value)
        return; // already in the kind's other slot
    {
        std::lock_guard lock(lock_);
        TMMDisplay*& held = kindSlots[static_cast<std::size_t>(slot)];
        if (held != nullptr) {
            auto& connectors = held->connectors_;
            connectors.erase(std::find(connectors.begin(), connectors.end(), this));
        }
        held = value;
        if (value != nullptr)
            value->connectors_.push_back(this);
        kinds_[static_cast<std::size_t>(kind)].pending = false;
    }
    if (value != nullptr)
        AnnounceFormat();
}

void TMMConnector::ForgetDisplay(TMMDisplay* display) {
    std::lock_guard lock(lock_);
    for (std::size_t kind = 0; kind < KindCount; ++kind)
        for (TMMDisplay*& held : slots_[kind])
            if (held == display) {
                held = nullptr;
                kinds_[kind].pending = false;
            }
    auto& connectors = display->connectors_;
    connectors.erase(std::remove(connectors.begin(), connectors.end(), this), connectors.end());
}

bool TMMConnector::SetPublishedLink(std::string_view name, TMMComponent* value) {
    auto* display = dynamic_cast<TMMDisplay*>(value);
    if (value != nullptr && display == nullptr &&
        (name == "Level1" || name == "Level2" || name == "Light1" || name == "Light2"))
        return true; // not a display: refused silently
    if (name == "Level1")
        SetLevel1(display);
    else if (name == "Level2")
        SetLevel2(display);
    else if (name == "Light1")
        SetLight1(display);
    else if (name == "Light2")
        SetLight2(display);
    else
        return TMMDSPComponent::SetPublishedLink(name, value);
    return true;
}

bool TMMConnector::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (flag != nullptr) {
        if (name == "Enabled")
            SetEnabled(*flag);
        else if (name == "AutoConvert")
            AutoConvert = *flag;
        else if (name == "AutoTrigger")
            SetAutoTrigger(*flag);
        else if (name == "Synchronize")
            SetSynchronize(*flag);
        else if (name == "RefreshOnStop")
            RefreshOnStop = *flag;
        else if (name == "RealTime")
            SetRealTime(*flag);
        else if (name == "EnterIdle")
            SetEnterIdle(*flag);
        else
            return TMMDSPComponent::SetPublishedValue(name, value);
        return true;
    }
    if (name == "Speed" && number != nullptr) {
        SetSpeed(ToInt32(*number));
        return true;
    }
    if (name == "TriggerLevel" && number != nullptr) {
        SetTriggerLevel(ToInt32(*number));
        return true;
    }
    if (name == "TriggerMethod") {
        TMMTriggerMethod method{};
        if (!EnumValue(value, {"tmMessage", "tmTimer"}, method))
            return false;
        SetTriggerMethod(method);
        return true;
    }
    if (name == "TriggerMode") {
        TMMTriggerMode mode{};
        if (!EnumValue(value, {"tmNone", "tmUpFlank", "tmDownFlank"}, mode))
            return false;
        SetTriggerMode(mode);
        return true;
    }
    return TMMDSPComponent::SetPublishedValue(name, value);
}

// ---- format

void TMMConnector::AnnounceFormat() {
    const WAVEFORMATEX* input = GetPWaveFormat();
    if (input == nullptr)
        return;
    std::lock_guard lock(lock_);
    const WAVEFORMATEX* announced = nullptr;
    if (CaptureStarted()) {
        announced = workingFormat_;
    } else if (input->wFormatTag == WAVE_FORMAT_PCM) {
        announced = input;
        pcmDirect_.store(true, std::memory_order_relaxed);
    } else {
        pcmDirect_.store(false, std::memory_order_relaxed);
        converting_.store(false, std::memory_order_relaxed);
        if (AutoConvert) {
            SuggestPCMFormat(input, suggestion_);
            if (suggestion_.wFormatTag != 0) {
                converting_.store(CanConvert(input, &suggestion_, true), std::memory_order_relaxed);
                announced = &suggestion_;
            }
        }
    }
    if (announced == nullptr || (!PCMDirect() && !Converting()))
        return;
    silence_ = announced->wBitsPerSample == 8 ? 128 : 0;
    for (auto& kind : slots_)
        for (TMMDisplay* display : kind)
            if (display != nullptr)
                display->SetWaveFormat(*announced);
}

void TMMConnector::SetPWaveFormat(const WAVEFORMATEX* format) {
    // The working format may be the held record itself: a new one ends the capture first.
    if (CaptureStarted() && format != GetPWaveFormat())
        Stop();
    TMMDSPComponent::SetPWaveFormat(format);
    AnnounceFormat();
}

// ---- state operations

void TMMConnector::Start() {
    TMMDSPComponent::Start();
    const WAVEFORMATEX* input = GetPWaveFormat();
    // A link that is not open does not start, and has nothing to capture.
    if (input == nullptr || CaptureStarted() || !Started())
        return;
    {
        std::lock_guard lock(lock_);
        FreeCapture();
        const int32_t size = std::max(GetBufferSize(), 0);
        if (input->wFormatTag == WAVE_FORMAT_PCM) {
            pcmDirect_.store(true, std::memory_order_relaxed);
            converting_.store(false, std::memory_order_relaxed);
            workingFormat_ = input;
            inputBuffer_ = std::make_unique<uint8_t[]>(static_cast<std::size_t>(size));
            inputSize_ = size;
            dataBuffer_ = inputBuffer_.get();
            workingSize_ = size;
        } else {
            pcmDirect_.store(false, std::memory_order_relaxed);
            converting_.store(false, std::memory_order_relaxed);
            WAVEFORMATEX suggestion{};
            if (AutoConvert)
                SuggestPCMFormat(input, suggestion);
            if (suggestion.wFormatTag != 0) {
                ownedFormat_ = CopyFormatPtr(&suggestion);
                inputBuffer_ = std::make_unique<uint8_t[]>(static_cast<std::size_t>(size));
                inputSize_ = size;
                stream_ = OpenConversion(input, ownedFormat_.get(), inputBuffer_.get(), true, size);
                if (stream_ != nullptr) {
                    converting_.store(true, std::memory_order_relaxed);
                    inputSize_ = stream_->SourceBlockSize; // whole source blocks
                    workingFormat_ = ownedFormat_.get();
                    if (stream_->Stages.empty()) {
                        dataBuffer_ = reinterpret_cast<uint8_t*>(stream_->SourceBlock);
                        workingSize_ = stream_->SourceBlockSize;
                    } else {
                        auto& output = stream_->Stages.back().output;
                        dataBuffer_ = output.data();
                        workingSize_ = static_cast<int32_t>(output.size());
                    }
                } else {
                    FreeCapture();
                }
            }
        }
        ClearPending();
        // Release times need the byte rate; a record without it cannot be paced.
        const bool usable = workingFormat_ != nullptr && workingFormat_->nAvgBytesPerSec > 0 &&
                            workingFormat_->nBlockAlign > 0;
        if ((!PCMDirect() && !Converting()) || dataBuffer_ == nullptr || workingSize_ <= 0 ||
            !usable) {
            FreeCapture();
            return; // stays not started: no display is fed, no OnTrigger while the chain plays
        }
        ConnectorClass::Get().RecomputeSpeed();
        started_.store(true, std::memory_order_release);
    }
    UpdateOwnTimer();
    AnnounceFormat();
    if (Enabled() && RealTime()) {
        ConnectorClass::Get().InstallIdleHandler(this);
        PostStart();
    }
}

void TMMConnector::FreeCapture() {
    CloseConversion(stream_);
    ownedFormat_.reset();
    inputBuffer_.reset();
    inputSize_ = 0;
    dataBuffer_ = nullptr;
    workingFormat_ = nullptr;
    workingSize_ = 0;
    validBytes_ = 0;
}

void TMMConnector::ClearPending() {
    for (KindState& kind : kinds_)
        kind.pending = false;
}

void TMMConnector::Pause() {
    if (CaptureStarted() && !CapturePaused()) {
        paused_.store(true, std::memory_order_release);
        {
            std::lock_guard lock(lock_);
            if (dataBuffer_ != nullptr)
                std::memset(dataBuffer_, silence_, static_cast<std::size_t>(workingSize_));
        }
        if (RealTime())
            StartPauseRefresh();
    }
    TMMDSPComponent::Pause();
}

void TMMConnector::Restart() {
    if (CapturePaused()) {
        paused_.store(false, std::memory_order_release);
        if (RealTime())
            StopPauseRefresh();
    }
    TMMDSPComponent::Restart();
}

void TMMConnector::Stop() {
    if (CaptureStarted()) {
        Deactivate();
        paused_.store(false, std::memory_order_release);
        StopPauseRefresh();
        {
            std::lock_guard lock(lock_);
            started_.store(false, std::memory_order_release);
            FreeCapture();
            ClearPending();
        }
        owedPasses_.store(0, std::memory_order_relaxed);
        UpdateOwnTimer();
        if (RefreshOnStop)
            ResetDisplays();
    }
    TMMDSPComponent::Stop();
}

void TMMConnector::Reset() {
    if (CaptureStarted()) {
        std::lock_guard lock(lock_);
        if (dataBuffer_ != nullptr && workingFormat_ != nullptr)
            std::memset(dataBuffer_, silence_, static_cast<std::size_t>(workingSize_));
    }
    TMMDSPComponent::Reset();
}

void TMMConnector::ResetDisplays() {
    std::lock_guard lock(lock_);
    for (auto& kind : slots_)
        for (TMMDisplay* display : kind)
            if (display != nullptr)
                display->ResetData();
}

// ---- pause refresh

void TMMConnector::StartPauseRefresh() {
    {
        std::lock_guard lock(lock_);
        ClearPending();
    }
    TickListRemove(refreshEntry_);
    refreshEntry_ = nullptr;
    // The silent buffer replays at the buffer's natural rate.
    const int32_t size = GetBufferSize();
    int32_t interval = TickListPeriodMs;
    const WAVEFORMATEX* input = GetPWaveFormat();
    if (size < 8192 && input != nullptr && input->nAvgBytesPerSec > 0)
        interval = static_cast<int32_t>(
            std::llround(static_cast<double>(size) * 1000.0 / input->nAvgBytesPerSec));
    refreshEntry_ = TickListAdd(
        interval,
        [](PTickEntry, void* owner) { static_cast<TMMConnector*>(owner)->PauseRefresh(); }, this);
    if (refreshEntry_ == nullptr)
        throw EOutOfResources();
}

void TMMConnector::StopPauseRefresh() {
    {
        std::lock_guard lock(lock_);
        ClearPending();
    }
    TickListRemove(refreshEntry_); // returns once the callback cannot run any more
    refreshEntry_ = nullptr;
}

void TMMConnector::PauseRefresh() {
    if (!CapturePaused())
        return;
    // Never waits: a pass may hold the lock while the main thread waits for the tick list. A
    // refresh skipped here comes again one interval later.
    if (!lock_.TryEnter())
        return;
    arrival_ = MicrosecondClock();
    for (std::size_t kind = 0; kind < KindCount; ++kind)
        if (slots_[kind][0] != nullptr || slots_[kind][1] != nullptr)
            kinds_[kind] = KindState{true, 0};
    lock_.Leave();
    if (Active() && MessageDriven())
        if (TWakeSignal* wake = ConnectorClass::Get().wake.load(std::memory_order_acquire))
            wake->Raise();
}

// ---- capture

void TMMConnector::BufferReady(PMMChainHdr lpWaveHdr) {
    if (lpWaveHdr != nullptr) {
        // The buffer that is audible now is the one the device went on to, not the finished one.
        const TMMChainHdr* playing = lpWaveHdr->lpPlaying;
        if (Synchronize() && playing != nullptr && lpWaveHdr->dwBytesRecorded > 0)
            CaptureBuffer(playing->lpData, playing->dwBytesRecorded);
        else
            CaptureBuffer(lpWaveHdr->lpData, lpWaveHdr->dwBytesRecorded);
    }
    TMMDSPComponent::BufferReady(lpWaveHdr);
}

void TMMConnector::BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    if (lpWaveHdr != nullptr)
        CaptureBuffer(lpWaveHdr->lpData, lpWaveHdr->dwBytesRecorded);
}

void TMMConnector::CaptureBuffer(const void* Data, uint32_t Bytes) {
    if (!Enabled() || CapturePaused() || (!PCMDirect() && !Converting()) || Data == nullptr ||
        Bytes == 0)
        return;
    {
        std::lock_guard lock(lock_);
        // Only a started connector has buffers to capture into.
        if (!CaptureStarted() || inputBuffer_ == nullptr)
            return;
        int32_t valid =
            static_cast<int32_t>(std::min<uint32_t>(Bytes, static_cast<uint32_t>(inputSize_)));
        std::memcpy(inputBuffer_.get(), Data, static_cast<std::size_t>(valid));
        if (Converting()) {
            valid = Convert(stream_, valid);
            if (valid <= 0)
                return; // nothing converted: the displays go on with the previous block
            valid = std::min(valid, workingSize_);
        }
        validBytes_ = valid;
        arrival_ = MicrosecondClock();
        for (std::size_t kind = 0; kind < KindCount; ++kind)
            if (slots_[kind][0] != nullptr || slots_[kind][1] != nullptr)
                kinds_[kind] = KindState{true, 0};
    }
    if (!AutoTrigger())
        return;
    TWakeSignal* wake = ConnectorClass::Get().wake.load(std::memory_order_acquire);
    if (wake == nullptr)
        return;
    if (!RealTime()) {
        // The pass for this buffer runs on the main thread, where the displays and OnTrigger
        // live.
        owedPasses_.fetch_add(1, std::memory_order_acq_rel);
        wake->Raise();
    } else if (Active() && TriggerMethod() == tmMessage) {
        wake->Raise(); // the loop may be asleep with nothing pending
    }
}

// ---- trigger passes

void TMMConnector::Trigger() {
    if (!Enabled() || !(Active() || (!RealTime() && CaptureStarted())))
        return;
    if (AutoTrigger() && TriggerMethod() != tmTimer)
        return;
    if (pendingRequests_.load(std::memory_order_relaxed) != 0)
        return;
    if (platform::IsMainThread()) {
        Pass();
        return;
    }
    pendingRequests_.fetch_add(1, std::memory_order_relaxed);
    ConnectorClass::Get().Post(MSG_CONNECTOR_TRIGGER, this);
}

void TMMConnector::Pass() {
    if (!Enabled() || !(Active() || (!RealTime() && CaptureStarted())))
        return;
    {
        std::lock_guard lock(lock_);
        if (dataBuffer_ == nullptr)
            return;
        for (int kind = 0; kind < KindCount; ++kind)
            FeedKind(kind);
    }
    if (OnTrigger) {
        // A copy: the handler may assign OnTrigger.
        const TNotifyEvent handler = OnTrigger;
        handler(this);
    }
}

namespace {
// The offset of byte position in a stream of bytesPerSecond, in whole microseconds.
int64_t ReleaseOffset(int32_t position, uint32_t bytesPerSecond) {
    return static_cast<int64_t>(std::trunc(static_cast<double>(position) * 1000000.0 /
                                           static_cast<double>(bytesPerSecond)));
}
} // namespace

int32_t TMMConnector::KindStep(int kind) const {
    const auto& kindSlots = slots_[static_cast<std::size_t>(kind)];
    return std::max(kindSlots[0] != nullptr ? kindSlots[0]->BytesPerStep() : 0,
                    kindSlots[1] != nullptr ? kindSlots[1]->BytesPerStep() : 0);
}

void TMMConnector::FeedKind(int kind) {
    KindState& state = kinds_[static_cast<std::size_t>(kind)];
    if (!state.pending)
        return;
    const auto& kindSlots = slots_[static_cast<std::size_t>(kind)];
    const int32_t step = KindStep(kind);
    if (step <= 0) {
        state.pending = false; // a display that reads nothing never finishes a buffer
        return;
    }
    if (Synchronize() && MicrosecondClock() - arrival_ <
                             ReleaseOffset(state.position, workingFormat_->nAvgBytesPerSec))
        return; // not heard yet
    const int32_t chunk = state.position;
    state.position += step;
    if (static_cast<int64_t>(chunk) + step > validBytes_) {
        state.pending = false; // a chunk that does not fit whole is never shown
        return;
    }
    for (TMMDisplay* display : kindSlots)
        if (display != nullptr)
            display->ProcessPCMData(dataBuffer_ + chunk);
}

int64_t TMMConnector::NextRelease() {
    std::lock_guard lock(lock_);
    int64_t next = std::numeric_limits<int64_t>::max();
    if (dataBuffer_ == nullptr || workingFormat_ == nullptr)
        return next;
    for (const KindState& state : kinds_) {
        if (!state.pending)
            continue;
        if (!Synchronize())
            return std::numeric_limits<int64_t>::min(); // due at once
        next = std::min(next,
                        arrival_ + ReleaseOffset(state.position, workingFormat_->nAvgBytesPerSec));
    }
    return next;
}

int64_t TMMConnector::LastRelease() {
    std::lock_guard lock(lock_);
    int64_t last = std::numeric_limits<int64_t>::max();
    if (dataBuffer_ == nullptr || workingFormat_ == nullptr || !Synchronize())
        return last;
    for (std::size_t kind = 0; kind < KindCount; ++kind) {
        const KindState& state = kinds_[kind];
        const int32_t step = KindStep(static_cast<int>(kind));
        if (!state.pending || step <= 0 || validBytes_ < step)
            continue;
        const int32_t lastChunk = (validBytes_ / step - 1) * step;
        last = std::min(last, arrival_ + ReleaseOffset(lastChunk, workingFormat_->nAvgBytesPerSec));
    }
    return last;
}

void RegisterConnectorClass() {
    RegisterComponentClass("TMMConnector", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMConnector(owner);
    });
}
