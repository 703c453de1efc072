// KvBase.h — small compile-time helpers every unit may use.
#pragma once

// printf-style checking of format strings (mingw and g++ use GNU printf rules).
#if defined(__clang__)
#define KV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define KV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#endif

namespace Kelvra {

// The name of a source file without its folders, for tracked allocations and lock records.
constexpr const char* UnitName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

}  // namespace Kelvra
