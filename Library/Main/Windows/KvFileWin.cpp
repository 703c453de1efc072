// KvFileWin.cpp — the Win32 files under the stream table: data files opened for shared reading,
// their size and position, directory search and file-time conversion (KvPlatform.h).
//
// The plain stream entries, the file worker thread and its read-ahead cache are portable
// (KvFilePlain.cpp) and come here for the system calls only.  ANSI calls throughout: paths are
// byte strings in the process code page (932 on a Japanese system).

#include <windows.h>

#include <string.h>

#include "../KvPlatform.h"

namespace Kelvra {

void* PlatformDataFileOpen(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

int PlatformFileSize(void* file, uint64_t* size) {
    LARGE_INTEGER v;
    if (!GetFileSizeEx(file, &v)) return -1;
    *size = static_cast<uint64_t>(v.QuadPart);
    return 0;
}

int PlatformFileSeek(void* file, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) return -1;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) ? 0 : -1;
}

namespace {

uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

void FillFindData(const WIN32_FIND_DATAA& d, PlatformFindData* out) {
    if (out == nullptr) return;
    memcpy(out->name, d.cFileName, sizeof(out->name));
    out->name[sizeof(out->name) - 1] = '\0';
    out->attributes = d.dwFileAttributes;
    out->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    out->creationTime = FileTimeValue(d.ftCreationTime);
    out->lastWriteTime = FileTimeValue(d.ftLastWriteTime);
}

}  // namespace

void* PlatformFindFirst(const char* pattern, PlatformFindData* out) {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    FillFindData(d, out);
    return h;
}

int PlatformFindNext(void* find, PlatformFindData* out) {
    WIN32_FIND_DATAA d;
    if (!FindNextFileA(find, &d)) return -1;
    FillFindData(d, out);
    return 0;
}

int PlatformFindClose(void* find) { return FindClose(find) ? 0 : -1; }

void PlatformFileTimeToLocal(uint64_t fileTime, DateFields* out) {
    FILETIME utc, local;
    utc.dwLowDateTime = static_cast<DWORD>(fileTime);
    utc.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME t;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) {
        memset(out, 0, sizeof(*out));
        return;
    }
    out->year = t.wYear;
    out->month = t.wMonth;
    out->day = t.wDay;
    out->hour = t.wHour;
    out->minute = t.wMinute;
    out->second = t.wSecond;
}

}  // namespace Kelvra
