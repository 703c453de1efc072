// SoundTestSupport.h — the sound tests' files (made by make-sounds.sh in KV_SOUND_DATA), readers
// over them, measurements of PCM (level, pitch by zero crossings, comparison) and, on Windows, the
// recording of what was played.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "KvFile.h"
#include "KvSoundConvert.h"
#include "WholeFile.h"

namespace KvSoundTest {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

#ifdef KV_SOUND_DATA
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
    return KvTest::ReadWholeFile(DataPath(name));
}

#endif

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

#ifdef _WIN32
// The recorder's file of tests/sound/with-pulse.sh, read as it grows: 16-bit stereo frames at
// 44100 Hz.
class Recording {
public:
    Recording() {
        const char* unixPath = getenv("KELVRA_SOUND_RECORDING");
        if (unixPath != nullptr) path_ = std::string("Z:") + unixPath;
    }
    bool Available() const { return !path_.empty(); }
    long long Mark() const {
        FILE* f = fopen(path_.c_str(), "rb");
        if (f == nullptr) return 0;
        _fseeki64(f, 0, SEEK_END);
        const long long size = _ftelli64(f);
        fclose(f);
        return size - size % 4;
    }
    std::vector<int> Channel(long long from, long long to, int channel) const {
        std::vector<int> out;
        FILE* f = fopen(path_.c_str(), "rb");
        if (f == nullptr) return out;
        _fseeki64(f, from, SEEK_SET);
        std::vector<unsigned char> bytes(static_cast<size_t>(to - from));
        const size_t n = fread(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        bytes.resize(n - n % 4);
        return Channel16(bytes, 2, channel);
    }

private:
    std::string path_;
};

#endif

}  // namespace KvSoundTest
