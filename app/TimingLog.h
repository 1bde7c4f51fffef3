// Time stamps for the benchmarks in bench/. When the environment variable TESSARO_TIMING_LOG
// names a file, the program appends one JSON line to it per event:
//   {"event":"painted","realtime_ns":N}             the main window's first paint
//   {"event":"fire","slot":S,"first_write_ms":A,"running_ms":B}
//                                                   a Play, from its handler's start to the first
//                                                   buffer written to the device (A) and to the
//                                                   device running with its queue full (B)
// Without the variable nothing is recorded and nothing is hooked. The file must be a regular
// file or a new one (see OpenOutputFile); anything else is refused with a line on the error
// output, and the program runs without the log.
//
// Threading: everything runs on the main thread except BufferWritten, which the output calls
// on whichever thread writes a buffer.
#pragma once

#include "platform/OutputFile.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

class TMMWaveOut;

class TTimingLog : public QObject {
public:
    // nullptr when TESSARO_TIMING_LOG is not set or its file cannot be used.
    static std::unique_ptr<TTimingLog> FromEnvironment();
    // Appends to the file at path; throws std::runtime_error when it cannot be used.
    explicit TTimingLog(const std::string& path);
    ~TTimingLog() override;

    // Notes the first paint of window and every buffer the output writes.
    void Watch(QObject* window, TMMWaveOut* output);
    void BeginFire(int slot);
    void EndFire();
    void BufferWritten();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using Clock = std::chrono::steady_clock;
    void Append(const std::string& line);

    TFilePtr file_;
    bool painted_ = false;
    int slot_ = 0;
    Clock::time_point fireStart_{};
    // Nanoseconds since the epoch of Clock of the first buffer written since BeginFire, -1
    // while none was. Relaxed: the main thread reads it after StartDevice has written its first
    // buffer on the main thread itself; a later write from the service thread is not needed.
    std::atomic<int64_t> firstWrite_{-1};
    std::atomic<bool> armed_{false}; // relaxed: a flag read with firstWrite_ as above
};
