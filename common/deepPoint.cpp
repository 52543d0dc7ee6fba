// Deep points: the start points of deep views in MPFR, and their exact texts.
#include "common/deepPoint.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

deepPoint::deepPoint(long iBits) {
    mpfr_init2(x, (mpfr_prec_t)iBits);
    mpfr_init2(y, (mpfr_prec_t)iBits);
}

deepPoint::~deepPoint() {
    mpfr_clear(x);
    mpfr_clear(y);
}

std::shared_ptr<const deepPoint> deepPoint::make(const mpfr_t xNew, const mpfr_t yNew, long iBits) {
    if (iBits < MPFR_PREC_MIN)
        iBits = MPFR_PREC_MIN;
    std::shared_ptr<deepPoint> p(new (std::nothrow) deepPoint(iBits));
    if (!p)
        return nullptr;
    mpfr_set(p->x, xNew, MPFR_RNDN);
    mpfr_set(p->y, yNew, MPFR_RNDN);
    return p;
}

std::shared_ptr<const deepPoint> deepPoint::parse(const char* pszX, const char* pszY, long iBits) {
    if (iBits < MPFR_PREC_MIN)
        iBits = MPFR_PREC_MIN;
    std::shared_ptr<deepPoint> p(new (std::nothrow) deepPoint(iBits));
    if (!p || !mpfrRead(pszX, p->x) || !mpfrRead(pszY, p->y))
        return nullptr;
    return p;
}

std::string mpfrText(const mpfr_t v, bool bHex) {
    char* psz = nullptr;
    int n;
    if (bHex) {
        n = mpfr_asprintf(&psz, "%Ra", v);
    } else {
        // Enough significant digits that the text reads back to the same bits.
        std::size_t iDigits = mpfr_get_str_ndigits(10, mpfr_get_prec(v));
        n = mpfr_asprintf(&psz, "%.*Re", (int)(iDigits - 1), v);
    }
    if (n < 0 || psz == nullptr)
        return std::string();
    std::string s(psz, (std::size_t)n);
    mpfr_free_str(psz);
    return s;
}

bool mpfrRead(const char* psz, mpfr_t v) {
    if (psz == nullptr || *psz == '\0')
        return false;
    // Only the number's own characters: no spaces, no "@inf@" or "nan".
    for (const char* p = psz; *p != '\0'; ++p)
        if (std::strchr("0123456789abcdefABCDEFxXpP+-.", *p) == nullptr)
            return false;
    char* pEnd = nullptr;
    mpfr_strtofr(v, psz, &pEnd, 0, MPFR_RNDN);
    return pEnd != nullptr && *pEnd == '\0' && pEnd != psz && mpfr_number_p(v);
}
