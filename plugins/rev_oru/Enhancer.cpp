/*
 * Turns interleaved 16-bit mono or stereo frames into the enhanced, compressed and limited output,
 * one frame at a time. Process checks the block and calls Prepare whenever the rate or channel
 * count differs from the last block; Configure clears the stored rate to force this. Each frame
 * then goes through ProcessFrame, which mixes the dry input with bass harmonics, the beat-lifted
 * drum band, treble harmonics and ambience, and applies the drive. It then runs the compressor,
 * whose gain is recomputed every CompressorStep frames, and the look-ahead limiter, which delays
 * the audio so its gain can fall before a peak arrives. The constructor sizes every buffer for
 * MaxRate; Prepare only picks lengths within them, and Reset returns all state to rest.
 */
#include "plugins/rev_oru/Enhancer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

bool IsSubnormal(double value) {
    return std::fpclassify(value) == FP_SUBNORMAL;
}

bool IsSubnormal(float value) {
    return std::fpclassify(value) == FP_SUBNORMAL;
}

// The coefficient of a one-pole smoother with time constant `seconds`.
double Smoothing(double seconds, int32_t rate) {
    // Each frame keeps this share of the distance to its target, e^(-1/(seconds·rate)); at 48 kHz,
    // 0.5 ms gives exp(-1/24), about 0.959.
    return std::exp(-1.0 / (seconds * rate));
}

double Percent(int value) {
    // The setting is clamped before it is scaled, so 150 gives 1.0 and -5 gives 0.0.
    return std::clamp(value, 0, 100) / 100.0;
}

// The limiter aims here; the output is held to TEnhancer::OutputCeiling after it.
constexpr double LimiterCeiling = 0.8912509381337456; // -1 dBFS

// The program compressor: a soft knee of KneeWidth dB around Threshold, Ratio above it, on the
// peak-equivalent level of the mean square (a sine of peak A reads 20 log10 A).
constexpr double Threshold = -12.0;
constexpr double KneeWidth = 10.0;
constexpr double Ratio = 3.0;
// With a ratio of 3, each dB over the threshold is cut by 2/3 dB.
constexpr double Slope = 1.0 - 1.0 / Ratio;
// The mean square where the knee begins: 10^((Threshold - KneeWidth / 2) / 10) / 2. Below it
// the compressor leaves the gain alone without a logarithm per frame.
constexpr double KneeStartMeanSquare = 0.009976311574844399;

// Longest delays of the ambience at its largest room, in seconds.
constexpr double MaxPreDelay = 0.028;
constexpr double Diffuser1Length = 0.0050;
constexpr double Diffuser2Length = 0.0017;
constexpr double MaxComb1Length = 0.0697;
constexpr double MaxComb2Length = 0.0821;
constexpr double DiffuserGain = 0.6;

int LineFrames(double seconds, int32_t rate) {
    // The result is rounded and at least 1, so a line never has length 0; 0.0050 s at 48 kHz gives
    // 240 frames.
    return std::max(1, static_cast<int>(std::lround(seconds * rate)));
}

enum class FilterKind { LowPass, HighPass };

void Design(double& b0, double& b1, double& b2, double& a1, double& a2, FilterKind kind,
            double frequency, int32_t rate) {
    // The frequency is held between 10 Hz and 0.45 of the rate, so w0 stays below π; a 20 kHz
    // request at 22050 Hz is designed at 9922.5 Hz.
    frequency = std::clamp(frequency, 10.0, 0.45 * rate);
    const double w0 = 2 * std::numbers::pi * frequency / rate;
    const double alpha = std::sin(w0) / (2 * std::numbers::sqrt2 / 2); // Q = 1/sqrt(2)
    const double cosine = std::cos(w0);
    // Every coefficient is divided by a0, so Tick can work with a0 = 1; b2 equals b0 for both
    // kinds.
    const double a0 = 1 + alpha;
    if (kind == FilterKind::LowPass) {
        b0 = (1 - cosine) / 2 / a0;
        b1 = (1 - cosine) / a0;
    } else {
        b0 = (1 + cosine) / 2 / a0;
        b1 = -(1 + cosine) / a0;
    }
    b2 = b0;
    a1 = -2 * cosine / a0;
    a2 = (1 - alpha) / a0;
}

} // namespace

void TEnhancer::Biquad::Clear() {
    s1[0] = s1[1] = s2[0] = s2[1] = 0;
}

void TEnhancer::Line::SetLength(int frames) {
    // The length is clamped to the allocation made for MaxRate, so a lower rate uses only a prefix
    // of data; the contents are not cleared here, and the Reset at the end of Prepare clears them.
    length = std::clamp(frames, 1, static_cast<int>(data.size()));
    pos = 0;
}

void TEnhancer::Line::Clear() {
    std::fill(data.begin(), data.end(), 0.0f);
    pos = 0;
}

TEnhancer::TEnhancer() {
    // Every buffer is sized for MaxRate here, so Prepare and Process never allocate; at 384 kHz
    // the look-ahead is 576 frames.
    auto allocate = [](Line& line, double seconds) {
        line.data.assign(static_cast<std::size_t>(LineFrames(seconds, MaxRate)), 0.0f);
    };
    allocate(preDelay_, MaxPreDelay);
    allocate(diffuser1_, Diffuser1Length);
    allocate(diffuser2_, Diffuser2Length);
    allocate(comb1_, MaxComb1Length);
    allocate(comb2_, MaxComb2Length);
    const auto maxLookAhead = static_cast<std::size_t>(LookAheadFrames(MaxRate));
    // One slot more than the look-ahead, because a new entry is pushed before the stale front is
    // dropped.
    queueGain_.assign(maxLookAhead + 1, 1.0);
    queueIndex_.assign(maxLookAhead + 1, 0);
    boxValues_.assign(maxLookAhead, 1.0);
    // Two slots per frame, one per channel, whatever the channel count.
    delay_.assign(maxLookAhead * 2, 0.0);
}

int TEnhancer::LookAheadFrames(int32_t rate) {
    // At 48 kHz, 1.5 ms is 72 frames.
    return std::max(1, static_cast<int>(std::lround(LookAheadMilliseconds / 1000 * rate)));
}

void TEnhancer::Configure(const TEnhancerSettings& settings) {
    settings_ = settings;
    rate_ = 0; // prepared anew, from rest, by the next block
}

void TEnhancer::Prepare(int32_t rate, int32_t channels) {
    rate_ = rate;
    channels_ = channels;
    const TEnhancerSettings& s = settings_;

    dry_ = Percent(s.DrySignal);
    harmBassGain_ = 1.2 * Percent(s.HarmBass);
    drumBassGain_ = 2.0 * Percent(s.DrumBass);
    trebleGain_ = 1.0 * Percent(s.HarmTreble);
    ambienceGain_ = 0.5 * Percent(s.Ambience);
    // A volume of 60 gives a drive of 1 and 100 gives (100/60)^2, about 2.78; Boosted doubles the
    // drive.
    const double volume = std::clamp(s.Volume, 0, 100) / 60.0;
    drive_ = (s.Boosted != 0 ? 2.0 : 1.0) * volume * volume;

    // With the default range of 18, the bass band tops out at 95 Hz, and its harmonics are kept
    // between 95 and 380 Hz.
    const double bassTop = 50 + 250 * Percent(s.HarmBassRange);
    auto design = [rate](Biquad& filter, FilterKind kind, double frequency) {
        Design(filter.b0, filter.b1, filter.b2, filter.a1, filter.a2, kind, frequency, rate);
    };
    design(bassLow_, FilterKind::LowPass, bassTop);
    // The rectified low band holds its even harmonics and a DC part; keep the harmonics.
    design(bassHarmHigh_, FilterKind::HighPass, bassTop);
    design(bassHarmLow_, FilterKind::LowPass, 4 * bassTop);
    // With the default range of 20, the drum band tops out at 72 Hz.
    design(drumLow_, FilterKind::LowPass, 40 + 160 * Percent(s.DrumBassRange));
    const double trebleBottom = 1500 + 8500 * Percent(s.HarmTrebleRange);
    design(trebleHigh_, FilterKind::HighPass, trebleBottom);
    // The second high-pass, at the same frequency, removes the DC part that rectifying the treble
    // leaves.
    design(trebleHarmHigh_, FilterKind::HighPass, trebleBottom);

    fastAttack_ = Smoothing(0.0005, rate);
    fastRelease_ = Smoothing(0.015, rate);
    slowAttack_ = Smoothing(0.040, rate);
    slowRelease_ = Smoothing(0.150, rate);
    liftSmooth_ = Smoothing(0.002, rate);

    const double room = Percent(s.AmbienceRange);
    // An AmbienceRange of 30 gives a pre-delay of 14 ms, which is 672 frames at 48 kHz.
    preDelay_.SetLength(LineFrames(0.008 + 0.020 * room, rate));
    diffuser1_.SetLength(LineFrames(Diffuser1Length, rate));
    diffuser2_.SetLength(LineFrames(Diffuser2Length, rate));
    comb1_.SetLength(LineFrames(0.0297 + 0.040 * room, rate));
    comb2_.SetLength(LineFrames(0.0371 + 0.045 * room, rate));
    // The feedback rises from 0.45 to 0.8 with the room size.
    combFeedback_ = 0.45 + 0.35 * room;

    compDetect_ = Smoothing(0.020, rate);
    // Attack and release are applied once per CompressorStep frames, so the per-frame coefficient
    // is raised to that power to keep the same time constant.
    compAttack_ = std::pow(Smoothing(0.010, rate), CompressorStep);
    compRelease_ = std::pow(Smoothing(0.250, rate), CompressorStep);

    // The look-ahead is capped at the allocated box length, so neither the queue nor the delay
    // ring can be overrun.
    lookAhead_ = std::min(LookAheadFrames(rate), static_cast<int>(boxValues_.size()));
    limitRelease_ = Smoothing(0.060, rate);
    // Every filter and line starts from rest at the new rate.
    Reset();
}

void TEnhancer::Reset() {
    for (Biquad* filter :
         {&bassLow_, &bassHarmHigh_, &bassHarmLow_, &drumLow_, &trebleHigh_, &trebleHarmHigh_})
        filter->Clear();
    drumFast_ = drumSlow_ = drumLift_ = 0;
    for (Line* line : {&preDelay_, &diffuser1_, &diffuser2_, &comb1_, &comb2_})
        line->Clear();
    combDamp1_ = combDamp2_ = 0;
    compMeanSquare_ = 0;
    compGainDb_ = 0;
    compGain_ = 1;
    compGainStep_ = 0;
    queueHead_ = queueSize_ = 0;
    frameIndex_ = 0;
    limitGain_ = 1;
    std::fill(boxValues_.begin(), boxValues_.end(), 1.0);
    // All box values are 1, so their sum starts at lookAhead_ and the first frames pass at unity
    // gain.
    boxSum_ = lookAhead_;
    boxPos_ = 0;
    std::fill(delay_.begin(), delay_.end(), 0.0);
    delayPos_ = 0;
}

double TEnhancer::Ambience(double mono, double& left, double& right) {
    auto step = [](Line& line) { line.pos = line.pos + 1 == line.length ? 0 : line.pos + 1; };
    // The oldest sample is read before the new one is written, so a line of length N delays by
    // exactly N frames.
    float& pre = preDelay_.data[static_cast<std::size_t>(preDelay_.pos)];
    double signal = pre;
    pre = static_cast<float>(Flush(mono));
    step(preDelay_);
    // Each diffuser is an allpass: it feeds the stored sample back at +0.6 and takes the output at
    // -0.6, which smears transients with a flat magnitude response.
    for (Line* diffuser : {&diffuser1_, &diffuser2_}) {
        float& slot = diffuser->data[static_cast<std::size_t>(diffuser->pos)];
        const double stored = slot;
        const double fed = Flush(signal + DiffuserGain * stored);
        slot = static_cast<float>(fed);
        signal = stored - DiffuserGain * fed;
        step(*diffuser);
    }
    // Each comb feeds its output back through a one-pole low-pass (0.7 of the new value, 0.3 of
    // the old), so high frequencies die out faster than low ones.
    auto comb = [&](Line& line, double& damp) {
        float& slot = line.data[static_cast<std::size_t>(line.pos)];
        const double out = slot;
        damp = Flush(out * 0.7 + damp * 0.3);
        slot = static_cast<float>(Flush(signal + combFeedback_ * damp));
        step(line);
        return out;
    };
    const double first = comb(comb1_, combDamp1_);
    const double second = comb(comb2_, combDamp2_);
    // Each side subtracts a little of the other comb, so the two channels differ, while the return
    // value is their plain average.
    left = first - 0.3 * second;
    right = second - 0.3 * first;
    return 0.5 * (first + second);
}

void TEnhancer::UpdateCompressorGain() {
    double target = 0;
    // Below the knee's start, no logarithm is taken and the target is no reduction.
    if (compMeanSquare_ > KneeStartMeanSquare) {
        // This is the peak-equivalent level 10·log10(2·ms). A sine of peak 0.5 has a mean square
        // of 0.125 and reads -6.02 dB, which is 5.98 dB over the threshold. That is past the knee,
        // so the target is -3.99 dB.
        const double level = (10 / std::numbers::ln10) * std::log(2 * compMeanSquare_);
        const double over = level - Threshold;
        // The quadratic knee is 0 at over = -5 and meets the straight part at over = 5, where both
        // give -5·Slope.
        target = over >= KneeWidth / 2
                     ? -Slope * over
                     : -Slope * (over + KneeWidth / 2) * (over + KneeWidth / 2) / (2 * KneeWidth);
    }
    // When the compressor is fully released and wants no reduction, the gain is pinned at exactly
    // 1, so ProcessFrame skips the multiply.
    if (target == 0 && compGainDb_ == 0) {
        compGain_ = 1.0;
        compGainStep_ = 0.0;
        return;
    }
    compGainDb_ =
        target + (compGainDb_ - target) * (target < compGainDb_ ? compAttack_ : compRelease_);
    // Tiny residues are snapped to 0, so the early return above can be reached again after a
    // release.
    if (compGainDb_ > -1e-9)
        compGainDb_ = 0;
    const double next = std::exp(compGainDb_ * (std::numbers::ln10 / 20));
    // The linear gain glides from its present value to next over the CompressorStep frames before
    // the next update.
    compGainStep_ = (next - compGain_) / CompressorStep;
}

void TEnhancer::ProcessFrame(const double* in, double* out) {
    const int channels = channels_;

    // Drum bass: the low band of each channel, and one beat detector for both.
    double drum[2] = {0, 0};
    // Only the louder channel drives the detector, so both channels are lifted together.
    double drumPeak = 0;
    for (int c = 0; c < channels; ++c) {
        drum[c] = drumLow_.Tick(in[c], c);
        drumPeak = std::max(drumPeak, std::fabs(drum[c]));
    }
    drumFast_ = Flush(drumPeak +
                      (drumFast_ - drumPeak) * (drumPeak > drumFast_ ? fastAttack_ : fastRelease_));
    drumSlow_ = Flush(drumPeak +
                      (drumSlow_ - drumPeak) * (drumPeak > drumSlow_ ? slowAttack_ : slowRelease_));
    // How far the fast follower runs ahead of the slow one: 0 on steady sound, up to 1 on a
    // beat's onset.
    const double onset =
        drumFast_ > drumSlow_ ? (drumFast_ - drumSlow_) / (drumFast_ + TEnhancer::Tiny) : 0.0;
    // The lift is smoothed over 2 ms, so the drum gain does not jump when an onset starts.
    drumLift_ = Flush(onset + (drumLift_ - onset) * liftSmooth_);
    const double drumGain = drumBassGain_ * drumLift_;

    double ambience[2] = {0, 0};
    if (ambienceGain_ > 0) {
        // Ambience runs only when its level is above zero, and then on the average of the
        // channels; mono output takes the centre sum.
        double mono = 0;
        for (int c = 0; c < channels; ++c)
            mono += in[c];
        double left = 0;
        double right = 0;
        const double centre = Ambience(mono / channels, left, right);
        if (channels == 2) {
            ambience[0] = left;
            ambience[1] = right;
        } else {
            ambience[0] = centre;
        }
    }

    double meanSquare = 0;
    for (int c = 0; c < channels; ++c) {
        const double x = in[c];
        const double bass = bassLow_.Tick(x, c);
        // Full-wave rectifying the low band doubles its frequencies; the band-pass after it keeps
        // the harmonics between bassTop and 4·bassTop.
        const double bassHarmonics = bassHarmLow_.Tick(bassHarmHigh_.Tick(std::fabs(bass), c), c);
        const double treble = trebleHigh_.Tick(x, c);
        const double trebleHarmonics = trebleHarmHigh_.Tick(std::fabs(treble), c);
        const double mix = dry_ * x + harmBassGain_ * bassHarmonics + drumGain * drum[c] +
                           trebleGain_ * trebleHarmonics + ambienceGain_ * ambience[c];
        out[c] = mix * drive_;
        // The compressor measures the mix after drive, averaged over the channels.
        meanSquare += out[c] * out[c];
    }
    meanSquare /= channels;

    // Compressor: the level is followed at every frame, the gain worked out every
    // CompressorStep frames and glided to in between.
    compMeanSquare_ = Flush(meanSquare + (compMeanSquare_ - meanSquare) * compDetect_);
    // frameIndex_ still holds this frame's index here; it is advanced only in the limiter below.
    if (frameIndex_ % CompressorStep == 0)
        UpdateCompressorGain();
    if (compGain_ != 1.0 || compGainStep_ != 0.0) {
        compGain_ += compGainStep_;
        for (int c = 0; c < channels; ++c)
            out[c] *= compGain_;
    }

    // Limiter: the gain this frame needs enters the queue of the look-ahead's minimum.
    double peak = 0;
    for (int c = 0; c < channels; ++c)
        peak = std::max(peak, std::fabs(out[c]));
    const double need = peak > LimiterCeiling ? LimiterCeiling / peak : 1.0;
    const int capacity = static_cast<int>(queueGain_.size());
    // Back entries whose gain is not below the new need can never be the minimum again, so they
    // are dropped. The queue therefore increases from front to back, and its front is the window's
    // minimum.
    while (queueSize_ > 0 &&
           queueGain_[static_cast<std::size_t>((queueHead_ + queueSize_ - 1) % capacity)] >= need)
        --queueSize_;
    const auto back = static_cast<std::size_t>((queueHead_ + queueSize_) % capacity);
    queueGain_[back] = need;
    queueIndex_[back] = frameIndex_;
    ++queueSize_;
    // Entries older than lookAhead_ frames leave from the front; the new entry is never removed,
    // so the queue is never empty here.
    while (queueIndex_[static_cast<std::size_t>(queueHead_)] <= frameIndex_ - lookAhead_) {
        queueHead_ = (queueHead_ + 1) % capacity;
        --queueSize_;
    }
    ++frameIndex_;
    const double minimum = queueGain_[static_cast<std::size_t>(queueHead_)];
    // The gain drops to a lower minimum at once and rises towards a higher one with a 60 ms
    // release.
    limitGain_ = minimum < limitGain_ ? minimum : minimum - (minimum - limitGain_) * limitRelease_;
    // Averaged over the look-ahead, the gain reaches each frame's need by the time the frame
    // leaves the delay line, without a corner.
    double& oldest = boxValues_[static_cast<std::size_t>(boxPos_)];
    // This is a running sum of the last lookAhead_ gains, in which the newest value replaces the
    // oldest.
    boxSum_ += limitGain_ - oldest;
    oldest = limitGain_;
    boxPos_ = boxPos_ + 1 == lookAhead_ ? 0 : boxPos_ + 1;
    if ((frameIndex_ & 4095) == 0) {
        // The running sum is made exact again now and then, at the same frames whatever the
        // blocks are.
        boxSum_ = 0;
        for (int i = 0; i < lookAhead_; ++i)
            boxSum_ += boxValues_[static_cast<std::size_t>(i)];
    }
    // With L frames of look-ahead, a frame's need stays in the minimum for L frames. All L box
    // values are therefore at most that need when the frame leaves the L - 1 frame delay.
    const double gain = boxSum_ / lookAhead_;

    if (lookAhead_ > 1) {
        // The swap stores this frame and returns the one written lookAhead_ - 1 frames ago; with a
        // look-ahead of 1, the frame passes straight through.
        double* slot = &delay_[static_cast<std::size_t>(delayPos_ * 2)];
        for (int c = 0; c < channels; ++c)
            std::swap(slot[c], out[c]);
        delayPos_ = delayPos_ + 1 == lookAhead_ - 1 ? 0 : delayPos_ + 1;
    }
    for (int c = 0; c < channels; ++c)
        out[c] *= gain;
}

void TEnhancer::Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate) {
    // Any other buffer, layout or rate returns with the samples untouched.
    if (samples == nullptr || frames <= 0 || (channels != 1 && channels != 2) || rate < MinRate ||
        rate > MaxRate)
        return;
    // Configure sets rate_ to 0, so new settings also take this path.
    if (rate != rate_ || channels != channels_)
        Prepare(rate, channels);
    constexpr double Scale = 1.0 / 32768;
    constexpr double Ceiling = TEnhancer::OutputCeiling;
    for (int32_t frame = 0; frame < frames; ++frame) {
        int16_t* at = samples + static_cast<std::ptrdiff_t>(frame) * channels;
        double in[2] = {0, 0};
        double out[2] = {0, 0};
        for (int c = 0; c < channels; ++c)
            in[c] = at[c] * Scale;
        ProcessFrame(in, out);
        for (int c = 0; c < channels; ++c)
            at[c] = static_cast<int16_t>(std::lrint(std::clamp(out[c] * 32768, -Ceiling, Ceiling)));
    }
}

// Every state buffer is scanned in full, including any part beyond the length in use at this rate.
bool TEnhancer::HasSubnormalState() const {
    for (const Biquad* filter :
         {&bassLow_, &bassHarmHigh_, &bassHarmLow_, &drumLow_, &trebleHigh_, &trebleHarmHigh_})
        for (int c = 0; c < 2; ++c)
            if (IsSubnormal(filter->s1[c]) || IsSubnormal(filter->s2[c]))
                return true;
    for (double value : {drumFast_, drumSlow_, drumLift_, combDamp1_, combDamp2_, compMeanSquare_,
                         compGainDb_, compGain_, compGainStep_, limitGain_})
        if (IsSubnormal(value))
            return true;
    for (const Line* line : {&preDelay_, &diffuser1_, &diffuser2_, &comb1_, &comb2_})
        if (std::any_of(line->data.begin(), line->data.end(),
                        [](float value) { return IsSubnormal(value); }))
            return true;
    auto anySubnormal = [](const std::vector<double>& values) {
        return std::any_of(values.begin(), values.end(),
                           [](double value) { return IsSubnormal(value); });
    };
    return anySubnormal(delay_) || anySubnormal(boxValues_) || anySubnormal(queueGain_);
}
