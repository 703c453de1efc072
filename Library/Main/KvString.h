// KvString.h — byte-string, memory and number routines.
//
// The searching and case-changing routines step over double-byte characters of the active
// character set (Shift-JIS unless the window start-up chose another), so a trail byte is never
// taken for '\\' or a letter.  Comparisons only tell equal (0) from different (1).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "KvBase.h"

namespace Kelvra {

enum CharSetKind {
    CharSetDefault = 0,  // before start-up; behaves as Shift-JIS
    CharSetShiftJis = 1,
    CharSetHangul = 2,
    CharSetBig5 = 3,
    CharSetGb2312 = 4,
};

// The active character set and its code page (932, 949, 950, 936, or 0 before start-up).
void SetCharSet(int kind, int codePage);
int CurrentCharSetKind();
int CurrentCodePage();
// Picks the character set matching a code page (932 Shift-JIS, 949 Hangul, 950 Big5,
// 936 GB2312; anything else Shift-JIS with code page 0).
void SetCharSetFromCodePage(int codePage);

int IsLeadByte(unsigned char byte, int kind);
// 0 single-byte character, 1 lead byte, 2 trail byte, -1 when the string ends before position.
int ByteKindAt(const char* text, int position, int kind);

void StrCopy(char* dest, const char* src);
// At most n bytes including the terminator, always terminated; n <= 0 gives "".
void StrCopyN(char* dest, const char* src, int n);
void StrAppend(char* dest, const char* src);
void StrAppendWide(wchar_t* dest, const wchar_t* src);
int StrLength(const char* text);
// Only single-byte characters match; a double-byte character is stepped over whole.
const char* StrFindChar(const char* text, int ch);
// Byte-wise; an empty haystack gives null.
const char* StrFindString(const char* haystack, const char* needle);
void StrToUpper(char* text);
int StrCompare(const char* a, const char* b);
int StrCompareN(const char* a, const char* b, size_t n);
int MemCompare(const void* a, const void* b, size_t n);
void MemFill(void* dest, int value, size_t n);
void MemCopy(void* dest, const void* src, size_t n);
void MemMove(void* dest, const void* src, size_t n);
int StrFormat(char* dest, size_t destSize, const char* format, ...)
    KV_PRINTF_FORMAT(3, 4);
int StrFormatV(char* dest, size_t destSize, const char* format, va_list args);

// Whole zero-terminated strings.  Units written including the terminator, or 0.
int WideToMulti(int codePage, const wchar_t* text, char* out, int outBytes);
int MultiToWide(int codePage, const char* text, wchar_t* out, int outUnits);

// Digits 0-9 then 'a', 'b', ...; a leading '-' for negative values.  base 2..36.
void IntToText(int value, char* text, int base);

// Truncation toward zero whatever the processor's rounding mode.
int FloatToInt(float value);
int DoubleToInt(double value);
void Float4ToInt(const float* values, int* out);

// Single-precision results computed in extended precision.
float FAbs(float x);
float FSqrt(float x);
void FSinCos(float angle, float* sine, float* cosine);
float FSin(float x);
float FCos(float x);
float FTan(float x);
float FAtan2(float y, float x);
float FPow(float x, float y);

struct UInt128 {
    uint64_t low;
    uint64_t high;
};
UInt128 Mul64To128(uint64_t a, uint64_t b);
// The low 64 bits of value / divisor; 0 for a zero divisor.
uint64_t Div128By64(UInt128 value, uint64_t divisor);

}  // namespace Kelvra
