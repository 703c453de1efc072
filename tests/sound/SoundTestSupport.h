// SoundTestSupport.h — the sound tests' files (made by make-sounds.sh in KV_SOUND_DATA), readers
// over them, and measurements of PCM: level, pitch by zero crossings, and comparison.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "KvFile.h"
#include "KvSoundConvert.h"

namespace KvSoundTest {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

inline std::string DataPath(const std::string& name) {
    std::string path = std::string(KV_SOUND_DATA) + kSeparator + name;
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

inline std::vector<unsigned char> ReadData(const std::string& name) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(DataPath(name).c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// A converter over a copy of a file in memory.
struct MemorySource {
    std::vector<unsigned char> bytes;
    Kelvra::MemoryStream* stream = nullptr;
    Kelvra::SoundConverter converter;
    explicit MemorySource(const std::vector<unsigned char>& data) : bytes(data) {
        bytes.reserve(1);  // an empty file still has an address
        memset(&converter, 0, sizeof(converter));
        stream = Kelvra::OpenMemoryStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    ~MemorySource() {
        if (converter.setUp) Kelvra::ReleaseSoundConverter(&converter);
        if (stream != nullptr) Kelvra::MemoryStreamOps.Close(reinterpret_cast<uintptr_t>(stream));
    }
    int Setup(int skip = 0, int width = 2) {
        return Kelvra::SetupSoundConverter(&converter, &Kelvra::MemoryStreamOps,
                                           reinterpret_cast<uintptr_t>(stream), skip, width, 0);
    }
    // Everything ConvertSound delivers from here on, in steps of `step` bytes.
    std::vector<unsigned char> ReadAll(int step = 10000) {
        std::vector<unsigned char> out;
        std::vector<unsigned char> buffer(static_cast<size_t>(step));
        for (;;) {
            const int n = Kelvra::ConvertSound(&converter, buffer.data(), step);
            if (n <= 0) break;
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        }
        return out;
    }
};

// 16-bit little-endian samples of one channel of interleaved PCM.
inline std::vector<int> Channel16(const std::vector<unsigned char>& pcm, int channels, int channel) {
    std::vector<int> s;
    const size_t frame = static_cast<size_t>(channels) * 2;
    for (size_t i = static_cast<size_t>(channel) * 2; i + 1 < pcm.size(); i += frame) {
        s.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    }
    return s;
}

inline double Rms(const std::vector<int>& s, size_t from = 0, size_t to = SIZE_MAX) {
    if (to > s.size()) to = s.size();
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return to > from ? sqrt(sum / static_cast<double>(to - from)) : 0;
}

// The frequency of a sine from its rising zero crossings between from and to.
inline double Pitch(const std::vector<int>& s, int rate, size_t from = 0, size_t to = SIZE_MAX) {
    if (to > s.size()) to = s.size();
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double at = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / (last - first);
}

}  // namespace KvSoundTest
