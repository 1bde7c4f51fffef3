/*
 * Appends benchmark time stamps as JSON lines to a file, one log existing only when built from the
 * environment variable. Watch hooks a window's paints through an event filter and sets the
 * output's buffer-filled callback. BeginFire arms a one-shot capture of the first buffer write,
 * which BufferWritten claims from any thread. EndFire disarms and writes both elapsed times.
 */
#include "app/TimingLog.h"

#include "output/MMWavOut.h"

#include <QEvent>

#include <cstdio>
#include <cstdlib>
#include <ctime>

std::unique_ptr<TTimingLog> TTimingLog::FromEnvironment() {
    const char* path = std::getenv("TESSARO_TIMING_LOG");
    if (path == nullptr || *path == '\0')
        return nullptr;
    try {
        return std::make_unique<TTimingLog>(path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessaro: TESSARO_TIMING_LOG: %s\n", error.what());
        return nullptr;
    }
}

TTimingLog::TTimingLog(const std::string& path)
    : file_(OpenOutputFile(path, TOutputMode::Append)) {}

TTimingLog::~TTimingLog() = default;

void TTimingLog::Watch(QObject* window, TMMWaveOut* output) {
    window->installEventFilter(this);
    output->OnBufferFilled = [this](TObject*, PMMChainHdr) { BufferWritten(); };
}

void TTimingLog::BeginFire(int slot) {
    slot_ = slot;
    firstWrite_.store(-1, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_relaxed);
    fireStart_ = Clock::now();
}

void TTimingLog::BufferWritten() {
    if (!armed_.load(std::memory_order_relaxed))
        return;
    int64_t none = -1;
    const int64_t now = Clock::now().time_since_epoch().count();
    // Only the first write since BeginFire stores its time: later calls find firstWrite_ no longer
    // -1, and the cleared flag makes them return early.
    if (firstWrite_.compare_exchange_strong(none, now, std::memory_order_relaxed))
        armed_.store(false, std::memory_order_relaxed);
}

void TTimingLog::EndFire() {
    const Clock::time_point running = Clock::now();
    armed_.store(false, std::memory_order_relaxed);
    const int64_t first = firstWrite_.load(std::memory_order_relaxed);
    auto ms = [this](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - fireStart_).count();
    };
    // firstWrite_ holds Clock ticks, so rebuilding a time point gives, for example, 2.5 for a
    // write 2.5 ms after fireStart_; -1 means no buffer was written.
    const double firstMs = first < 0 ? -1.0 : ms(Clock::time_point(Clock::duration(first)));
    char line[160];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"fire\",\"slot\":%d,\"first_write_ms\":%.3f,\"running_ms\":%.3f}",
                  slot_, firstMs, ms(running));
    Append(line);
}

bool TTimingLog::eventFilter(QObject* watched, QEvent* event) {
    // painted_ limits this to a single paint across all watched objects; the event is never
    // filtered out.
    if (!painted_ && event->type() == QEvent::Paint) {
        painted_ = true;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char line[96];
        std::snprintf(line, sizeof line, "{\"event\":\"painted\",\"realtime_ns\":%lld}",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        Append(line);
    }
    return QObject::eventFilter(watched, event);
}

void TTimingLog::Append(const std::string& line) {
    std::fputs(line.c_str(), file_.get());
    std::fputc('\n', file_.get());
    // Flushing each line makes it reach the file as soon as it is logged.
    std::fflush(file_.get());
}
