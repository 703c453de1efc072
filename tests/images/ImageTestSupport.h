// ImageTestSupport.h — files, folders and pixel comparison for the image tests.
//
// KV_IMAGE_DATA names the folder make-images.sh filled (ImageMagick's variants and PngSuite with
// their reference pixels).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "KvBaseImage.h"
#include "KvImageFile.h"
#include "WholeFile.h"

namespace KvImageTest {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

inline std::string DataPath(const std::string& name) {
    std::string path = std::string(KV_IMAGE_DATA) + kSeparator + name;
    for (char& c : path) {
        if (c == '/' || c == '\\') c = kSeparator;
    }
    return path;
}

inline std::vector<unsigned char> ReadBytes(const std::string& path) { return KvTest::ReadWholeFile(path); }

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The whole chain over a memory block.
inline int DecodeMemory(const std::vector<unsigned char>& bytes, Kelvra::BaseImage* image) {
    Kelvra::ImageLoadParams params;
    Kelvra::MakeImageLoadParams(&params);
    return Kelvra::LoadBaseImage(&params, nullptr, bytes.data(), bytes.size(), 1, image);
}

// One decoder over a memory block.
inline int DecodeWith(Kelvra::ImageDecoder decoder, const std::vector<unsigned char>& bytes,
                      Kelvra::BaseImage* image) {
    Kelvra::MemoryStream* m =
        Kelvra::OpenMemoryStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Kelvra::ImageStream s = {&Kelvra::MemoryStreamOps, reinterpret_cast<uintptr_t>(m)};
    *image = Kelvra::BaseImage{};
    const int r = decoder(&s, image);
    Kelvra::MemoryStreamOps.Close(s.data);
    return r;
}

struct Rgba {
    int r, g, b, a;
};

// A pixel as ReadBaseImagePixel reports it; alpha 255 where the format leaves it alone.
inline Rgba PixelOf(Kelvra::BaseImage* image, int x, int y) {
    Rgba p = {-1, -1, -1, 255};
    Kelvra::ReadBaseImagePixel(image, x, y, &p.r, &p.g, &p.b, &p.a);
    return p;
}

// Compares every pixel with raw RGBA reference bytes; returns a description of the first
// mismatch, or "".
inline std::string CompareWithReference(Kelvra::BaseImage* image,
                                        const std::vector<unsigned char>& reference,
                                        int tolerance, bool compareAlpha) {
    const size_t expected = static_cast<size_t>(image->width) * image->height * 4;
    if (reference.size() != expected) {
        return "reference holds " + std::to_string(reference.size()) + " bytes, image " +
               std::to_string(image->width) + "x" + std::to_string(image->height);
    }
    int worst = 0;
    std::string first;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const Rgba p = PixelOf(image, x, y);
            const unsigned char* q = &reference[(static_cast<size_t>(y) * image->width + x) * 4];
            const int d[4] = {abs(p.r - q[0]), abs(p.g - q[1]), abs(p.b - q[2]),
                              compareAlpha ? abs(p.a - q[3]) : 0};
            for (int c = 0; c < 4; ++c) {
                if (d[c] > worst) worst = d[c];
                if (d[c] > tolerance && first.empty()) {
                    char text[160];
                    snprintf(text, sizeof(text),
                             "pixel (%d,%d): got %d %d %d %d, reference %d %d %d %d", x, y, p.r,
                             p.g, p.b, p.a, q[0], q[1], q[2], q[3]);
                    first = text;
                }
            }
        }
    }
    return first;
}

}  // namespace KvImageTest
