// WholeFile.h — a file read whole, for the tests and benchmarks of every area, natively and
// under Wine.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace KvTest {

// The file's bytes; empty when it cannot be read.
inline std::vector<unsigned char> ReadWholeFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

}  // namespace KvTest
