/*
 * Tests TMMConnector, which takes played buffers pushed through BufferReady from another thread
 * and hands fixed-size chunks to up to two displays of each kind (levels and lights). It paces
 * each chunk by a microsecond clock so it is released no earlier than its bytes are heard. SetUp
 * swaps in a fake timer service, a fake clock set to Arrival and an exception handler that
 * collects texts. TearDown destroys the components, pumps events and then checks that no
 * connector, message-loop count, idle handler or tick-list entry is left. A pass comes from
 * Trigger, from a message-driven loop on the main thread or from the connector's timer. The tests
 * pump events and move fakeNow to make chunks due.
 */
#include "MonitorFakes.h"

#include "chain/MMMsgs.h"
#include "monitor/MMConect.h"
#include "monitor/MMDisplay.h"
#include "output/MMWavOut.h"
#include "platform/WaveOutVirtual.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace monitortest;

// A display that records every call.
class FakeDisplay : public TMMDisplay {
public:
    // Each chunk copies the step's bytes and notes the clock and the thread, so tests can check
    // both pacing and the main-thread rule.
    struct Chunk {
        std::vector<uint8_t> bytes;
        int64_t at; // the microsecond clock when it was handed out
        bool onMain;
    };

    // The step is what BytesPerStep reports, so it sets how many bytes the connector hands over
    // per chunk.
    explicit FakeDisplay(int32_t step) : step_(step) {}
    void SetWaveFormat(const WAVEFORMATEX& format) override {
        if (rejectFormats)
            throw std::runtime_error("Invalid WaveFormat");
        formats.push_back(format);
    }
    // Exactly step_ bytes are copied from data, so each call must point at a whole chunk.
    void ProcessPCMData(const void* data) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        chunks.push_back({{bytes, bytes + step_}, MicrosecondClock(), platform::IsMainThread()});
    }
    void ResetData() override { ++resets; }
    int32_t BytesPerStep() const override { return step_; }

    // The frame number at the start of chunk i (data from FrameRamp).
    uint32_t FrameAt(std::size_t i) const {
        // chunks.at throws for an index past the end, so a test asking for a missing chunk fails
        // rather than reading garbage.
        uint32_t frame = 0;
        std::memcpy(&frame, chunks.at(i).bytes.data(), sizeof frame);
        return frame;
    }

    std::vector<WAVEFORMATEX> formats;
    std::vector<Chunk> chunks;
    int resets = 0;
    bool rejectFormats = false;

private:
    int32_t step_;
};

// Bytes whose every 4-byte frame holds its frame number plus first, so a chunk tells where in
// which buffer it came from.
inline std::vector<uint8_t> FrameRamp(std::size_t bytes, uint32_t first) {
    // A trailing part shorter than 4 bytes stays zero. For example, FrameRamp(4096, 1000) holds
    // 1000 in bytes 0–3 and 2023 in bytes 4092–4095.
    std::vector<uint8_t> data(bytes);
    for (std::size_t at = 0; at + 4 <= bytes; at += 4) {
        const uint32_t frame = first + static_cast<uint32_t>(at / 4);
        std::memcpy(data.data() + at, &frame, 4);
    }
    return data;
}

constexpr int32_t BufferBytes = 4096;
constexpr int32_t LevelStep = 200; // the level meter's step for 16-bit stereo
// The fake clock value at every delivery unless a test moves it, so due times are offsets from one
// second.
constexpr int64_t Arrival = 1000000;

// An upstream link that only announces its format.
class FormatSource : public TMMDSPComponent {
public:
    // Publishes only an output and sets its format at construction, so a connector linked to it
    // later receives the format at once.
    FormatSource(TMMComponentOwner* owner, const WAVEFORMATEX& format) : TMMDSPComponent(owner) {
        SetPublishedLinks(plOutput);
        SetPWaveFormat(&format);
    }
};

struct ConnectorTest : ::testing::Test {
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    std::vector<std::string> shown;
    const WAVEFORMATEX cd = testsupport::PcmFormat(2, 44100, 16); // 176 400 bytes per second
    FakeDisplay level1{LevelStep}, level2{LevelStep}, light1{512}, light2{512};
    TMMComponentOwner owner;

    // fakeNow is set before the fake clock is installed, so the first reading is already Arrival.
    void SetUp() override {
        platform::SetPeriodicTimerService(timers);
        fakeNow = Arrival;
        SetMicrosecondClock(FakeClock);
        platform::SetExceptionHandler([this](const std::string& text) { shown.push_back(text); });
    }
    void TearDown() override {
        // Destroy first and pump afterwards, so deletions and messages posted during destruction
        // are handled before the counters are checked.
        owner.DestroyComponents();
        PumpFor(5); // deferred deletions and stale messages
        EXPECT_EQ(TMMConnector::ConnectorCount(), 0);
        EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 0);
        EXPECT_FALSE(TMMConnector::IdleHandlerInstalled());
        EXPECT_EQ(TickListCount(), 0);
        SetMicrosecondClock(nullptr);
        platform::SetExceptionHandler(nullptr);
        platform::SetPeriodicTimerService(nullptr);
    }

    // A connector behind a source of that format, opened with 4096-byte buffers.
    TMMConnector* MakeConnector(const WAVEFORMATEX& format) {
        // The source is created on the owner too, so TearDown destroys it along with the
        // connector.
        auto* source = new FormatSource(&owner, format);
        auto* connector = new TMMConnector(&owner);
        connector->SetInput(source);
        connector->SetBufferSize(BufferBytes);
        // Opening makes the buffers. Capture cannot start without them.
        connector->Open();
        return connector;
    }
    TMMConnector* StartedConnector(const WAVEFORMATEX& format) {
        TMMConnector* connector = MakeConnector(format);
        // Start sets CaptureStarted at once, but Active turns true only when the posted start
        // message is handled, which needs the pump.
        connector->Start();
        EXPECT_TRUE(connector->CaptureStarted());
        EXPECT_TRUE(PumpUntil([&] { return connector->Active(); }));
        return connector;
    }

    // Pushes a played buffer into the connector from a thread of its own, as the wave output's
    // service thread does.
    static void Deliver(TMMConnector* connector, std::vector<uint8_t>& data,
                        std::vector<uint8_t>* playing = nullptr) {
        // Both records live on this stack frame. The thread takes them by reference and is joined
        // before return, so they outlive BufferReady. When playing is given, lpPlaying points at a
        // second record that stands for the buffer now heard.
        TMMChainHdr played{};
        played.lpData = reinterpret_cast<char*>(data.data());
        played.dwBytesRecorded = static_cast<uint32_t>(data.size());
        TMMChainHdr now{};
        if (playing != nullptr) {
            now.lpData = reinterpret_cast<char*>(playing->data());
            now.dwBytesRecorded = static_cast<uint32_t>(playing->size());
            played.lpPlaying = &now;
        }
        std::thread service([&] { connector->BufferReady(&played); });
        service.join();
    }
};

// ---- pacing -----------------------------------------------------------------------------------

TEST_F(ConnectorTest, ChunksAreReleasedNoEarlierThanTheyAreHeard) {
    // With automatic triggering off, only Trigger makes a pass, so the test steps the clock and
    // passes by hand.
    TMMConnector* connector = MakeConnector(cd);
    connector->SetAutoTrigger(false); // passes only when Trigger is called
    connector->SetLevel1(&level1);
    int triggers = 0;
    connector->OnTrigger = [&](TObject* sender) {
        EXPECT_EQ(sender, connector);
        ++triggers;
    };
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);

    // Chunk k starts at byte 200 k and is heard floor(200 k / 176 400 s) after the arrival.
    for (int k = 0; k < 20; ++k) {
        // Integer division in microseconds: for k = 19, 3800 × 1 000 000 / 176 400 = 21541.9,
        // which becomes 21541, the value checked below. One microsecond earlier the chunk must
        // still be held. Each 200-byte chunk is 50 four-byte frames, hence k × 50.
        const int64_t offset = static_cast<int64_t>(LevelStep) * k * 1000000 / 176400;
        if (k > 0) {
            fakeNow = Arrival + offset - 1;
            connector->Trigger();
            ASSERT_EQ(level1.chunks.size(), static_cast<std::size_t>(k))
                << "chunk " << k << " early";
        }
        fakeNow = Arrival + offset;
        connector->Trigger();
        ASSERT_EQ(level1.chunks.size(), static_cast<std::size_t>(k + 1)) << "chunk " << k;
        EXPECT_EQ(level1.FrameAt(static_cast<std::size_t>(k)), static_cast<uint32_t>(k * 50));
    }
    EXPECT_EQ(level1.chunks[19].at - Arrival, 21541) << "the chunk at byte 3800";
    EXPECT_EQ(level1.chunks[0].at, Arrival) << "the first chunk at once";
    // The last 96 bytes never make a whole chunk.
    fakeNow = Arrival + 100000;
    for (int i = 0; i < 5; ++i)
        connector->Trigger();
    EXPECT_EQ(level1.chunks.size(), 20u);
    // 20 passes that found a chunk due, 19 one-microsecond-early passes and 5 passes on the
    // 96-byte remainder: 44 passes in all, each raising OnTrigger.
    EXPECT_EQ(triggers, 20 + 19 + 5) << "a pass without a due chunk still raises OnTrigger";
}

// With Synchronize off, every pass releases the next chunk of every kind whatever the clock says.
// After three passes the third level chunk starts at byte 400 (frame 100) and the third light
// chunk at byte 1024 (frame 256). The next buffer restarts both kinds at its own first frame.
TEST_F(ConnectorTest, ANewBufferRestartsEveryKind) {
    TMMConnector* connector = MakeConnector(cd);
    connector->SetAutoTrigger(false);
    connector->SetSynchronize(false); // every pass releases the next chunk
    connector->SetLevel1(&level1);
    connector->SetLevel2(&level2);
    connector->SetLight1(&light1);
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    std::vector<uint8_t> first = FrameRamp(BufferBytes, 0);
    std::vector<uint8_t> second = FrameRamp(BufferBytes, 100000);
    Deliver(connector, first);
    for (int i = 0; i < 3; ++i)
        connector->Trigger();
    Deliver(connector, second);
    connector->Trigger();
    ASSERT_EQ(level1.chunks.size(), 4u);
    ASSERT_EQ(light1.chunks.size(), 4u);
    EXPECT_EQ(level1.FrameAt(2), 100u);
    EXPECT_EQ(light1.FrameAt(2), 256u);
    EXPECT_EQ(level1.FrameAt(3), 100000u) << "levels start over at the new buffer";
    EXPECT_EQ(light1.FrameAt(3), 100000u) << "lights start over at the new buffer";
    EXPECT_EQ(level2.chunks.size(), level1.chunks.size()) << "both slots of a kind get each chunk";
    // Lights step 512 bytes: 8 whole chunks in 4096.
    for (int i = 0; i < 10; ++i)
        connector->Trigger();
    EXPECT_EQ(light1.chunks.size(), 3u + 8u);
}

// With Synchronize on and a playing record attached, the first chunk comes from the playing buffer
// (frame 5000). Otherwise it comes from the played record itself. In every case the played record
// is passed on downstream exactly once.
TEST_F(ConnectorTest, TheAudibleBufferIsCaptured) {
    struct Case {
        const char* what;
        bool synchronize;
        bool withPlaying;
        uint32_t expectedFirstFrame;
    };
    const std::vector<Case> cases = {
        {"the buffer now playing", true, true, 5000},
        {"no playing buffer: the record's own", true, false, 0},
        {"Synchronize off: the record's own", false, true, 0},
    };
    for (const Case& c : cases) {
        FakeDisplay display(LevelStep);
        TMMConnector* connector = MakeConnector(cd);
        connector->SetAutoTrigger(false);
        connector->SetSynchronize(c.synchronize);
        connector->SetLevel1(&display);
        connector->Start();
        ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
        int passedOn = 0;
        connector->OnBufferReady = [&](TObject*, PMMChainHdr) { ++passedOn; };
        std::vector<uint8_t> played = FrameRamp(BufferBytes, 0);
        std::vector<uint8_t> playing = FrameRamp(BufferBytes, 5000);
        Deliver(connector, played, c.withPlaying ? &playing : nullptr);
        connector->Trigger();
        ASSERT_EQ(display.chunks.size(), 1u) << c.what;
        EXPECT_EQ(display.FrameAt(0), c.expectedFirstFrame) << c.what;
        EXPECT_EQ(passedOn, 1) << c.what;
        // Destroyed inside the iteration because the display is local to it and must not be left
        // attached after it goes.
        DestroyComponent(connector);
    }
}

// ---- the message-driven loop ------------------------------------------------------------------

TEST_F(ConnectorTest, TheLoopPacesChunksOnTheMainThreadAndSleepsBetweenThem) {
    // 8-bit mono at 8000 Hz: a 200-byte chunk is 25 ms, so the loop's wait is easy to read.
    const WAVEFORMATEX slow = testsupport::PcmFormat(1, 8000, 8);
    // At 8000 bytes per second, a 200-byte step is 25 ms.
    TMMConnector* connector = MakeConnector(slow);
    connector->SetLevel1(&level1);
    int triggers = 0;
    bool triggersOnMain = true;
    connector->OnTrigger = [&](TObject*) {
        triggersOnMain = triggersOnMain && platform::IsMainThread();
        ++triggers;
    };
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    // Counts the connectors that are driven by the message loop.
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 1);
    ASSERT_EQ(level1.formats.size(), 2u);                // on assignment and at start
    EXPECT_EQ(+level1.formats[1].nSamplesPerSec, 8000u); // + copies from the packed record

    // Nothing captured yet: the loop waits for a message.
    PumpFor(5);
    // -1 means the loop waits for a message with no timeout.
    EXPECT_EQ(TMMConnector::LoopWaitMs(), -1);
    const uint64_t idleTicks = TMMConnector::TickCount();
    PumpFor(30);
    EXPECT_EQ(TMMConnector::TickCount(), idleTicks) << "the loop turns while nothing is due";

    std::vector<uint8_t> buffer(BufferBytes, 128);
    for (std::size_t at = 0; at < buffer.size(); at += 200)
        buffer[at] = static_cast<uint8_t>(at / 200); // chunk numbers
    // The first chunk is due at once, since the clock still reads Arrival.
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 1; }));
    EXPECT_TRUE(level1.chunks[0].onMain);
    // 25 ms = 200 bytes at 8000 bytes per second.
    EXPECT_EQ(TMMConnector::LoopWaitMs(), 25) << "asleep until the next chunk is heard";
    PumpFor(40);
    EXPECT_EQ(level1.chunks.size(), 1u) << "the clock has not moved: nothing more is due";

    // Each 25 000 µs step of the fake clock makes exactly one more chunk due. Its first byte holds
    // its chunk number.
    for (int k = 1; k < 20; ++k) {
        fakeNow = Arrival + 25000 * k;
        ASSERT_TRUE(PumpUntil([&] {
            return level1.chunks.size() == static_cast<std::size_t>(k + 1);
        })) << "chunk "
            << k;
        EXPECT_EQ(level1.chunks.back().bytes[0], k);
        EXPECT_GE(level1.chunks.back().at, Arrival + 25000 * k);
    }
    // 500 ms covers all 20 whole chunks (4000 bytes). The remaining 96 bytes never make a chunk,
    // so the loop goes back to waiting without a timeout.
    fakeNow = Arrival + 25000 * 20;
    ASSERT_TRUE(PumpUntil([&] { return TMMConnector::LoopWaitMs() == -1; }))
        << "the buffer is done: the loop waits for the next one";
    EXPECT_EQ(level1.chunks.size(), 20u);
    EXPECT_TRUE(triggersOnMain);
    EXPECT_GE(triggers, 20);

    // A new buffer wakes the loop.
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 21; }));
}

TEST_F(ConnectorTest, TheLoopCatchesUpOncePerFrameAndShowsEveryChunkBeforeTheNextBuffer) {
    // Chunks of a millisecond: the loop wakes once per display frame for all that are due, but
    // never after the buffer's last chunk, which the next buffer would replace unseen.
    const WAVEFORMATEX slow = testsupport::PcmFormat(1, 8000, 8);
    // An 8-byte step at 8000 bytes per second is 1 ms per chunk, so a 4096-byte buffer holds 512
    // chunks.
    FakeDisplay tiny(8);
    TMMConnector* connector = MakeConnector(slow);
    connector->SetLevel1(&tiny);
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    std::vector<uint8_t> buffer(BufferBytes, 128); // 512 chunks of 1 ms
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return tiny.chunks.size() == 1; }));
    fakeNow = Arrival + 300000;
    // 300 ms in, chunks 0 to 300 are due: 301 chunks.
    ASSERT_TRUE(PumpUntil([&] { return tiny.chunks.size() == 301; })) << tiny.chunks.size();
    EXPECT_EQ(TMMConnector::LoopWaitMs(), TMMConnector::FrameIntervalMs)
        << "the next chunk is due in 1 ms: asleep for a frame";
    fakeNow = Arrival + 505000;
    // At 505 ms, chunks 0 to 505 are due. The last chunk, 511, is 6 ms away, so the loop shortens
    // its sleep to that instead of a whole frame.
    ASSERT_TRUE(PumpUntil([&] { return tiny.chunks.size() == 506; })) << tiny.chunks.size();
    EXPECT_EQ(TMMConnector::LoopWaitMs(), 6) << "awake again for the last chunk, 511 ms in";
    fakeNow = Arrival + 511000;
    ASSERT_TRUE(PumpUntil([&] { return tiny.chunks.size() == 512; })) << tiny.chunks.size();
    DestroyComponent(connector);
}

TEST_F(ConnectorTest, WithRealTimeOffEachBufferGetsOnePassOnTheMainThread) {
    // Changing RealTime while opened throws EMMConnectorError. Setting the value it already has
    // does not, and the connector must be closed to change it.
    TMMConnector* connector = MakeConnector(cd);
    connector->SetRealTime(true); // no change: allowed while opened
    EXPECT_THROW(connector->SetRealTime(false), EMMConnectorError);
    connector->Close();
    connector->SetRealTime(false);
    connector->Open();
    connector->SetLevel1(&level1);
    std::vector<bool> onMain;
    connector->OnTrigger = [&](TObject*) { onMain.push_back(platform::IsMainThread()); };
    // Without RealTime no start message is posted, so each delivered buffer gets one pass on the
    // main thread, which releases only that buffer's first chunk.
    connector->Start();
    EXPECT_TRUE(connector->CaptureStarted());
    EXPECT_FALSE(connector->Active()) << "no start message without RealTime";
    for (uint32_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 1000 * i);
        Deliver(connector, buffer);
        ASSERT_TRUE(PumpUntil([&] { return onMain.size() == i + 1; }));
        ASSERT_EQ(level1.chunks.size(), i + 1) << "only the first chunk of each buffer";
        EXPECT_EQ(level1.FrameAt(i), 1000 * i);
    }
    PumpFor(20);
    EXPECT_EQ(onMain, std::vector<bool>(4, true));
    // Trigger (from the owner or the timer) releases the next chunk once it is due.
    connector->SetTriggerMethod(tmTimer);
    // The chunk at byte 200 is due at 200 × 1 000 000 / 176 400 = 1133 µs. It comes from the last
    // buffer, which starts at frame 3000, so it holds frame 3050.
    fakeNow = Arrival + 1133;
    connector->Trigger();
    EXPECT_EQ(level1.chunks.size(), 5u);
    EXPECT_EQ(level1.FrameAt(4), 3000u + 50u);
}

// A Trigger from another thread posts a request to the main thread. Further Triggers while one is
// pending are dropped, so five calls give one pass. Once that request is served, a Trigger on the
// main thread runs its pass at once, without pumping.
TEST_F(ConnectorTest, TriggerFromAnotherThreadAsksTheMainThreadOnce) {
    TMMConnector* connector = MakeConnector(cd);
    connector->SetAutoTrigger(false);
    connector->SetSynchronize(false);
    connector->SetLevel1(&level1);
    std::vector<bool> onMain;
    connector->OnTrigger = [&](TObject*) { onMain.push_back(platform::IsMainThread()); };
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);
    std::thread other([&] {
        for (int i = 0; i < 5; ++i)
            connector->Trigger(); // one request at a time
    });
    other.join();
    ASSERT_TRUE(PumpUntil([&] { return onMain.size() == 1; }));
    PumpFor(10);
    EXPECT_EQ(onMain, std::vector<bool>{true});
    connector->Trigger(); // served: the next request goes through
    EXPECT_EQ(onMain.size(), 2u);
}

// Even with RealTime off and no message loop running, requests from other threads are served on
// the main thread, one per request.
TEST_F(ConnectorTest, TriggerRequestsWithRealTimeOffAreServedToo) {
    TMMConnector* connector = MakeConnector(cd);
    connector->Close();
    connector->SetRealTime(false);
    connector->SetAutoTrigger(false);
    connector->SetSynchronize(false);
    connector->Open();
    connector->SetLevel1(&level1);
    int triggers = 0;
    connector->OnTrigger = [&](TObject*) { ++triggers; };
    connector->Start();
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);
    for (int i = 1; i <= 3; ++i) {
        std::thread other([&] { connector->Trigger(); });
        other.join();
        ASSERT_TRUE(PumpUntil([&] { return triggers == i; })) << "request " << i;
    }
    EXPECT_EQ(level1.chunks.size(), 3u);
}

// Under tmTimer the connector is not counted among the message-loop connectors. Its own timer runs
// at TimerInterval, and passes happen only when that timer fires. Stop releases the timer.
TEST_F(ConnectorTest, TimerDrivenPassesComeFromTheConnectorsTimer) {
    TMMConnector* connector = MakeConnector(cd);
    connector->SetTriggerMethod(tmTimer);
    connector->SetSynchronize(false);
    connector->SetLevel1(&level1);
    int triggers = 0;
    connector->OnTrigger = [&](TObject*) { ++triggers; };
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 0);
    ASSERT_TRUE(connector->Timer()->Running());
    EXPECT_EQ(connector->Timer()->Interval(), TMMConnector::TimerInterval);
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);
    PumpFor(10);
    EXPECT_EQ(triggers, 0) << "no pass without a timer tick";
    for (int i = 1; i <= 3; ++i) {
        timers->Fire(TMMConnector::TimerInterval);
        ASSERT_TRUE(PumpUntil([&] { return triggers == i; }));
    }
    EXPECT_EQ(level1.chunks.size(), 3u);
    connector->Stop();
    EXPECT_FALSE(connector->Timer()->Running()) << "stop lets go of the timer";
}

// An exception from OnTrigger is shown once through the exception handler and stops the loop.
// Later deliveries raise nothing and release no chunks. Only a new start message, posted here by
// turning Enabled off and on, brings the loop back.
TEST_F(ConnectorTest, APassThatRaisesStopsTheLoopUntilTheNextStart) {
    TMMConnector* connector = StartedConnector(cd);
    connector->SetLevel1(&level1);
    bool fail = true;
    connector->OnTrigger = [&](TObject*) {
        if (fail)
            throw std::runtime_error("trigger handler failed");
    };
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0], "trigger handler failed");
    fakeNow = Arrival + 10000;
    Deliver(connector, buffer);
    PumpFor(20);
    EXPECT_EQ(shown.size(), 1u) << "no error box storm";
    EXPECT_EQ(level1.chunks.size(), 1u);
    fail = false;
    connector->SetEnabled(false);
    connector->SetEnabled(true); // a new start message
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() >= 2; }));
}

// ---- state ------------------------------------------------------------------------------------

TEST_F(ConnectorTest, StateChangesKeepTheLoopCountTrue) {
    TMMConnector* a = StartedConnector(cd);
    TMMConnector* b = StartedConnector(cd);
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 2);

    // Enabled off and on again before the start message is handled: started once, counted once.
    a->SetEnabled(false);
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 1);
    a->SetEnabled(true);
    a->SetAutoTrigger(false);
    a->SetAutoTrigger(true);
    ASSERT_TRUE(PumpUntil([&] { return a->Active(); }));
    PumpFor(5);
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 2);

    // Moving to the timer and back while active.
    b->SetTriggerMethod(tmTimer);
    ASSERT_TRUE(PumpUntil([&] { return b->Active(); }));
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 1);
    EXPECT_TRUE(b->Timer()->Running());
    b->SetTriggerMethod(tmMessage);
    ASSERT_TRUE(PumpUntil([&] { return TMMConnector::ActiveMessageConnectors() == 2; }));

    b->Stop();
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 1);
    a->Stop();
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 0);
    // With no message-driven connector left, the loop waits without a timeout.
    EXPECT_EQ(TMMConnector::LoopWaitMs(), -1);
}

// Capture must not start when the connector is opened but never started, when Start comes while it
// is closed, or when the byte rate is zero. In each case a delivered buffer produces no chunk and
// no pass.
TEST_F(ConnectorTest, OnlyAStartedConnectorCaptures) {
    WAVEFORMATEX noRate = cd;
    noRate.nAvgBytesPerSec = 0; // chunks could not be paced
    struct Case {
        const char* what;
        WAVEFORMATEX format;
        bool open;
        bool start;
    };
    const std::vector<Case> cases = {
        {"opened, not started", cd, true, false},
        {"started while closed", cd, false, true},
        {"no byte rate", noRate, true, true},
    };
    for (const Case& c : cases) {
        FakeDisplay display(LevelStep);
        auto* source = new FormatSource(&owner, c.format);
        auto* connector = new TMMConnector(&owner);
        connector->SetInput(source);
        connector->SetLevel1(&display); // the format is announced, the buffers do not exist yet
        int triggers = 0;
        connector->OnTrigger = [&](TObject*) { ++triggers; };
        if (c.open)
            connector->Open();
        if (c.start)
            connector->Start();
        EXPECT_FALSE(connector->CaptureStarted()) << c.what;
        std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
        Deliver(connector, buffer);
        PumpFor(5);
        EXPECT_TRUE(display.chunks.empty()) << c.what;
        EXPECT_EQ(triggers, 0) << c.what;
        // Both are destroyed inside the iteration because the local display must not stay
        // attached.
        DestroyComponent(connector);
        DestroyComponent(source);
    }
}

// Destroying a connector whose start message is still queued drops only that connector's message.
// The survivor's start is still handled, and the count ends at 1.
TEST_F(ConnectorTest, ADestroyedConnectorTakesOnlyItsOwnMessagesAlong) {
    TMMConnector* doomed = MakeConnector(cd);
    TMMConnector* survivor = MakeConnector(cd);
    survivor->SetLevel1(&level1);
    doomed->Start();
    survivor->Start(); // both start messages wait in the queue
    DestroyComponent(doomed);
    ASSERT_TRUE(PumpUntil([&] { return survivor->Active(); }));
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 1);
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(survivor, buffer);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 1; }));
}

// New connectors start at a speed of 5000. Speeds are clamped to the range 1 to 5000, and
// HighestSpeed is the largest speed among the live connectors.
TEST_F(ConnectorTest, SpeedIsClampedAndTheHighestCounts) {
    auto* a = new TMMConnector(&owner);
    auto* b = new TMMConnector(&owner);
    EXPECT_EQ(TMMConnector::ConnectorCount(), 2);
    EXPECT_EQ(TMMConnector::HighestSpeed(), 5000);
    a->SetSpeed(0);
    EXPECT_EQ(a->Speed(), 1);
    b->SetSpeed(9999);
    EXPECT_EQ(b->Speed(), 5000);
    b->SetSpeed(300);
    EXPECT_EQ(TMMConnector::HighestSpeed(), 300);
    DestroyComponent(b);
    EXPECT_EQ(TMMConnector::HighestSpeed(), 1);
}

// One display cannot fill both slots of a kind, and the refused slot stays empty. A newly assigned
// display receives the format at once.
TEST_F(ConnectorTest, DisplaySlots) {
    TMMConnector* connector = MakeConnector(cd);
    connector->SetLevel1(&level1);
    connector->SetLevel2(&level1); // the meter of Level1 cannot be Level2 as well
    EXPECT_EQ(connector->Level2(), nullptr);
    connector->SetLevel2(&level2);
    EXPECT_EQ(level2.formats.size(), 1u) << "a new display hears the format";
    connector->SetLight1(&light1);
    connector->SetLight2(&light1);
    EXPECT_EQ(connector->Light2(), nullptr);
    connector->Start();
    ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(connector, buffer);
    ASSERT_TRUE(PumpUntil([&] { return level2.chunks.size() == 1; }));

    // Moving Level2 to another meter while playing leaves the old one showing its last value.
    FakeDisplay slot3(LevelStep);
    // Replacing a slot's display while playing does not reset the old one.
    connector->SetLevel2(&slot3);
    EXPECT_EQ(level2.resets, 0);
    EXPECT_EQ(slot3.formats.size(), 1u);
    {
        // A display that goes away leaves its slot empty.
        FakeDisplay passing(LevelStep);
        // When this display is destroyed at the end of the block, the test expects the connector's
        // slot to be empty.
        connector->SetLight2(&passing);
        EXPECT_EQ(connector->Light2(), &passing);
    }
    EXPECT_EQ(connector->Light2(), nullptr);
    connector->Stop();
    // With RefreshOnStop, Stop resets only the displays still attached: level1 and slot3, not the
    // replaced level2.
    EXPECT_EQ(level1.resets, 1) << "RefreshOnStop clears what is attached";
    EXPECT_EQ(slot3.resets, 1);
    EXPECT_EQ(level2.resets, 0);
    connector->SetLevel2(nullptr);
}

// A buffer delivered to the first connector is passed on to the second. Each connector gives the
// shared display its own chunk. Destroying the first connector clears the second's input, and the
// second can still be triggered afterwards.
TEST_F(ConnectorTest, ADisplayOnTwoConnectorsGetsChunksFromBoth) {
    TMMConnector* first = MakeConnector(cd);
    auto* second = new TMMConnector(&owner);
    first->SetOutput(second);
    second->SetBufferSize(BufferBytes);
    second->Open();
    for (TMMConnector* connector : {first, second}) {
        connector->SetAutoTrigger(false);
        connector->SetLevel1(&level1);
        connector->Start();
        ASSERT_TRUE(PumpUntil([&] { return connector->Active(); }));
    }
    std::vector<uint8_t> buffer = FrameRamp(BufferBytes, 0);
    Deliver(first, buffer); // passed on to the second
    first->Trigger();
    second->Trigger();
    EXPECT_EQ(level1.chunks.size(), 2u);
    DestroyComponent(first);
    EXPECT_EQ(second->Input(), nullptr);
    second->Trigger();
}

TEST_F(ConnectorTest, PauseReplaysSilenceAtTheBuffersRate) {
    TMMConnector* connector = StartedConnector(cd);
    connector->SetLevel1(&level1);
    std::vector<uint8_t> loud(BufferBytes, 0x7F);
    Deliver(connector, loud);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 1; }));
    EXPECT_EQ(level1.chunks[0].bytes[1], 0x7F);

    // While paused, delivered buffers are not captured. A tick-list refresh instead replays
    // silence at the buffer's rate.
    connector->Pause();
    EXPECT_TRUE(connector->CapturePaused());
    EXPECT_TRUE(connector->PauseRefreshRunning());
    Deliver(connector, loud); // nothing is captured while paused
    // 4096 bytes last 23 ms: the refresh comes every 25 ms, the tick list's step.
    timers->Fire(TickListPeriodMs);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 2; }));
    EXPECT_EQ(level1.chunks[1].bytes, std::vector<uint8_t>(LevelStep, 0)) << "silence";

    // Restart ends the refresh and removes its tick-list entry. The next buffer, delivered at a
    // later clock value, is shown live.
    connector->Restart();
    EXPECT_FALSE(connector->PauseRefreshRunning());
    EXPECT_EQ(TickListCount(), 0);
    fakeNow = Arrival + 100000;
    Deliver(connector, loud);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 3; }));
    EXPECT_EQ(level1.chunks[2].bytes[1], 0x7F) << "live again with the next buffer";

    // Reset silences what is held; Stop ends the refresh and clears the displays.
    connector->Reset();
    connector->Pause();
    connector->Stop();
    EXPECT_FALSE(connector->PauseRefreshRunning());
    EXPECT_FALSE(connector->CaptureStarted());
    EXPECT_EQ(level1.resets, 1);
}

TEST_F(ConnectorTest, NonPCMInputIsConvertedForTheDisplays) {
    WAVEFORMATEX mulaw{};
    mulaw.wFormatTag = WAVE_FORMAT_MULAW;
    mulaw.nChannels = 1;
    mulaw.nSamplesPerSec = 8000;
    mulaw.nAvgBytesPerSec = 8000;
    mulaw.nBlockAlign = 1;
    mulaw.wBitsPerSample = 8;

    // With AutoConvert off, a non-PCM input cannot be shown: capture never starts and the display
    // never hears a format.
    TMMConnector* off = MakeConnector(mulaw);
    off->AutoConvert = false;
    off->SetLevel1(&level2);
    int offTriggers = 0;
    off->OnTrigger = [&](TObject*) { ++offTriggers; };
    off->Start();
    EXPECT_FALSE(off->CaptureStarted()) << "nothing to show without conversion";
    EXPECT_TRUE(level2.formats.empty());

    // AutoConvert is on by default, so the display is given a 16-bit PCM format and the connector
    // converts the incoming mu-law bytes.
    TMMConnector* on = MakeConnector(mulaw);
    on->SetLevel1(&level1);
    ASSERT_EQ(level1.formats.size(), 1u);
    EXPECT_EQ(+level1.formats[0].wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(+level1.formats[0].wBitsPerSample, 16);
    on->Start();
    ASSERT_TRUE(on->CaptureStarted());
    EXPECT_TRUE(on->Converting());
    ASSERT_TRUE(PumpUntil([&] { return on->Active(); }));

    std::vector<uint8_t> coded(BufferBytes, 0x80); // mu-law 0x80: +32124
    Deliver(on, coded);
    Deliver(off, coded);
    ASSERT_TRUE(PumpUntil([&] { return level1.chunks.size() == 1; }));
    int16_t first = 0;
    std::memcpy(&first, level1.chunks[0].bytes.data(), 2);
    EXPECT_EQ(first, 32124);
    PumpFor(10);
    EXPECT_EQ(offTriggers, 0);
    EXPECT_TRUE(level2.chunks.empty());
}

TEST_F(ConnectorTest, EnterIdleKeepsTheLoopTurningWhileItRuns) {
    // EnterIdle is a setting for all connectors. While a connector runs, it installs an idle
    // handler that keeps the tick count rising without messages. Stop removes the handler, and the
    // setting is cleared again so later tests are unaffected.
    TMMConnector::SetEnterIdle(true);
    TMMConnector* connector = StartedConnector(cd);
    EXPECT_TRUE(TMMConnector::IdleHandlerInstalled());
    const uint64_t before = TMMConnector::TickCount();
    ASSERT_TRUE(PumpUntil([&] { return TMMConnector::TickCount() > before + 5; }));
    connector->Stop();
    EXPECT_FALSE(TMMConnector::IdleHandlerInstalled());
    TMMConnector::SetEnterIdle(false);
}

TEST_F(ConnectorTest, PropertiesComeFromADescription) {
    // Registers the class name the description refers to.
    RegisterConnectorClass();
    TComponentsDescription description;
    description.components.push_back({"TMMConnector",
                                      "MMConnector1",
                                      {{"Enabled", true},
                                       {"AutoConvert", false},
                                       {"Speed", int64_t{9999}},
                                       {"TriggerMethod", std::string("tmTimer")},
                                       {"TriggerMode", std::string("tmUpFlank")},
                                       {"TriggerLevel", int64_t{30}},
                                       {"RefreshOnStop", false},
                                       {"RealTime", false},
                                       {"EnterIdle", false}}});
    // Enumerated properties are given by their names as strings. Speed 9999 is clamped to 5000 on
    // the way in, as with SetSpeed.
    owner.Load(description);
    auto* connector = owner.Find<TMMConnector>("MMConnector1");
    ASSERT_NE(connector, nullptr);
    EXPECT_FALSE(connector->AutoConvert);
    EXPECT_EQ(connector->Speed(), 5000);
    EXPECT_EQ(connector->TriggerMethod(), tmTimer);
    EXPECT_EQ(connector->TriggerMode(), tmUpFlank);
    EXPECT_EQ(connector->TriggerLevel(), 30);
    EXPECT_FALSE(connector->RefreshOnStop);
    EXPECT_FALSE(connector->RealTime());
}

// ---- behind the wave output -------------------------------------------------------------------

class StreamSource : public TMMDSPComponent {
public:
    StreamSource(TMMComponentOwner* owner, const WAVEFORMATEX& format, std::vector<uint8_t> data)
        : TMMDSPComponent(owner), data_(std::move(data)) {
        SetPublishedLinks(plOutput);
        SetPWaveFormat(&format);
    }
    // at_ never passes data_.size(), so the subtraction cannot wrap. more becomes false once the
    // last byte has been served.
    void BufferLoad(PMMChainHdr header, bool& more) override {
        const std::size_t count = std::min<std::size_t>(header->dwBufferLength, data_.size() - at_);
        std::memcpy(header->lpData, data_.data() + at_, count);
        at_ += count;
        header->dwBytesRecorded = static_cast<uint32_t>(count);
        more = at_ < data_.size();
    }

private:
    std::vector<uint8_t> data_;
    std::size_t at_ = 0; // service thread, after the main thread's first fills
};

TEST_F(ConnectorTest, BehindTheWaveOutputTheDisplaysFollowWhatIsHeard) {
    // A virtual wave-out service with a stepped clock stands in for the device. TMMWaveOut fills
    // buffers from StreamSource and, in thread callback mode, pushes played buffers down to the
    // two chained connectors. Both connectors share level1, and connector1 also drives level2.
    auto device = std::make_shared<TVirtualWaveOutService>(TVirtualClock::Stepped, 1);
    SetWaveOutService(device);
    auto* source = new StreamSource(&owner, cd, FrameRamp(40 * BufferBytes, 0));
    auto* out = new TMMWaveOut(&owner);
    out->SetBufferSize(BufferBytes);
    out->SetCallBackMode(cmThread);
    out->SetPriority(tpHighest);
    out->SetInput(source);
    auto* connector1 = new TMMConnector(&owner);
    auto* connector2 = new TMMConnector(&owner);
    out->SetOutput(connector1);
    connector1->SetOutput(connector2);
    connector1->SetLevel1(&level1);
    connector2->SetLevel1(&level1);
    connector1->SetLevel2(&level2);
    int triggers = 0;
    connector1->OnTrigger = [&](TObject*) { ++triggers; };

    // Starting the device starts capture on every connector downstream of it.
    out->StartDevice();
    ASSERT_TRUE(connector1->CaptureStarted());
    ASSERT_TRUE(connector2->CaptureStarted());
    ASSERT_TRUE(PumpUntil([&] { return connector1->Active() && connector2->Active(); }));
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 2);

    // Buffer 0 has played: buffer 1 is what is heard now.
    device->Advance(BufferBytes / 4);
    ASSERT_TRUE(PumpUntil([&] { return level2.chunks.size() == 1 && level1.chunks.size() == 2; }));
    // Each 4096-byte buffer holds 1024 four-byte frames, so frame 1024 is the first frame of
    // buffer 1, the one heard once buffer 0 has played.
    EXPECT_EQ(level2.FrameAt(0), static_cast<uint32_t>(BufferBytes / 4));
    EXPECT_EQ(level1.FrameAt(0), static_cast<uint32_t>(BufferBytes / 4));
    EXPECT_EQ(level1.FrameAt(1), static_cast<uint32_t>(BufferBytes / 4));
    EXPECT_GE(triggers, 1);

    device->Advance(BufferBytes / 4);
    ASSERT_TRUE(PumpUntil([&] { return level2.chunks.size() == 2; }));
    EXPECT_EQ(level2.FrameAt(1), static_cast<uint32_t>(2 * BufferBytes / 4));

    // Closing the device stops capture on the connectors, takes them out of the message-loop count
    // and resets their displays.
    out->CloseDevice();
    EXPECT_FALSE(connector1->CaptureStarted());
    EXPECT_EQ(TMMConnector::ActiveMessageConnectors(), 0);
    EXPECT_GE(level2.resets, 1);
    SetWaveOutService(nullptr);
}

} // namespace
