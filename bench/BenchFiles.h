// BenchFiles.h — what the native and sound benchmarks share: a data file read whole.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace KvBench {

// The file's bytes; empty when it cannot be read.
inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

}  // namespace KvBench
