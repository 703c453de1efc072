// KvFileHost.cpp — the files of the stream table (KvPlatform.h) over POSIX, for native builds of
// the portable units.  Not part of the Windows library.
//
// The library's paths keep their Windows form, so this layer behaves like a Windows volume in the
// two ways the file units rely on: backslashes separate folders (a double-byte character's second
// byte is never taken for one), and a path that does not exist as written is looked up again
// without regard to the case of single-byte letters.  Drive letters have no meaning here.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "../KvPlatform.h"
#include "../KvString.h"

namespace Kelvra {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits a Windows-form path into its components; absolute when it starts with a separator.
std::vector<std::string> SplitPath(const char* path, bool* absolute) {
    std::vector<std::string> parts;
    const int kind = CurrentCharSetKind();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
    *absolute = IsSeparator(static_cast<char>(p[0]));
    std::string current;
    for (size_t i = 0; p[i] != 0;) {
        if (IsLeadByte(p[i], kind) && p[i + 1] != 0) {
            current.push_back(static_cast<char>(p[i]));
            current.push_back(static_cast<char>(p[i + 1]));
            i += 2;
        } else if (IsSeparator(static_cast<char>(p[i]))) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
            i += 1;
        } else {
            current.push_back(static_cast<char>(p[i]));
            i += 1;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::string Upper(const std::string& s) {
    std::string u = s;
    const int kind = CurrentCharSetKind();
    for (size_t i = 0; i < u.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(u[i]);
        if (IsLeadByte(c, kind) && i + 1 < u.size()) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            u[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return u;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The host path of a Windows-form path, each component matched without regard to case when it
// does not exist as written.
std::string HostPath(const char* path) {
    bool absolute = false;
    const std::vector<std::string> parts = SplitPath(path, &absolute);
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name = parts[i];
        const std::string folder = out.empty() ? "." : out;
        std::string candidate = out + name;
        if (name != "." && name != ".." && !Exists(candidate)) {
            if (DIR* d = opendir(folder.c_str())) {
                const std::string wanted = Upper(name);
                std::vector<std::string> matches;
                while (dirent* e = readdir(d)) {
                    if (Upper(e->d_name) == wanted) matches.push_back(e->d_name);
                }
                closedir(d);
                if (!matches.empty()) name = *std::min_element(matches.begin(), matches.end());
            }
        }
        out += name;
        if (i + 1 < parts.size()) out += "/";
    }
    return out.empty() ? std::string(".") : out;
}

uint64_t ToFileTime(const timespec& t) {
    constexpr int64_t kEpochDifference = 11644473600LL;  // 1601-01-01 to 1970-01-01, seconds
    const int64_t seconds = static_cast<int64_t>(t.tv_sec) + kEpochDifference;
    if (seconds < 0) return 0;
    return static_cast<uint64_t>(seconds) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u;
}

// Windows-style wildcard match without regard to case: "*" any run, "?" one byte; "*.*" is "*".
bool WildcardMatch(const char* name, const char* pattern) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

struct HostFind {
    std::vector<PlatformFindData> entries;
    size_t next;
};

}  // namespace

void* PlatformDataFileOpen(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const std::string p = HostPath(path);
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // folders do not open as files on Windows
        close(fd);
        return nullptr;
    }
    // The same handle form as PlatformFileOpen: the descriptor + 1, never null.
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

static int Fd(void* file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

int PlatformFileSize(void* file, uint64_t* size) {
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int PlatformFileSeek(void* file, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) return -1;
    return lseek(Fd(file), static_cast<off_t>(position), SEEK_SET) < 0 ? -1 : 0;
}

void* PlatformFindFirst(const char* pattern, PlatformFindData* out) {
    if (pattern == nullptr) return nullptr;
    // Split at the last separator, stepping over double-byte characters.
    const int kind = CurrentCharSetKind();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    size_t cut = std::string::npos;
    for (size_t i = 0; p[i] != 0;) {
        if (IsLeadByte(p[i], kind) && p[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (IsSeparator(static_cast<char>(p[i]))) cut = i;
        i += 1;
    }
    const std::string text(pattern);
    std::string folder = cut == std::string::npos ? "." : text.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name == "*.*") name = "*";
    const std::string hostFolder = HostPath(folder.c_str());

    auto* find = new (std::nothrow) HostFind;
    if (find == nullptr) return nullptr;
    find->next = 0;
    if (DIR* d = opendir(hostFolder.c_str())) {
        const std::string wanted = Upper(name);
        while (dirent* e = readdir(d)) {
            if (!WildcardMatch(Upper(e->d_name).c_str(), wanted.c_str())) continue;
            PlatformFindData data;
            memset(&data, 0, sizeof(data));
            strncpy(data.name, e->d_name, sizeof(data.name) - 1);
            struct stat st;
            if (stat((hostFolder + "/" + e->d_name).c_str(), &st) == 0) {
                data.attributes = S_ISDIR(st.st_mode) ? 0x10u : 0x80u;
                data.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
                data.creationTime = ToFileTime(st.st_ctim);
                data.lastWriteTime = ToFileTime(st.st_mtim);
            }
            find->entries.push_back(data);
        }
        closedir(d);
    }
    if (find->entries.empty()) {
        delete find;
        return nullptr;
    }
    std::sort(find->entries.begin(), find->entries.end(),
              [](const PlatformFindData& a, const PlatformFindData& b) {
                  return strcmp(a.name, b.name) < 0;
              });
    if (PlatformFindNext(find, out) != 0) {
        delete find;
        return nullptr;
    }
    return find;
}

int PlatformFindNext(void* find, PlatformFindData* out) {
    auto* f = static_cast<HostFind*>(find);
    if (f->next >= f->entries.size()) return -1;
    if (out != nullptr) *out = f->entries[f->next];
    f->next += 1;
    return 0;
}

int PlatformFindClose(void* find) {
    delete static_cast<HostFind*>(find);
    return 0;
}

void PlatformFileTimeToLocal(uint64_t fileTime, DateFields* out) {
    constexpr int64_t kEpochDifference = 11644473600LL;
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000u) -
                                               kEpochDifference);
    tm t;
    if (localtime_r(&seconds, &t) == nullptr) {
        memset(out, 0, sizeof(*out));
        return;
    }
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon + 1;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
}

}  // namespace Kelvra
