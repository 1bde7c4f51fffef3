// The spectrum transform of the light show: a plan per transform length, an in-place real-input
// fast Fourier transform in single precision, and the window shapes as integer tables.
//
// Forward, a block of N reals x[0..N-1] becomes X[k] = sum of x[n] e^(-2 pi i k n / N), unscaled:
//   Data[0] = X[0], Data[1] = 0 (X[N/2] is not kept), Data[2k], Data[2k+1] = Re, Im of X[k] for
//   k = 1 .. N/2 - 1.
// Inverse, the same layout is read back, with Data[1] taken as the real X[N/2]; the result is
// scaled by 1/N, so that a forward block whose Data[1] holds X[N/2] again comes back as it was.
//
// Threading: a plan is read-only once made; any thread may transform with it, one block per call.
// The transform allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct FFTPlan {
    int32_t Bits = 0;    // m, with Length = 2^m
    uint32_t Length = 0; // N (up to 2^31, so unsigned)
    float InvLength = 0; // 1 / N
    // N/2 entries: entry i is i with its m - 1 low bits in reverse order.
    std::vector<uint32_t> BitReverse;
    // N/8 records, k = 0 .. N/8 - 1, for the N/2-point complex transform (theta = 4 pi / N):
    // cos(k theta), -sin(k theta), cos(3k theta), -sin(3k theta).
    std::vector<std::array<float, 4>> Twiddle;
    // N/4 records, record k - 1 for k = 1 .. N/4: cos(2 pi k / N) / 2, 1/2 - sin(2 pi k / N) / 2.
    std::vector<std::array<float, 2>> Split;
};
using PFFTPlan = FFTPlan*;

// A plan for 2^bits points; nullptr when bits is not in 1..31. Throws std::bad_alloc when the
// tables cannot be had.
PFFTPlan CreateFFTPlan(int32_t bits);
// Frees the plan and sets the reference to nullptr; nullptr is ignored.
void FreeFFTPlan(PFFTPlan& plan);

struct FFTPlanDeleter {
    void operator()(FFTPlan* plan) const {
        PFFTPlan owned = plan;
        FreeFFTPlan(owned);
    }
};
using TFFTPlanPtr = std::unique_ptr<FFTPlan, FFTPlanDeleter>;

// Transforms the plan's N values at data in place. direction is clamped to -1..1: 1 forward,
// -1 inverse, 0 leaves the block as it is. A null plan or data does nothing.
void RealFFT(const FFTPlan* plan, float* data, int direction);

// A whole number underneath, so that any value can be stored; those outside the shapes below
// are taken as a rectangle.
enum TMMFFTWindow : int {
    fwRectangular,
    fwHamming,
    fwHanning,
    fwBlackman,
    fwGaussian,
    fwWelch,
    fwParzen
};

// The window's value at index i of n (periodic in n: i = n would repeat i = 0).
float WindowValue(TMMFFTWindow window, int32_t i, int32_t n);
// Fills 2^bits entries (bits 0..30): entry i = Floor(WindowValue(window, i, 2^bits) x 32767 + 0.5).
void MakeWindowTable(int32_t* table, TMMFFTWindow window, int32_t bits);
