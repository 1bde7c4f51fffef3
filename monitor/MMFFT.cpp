#include "monitor/MMFFT.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

// ---- the plan -------------------------------------------------------------------------------

PFFTPlan CreateFFTPlan(int32_t bits) {
    if (bits < 1 || bits > 31)
        return nullptr;
    auto plan = std::make_unique<FFTPlan>();
    const uint32_t n = uint32_t{1} << bits;
    const uint32_t half = n / 2;
    plan->Bits = bits;
    plan->Length = n;
    plan->InvLength = static_cast<float>(1.0L / n);

    plan->BitReverse.resize(half);
    const int32_t reversedBits = bits - 1;
    for (uint32_t i = 0; i < half; ++i) {
        uint32_t reversed = 0;
        for (int32_t bit = 0; bit < reversedBits; ++bit)
            reversed |= ((i >> bit) & 1u) << (reversedBits - 1 - bit);
        plan->BitReverse[i] = reversed;
    }

    // Both tables by repeated rotation through their first angle step, in extended precision:
    // a few hundred steps lose nothing that single precision could keep.
    using Real = long double;
    const Real pi = std::numbers::pi_v<long double>;
    {
        const Real theta = 4 * pi / n;
        const Real c1 = std::cos(theta), s1 = -std::sin(theta);
        const Real c3 = std::cos(3 * theta), s3 = -std::sin(3 * theta);
        Real wr = 1, wi = 0, w3r = 1, w3i = 0;
        plan->Twiddle.resize(n / 8);
        for (auto& record : plan->Twiddle) {
            record = {static_cast<float>(wr), static_cast<float>(wi), static_cast<float>(w3r),
                      static_cast<float>(w3i)};
            const Real nextR = wr * c1 - wi * s1;
            wi = wr * s1 + wi * c1;
            wr = nextR;
            const Real next3R = w3r * c3 - w3i * s3;
            w3i = w3r * s3 + w3i * c3;
            w3r = next3R;
        }
    }
    {
        const Real phi = 2 * pi / n;
        const Real c1 = std::cos(phi), s1 = std::sin(phi);
        Real c = c1, s = s1;
        plan->Split.resize(n / 4);
        for (auto& record : plan->Split) {
            record = {static_cast<float>(c / 2), static_cast<float>(0.5L - s / 2)};
            const Real next = c * c1 - s * s1;
            s = c * s1 + s * c1;
            c = next;
        }
    }
    return plan.release();
}

void FreeFFTPlan(PFFTPlan& plan) {
    delete plan;
    plan = nullptr;
}

// ---- the transform --------------------------------------------------------------------------

namespace {

// Split-radix decimation in frequency over len complex values (interleaved re, im), leaving the
// result in bit-reversed order. twiddle[k * stride] holds W^k and W^3k of this length, W being
// e^(-2 pi i / len).
void SplitRadix(float* data, uint32_t len, uint32_t stride, const std::array<float, 4>* twiddle) {
    if (len < 2)
        return;
    if (len == 2) {
        const float r = data[0] - data[2], i = data[1] - data[3];
        data[0] += data[2];
        data[1] += data[3];
        data[2] = r;
        data[3] = i;
        return;
    }
    const uint32_t quarter = len / 4;
    for (uint32_t k = 0; k < quarter; ++k) {
        float* x0 = data + 2 * k;
        float* x1 = x0 + 2 * quarter;
        float* x2 = x1 + 2 * quarter;
        float* x3 = x2 + 2 * quarter;
        // a = x0 - x2 and b = x1 - x3; the even outputs take the sums.
        const float ar = x0[0] - x2[0], ai = x0[1] - x2[1];
        const float br = x1[0] - x3[0], bi = x1[1] - x3[1];
        x0[0] += x2[0];
        x0[1] += x2[1];
        x1[0] += x3[0];
        x1[1] += x3[1];
        // Outputs 4j + 1 from (a - ib) W^k, outputs 4j + 3 from (a + ib) W^3k.
        const float ur = ar + bi, ui = ai - br;
        const float vr = ar - bi, vi = ai + br;
        const std::array<float, 4>& w = twiddle[static_cast<std::size_t>(k) * stride];
        x2[0] = ur * w[0] - ui * w[1];
        x2[1] = ur * w[1] + ui * w[0];
        x3[0] = vr * w[2] - vi * w[3];
        x3[1] = vr * w[3] + vi * w[2];
    }
    SplitRadix(data, len / 2, stride * 2, twiddle);
    SplitRadix(data + 2 * (len / 2), quarter, stride * 4, twiddle);
    SplitRadix(data + 2 * (len / 2 + quarter), quarter, stride * 4, twiddle);
}

// The complex transform of the plan's N/2 values, in natural order.
void ComplexForward(const FFTPlan& plan, float* data) {
    const uint32_t half = plan.Length / 2;
    SplitRadix(data, half, 1, plan.Twiddle.data());
    for (uint32_t i = 0; i < half; ++i) {
        const uint32_t j = plan.BitReverse[i];
        if (j > i) {
            std::swap(data[2 * i], data[2 * j]);
            std::swap(data[2 * i + 1], data[2 * j + 1]);
        }
    }
}

void Forward(const FFTPlan& plan, float* data) {
    // The N reals as N/2 complex values z[n] = x[2n] + i x[2n + 1].
    ComplexForward(plan, data);
    const uint32_t half = plan.Length / 2;
    const uint32_t quarter = plan.Length / 4;
    data[0] += data[1];
    data[1] = 0;
    // X[k] = Zc + P (Z - Zc) and X[N/2 - k] = conj(Z - P (Z - Zc)), with Z = Z[k],
    // Zc = conj Z[N/2 - k] and P = 1/2 - sin/2 - i cos/2 of 2 pi k / N.
    for (uint32_t k = 1; k < quarter; ++k) {
        float* low = data + 2 * k;
        float* high = data + 2 * (half - k);
        const float zr = low[0], zi = low[1];
        const float cr = high[0], ci = -high[1];
        const float dr = zr - cr, di = zi - ci;
        const float pr = plan.Split[k - 1][1], pi = -plan.Split[k - 1][0];
        const float tr = pr * dr - pi * di, ti = pr * di + pi * dr;
        low[0] = cr + tr;
        low[1] = ci + ti;
        high[0] = zr - tr;
        high[1] = -(zi - ti);
    }
    if (quarter > 0)
        data[2 * quarter + 1] = -data[2 * quarter + 1]; // X[N/4] = conj Z[N/4]
}

void Inverse(const FFTPlan& plan, float* data) {
    const uint32_t half = plan.Length / 2;
    const uint32_t quarter = plan.Length / 4;
    // Twice the spectrum of z: 2Z[k] = 2 (Yc + Q (X - Yc)) and 2Z[N/2 - k] = 2 conj(X - Q (X -
    // Yc)), with X = X[k], Yc = conj X[N/2 - k] and Q = conj P; 2Z[0] from X[0] and X[N/2].
    const float first = data[0], middle = data[1];
    data[0] = first + middle;
    data[1] = first - middle;
    for (uint32_t k = 1; k < quarter; ++k) {
        float* low = data + 2 * k;
        float* high = data + 2 * (half - k);
        const float xr = low[0], xi = low[1];
        const float yr = high[0], yi = -high[1];
        const float dr = xr - yr, di = xi - yi;
        const float qr = plan.Split[k - 1][1], qi = plan.Split[k - 1][0];
        const float tr = qr * dr - qi * di, ti = qr * di + qi * dr;
        low[0] = 2 * (yr + tr);
        low[1] = 2 * (yi + ti);
        high[0] = 2 * (xr - tr);
        high[1] = -2 * (xi - ti);
    }
    if (quarter > 0) {
        data[2 * quarter] *= 2;
        data[2 * quarter + 1] *= -2;
    }
    // The inverse complex transform as conj(forward(conj)), then 1/N.
    for (uint32_t i = 0; i < half; ++i)
        data[2 * i + 1] = -data[2 * i + 1];
    ComplexForward(plan, data);
    for (uint32_t i = 0; i < half; ++i) {
        data[2 * i] *= plan.InvLength;
        data[2 * i + 1] *= -plan.InvLength;
    }
}

} // namespace

void RealFFT(const FFTPlan* plan, float* data, int direction) {
    if (plan == nullptr || data == nullptr)
        return;
    direction = std::clamp(direction, -1, 1);
    if (direction > 0)
        Forward(*plan, data);
    else if (direction < 0)
        Inverse(*plan, data);
}

// ---- windows --------------------------------------------------------------------------------

float WindowValue(TMMFFTWindow window, int32_t i, int32_t n) {
    using Real = long double;
    const Real pi = std::numbers::pi_v<long double>;
    const Real x = i, length = n;
    Real value = 1;
    switch (window) {
    case fwRectangular:
        break;
    case fwHamming:
        value = 0.54L - 0.46L * std::cos(2 * pi * x / length);
        break;
    case fwHanning:
        value = 0.5L - 0.5L * std::cos(2 * pi * x / length);
        break;
    case fwBlackman:
        value =
            0.42L - 0.5L * std::cos(2 * pi * x / length) + 0.08L * std::cos(4 * pi * x / length);
        break;
    case fwGaussian: {
        const Real d = 2 * x - length;
        value = std::exp(-5 * d * d / (length * length));
        break;
    }
    case fwWelch: {
        const Real d = (2 * x - length) / (length + 1);
        value = 1 - d * d;
        break;
    }
    case fwParzen:
        value = 1 - std::fabs((2 * x - length) / (length + 1));
        break;
    }
    return static_cast<float>(value);
}

void MakeWindowTable(int32_t* table, TMMFFTWindow window, int32_t bits) {
    if (table == nullptr || bits < 0 || bits > 30)
        return;
    const int32_t n = int32_t{1} << bits;
    for (int32_t i = 0; i < n; ++i)
        table[i] = static_cast<int32_t>(
            std::floor(static_cast<double>(WindowValue(window, i, n)) * 32767 + 0.5));
}
