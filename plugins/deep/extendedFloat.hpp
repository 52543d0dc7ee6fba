// Extended-range numbers for the deep entry: a double mantissa with a separate 64-bit binary
// exponent, real (fx) and complex (cfx, one exponent for both parts). They reach far below
// the double range (a view 1e-10000 wide has pixel steps near 2^-33000) with a double's
// precision.
//
// Everything here is plain arithmetic and bit operations, inline: the line entry uses it and
// must call no library function (no ldexp, frexp or libm), since its thread may be killed at any
// instruction.
#pragma once

#include <bit>
#include <cstdint>

namespace tessra::deep {

// The exponent that zero carries: far below any real value, so that aligning a sum drops it,
// and small enough that a few products of zeros do not wrap.
constexpr std::int64_t iZeroExp = -(std::int64_t(1) << 50);

// 2^e as a double, built from its bits; e in [-1022, 1023].
inline double powerOfTwo(std::int64_t e) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// The biased exponent field of a double (0 for zero and subnormals, 2047 for inf and NaN).
inline int exponentField(double d) {
    return static_cast<int>((std::bit_cast<std::uint64_t>(d) >> 52) & 0x7ff);
}

// A double scaled by 2^e with e in [-2044, 2046]: two steps, so neither factor leaves the range.
inline double scaled(double d, std::int64_t e) {
    if (e > 1023) {
        d *= powerOfTwo(1023);
        e -= 1023;
    } else if (e < -1022) {
        d *= powerOfTwo(-1022);
        e += 1022;
    }
    return d * powerOfTwo(e);
}

// m * 2^e with 1 <= |m| < 2, or m = 0 and e = iZeroExp.
struct fx {
    double m;
    std::int64_t e;
};

// (re + i im) * 2^e with max(|re|, |im|) in [1, 2), or both 0 and e = iZeroExp.
struct cfx {
    double re;
    double im;
    std::int64_t e;
};

// Brings a mantissa pair into [1, 2) by the larger part's exponent. Parts must be finite;
// a subnormal pair is first lifted into the normal range.
inline cfx normalized(double re, double im, std::int64_t e) {
    int iField = exponentField(re) > exponentField(im) ? exponentField(re) : exponentField(im);
    if (iField == 0) {
        if (re == 0.0 && im == 0.0)
            return {0.0, 0.0, iZeroExp};
        re *= powerOfTwo(64);
        im *= powerOfTwo(64);
        e -= 64;
        iField = exponentField(re) > exponentField(im) ? exponentField(re) : exponentField(im);
    }
    return {scaled(re, 1023 - iField), scaled(im, 1023 - iField), e + (iField - 1023)};
}

inline fx normalized(double m, std::int64_t e) {
    const cfx c = normalized(m, 0.0, e);
    return {c.re, c.e};
}

inline cfx toCfx(double re, double im) {
    return normalized(re, im, 0);
}

// The value as a double: 0 below 2^-1022 (the callers only need it where it is larger).
inline double toDouble(const fx& a) {
    return a.e < -1022 ? 0.0 : a.e > 1023 ? a.m * powerOfTwo(1023) * 2.0 : a.m * powerOfTwo(a.e);
}

inline void toDoubles(const cfx& a, double* pdRe, double* pdIm) {
    if (a.e < -1022) {
        *pdRe = 0.0;
        *pdIm = 0.0;
        return;
    }
    const double dScale = a.e > 1023 ? powerOfTwo(1023) * 2.0 : powerOfTwo(a.e);
    *pdRe = a.re * dScale;
    *pdIm = a.im * dScale;
}

inline cfx operator*(const cfx& a, const cfx& b) {
    return normalized(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re, a.e + b.e);
}

inline cfx square(const cfx& a) {
    return normalized(a.re * a.re - a.im * a.im, 2.0 * a.re * a.im, 2 * a.e);
}

inline cfx operator+(const cfx& a, const cfx& b) {
    const std::int64_t d = a.e - b.e;
    if (d >= 64)
        return a;
    if (d <= -64)
        return b;
    if (d >= 0) {
        const double s = powerOfTwo(-d);
        return normalized(a.re + b.re * s, a.im + b.im * s, a.e);
    }
    const double s = powerOfTwo(d);
    return normalized(a.re * s + b.re, a.im * s + b.im, b.e);
}

inline cfx scaledBy2(const cfx& a) {
    return {a.re, a.im, a.e + 1};
}

// |a|^2.
inline fx norm(const cfx& a) {
    return normalized(a.re * a.re + a.im * a.im, 2 * a.e);
}

inline fx operator*(const fx& a, const fx& b) {
    return normalized(a.m * b.m, a.e + b.e);
}

inline fx operator+(const fx& a, const fx& b) {
    const cfx c = cfx{a.m, 0.0, a.e} + cfx{b.m, 0.0, b.e};
    return {c.re, c.e};
}

inline fx operator-(const fx& a) {
    return {-a.m, a.e};
}

// a < b for numbers of any sign.
inline bool operator<(const fx& a, const fx& b) {
    if ((a.m < 0.0) != (b.m < 0.0) || a.m == 0.0 || b.m == 0.0)
        return a.m < b.m;
    if (a.e != b.e)
        return (a.e < b.e) != (a.m < 0.0);
    return a.m < b.m;
}

} // namespace tessra::deep
