// KvUseCLib.cpp — PNG through libpng, JPEG through libjpeg and Ogg Vorbis through vorbisfile,
// each read over a StreamOps reader.
//
// The read structure and the decompressor are created with the version constants of the headers
// this unit is built against (the libraries refuse any other).  Errors jump back here through
// setjmp; only plain data and pointers declared volatile live across those jumps.
//
// Limits: JPEG output of 2 components is refused; CMYK output is turned into RGB.

#include "KvUseCLib.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <vorbis/vorbisfile.h>

#include "KvFile.h"
#include "KvLog.h"
#include "KvMemory.h"

namespace Kelvra {

const char* PngLibraryVersion() { return PNG_LIBPNG_VER_STRING; }
int JpegLibraryVersion() { return JPEG_LIB_VERSION; }

// ---------------------------------------------------------------- PNG

namespace {

struct PngSource {
    ImageStream* stream;
    int64_t left;
    int64_t size;
};

void PngReadData(png_structp png, png_bytep data, size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(source->left) ||
        !ImageStreamRead(source->stream, data, length)) {
        png_error(png, "Read Error");
    }
    source->left -= static_cast<int64_t>(length);
}

void PngErrorToLog(png_structp png, png_const_charp message) {
    LogWriteFormat("libpng エラー: %s", message);
    png_longjmp(png, 1);
}

void PngWarningToLog(png_structp, png_const_charp message) {
    LogWriteFormat("libpng 警告: %s", message);
}

// libpng allocates a chunk's declared length before reading it; a damaged length must not turn
// a small file into a huge allocation.  No block libpng needs for real data (rows, chunks up to
// the data's size, its usual 8 MB of decompressed text) exceeds this.
void* PngAllocate(png_structp png, png_alloc_size_t size) {
    const auto* source = static_cast<const PngSource*>(png_get_mem_ptr(png));
    const uint64_t cap = source->size > (16u << 20) ? static_cast<uint64_t>(source->size) + 1 : (16u << 20);
    if (size > cap) return nullptr;
    return malloc(size);
}

void PngRelease(png_structp, png_voidp block) { free(block); }

}  // namespace

int DecodePng(ImageStream* s, BaseImage* out) {
    unsigned char signature[8];
    if (!ImageStreamRead(s, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) return -1;
    PngSource source = {s, ImageStreamSize(s), 0};
    if (source.left < 0) return -1;
    source.size = source.left;

    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngErrorToLog,
                                               PngWarningToLog, &source, PngAllocate, PngRelease);
    if (png == nullptr) return -1;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -1;
    }
    unsigned char* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png)) != 0) {
        KV_FREE(pixels);
        KV_FREE(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    png_set_read_fn(png, &source, PngReadData);
    png_read_info(png, info);

    png_uint_32 width, height;
    int depth, colourType;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    png_set_strip_16(png);
    png_set_packing(png);
    png_set_packswap(png);
    int expanded = 0;
    if ((colourType == PNG_COLOR_TYPE_GRAY && depth <= 8) ||
        png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
        png_set_expand(png);
        expanded = 1;
    }
    png_set_bgr(png);
    // Interlaced images are assembled by png_read_image once asked for before the update.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const int channels = png_get_channels(png, info);

    int64_t pitch, total;
    if (!ImageSizeFits(static_cast<int64_t>(rowBytes), height, 1, 1, &pitch, &total)) {
        png_error(png, "image too large");
    }
    pixels = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(total)));
    rows = static_cast<png_bytep*>(KV_ALLOC(sizeof(png_bytep) * height));
    if (pixels == nullptr || rows == nullptr) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + static_cast<size_t>(pitch) * y;
    png_read_image(png, rows);
    png_read_end(png, info);

    PixelFormat* f = &out->format;
    if (colourType == PNG_COLOR_TYPE_PALETTE && !expanded) {
        MakePaletteFormat(f);
        memset(f->palette, 0, sizeof(f->palette));
        png_colorp palette = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &palette, &count) != 0) {
            for (int i = 0; i < count && i < 256; ++i) {
                f->palette[i] = PaletteEntry{palette[i].blue, palette[i].green, palette[i].red, 0};
            }
        }
    } else if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        // Two bytes per pixel (grey with alpha): grey in the low byte, the high byte unused.
        if (channels == 1) MakeGrayFormat(f);
        else MakeFormatFromMasks(f, 16, 0x00FF, 0x00FF, 0x00FF, 0, 0, 0, 0);
    } else if (channels == 4) {
        MakeArgb8Format(f);
    } else {
        MakeRgb8Format(f);
    }
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    KV_FREE(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

// ---------------------------------------------------------------- JPEG

namespace {

// The decoder reads the whole stream from one buffer, as from memory: libjpeg's fast Huffman
// path needs several kilobytes ahead of it, so a small buffer would send much of every refill
// down its slow path.
struct JpegSource {
    jpeg_source_mgr manager;  // first: libjpeg sees this
    size_t size;              // bytes of the stream read
    JOCTET end[2];            // the end-of-image marker given once the data runs out
};

struct JpegError {
    jpeg_error_mgr manager;  // first: libjpeg sees this
    jmp_buf jump;
};

void JpegInitSource(j_decompress_ptr) {}
void JpegTermSource(j_decompress_ptr) {}

// Called only when the data has run out.
boolean JpegFillInput(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
    if (source->size == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // A file cut short ends as if its end-of-image marker were there.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->end[0] = 0xFF;
    source->end[1] = JPEG_EOI;
    source->manager.next_input_byte = source->end;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
}

void JpegSkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* manager = cinfo->src;
    while (count > static_cast<long>(manager->bytes_in_buffer)) {
        count -= static_cast<long>(manager->bytes_in_buffer);
        JpegFillInput(cinfo);
    }
    manager->next_input_byte += count;
    manager->bytes_in_buffer -= static_cast<size_t>(count);
}

void JpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    LogWriteFormat("libjpeg: %s", text);
}

void JpegErrorExit(j_common_ptr cinfo) {
    cinfo->err->output_message(cinfo);
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Reads up to size bytes from the stream's position; the number read.
size_t ReadUpTo(ImageStream* s, unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const size_t n = s->ops->Read(out + done, 1, size - done, s->data);
        if (n == 0) break;
        done += n;
    }
    return done;
}

}  // namespace

int DecodeJpeg(ImageStream* s, BaseImage* out) {
    unsigned char first;
    if (!ImageStreamRead(s, &first, 1) || first != 0xFF) return -1;
    const int64_t size = ImageStreamSize(s);  // the position goes back to the start
    if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) return -1;

    jpeg_decompress_struct cinfo;
    JpegError error;
    JpegSource source;
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.output_message = JpegOutputMessage;
    unsigned char* volatile pixels = nullptr;
    unsigned char* volatile data = nullptr;
    if (setjmp(error.jump) != 0) {
        KV_FREE(pixels);
        KV_FREE(data);
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    // The decompressor's own buffers (progressive coefficients) stay within the image limit.
    cinfo.mem->max_memory_to_use = static_cast<long>(ImageByteLimit() > 0x7FFFFFFF ? 0x7FFFFFFF : ImageByteLimit());
    const unsigned char* stream;
    if (s->ops->Read == MemoryStreamOps.Read) {
        // A block in memory is decoded where it lies, without a copy.
        const MemoryStream* m = reinterpret_cast<const MemoryStream*>(s->data);
        stream = static_cast<const unsigned char*>(m->data);
        source.size = m->size;
    } else {
        data = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(size)));
        if (data == nullptr) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 1);
        source.size = ReadUpTo(s, data, static_cast<size_t>(size));
        stream = data;
    }
    source.manager.init_source = JpegInitSource;
    source.manager.fill_input_buffer = JpegFillInput;
    source.manager.skip_input_data = JpegSkipInput;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = JpegTermSource;
    source.manager.next_input_byte = stream;
    source.manager.bytes_in_buffer = source.size;
    cinfo.src = &source.manager;

    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    if (cmyk) cinfo.out_color_space = JCS_CMYK;
#ifdef JCS_EXTENSIONS
    // Colour comes out in the library's byte order (blue first), the same values as RGB.
    if (cinfo.out_color_space == JCS_RGB) cinfo.out_color_space = JCS_EXT_BGR;
    const bool swap = false;
#else
    const bool swap = cinfo.out_color_space == JCS_RGB;
#endif
    jpeg_calc_output_dimensions(&cinfo);
    const int components = cinfo.output_components;
    if (components != 1 && components != 3 && components != 4) ERREXIT(&cinfo, JERR_BAD_J_COLORSPACE);
    const int outBytes = components == 1 ? 1 : 3;
    int64_t pitch, total;
    if (!ImageSizeFits(cinfo.output_width, cinfo.output_height, outBytes, 1, &pitch, &total)) {
        ERREXIT(&cinfo, JERR_WIDTH_OVERFLOW);
    }
    pixels = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(total)));
    if (pixels == nullptr) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);

    jpeg_start_decompress(&cinfo);
    const JDIMENSION width = cinfo.output_width;
    if (components == 4 || swap) {
        // Converted row by row from a work row.
        JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                    width * components, 1);
        // Adobe files store CMYK inverted.
        const bool inverted = cinfo.saw_Adobe_marker != 0;
        while (cinfo.output_scanline < cinfo.output_height) {
            const JDIMENSION y = cinfo.output_scanline;
            if (jpeg_read_scanlines(&cinfo, row, 1) != 1) break;
            unsigned char* d = pixels + static_cast<size_t>(pitch) * y;
            const JSAMPLE* sp = row[0];
            if (components == 3) {
                for (JDIMENSION x = 0; x < width; ++x, sp += 3, d += 3) {
                    d[0] = sp[2];
                    d[1] = sp[1];
                    d[2] = sp[0];
                }
                continue;
            }
            for (JDIMENSION x = 0; x < width; ++x, sp += 4, d += 3) {
                const int k = inverted ? sp[3] : 255 - sp[3];
                const int c = inverted ? sp[0] : 255 - sp[0];
                const int m = inverted ? sp[1] : 255 - sp[1];
                const int yl = inverted ? sp[2] : 255 - sp[2];
                d[0] = static_cast<unsigned char>(yl * k / 255);
                d[1] = static_cast<unsigned char>(m * k / 255);
                d[2] = static_cast<unsigned char>(c * k / 255);
            }
        }
    } else {
        // Grey and colour go straight into the image's rows.
        const JDIMENSION height = cinfo.output_height;
        JSAMPARRAY rows = static_cast<JSAMPARRAY>((*cinfo.mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, sizeof(JSAMPROW) * height));
        for (JDIMENSION y = 0; y < height; ++y) rows[y] = pixels + static_cast<size_t>(pitch) * y;
        while (cinfo.output_scanline < height) {
            const JDIMENSION y = cinfo.output_scanline;
            if (jpeg_read_scanlines(&cinfo, rows + y, height - y) == 0) break;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    KV_FREE(data);

    if (components == 1) MakeGrayFormat(&out->format);
    else MakeRgb8Format(&out->format);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->pitch = static_cast<int>(pitch);
    out->pixels = pixels;
    return 0;
}

// ---------------------------------------------------------------- Ogg Vorbis

static_assert(kVorbisHole == OV_HOLE, "vorbisfile's hole code");

// A file that carries other logical streams beside the Vorbis one (a movie's pictures) is shown
// to vorbisfile as its Vorbis pages alone.  vorbisfile takes a page for the stream's first data
// page only when it lies right after the headers, so a track whose sound fits on one page, with
// picture pages before it, decoded to nothing; the filtered view also keeps its bisecting seeks
// from reading picture pages.  Plain Vorbis files are read as they are.
struct OggPageSpan {
    int64_t source;   // where the page starts in the file
    int64_t shown;    // where it starts in the filtered view
    uint32_t length;  // header and body
};

struct VorbisDecoder {
    OggVorbis_File file;
    StreamOps ops;
    uintptr_t data;
    OggPageSpan* pages;  // null: the file is read as it is
    int pageCount;
    int64_t shownSize;
    int64_t shownPosition;
    int lastPage;        // the page the last read ended in, where the next one usually starts
};

namespace {

constexpr uint32_t kOggHeaderBytes = 27;

bool ReadAt(VorbisDecoder* d, int64_t position, void* destination, size_t bytes) {
    return d->ops.Seek(d->data, position, 0) == 0 && d->ops.Read(destination, 1, bytes, d->data) == bytes;
}

// The next "OggS" at or after from, or -1.
int64_t FindCapture(VorbisDecoder* d, int64_t from, int64_t size) {
    unsigned char chunk[4096];
    while (from + 4 <= size) {
        const size_t want = static_cast<size_t>(size - from < 4096 ? size - from : 4096);
        if (d->ops.Seek(d->data, from, 0) != 0) return -1;
        const size_t got = d->ops.Read(chunk, 1, want, d->data);
        if (got < 4) return -1;
        for (size_t i = 0; i + 4 <= got; ++i) {
            if (memcmp(chunk + i, "OggS", 4) == 0) return from + static_cast<int64_t>(i);
        }
        from += static_cast<int64_t>(got) - 3;
    }
    return -1;
}

// Walks the page headers of the file.  When it holds a logical stream that is not Vorbis, the
// Vorbis pages are listed in d->pages; otherwise d->pages stays null.  False when memory ran out.
bool ListVorbisPages(VorbisDecoder* d) {
    if (d->ops.Seek(d->data, 0, 2) != 0) return true;
    const int64_t size = d->ops.Tell(d->data);
    unsigned char capture[4];
    if (!ReadAt(d, 0, capture, 4) || memcmp(capture, "OggS", 4) != 0) return true;  // not Ogg: vorbisfile says no
    // The view holds the first Vorbis stream alone: a second one beside pictures would look to
    // vorbisfile like the next link of a chain (whose failure paths were seen to leak inside it).
    uint32_t vorbisSerial = 0;
    bool haveVorbis = false;
    bool foreign = false;
    int capacity = 0;
    int64_t position = 0;
    while (position >= 0 && position + kOggHeaderBytes <= size) {
        unsigned char header[kOggHeaderBytes + 255];
        if (!ReadAt(d, position, header, kOggHeaderBytes) || memcmp(header, "OggS", 4) != 0 ||
            !ReadAt(d, position + kOggHeaderBytes, header + kOggHeaderBytes, header[26])) {
            // Damaged: go on from the next page, as vorbisfile would.
            position = FindCapture(d, position + 1, size);
            continue;
        }
        const int segments = header[26];
        uint32_t body = 0;
        for (int i = 0; i < segments; ++i) body += header[kOggHeaderBytes + i];
        const uint32_t length = kOggHeaderBytes + segments + body;
        if (position + length > size) break;  // cut short: vorbisfile would not use it either
        const uint32_t serial = static_cast<uint32_t>(header[14]) | (static_cast<uint32_t>(header[15]) << 8) |
                                (static_cast<uint32_t>(header[16]) << 16) | (static_cast<uint32_t>(header[17]) << 24);
        bool repeatedStart = false;  // a second beginning of the Vorbis stream: left out
        if ((header[5] & 2) != 0) {
            unsigned char first[7];
            repeatedStart = haveVorbis && serial == vorbisSerial;
            if (body >= 7 && ReadAt(d, position + kOggHeaderBytes + segments, first, 7) &&
                memcmp(first, "\x01vorbis", 7) == 0) {
                if (!haveVorbis) vorbisSerial = serial;
                haveVorbis = true;
            } else {
                foreign = true;
            }
        }
        // The beginning-of-stream pages of all the streams come first: past them a file with
        // no other stream is known to be plain Vorbis.
        if ((header[5] & 2) == 0 && !foreign) break;
        if (haveVorbis && serial == vorbisSerial && !repeatedStart) {
            if (d->pageCount == capacity) {
                const int grown = capacity == 0 ? 64 : capacity * 2;
                auto* pages = static_cast<OggPageSpan*>(KV_ALLOC(sizeof(OggPageSpan) * static_cast<size_t>(grown)));
                if (pages == nullptr) return false;
                if (d->pageCount > 0) memcpy(pages, d->pages, sizeof(OggPageSpan) * static_cast<size_t>(d->pageCount));
                KV_FREE(d->pages);
                d->pages = pages;
                capacity = grown;
            }
            d->pages[d->pageCount++] = OggPageSpan{position, d->shownSize, length};
            d->shownSize += length;
            // Its end-of-stream page ends the view: what follows is damage, and vorbisfile was
            // seen to leak when it took such pages for a chained stream.
            if ((header[5] & 4) != 0) break;
        }
        position += length;
    }
    if (!foreign || !haveVorbis) {
        KV_FREE(d->pages);
        d->pages = nullptr;
        d->pageCount = 0;
        d->shownSize = 0;
    }
    return true;
}

// The page holding the filtered view's byte at, or pageCount past the end.
int PageOf(const VorbisDecoder* d, int64_t at) {
    const int hint = d->lastPage;
    if (hint < d->pageCount && d->pages[hint].shown <= at && at < d->pages[hint].shown + d->pages[hint].length) {
        return hint;
    }
    int low = 0, high = d->pageCount;  // the first page that starts after at, found by halving
    while (low < high) {
        const int middle = (low + high) / 2;
        if (d->pages[middle].shown <= at) low = middle + 1;
        else high = middle;
    }
    return low == 0 ? d->pageCount : low - 1;
}

size_t VorbisRead(void* destination, size_t size, size_t count, void* source) {
    auto* d = static_cast<VorbisDecoder*>(source);
    if (d->pages == nullptr) return d->ops.Read(destination, size, count, d->data);
    // vorbisfile reads bytes (a block size of 1); whole blocks are kept to for any other size.
    if (size == 0) return 0;
    size_t want = size * count;
    if (d->shownPosition >= d->shownSize) return 0;
    if (static_cast<int64_t>(want) > d->shownSize - d->shownPosition) {
        want = static_cast<size_t>(d->shownSize - d->shownPosition);
    }
    want -= want % size;
    auto* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < want) {
        const int page = PageOf(d, d->shownPosition);
        if (page >= d->pageCount) break;
        const OggPageSpan& span = d->pages[page];
        const int64_t into = d->shownPosition - span.shown;
        size_t n = static_cast<size_t>(span.length - into);
        if (n > want - done) n = want - done;
        if (d->ops.Seek(d->data, span.source + into, 0) != 0) break;
        const size_t got = d->ops.Read(out + done, 1, n, d->data);
        done += got;
        d->shownPosition += static_cast<int64_t>(got);
        d->lastPage = d->shownPosition < span.shown + span.length ? page : page + 1;
        if (got < n) break;
    }
    return done / size;
}

int VorbisSeek(void* source, ogg_int64_t offset, int origin) {
    auto* d = static_cast<VorbisDecoder*>(source);
    if (d->pages == nullptr) return d->ops.Seek(d->data, offset, origin) == 0 ? 0 : -1;
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? d->shownPosition : d->shownSize;
    const int64_t target = base + offset;
    if (target < 0 || target > d->shownSize) return -1;
    d->shownPosition = target;
    return 0;
}

// The reader belongs to the converter's owner.
int VorbisClose(void*) { return 0; }

long VorbisTell(void* source) {
    auto* d = static_cast<VorbisDecoder*>(source);
    if (d->pages != nullptr) return static_cast<long>(d->shownPosition);
    return static_cast<long>(d->ops.Tell(d->data));
}

}  // namespace

VorbisDecoder* OpenVorbisDecoder(const StreamOps* ops, uintptr_t data) {
    auto* d = static_cast<VorbisDecoder*>(KV_ALLOC_ZEROED(sizeof(VorbisDecoder)));
    if (d == nullptr) return nullptr;
    d->ops = *ops;
    d->data = data;
    const int64_t start = ops->Tell(data);
    if (!ListVorbisPages(d) || ops->Seek(data, start, 0) != 0) {
        KV_FREE(d->pages);
        KV_FREE(d);
        return nullptr;
    }
    const ov_callbacks callbacks = {VorbisRead, VorbisSeek, VorbisClose, VorbisTell};
    if (ov_open_callbacks(d, &d->file, nullptr, 0, callbacks) != 0) {
        KV_FREE(d->pages);
        KV_FREE(d);  // vorbisfile has released its own state
        return nullptr;
    }
    return d;
}

int VorbisDecoderInfo(VorbisDecoder* decoder, int* channels, int* rate) {
    const vorbis_info* info = ov_info(&decoder->file, -1);
    if (info == nullptr) return -1;
    *channels = info->channels;
    *rate = static_cast<int>(info->rate);
    return 0;
}

int ReadVorbisDecoder(VorbisDecoder* decoder, void* destination, int bytes, int width) {
    int section = 0;
    return static_cast<int>(ov_read(&decoder->file, static_cast<char*>(destination), bytes, 0,
                                    width, width == 1 ? 0 : 1, &section));
}

int SeekVorbisDecoder(VorbisDecoder* decoder, int64_t sample) {
    return ov_pcm_seek(&decoder->file, sample) == 0 ? 0 : -1;
}

int64_t VorbisDecoderTotalFrames(VorbisDecoder* decoder) {
    const ogg_int64_t total = ov_pcm_total(&decoder->file, -1);
    return total < 0 ? -1 : static_cast<int64_t>(total);
}

void CloseVorbisDecoder(VorbisDecoder* decoder) {
    if (decoder == nullptr) return;
    ov_clear(&decoder->file);
    KV_FREE(decoder->pages);
    KV_FREE(decoder);
}

}  // namespace Kelvra
