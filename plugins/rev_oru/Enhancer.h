// The shipped effect: a broadcast-style enhancer followed by a program compressor and a
// look-ahead peak limiter, on 16-bit mono or stereo at any rate up to MaxRate.
//
//   input ─┬─ dry share ──────────────────────────────┐
//          ├─ harmonic bass: harmonics of the low band ┤
//          ├─ drum bass: the low band, lifted on beats ┼─ boosted drive ─ volume ─ compressor
//          ├─ treble exciter: harmonics of the highs   ┤                            ─ limiter
//          └─ ambience: short diffuse reflections ─────┘
//
// The output never exceeds OutputCeiling (-0.5 dBFS) for any input; with the default settings a
// tone well below full scale keeps its level, and digital silence stays digital silence.
//
// Threading: one thread at a time (the module's Init on the main thread, Process on the output's
// service thread, never at once). Allocation: only in the constructor; Process allocates
// nothing. Values that decay towards zero are flushed to zero before they become subnormal.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// The module's settings, each 0..100 (the value names of the module's registry key).
struct TEnhancerSettings {
    int HarmBass = 33;        // "Harm Bass": level of the harmonics added to the low band
    int HarmBassRange = 18;   // "Harm Bass range": top of that band, 50..300 Hz
    int DrumBass = 33;        // "Drum Bass": lift of the low band on beats
    int DrumBassRange = 20;   // "Drum Bass range": top of that band, 40..200 Hz
    int HarmTreble = 29;      // "Harm Treble": level of the harmonics added to the highs
    int HarmTrebleRange = 38; // "Harm Treble Range": bottom of the highs, 1.5..10 kHz
    int Ambience = 0;         // "Ambience": level of the reflections
    int AmbienceRange = 30;   // "Ambience Range": size of the room
    int DrySignal = 100;      // "Dry Signal": share of the untouched input
    int Boosted = 0;          // "Boosted": any value but 0 drives the compressor 6 dB harder
    int Volume = 60;          // "Volume": 60 = unity, 0 = silent, 100 = +8.9 dB (gain (v/60)^2)
};

class TEnhancer {
public:
    static constexpr int MaxRate = 384000;
    static constexpr int MinRate = 1000;
    static constexpr double LookAheadMilliseconds = 1.5;
    // The limiter aims at -1 dBFS; every output sample is held to -0.5 dBFS.
    static constexpr int16_t OutputCeiling = 30934; // 32767 * 10^(-0.5 / 20), rounded down

    TEnhancer();

    // Takes new settings; they apply from the next block, which begins from rest.
    void Configure(const TEnhancerSettings& settings);
    const TEnhancerSettings& Settings() const { return settings_; }

    // Processes frames of interleaved 16-bit samples in place. Mono and stereo at MinRate to
    // MaxRate are processed; anything else passes untouched.
    void Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate);
    // Back to rest: empty delay lines, no gain reduction.
    void Reset();

    // Frames by which the output follows the input at a rate.
    static int LookAheadFrames(int32_t rate);
    // For the tests: a value of the processing state is subnormal.
    bool HasSubnormalState() const;
    // The compressor's gain reduction now, in dB (0 or below).
    double CompressorGainDb() const { return compGainDb_; }

private:
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double s1[2] = {0, 0}, s2[2] = {0, 0};
        double Tick(double x, int channel) {
            const double y = b0 * x + s1[channel];
            s1[channel] = Flush(b1 * x - a1 * y + s2[channel]);
            s2[channel] = Flush(b2 * x - a2 * y);
            return y;
        }
        void Clear();
    };
    // A delay line of a fixed length in frames, mono.
    struct Line {
        std::vector<float> data;
        int length = 1;
        int pos = 0;
        void SetLength(int frames);
        void Clear();
    };

    void Prepare(int32_t rate, int32_t channels);
    double Ambience(double mono, double& left, double& right);
    void ProcessFrame(const double* in, double* out);
    void UpdateCompressorGain();

    // Values below this are inaudible by far (-500 dB) and are set to zero before they can decay
    // into the subnormal range, where the processor slows down a hundredfold.
    static constexpr double Tiny = 1e-25;
    static double Flush(double value) { return std::fabs(value) < Tiny ? 0.0 : value; }
    static constexpr int CompressorStep = 8;

    TEnhancerSettings settings_;
    int32_t rate_ = 0;
    int32_t channels_ = 0;

    // Enhancer gains, from the settings.
    double dry_ = 1, harmBassGain_ = 0, drumBassGain_ = 0, trebleGain_ = 0, ambienceGain_ = 0;
    double drive_ = 1;

    Biquad bassLow_, bassHarmHigh_, bassHarmLow_; // harmonic bass
    Biquad drumLow_;                              // drum bass
    Biquad trebleHigh_, trebleHarmHigh_;          // treble exciter
    // Drum bass beat detector: a fast and a slow follower of the low band, and the lift.
    double drumFast_ = 0, drumSlow_ = 0, drumLift_ = 0;
    double fastAttack_ = 0, fastRelease_ = 0, slowAttack_ = 0, slowRelease_ = 0, liftSmooth_ = 0;

    // Ambience: pre-delay, two diffusers, two damped combs.
    Line preDelay_, diffuser1_, diffuser2_, comb1_, comb2_;
    double combFeedback_ = 0, combDamp1_ = 0, combDamp2_ = 0;

    // Compressor: mean square of the mix, gain reduction in dB, the gain now and its glide.
    double compMeanSquare_ = 0, compGainDb_ = 0, compGain_ = 1, compGainStep_ = 0;
    double compDetect_ = 0, compAttack_ = 0, compRelease_ = 0;

    // Limiter: the gain each input frame needs, its minimum over the look-ahead (a monotonic
    // queue), released and averaged over the look-ahead; the frames wait in a delay line.
    int lookAhead_ = 1;
    std::vector<double> queueGain_;
    std::vector<int64_t> queueIndex_;
    int queueHead_ = 0, queueSize_ = 0;
    int64_t frameIndex_ = 0;
    double limitGain_ = 1, limitRelease_ = 0;
    std::vector<double> boxValues_;
    double boxSum_ = 0;
    int boxPos_ = 0;
    std::vector<double> delay_; // lookAhead_ - 1 frames of two channels
    int delayPos_ = 0;
};
