// KvString.cpp — byte-string, memory and number routines.

#include "KvString.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "KvPlatform.h"

namespace Kelvra {

namespace {
// The multibyte kind that StrFindChar and StrToUpper read on each call to step over double-byte
// characters; SetCharSet and SetCharSetFromCodePage are the only writers here.
int g_CharSetKind = CharSetDefault;
int g_CodePage = 0;

// A lead byte at the very end of a string has no trail byte; it is stepped over as one byte so
// the terminator is never skipped.
inline bool StartsDoubleByte(const unsigned char* p, int kind) {
    return IsLeadByte(p[0], kind) && p[1] != '\0';
}
}  // namespace

void SetCharSet(int kind, int codePage) {
    g_CharSetKind = kind;
    g_CodePage = codePage;
}
int CurrentCharSetKind() { return g_CharSetKind; }
int CurrentCodePage() { return g_CodePage; }

// Each of the four listed code pages sets its own kind and is stored. Any other value, such as
// 1252, sets the Shift JIS kind with code page 0 stored.
void SetCharSetFromCodePage(int codePage) {
    switch (codePage) {
        case 949: SetCharSet(CharSetHangul, 949); break;
        case 950: SetCharSet(CharSetBig5, 950); break;
        case 936: SetCharSet(CharSetGb2312, 936); break;
        case 932: SetCharSet(CharSetShiftJis, 932); break;
        default: SetCharSet(CharSetShiftJis, 0); break;
    }
}

// The Shift JIS test XORs 0x20 and adds 0x5F with 8-bit wrap: 0x81 becomes 0x00, 0xFC becomes 0x3B
// and 0xE0 becomes 0x1F, all under 0x3C, while 0xA0 becomes 0xDF and fails.
int IsLeadByte(unsigned char byte, int kind) {
    if (kind >= CharSetHangul && kind <= CharSetGb2312) return byte >= 0x80 ? 1 : 0;
    // 0x81-0x9F and 0xE0-0xFC in one comparison.
    return static_cast<unsigned char>((byte ^ 0x20) + 0x5F) < 0x3C ? 1 : 0;
}

// Walks from the start, because a trail byte can only be told from a lead byte by what precedes
// it. Returns 0 for a single byte, 1 for a lead, 2 for a trail, and -1 for a negative position or
// one at or past the terminator; for "A" followed by a two-byte character, position 2 gives 2.
int ByteKindAt(const char* text, int position, int kind) {
    if (position < 0) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    while (p[i] != '\0') {
        if (StartsDoubleByte(p + i, kind)) {
            if (position == i) return 1;
            if (position == i + 1) return 2;
            i += 2;
        } else {
            if (position == i) return 0;
            i += 1;
        }
    }
    return -1;
}

// memmove lets source and destination overlap; dest needs strlen(src) + 1 bytes.
void StrCopy(char* dest, const char* src) { memmove(dest, src, strlen(src) + 1); }

// n is the destination size including the terminator, so at most n - 1 bytes are copied: n = 4
// with "hello" gives "hel".
void StrCopyN(char* dest, const char* src, int n) {
    if (n <= 0) {
        dest[0] = '\0';
        return;
    }
    size_t len = strlen(src);
    if (len > static_cast<size_t>(n - 1)) len = static_cast<size_t>(n - 1);
    memmove(dest, src, len);
    dest[len] = '\0';
}

void StrAppend(char* dest, const char* src) { StrCopy(dest + strlen(dest), src); }

void StrAppendWide(wchar_t* dest, const wchar_t* src) {
    wchar_t* end = dest + wcslen(dest);
    wmemmove(end, src, wcslen(src) + 1);
}

int StrLength(const char* text) { return static_cast<int>(strlen(text)); }

// Both bytes of a double-byte character are skipped together, so a trail byte equal to ch is never
// returned. Searching for 0 yields null, because the loop stops before the terminator.
const char* StrFindChar(const char* text, int ch) {
    const int kind = g_CharSetKind;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char c = static_cast<unsigned char>(ch);
    while (*p != '\0') {
        if (StartsDoubleByte(p, kind)) {
            p += 2;
            continue;
        }
        if (*p == c) return reinterpret_cast<const char*>(p);
        ++p;
    }
    return nullptr;
}

// An empty haystack gives null even for an empty needle, where strstr alone would return the
// haystack.
const char* StrFindString(const char* haystack, const char* needle) {
    if (haystack[0] == '\0') return nullptr;
    return strstr(haystack, needle);
}

// Only ASCII a to z change; both bytes of a double-byte character are left as they are.
void StrToUpper(char* text) {
    const int kind = g_CharSetKind;
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    while (*p != '\0') {
        if (StartsDoubleByte(p, kind)) {
            p += 2;
            continue;
        }
        if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
        ++p;
    }
}

// Only 0 for equal or 1 for different, never an ordering, so callers can test equality but not
// sort.
int StrCompare(const char* a, const char* b) { return strcmp(a, b) == 0 ? 0 : 1; }
int StrCompareN(const char* a, const char* b, size_t n) { return strncmp(a, b, n) == 0 ? 0 : 1; }
// With n of 0 the pointers are never passed to the C routine, so they may be null.
int MemCompare(const void* a, const void* b, size_t n) {
    return n == 0 || memcmp(a, b, n) == 0 ? 0 : 1;
}
void MemFill(void* dest, int value, size_t n) {
    if (n != 0) memset(dest, value, n);
}
void MemCopy(void* dest, const void* src, size_t n) {
    if (n != 0) memcpy(dest, src, n);
}
void MemMove(void* dest, const void* src, size_t n) {
    if (n != 0) memmove(dest, src, n);
}

int StrFormat(char* dest, size_t destSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = StrFormatV(dest, destSize, format, args);
    va_end(args);
    return n;
}

// Returns vsnprintf's count, the length of the full text, which exceeds destSize - 1 when the
// output was cut.
int StrFormatV(char* dest, size_t destSize, const char* format, va_list args) {
    return vsnprintf(dest, destSize, format, args);
}

int WideToMulti(int codePage, const wchar_t* text, char* out, int outBytes) {
    return PlatformWideToMulti(codePage, text, out, outBytes);
}

int MultiToWide(int codePage, const char* text, wchar_t* out, int outUnits) {
    return PlatformMultiToWide(codePage, text, out, outUnits);
}

// A base outside 2 to 36 becomes 10. Digits are gathered least significant first, then reversed:
// -255 in base 16 gives "-ff". A 32-bit unsigned magnitude needs at most 32 digits, so text needs
// room for a sign, 32 digits and the terminator.
void IntToText(int value, char* text, int base) {
    if (base < 2 || base > 36) base = 10;
    if (value == 0) {
        text[0] = '0';
        text[1] = '\0';
        return;
    }
    // Work on the magnitude as unsigned so INT_MIN has one.
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value)
                                       : static_cast<unsigned int>(value);
    char digits[40];
    int n = 0;
    while (magnitude != 0) {
        unsigned int d = magnitude % static_cast<unsigned int>(base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        magnitude /= static_cast<unsigned int>(base);
    }
    int at = 0;
    if (value < 0) text[at++] = '-';
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
}

// C and C++ conversions truncate toward zero by definition, whatever the FPU's rounding mode.
int FloatToInt(float value) { return static_cast<int>(value); }
// Truncates toward zero: -2.7 gives -2.
int DoubleToInt(double value) { return static_cast<int>(value); }
void Float4ToInt(const float* values, int* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int>(values[i]);
}

// Each function works in long double and narrows the result to float.
float FAbs(float x) { return static_cast<float>(fabsl(x)); }
float FSqrt(float x) { return static_cast<float>(sqrtl(x)); }
void FSinCos(float angle, float* sine, float* cosine) {
    long double a = angle;
    *sine = static_cast<float>(sinl(a));
    *cosine = static_cast<float>(cosl(a));
}
float FSin(float x) { return static_cast<float>(sinl(x)); }
float FCos(float x) { return static_cast<float>(cosl(x)); }
float FTan(float x) { return static_cast<float>(tanl(x)); }
float FAtan2(float y, float x) { return static_cast<float>(atan2l(y, x)); }
float FPow(float x, float y) { return static_cast<float>(powl(x, y)); }

UInt128 Mul64To128(uint64_t a, uint64_t b) {
    // Schoolbook multiplication on 32-bit halves: exact on every target, __int128 or not.
    const uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32;
    const uint64_t bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
    const uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    // Each added term is below 2^32, so mid stays below 2^34 and its bits above 32 carry into the
    // high word. For a = b = 2^32 only hh is 1, giving high 1 and low 0.
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    UInt128 r;
    r.low = (mid << 32) | (ll & 0xFFFFFFFFu);
    r.high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    return r;
}

// A zero divisor gives 0. Only the low 64 bits of the quotient are kept, so the result is the full
// quotient only when value.high is below the divisor; for high 1, low 0 and divisor 2 it is 2^63.
uint64_t Div128By64(UInt128 value, uint64_t divisor) {
    if (divisor == 0) return 0;
    // Restoring division one bit at a time; the remainder stays below the divisor, so the
    // shifted remainder needs one extra bit, kept in 'carry'.
    uint64_t remainder = 0;
    uint64_t quotient = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const uint64_t carry = remainder >> 63;
        const uint64_t next = bit >= 64 ? (value.high >> (bit - 64)) & 1u : (value.low >> bit) & 1u;
        remainder = (remainder << 1) | next;
        quotient <<= 1;
        // A set carry means the shifted remainder is at least 2^64, which exceeds any divisor. The
        // wrapping unsigned subtraction then still leaves the true remainder.
        if (carry != 0 || remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1u;
        }
    }
    return quotient;
}

}  // namespace Kelvra
