// FilesSupport.cpp — fixtures for the file and archive tests.

#include "FilesSupport.h"

#include <gtest/gtest.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Kelvra.h"
#include "KvArchive_.h"
#include "KvFile.h"
#include "KvPlatform.h"
#include "KvString.h"

namespace FilesTest {

namespace {

#ifndef _WIN32
// The host form of a Windows-form path: backslashes become slashes, but never the second byte
// of a double-byte character.
std::string HostPath(const std::string& path) {
    // Only backslashes that stand alone as characters are turned into slashes. When a Shift JIS
    // lead byte has a byte after it, the pair is stepped over as one character, so a trail byte
    // that equals '\\' stays as it is.
    std::string out = path;
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (Kelvra::IsLeadByte(c, Kelvra::CharSetShiftJis) && i + 1 < out.size()) {
            ++i;
        } else if (c == '\\') {
            out[i] = '/';
        }
    }
    return out;
}
#endif

// A folder that already exists counts as success, so callers can call this again for the same
// path.
bool MakeOneFolder(const std::string& path) {
#ifdef _WIN32
    return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    return mkdir(HostPath(path).c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

}  // namespace

// Creates each parent before its child. For "A\\B\\C" it creates "A", then "A\\B", then the full
// path. Only the last step is asserted, so a parent that fails shows up as a failure on the full
// path.
void MakeFolder(const std::string& path) {
    // Every prefix that ends before a separator (not a trail byte), then the path itself.
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (Kelvra::IsLeadByte(c, Kelvra::CharSetShiftJis) && i + 1 < path.size()) {
            ++i;
            continue;
        }
        // A prefix ending in ':' (such as "C:") is a drive, not a folder, so it is skipped.
        if (c == '\\' && i > 0 && path[i - 1] != ':') MakeOneFolder(path.substr(0, i));
    }
    ASSERT_TRUE(MakeOneFolder(path)) << path;
}

// CREATE_ALWAYS (or O_TRUNC) replaces any old file. With empty bytes the write is skipped and an
// empty file is left. The handle is closed before the byte count is asserted, so a failed
// assertion still leaves nothing open.
void WriteFileBytes(const std::string& path, const Bytes& bytes) {
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD done = 0;
    if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(h);
    ASSERT_EQ(done, bytes.size());
#else
    const int fd = open(HostPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    const ssize_t n = bytes.empty() ? 0 : write(fd, bytes.data(), bytes.size());
    close(fd);
    ASSERT_EQ(static_cast<size_t>(n), bytes.size());
#endif
}

// A file that cannot be opened gives an empty result. The buffer is sized from the file's size and
// then cut to what was actually read, so a short read shrinks the result.
Bytes ReadFileBytes(const std::string& path) {
    Bytes out;
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    out.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    CloseHandle(h);
    out.resize(done);
#else
    const int fd = open(HostPath(path).c_str(), O_RDONLY);
    if (fd < 0) return out;
    struct stat st;
    fstat(fd, &st);
    out.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = out.empty() ? 0 : read(fd, out.data(), out.size());
    close(fd);
    // A read error (n < 0) gives an empty result instead of a huge size.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
#endif
    return out;
}

void RemoveFile(const std::string& path) {
#ifdef _WIN32
    DeleteFileA(path.c_str());
#else
    unlink(HostPath(path).c_str());
#endif
}

// Depth first: files and subfolders go before the folder itself, because a folder can only be
// removed when it is empty. FTW_DEPTH gives the same order on the host, and FTW_PHYS keeps nftw
// from following symbolic links.
void RemoveTree(const std::string& path) {
#ifdef _WIN32
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = d.cFileName;
            if (name == "." || name == "..") continue;
            const std::string child = path + "\\" + name;
            if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(h, &d));
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
#else
    nftw(HostPath(path).c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
#endif
}

bool FileExists(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return stat(HostPath(path).c_str(), &st) == 0;
#endif
}

// Xorshift over a 32-bit state. For seed 0 the start state is 1, not the zero that would stay zero
// forever. Each byte comes from bits 7 to 14 of the state, and the same seed always gives the same
// bytes.
Bytes RandomBytes(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<unsigned char>(x >> 7);
    }
    return out;
}

// A linear congruential step picks words from the list. The last word is cut off so the result is
// exactly size bytes, so it may end in the middle of a word.
Bytes TextBytes(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"the ",   "archive ", "stream ", "folder ", "KEY ",
                                         "block ", "token ",   "match ",  "\r\n",    "0123 ",
                                         "file ",  "Kelvra ",  "level ",  "data, ",  "sprite "};
    Bytes out;
    out.reserve(size);
    uint32_t x = seed * 747796405u + 2891336453u;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char* w = kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
        for (const char* p = w; *p != '\0' && out.size() < size; ++p) out.push_back(static_cast<unsigned char>(*p));
    }
    return out;
}

std::vector<std::string> SampleTreeFolders() {
    return {"IMG", "表示", "表示\\深い", "表示\\深い\\ソ能", "Sub.Dir", "EmptyFolder"};
}

// The returned list holds every file's path and bytes for later comparison. For bigBytes 1000,
// BIG.BIN gets 250 random bytes followed by 750 text bytes, so it is always exactly bigBytes long.
std::vector<TreeFile> MakeSampleTree(const std::string& root, size_t bigBytes) {
    MakeFolder(root);
    for (const std::string& f : SampleTreeFolders()) MakeFolder(root + "\\" + f);

    Bytes png = ReadFileBytes("A.PNG");  // a real image, copied beside the test
    EXPECT_GT(png.size(), 8u) << "A.PNG is missing from the test's working folder";
    Bytes big = RandomBytes(bigBytes / 4, 7);
    const Bytes text = TextBytes(bigBytes - big.size(), 8);
    big.insert(big.end(), text.begin(), text.end());

    std::vector<TreeFile> files = {
        {"README.TXT", TextBytes(3000, 1)},
        {"MixedCase.Bin", RandomBytes(1000, 2)},
        {"EMPTY.DAT", {}},
        {"ABCD", TextBytes(40, 3)},  // a 4-byte name: two search units
        {"IMG\\A.PNG", png},
        {"IMG\\b.png", TextBytes(500, 4)},
        {"IMG\\NOISE.RAW", RandomBytes(70000, 5)},  // does not compress: stored as it is
        {"表示\\ソース.TXT", TextBytes(10000, 6)},
        {"表示\\深い\\ソ能\\能力.bin", TextBytes(777, 9)},
        {"表示\\深い\\空.txt", {}},
        {"Sub.Dir\\BIG.BIN", big},
    };
    for (const TreeFile& f : files) WriteFileBytes(root + "\\" + f.path, f.bytes);
    return files;
}

// Returns false only when the open fails. Each read waits until StreamIdleCheck reports non-zero
// before the bytes are used. A read shorter than the buffer ends the loop: a 120000-byte file is
// read as 50000, 50000 and 20000 bytes. A file that is an exact multiple of 50000 bytes ends with
// one extra read of 0 bytes.
bool ReadThroughStreams(const std::string& path, Bytes* out, int cacheFlag, int noWaitFlag) {
    out->clear();
    const uintptr_t s = Kelvra::StreamOpen(path.c_str(), cacheFlag, 1, noWaitFlag);
    if (s == 0) return false;
    unsigned char buffer[50000];  // not a power of two, so reads straddle cache windows
    for (;;) {
        const size_t n = Kelvra::StreamRead(buffer, 1, sizeof(buffer), s);
        while (Kelvra::StreamIdleCheck(s) == 0) Kelvra::PlatformSleep(0);
        out->insert(out->end(), buffer, buffer + n);
        if (n < sizeof(buffer)) break;
    }
    Kelvra::StreamClose(s);
    return true;
}

// Restores each archive and stream setting to its initial value, then drops the archives that no
// handle still uses.
void ResetFileSettings() {
    SetArchiveKeyString(nullptr);
    SetArchiveExtension(nullptr);
    SetPlainFilesFirst(0);
    SetDirectFileAccess(0);
    SetArchiveDefaultKeyValue(Kelvra::kArchiveDefaultKeyValueInitial);
    SetArchiveAlternativeKeyValue(Kelvra::kArchiveAlternativeKeyValueInitial);
    ChangeStreamFunctions(nullptr);
    PurgeUnusedArchives();
}

// Does nothing before the archive manager is ready. The purge runs while the open file table lock
// is held.
void PurgeUnusedArchives() {
    if (!Kelvra::IsArchiveManagerReady()) return;
    KV_LOCK(Kelvra::OpenFileTableLock());
    Kelvra::PurgeArchives();
    KV_UNLOCK(Kelvra::OpenFileTableLock());
}

// The buffer is kMaxPath bytes, the largest directory this helper can return.
std::string CurrentDirectory() {
    char buffer[Kelvra::kMaxPath];
    Kelvra::PlatformGetCurrentDirectory(buffer, sizeof(buffer));
    return buffer;
}

}  // namespace FilesTest
