// The spectrum transform against a direct discrete Fourier transform, its plans, and the window
// tables.
#include "monitor/MMFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double Pi = std::numbers::pi;

// X[k] for k = 0 .. N/2 - 1, in double precision.
std::vector<std::complex<double>> DirectTransform(const std::vector<float>& x) {
    const std::size_t n = x.size();
    // The angle table lets each product reuse an exact multiple of one base angle, taken modulo n
    // (n = 8, k = 3, i = 5 uses turn[15 % 8] = turn[7]), so phase error does not build up with k *
    // i.
    std::vector<std::complex<double>> turn(n); // e^(-2 pi i j / n)
    for (std::size_t j = 0; j < n; ++j)
        turn[j] = std::polar(1.0, -2 * Pi * static_cast<double>(j) / static_cast<double>(n));
    // Only bins 0 .. N/2 - 1 are computed, the bins that RealFFT packs into its N floats.
    std::vector<std::complex<double>> result(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        for (std::size_t i = 0; i < n; ++i)
            result[k] += static_cast<double>(x[i]) * turn[k * i % n];
    return result;
}

// A named test signal, where value(i, n) gives sample i of a block of n samples.
struct Signal {
    const char* name;
    std::function<float(int i, int n)> value;
};

// Runs every plan from 2 to 4096 points against six signals, comparing the packed output bin by
// bin with the double-precision reference.
TEST(RealFFT, EqualsTheDirectTransformToSinglePrecision) {
    // A fixed seed keeps the noise the same on every run. The noise lambda captures the generator
    // by reference, so each sample draws a new value.
    std::mt19937 random(12);
    std::uniform_real_distribution<float> noise(-1000, 1000);
    const std::vector<Signal> signals = {
        {"DC", [](int, int) { return 3.0f; }},
        {"cosine in bin 3",
         [](int i, int n) { return float(1000 * std::cos(2 * Pi * 3 * i / n)); }},
        {"sine in bin 1", [](int i, int n) { return float(1000 * std::sin(2 * Pi * i / n)); }},
        {"alternating", [](int i, int) { return i % 2 == 0 ? 250.0f : -250.0f; }},
        {"impulse at 1", [](int i, int) { return i == 1 ? 1.0f : 0.0f; }},
        {"noise", [&](int, int) { return noise(random); }},
    };
    for (int bits = 1; bits <= 12; ++bits) {
        const int n = 1 << bits;
        const TFFTPlanPtr plan(CreateFFTPlan(bits));
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->Length, static_cast<uint32_t>(n));
        for (const Signal& signal : signals) {
            std::vector<float> x(static_cast<std::size_t>(n));
            // The sum of the absolute sample values scales the tolerance below, because larger
            // inputs carry larger rounding errors.
            double total = 0;
            for (int i = 0; i < n; ++i) {
                x[static_cast<std::size_t>(i)] = signal.value(i, n);
                total += std::fabs(x[static_cast<std::size_t>(i)]);
            }
            const auto expected = DirectTransform(x);
            std::vector<float> data = x;
            // Direction 1 transforms in place. data[0] holds the real X[0], data[1] holds no bin,
            // and bin k sits at data[2k] (real part) and data[2k + 1] (imaginary part).
            RealFFT(plan.get(), data.data(), 1);
            // Rounding grows with the number of stages and the size of the values summed.
            const double tolerance = 4 * 1.2e-7 * (bits + 1) * total + 1e-6;
            SCOPED_TRACE(std::string(signal.name) + ", N = " + std::to_string(n));
            EXPECT_NEAR(data[0], expected[0].real(), tolerance);
            EXPECT_EQ(data[1], 0.0f) << "the value at N/2 is not kept";
            for (int k = 1; k < n / 2; ++k) {
                const auto bin = static_cast<std::size_t>(k);
                // ASSERT stops at the first bad bin, so a wrong plan reports one failure instead
                // of thousands.
                ASSERT_NEAR(data[2 * bin], expected[bin].real(), tolerance) << "re of bin " << k;
                ASSERT_NEAR(data[2 * bin + 1], expected[bin].imag(), tolerance)
                    << "im of bin " << k;
            }
        }
    }
}

TEST(RealFFT, KnownSignalsGiveTheirBinsExactly) {
    // The block is 128 points long, so a constant gives 2.5 * 128 = 320 in data[0].
    constexpr int bits = 7, n = 1 << bits;
    const TFFTPlanPtr plan(CreateFFTPlan(bits));
    auto transform = [&](const std::function<float(int)>& value) {
        std::vector<float> data(n);
        for (int i = 0; i < n; ++i)
            data[static_cast<std::size_t>(i)] = value(i);
        RealFFT(plan.get(), data.data(), 1);
        return data;
    };
    // N equal values: their sum in Data[0], nothing elsewhere.
    auto dc = transform([](int) { return 2.5f; });
    EXPECT_FLOAT_EQ(dc[0], 2.5f * n);
    for (int p = 1; p < n; ++p)
        EXPECT_NEAR(dc[static_cast<std::size_t>(p)], 0, 1e-3) << p;
    // A cosine and a sine of amplitude A in bin 5: A N / 2 in the real, -A N / 2 in the imaginary.
    const auto cosine = transform([](int i) { return float(100 * std::cos(2 * Pi * 5 * i / n)); });
    const auto sine = transform([](int i) { return float(100 * std::sin(2 * Pi * 5 * i / n)); });
    // With amplitude 100 in bin 5, the real part at data[10] is 100 * 128 / 2 = 6400. The sine
    // shows up as -6400 at data[11] because the kernel is e^(-i...).
    EXPECT_NEAR(cosine[10], 100 * n / 2, 1e-2);
    EXPECT_NEAR(cosine[11], 0, 1e-2);
    EXPECT_NEAR(sine[10], 0, 1e-2);
    EXPECT_NEAR(sine[11], -100 * n / 2, 1e-2);
    // Energy at N/2 only: nothing anywhere, Data[1] included.
    const auto alternating = transform([](int i) { return i % 2 == 0 ? 7.0f : -7.0f; });
    for (int p = 0; p < n; ++p)
        EXPECT_NEAR(alternating[static_cast<std::size_t>(p)], 0, 1e-3) << p;
}

TEST(RealFFT, TheInverseRestoresABlockWhoseNyquistValueIsPutBack) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1, 1);
    for (int bits : {1, 2, 3, 6, 12}) {
        const int n = 1 << bits;
        const TFFTPlanPtr plan(CreateFFTPlan(bits));
        std::vector<float> x(static_cast<std::size_t>(n));
        double nyquist = 0;
        for (int i = 0; i < n; ++i) {
            x[static_cast<std::size_t>(i)] = noise(random);
            // The alternating sum is X[N/2] computed directly, because the forward transform
            // leaves data[1] at zero.
            nyquist += (i % 2 == 0 ? 1 : -1) * x[static_cast<std::size_t>(i)];
        }
        std::vector<float> data = x;
        RealFFT(plan.get(), data.data(), 1);
        // Without this value the inverse would lack the N/2 component, and the block would come
        // back wrong.
        data[1] = static_cast<float>(nyquist);
        RealFFT(plan.get(), data.data(), -7); // clamped to -1
        // The output is compared with x unscaled, so the inverse includes the 1/N factor.
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(data[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-5)
                << "N = " << n << ", i = " << i;
    }
}

TEST(RealFFT, PlansExistForOneToThirtyOneBitsAndNothingIsDoneWithoutOne) {
    EXPECT_EQ(CreateFFTPlan(0), nullptr);
    EXPECT_EQ(CreateFFTPlan(32), nullptr);
    EXPECT_EQ(CreateFFTPlan(-1), nullptr);
    PFFTPlan plan = CreateFFTPlan(3);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->Bits, 3);
    EXPECT_FLOAT_EQ(plan->InvLength, 0.125f);
    // There are four entries, which are the 2-bit reversals of 0..3 (1 = 01 maps to 10 = 2).
    EXPECT_EQ(plan->BitReverse, (std::vector<uint32_t>{0, 2, 1, 3}));

    std::vector<float> data = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> before = data;
    // A missing plan, missing data or a zero direction each leaves the data untouched.
    RealFFT(nullptr, data.data(), 1);
    RealFFT(plan, nullptr, 1);
    RealFFT(plan, data.data(), 0);
    EXPECT_EQ(data, before);

    FreeFFTPlan(plan);
    // FreeFFTPlan takes the pointer by reference and clears it, so the second call has nothing to
    // free.
    EXPECT_EQ(plan, nullptr);
    FreeFFTPlan(plan); // an empty reference is ignored
}

TEST(WindowTable, KnownValues) {
    struct Case {
        TMMFFTWindow window;
        int bits;
        int index;
        int32_t value;
    };
    // Tables hold integers with the peak of 32767 at N/2. For example, Hanning with N = 8 and i =
    // 2 gives 0.5 - 0.5 cos(2π·2/8) = 0.5, which is 16384 after rounding. Hamming at i = 0 gives
    // 0.08 * 32767, which rounds to 2621. An unknown window value still writes 32767 at index 0.
    const std::vector<Case> cases = {
        {fwRectangular, 7, 0, 32767},
        {fwRectangular, 7, 77, 32767},
        {fwHamming, 7, 0, 2621},
        {fwHamming, 7, 64, 32767},
        {fwHamming, 2, 1, 17694},
        {fwHanning, 7, 0, 0},
        {fwHanning, 3, 2, 16384},
        {fwHanning, 7, 64, 32767},
        {fwBlackman, 7, 0, 0},
        {fwBlackman, 7, 64, 32767},
        {fwGaussian, 7, 0, 221},
        {fwGaussian, 7, 64, 32767},
        {fwWelch, 7, 0, 506},
        {fwWelch, 7, 64, 32767},
        {fwParzen, 7, 0, 254},
        {fwParzen, 7, 64, 32767},
        {static_cast<TMMFFTWindow>(99), 3, 0, 32767},
    };
    for (const Case& c : cases) {
        // Each entry starts at -1, so an entry that MakeWindowTable never writes would show up in
        // the check.
        std::vector<int32_t> table(std::size_t{1} << c.bits, -1);
        MakeWindowTable(table.data(), c.window, c.bits);
        EXPECT_EQ(table[static_cast<std::size_t>(c.index)], c.value)
            << "window " << c.window << ", N = " << (1 << c.bits) << ", i = " << c.index;
    }
    // Periodic: the window is symmetric about N/2, so i and N - i agree.
    std::vector<int32_t> hamming(256);
    MakeWindowTable(hamming.data(), fwHamming, 8);
    for (int i = 1; i < 128; ++i)
        EXPECT_EQ(hamming[static_cast<std::size_t>(i)], hamming[static_cast<std::size_t>(256 - i)])
            << i;
}

} // namespace
