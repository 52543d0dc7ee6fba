// The start point of a deep view, to as many bits as the view needs (MPFR). Made once and never
// changed, and shared by every copy of its view (the history, a new window, a run), so copying a
// view costs no big-number work and any thread may read it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <mpfr.h>

// The most decimal digits a deep coordinate may have where it is read (a dialog, a file, a
// command line), and the largest binary exponent a deep step may have.
constexpr std::size_t cchDeepDigitsMax = 100000;
constexpr long long iDeepExponentMax = 1000000;

class deepPoint {
public:
    mpfr_t x;
    mpfr_t y;

    ~deepPoint();
    deepPoint(const deepPoint&) = delete;
    deepPoint& operator=(const deepPoint&) = delete;

    // A copy of (xNew, yNew) rounded to iBits bits; null when memory is lacking.
    static std::shared_ptr<const deepPoint> make(const mpfr_t xNew, const mpfr_t yNew, long iBits);
    // The point read from two texts (decimal, or hexadecimal with "0x") at iBits bits; null when
    // either is not a whole finite number or memory is lacking.
    static std::shared_ptr<const deepPoint> parse(const char* pszX, const char* pszY, long iBits);

    long bits() const { return (long)mpfr_get_prec(x); }

private:
    explicit deepPoint(long iBits);
};

// An MPFR number for the length of a scope.
struct mpfrValue {
    mpfr_t v;
    explicit mpfrValue(long iBits) { mpfr_init2(v, (mpfr_prec_t)(iBits > 2 ? iBits : 2)); }
    ~mpfrValue() { mpfr_clear(v); }
    mpfrValue(const mpfrValue&) = delete;
    mpfrValue& operator=(const mpfrValue&) = delete;
};

// The number as a text that reads back to exactly its value: decimal with enough digits for its
// bits (bHex false) or hexadecimal with a binary exponent (bHex true). Empty when memory is
// lacking.
std::string mpfrText(const mpfr_t v, bool bHex);
// The text read into v (its precision as set) when the whole text is a finite number.
bool mpfrRead(const char* psz, mpfr_t v);
