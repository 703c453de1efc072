// ImagesBench.cpp — PNG and JPEG loading through the library (LoadBaseImage over a memory block:
// the decoder chain, StreamOps reads, tracked memory) against decoding the same bytes with
// libpng and libjpeg directly, asking them for the same output.  One run prints a line per file
// and the ratio of the totals (the library's overhead over the bare decoders).
//
//   images_bench DATA_FOLDER [ROUNDS]      files: DATA_FOLDER/*.png, *.jpg listed in files.txt

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "KvImageFile.h"
#include "WholeFile.h"

using namespace Kelvra;

namespace {

using KvTest::ReadWholeFile;

// Read cursor over the memory block: `data` and `size` describe the bytes and `at` is the offset
// of the next byte to hand to libpng, kept no greater than `size` by PngFromMemory.
struct PngMemory {
    const unsigned char* data;
    size_t size, at;
};

// libpng's read callback. It copies the next n bytes and advances `at`. When fewer than n remain,
// png_error jumps back to the setjmp in BarePng, so the memcpy never runs past the end. The test
// uses `size - at`, which cannot wrap because `at <= size`.
void PngFromMemory(png_structp png, png_bytep out, size_t n) {
    auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
    if (n > m->size - m->at) png_error(png, "Read Error");
    memcpy(out, m->data + m->at, n);
    m->at += n;
}

// The same transforms the library asks for, into one buffer.
bool BarePng(const std::vector<unsigned char>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Both pointers are volatile so that the values assigned after setjmp are still seen when
    // png_error jumps back. They start null, so an error raised before allocation frees nothing.
    unsigned char* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png)) != 0) {
        free(pixels);
        free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    PngMemory m = {bytes.data(), bytes.size(), 0};
    png_set_read_fn(png, &m, PngFromMemory);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info);
    // Strip 16-bit channels to 8 and unpack sub-byte pixels to one byte each. Gray of 8 bits or
    // less, and any tRNS chunk, are expanded; tRNS becomes an alpha channel.
    png_set_strip_16(png);
    png_set_packing(png);
    if ((type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) <= 8) ||
        png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_expand(png);
    }
    png_set_bgr(png);
    // Lets png_read_image run every interlace pass, so each row ends up whole.
    png_set_interlace_handling(png);
    // Must follow the png_set_* calls so that png_get_rowbytes reports the row size after the
    // transforms.
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    pixels = static_cast<unsigned char*>(malloc(rowBytes * height));
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
    // All rows point into one contiguous buffer. For example, at 2048 bytes a row (512 pixels of
    // BGRA), row y starts at byte 2048 * y.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + rowBytes * y;
    png_read_image(png, rows);
    png_read_end(png, info);
    free(pixels);
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Decodes with the standard libjpeg error manager and always returns true, so a decoding failure
// never reaches the -1 path in Seconds.
bool BareJpeg(const std::vector<unsigned char>& bytes) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
#ifdef JCS_EXTENSIONS
    // The library's byte order (blue first), which it asks libjpeg for.
    if (cinfo.out_color_space == JCS_RGB) cinfo.out_color_space = JCS_EXT_BGR;
#endif
    jpeg_start_decompress(&cinfo);
    // Bytes per output row, for example 640 pixels x 3 components = 1920.
    const size_t pitch = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    unsigned char* pixels = static_cast<unsigned char*>(malloc(pitch * cinfo.output_height));
    // One scanline per call. output_scanline advances after each call, which both picks the
    // destination row and ends the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + pitch * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(pixels);
    return true;
}

// Loads from the memory block with default load parameters and releases the image, so each timing
// covers a full load and free. A nonzero result counts as failure.
bool Library(const std::vector<unsigned char>& bytes) {
    ImageLoadParams params;
    MakeImageLoadParams(&params);
    BaseImage image;
    if (LoadBaseImage(&params, nullptr, bytes.data(), bytes.size(), 1, &image) != 0) return false;
    ReleaseBaseImage(&image);
    return true;
}

// Wall time of one decode. -1 marks a failed decode, and after sorting it comes first, where the
// check below finds it.
double Seconds(bool (*decode)(const std::vector<unsigned char>&), const std::vector<unsigned char>& b) {
    const auto start = std::chrono::steady_clock::now();
    if (!decode(b)) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: images_bench DATA_FOLDER [ROUNDS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = argc > 2 ? atoi(argv[2]) : 31;
    const std::vector<unsigned char> list = ReadWholeFile(folder + "/files.txt");
    std::vector<std::string> names;
    std::string name;
    // Names are split on '\n' and '\r' is dropped, so CRLF lists work. Empty lines are skipped,
    // and a name is taken only once its line ends in '\n'.
    for (unsigned char c : list) {
        if (c == '\n') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else if (c != '\r') {
            name += static_cast<char>(c);
        }
    }
    if (names.empty()) {
        fprintf(stderr, "no files listed in %s/files.txt\n", folder.c_str());
        return 2;
    }

    double libraryTotal = 0, bareTotal = 0;
    printf("%-28s %12s %12s %8s\n", "file", "library ms", "bare ms", "ratio");
    for (const std::string& n : names) {
        const std::vector<unsigned char> bytes = ReadWholeFile(folder + "/" + n);
        // The extension match is case-sensitive, and anything not ending in ".png" goes to the
        // JPEG decoder, for example "A.PNG".
        const bool png = n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0;
        bool (*bare)(const std::vector<unsigned char>&) = png ? BarePng : BareJpeg;
        // Alternate the two so that both see the same machine state, each going first in every
        // other round (neither always runs in the other's wake); keep each one's median.
        std::vector<double> lib, raw;
        // Untimed warm-up of each path, so the first timed round does not pay for cold caches.
        Seconds(Library, bytes);
        Seconds(bare, bytes);
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                lib.push_back(Seconds(Library, bytes));
                raw.push_back(Seconds(bare, bytes));
            } else {
                raw.push_back(Seconds(bare, bytes));
                lib.push_back(Seconds(Library, bytes));
            }
        }
        std::sort(lib.begin(), lib.end());
        std::sort(raw.begin(), raw.end());
        if (lib.front() < 0 || raw.front() < 0) {
            fprintf(stderr, "%s did not decode\n", n.c_str());
            return 1;
        }
        // Medians are the middle of the sorted times; with 31 rounds that is index 15.
        const double l = lib[lib.size() / 2], b = raw[raw.size() / 2];
        libraryTotal += l;
        bareTotal += b;
        printf("%-28s %12.3f %12.3f %8.3f\n", n.c_str(), l * 1000, b * 1000, l / b);
    }
    // The ratio of summed medians, so larger files weigh more than they would in a mean of
    // per-file ratios.
    printf("%-28s %12.3f %12.3f %8.3f\n", "total (medians)", libraryTotal * 1000, bareTotal * 1000,
           libraryTotal / bareTotal);
    printf("library / bare decoder: %.3f\n", libraryTotal / bareTotal);
    return 0;
}
