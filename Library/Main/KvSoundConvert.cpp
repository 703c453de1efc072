// KvSoundConvert.cpp — the SoundConverter: recognising a sound source and delivering its PCM.
//
// Sizes read from a file are checked against the reader's length before anything is read or
// allocated: a chunk or a data range that runs past the end fails the attempt, so a truncated
// WAVE is refused rather than played with a hole.  Blocks made from file data stay within
// SoundByteLimit.

#include "KvSoundConvert.h"

#include <string.h>

#include "KvMemory.h"
#include "KvUseCLib.h"

namespace Kelvra {

namespace {

// Upper bound on any block built from file data: ReadRange, ReadMp3Range, SetupDirectShow and
// ConvertWholeSound refuse sizes above it, and SetSoundByteLimit changes it at run time.
uint32_t g_SoundByteLimit = 0x7FFF0000u;
// Set only after AcmBind succeeds; a second InitSoundConvert, or EndSoundConvert without one,
// returns -1.
int g_ConvertInitialised = 0;

// A one-second portion larger than this comes from a damaged header (192 kHz x 8 channels x
// 4 bytes is about 6 MB).
constexpr uint32_t kMaxPortionBytes = 16u << 20;
// The most compressed bytes handed to one AcmConvert call; FillAcmPortion halves it further while
// the predicted output would overflow the portion.
constexpr uint32_t kAcmSliceBytes = 2048;
// The portion size of Ogg Vorbis, and so the request size of each ReadVorbisDecoder call.
constexpr uint32_t kVorbisPortionBytes = 4096;
// SetupAcmWave refuses a larger fmt chunk, and SetupMp3 clamps the manager's reported maximum to
// this.
constexpr uint32_t kMaxFormatChunk = 65536;
// Holes in a Vorbis stream are stepped over; this many in a row end the sound.
constexpr int kMaxVorbisHoles = 64;

// Byte-wise little-endian reads that do not depend on the host's byte order; the bytes 0x34 0x12
// give 0x1234.
inline uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True only when all n bytes arrive; n of 0 succeeds without calling the reader.
bool ReadBytes(SoundConverter* c, void* out, uint32_t n) {
    return n == 0 || c->ops.Read(out, 1, n, c->data) == n;
}

// Positions outside [0, sourceSize] are refused before the reader is asked, so a size from a
// damaged header cannot move the reader off the source; whence 0 counts from the start.
bool SeekTo(SoundConverter* c, int64_t position) {
    return position >= 0 && position <= c->sourceSize && c->ops.Seek(c->data, position, 0) == 0;
}

int64_t TellPosition(SoundConverter* c) { return c->ops.Tell(c->data); }

// Reads [from, from + size) of the source into a new tracked block.
unsigned char* ReadRange(SoundConverter* c, int64_t from, uint32_t size) {
    // Checked in 64 bits so from + size cannot wrap; a range ending exactly at sourceSize is
    // allowed.
    if (from < 0 || from + static_cast<int64_t>(size) > c->sourceSize || size > g_SoundByteLimit) {
        return nullptr;
    }
    // A zero-byte range still gets a one-byte block, so a null result means failure only.
    auto* block = static_cast<unsigned char*>(KV_ALLOC(size > 0 ? size : 1));
    if (block == nullptr) return nullptr;
    if (!SeekTo(c, from) || !ReadBytes(c, block, size)) {
        KV_FREE(block);
        return nullptr;
    }
    return block;
}

// Drops a trailing partial frame: 1001 bytes with blockAlign 4 give 1000. A blockAlign of 0 gives
// 0, which the fills treat as nothing delivered.
uint32_t RoundToBlocks(uint32_t bytes, uint32_t blockAlign) {
    return blockAlign == 0 ? 0 : bytes - bytes % blockAlign;
}

// A PCM format the rest of the library can rely on: a whole number of bytes per frame, one
// second of it within kMaxPortionBytes.  The bytes per second are made to agree with the rate.
bool NormalisePcm(SoundFormat* f) {
    // Only integer PCM of 8, 16, 24 or 32 bits passes; float and compressed tags are refused here.
    if (f->formatTag != kFormatPcm || f->channels == 0 || f->samplesPerSec == 0) return false;
    const uint32_t bits = f->bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    // The block align must match exactly: 2 channels of 16 bits need 4.
    if (f->blockAlign != f->channels * bits / 8) return false;
    // 64-bit product: 48000 Hz at blockAlign 4 gives 192000 bytes a second; the header's own
    // avgBytesPerSec is overwritten with this.
    const uint64_t perSecond = static_cast<uint64_t>(f->samplesPerSec) * f->blockAlign;
    if (perSecond > kMaxPortionBytes) return false;
    f->avgBytesPerSec = static_cast<uint32_t>(perSecond);
    f->extraSize = 0;
    return true;
}

// ---------------------------------------------------------------- the WAVE chunk walk

// Finds "fmt " (after an optional "bext") and "data"; the reader is left at the data.
bool WalkWave(SoundConverter* c) {
    // The header is "RIFF", a size that is not used, then "WAVE".
    unsigned char h[12];
    if (!ReadBytes(c, h, 12) || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return false;
    unsigned char chunk[8];
    if (!ReadBytes(c, chunk, 8)) return false;
    // Only one "bext" chunk directly after the header is stepped over; any other chunk before "fmt
    // " fails the walk.
    if (memcmp(chunk, "bext", 4) == 0) {
        // Chunk sizes are rounded up to even: a 5-byte chunk skips 6 bytes.
        const int64_t next = TellPosition(c) + ((static_cast<int64_t>(Le32(chunk + 4)) + 1) & ~int64_t{1});
        if (!SeekTo(c, next) || !ReadBytes(c, chunk, 8)) return false;
    }
    if (memcmp(chunk, "fmt ", 4) != 0) return false;
    const int64_t formatAt = TellPosition(c);
    const uint32_t formatSize = Le32(chunk + 4);
    // The fmt chunk must hold at least the 16 bytes of the basic fields and lie wholly inside the
    // source.
    if (formatAt < 0 || formatSize < 16 || formatAt + static_cast<int64_t>(formatSize) > c->sourceSize) {
        return false;
    }
    // Kept so ReadWaveFormat and SetupAcmWave can reread the chunk after the walk has moved on.
    c->formatPosition = static_cast<uint32_t>(formatAt);
    c->formatSize = formatSize;
    int64_t next = formatAt + ((static_cast<int64_t>(formatSize) + 1) & ~int64_t{1});
    // The chunks after fmt are stepped over until "data"; next grows by at least 8 each round, so
    // a source without data ends when SeekTo or ReadBytes fails past the end.
    for (;;) {
        if (!SeekTo(c, next) || !ReadBytes(c, chunk, 8)) return false;
        const int64_t at = next + 8;
        const uint32_t size = Le32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0) {
            if (at + static_cast<int64_t>(size) > c->sourceSize) return false;  // cut short
            c->dataPosition = static_cast<uint32_t>(at);
            c->dataSize = size;
            return true;
        }
        // A 7-byte chunk whose header starts at 36 puts at on 44 and next on 52.
        next = at + ((static_cast<int64_t>(size) + 1) & ~int64_t{1});  // odd chunks have a pad byte
    }
}

// The format chunk's first 18 bytes (zero-filled past a 16-byte chunk), with the bits of a
// 16-byte PCM chunk taken from its block align.
bool ReadWaveFormat(SoundConverter* c, SoundFormat* f) {
    // Zero-filled so a 16-byte chunk leaves extraSize 0.
    unsigned char raw[18] = {};
    const uint32_t n = c->formatSize < 18 ? c->formatSize : 18;
    if (!SeekTo(c, c->formatPosition) || !ReadBytes(c, raw, n)) return false;
    f->formatTag = Le16(raw);
    f->channels = Le16(raw + 2);
    f->samplesPerSec = Le32(raw + 4);
    f->avgBytesPerSec = Le32(raw + 8);
    f->blockAlign = Le16(raw + 12);
    f->bitsPerSample = Le16(raw + 14);
    f->extraSize = Le16(raw + 16);
    // A 16-byte PCM chunk's bits are derived: blockAlign 4 over 2 channels gives 16; zero channels
    // are refused before the division.
    if (f->formatTag == kFormatPcm && c->formatSize == 16) {
        if (f->channels == 0) return false;
        f->bitsPerSample = static_cast<uint16_t>(f->blockAlign / f->channels * 8);
        f->extraSize = 0;
    }
    return true;
}

// ---------------------------------------------------------------- the kinds' set-ups

int SetupWave(SoundConverter* c) {
    // Only PCM and 32-bit float WAVE are handled here; any other tag fails, and
    // SetupSoundConverter moves on to SetupAcmWave.
    if (!WalkWave(c)) return -1;
    SoundFormat source;
    if (!ReadWaveFormat(c, &source)) return -1;
    // The source format is kept because FillPortion, SeekConverter and SoundConverterTotalBytes
    // choose between PCM and float by its tag and use its block align.
    c->wave.source = source;
    if (source.formatTag == kFormatPcm) {
        c->format = source;
        if (!NormalisePcm(&c->format)) return -1;
        c->dataSize = RoundToBlocks(c->dataSize, c->format.blockAlign);
        c->portionSize = c->format.avgBytesPerSec;
    } else if (source.formatTag == kFormatFloat) {
        // Float is accepted only as 32 bits with 4 bytes per channel in each frame.
        if (source.channels == 0 || source.bitsPerSample != 32 ||
            source.blockAlign != source.channels * 4) {
            return -1;
        }
        // Float becomes 16-bit PCM with the same channels and rate; NormalisePcm fills in the
        // bytes per second.
        SoundFormat out = {kFormatPcm, source.channels, source.samplesPerSec, 0,
                           static_cast<uint16_t>(source.channels * 2), 16, 0};
        if (!NormalisePcm(&out)) return -1;
        c->format = out;
        c->dataSize = RoundToBlocks(c->dataSize, source.blockAlign);
        c->portionSize = out.avgBytesPerSec;
        // One second of source frames, so that a portion of output holds what it becomes.
        c->wave.floatBytes = c->portionSize / out.blockAlign * source.blockAlign;
        c->wave.floats = static_cast<float*>(KV_ALLOC(c->wave.floatBytes));
        if (c->wave.floats == nullptr) return -1;
    } else {
        return -1;
    }
    // The reader is left at the first data byte because FillPortion takes the reader's own
    // position as the read point.
    if (!SeekTo(c, c->dataPosition)) {
        KV_FREE(c->wave.floats);
        c->wave.floats = nullptr;
        return -1;
    }
    c->kind = ConvertKind::Wave;
    return 0;
}

// Closes whichever streams are open and zeroes every ACM field, so a second call finds nothing
// left to close.
void ReleaseAcm(SoundConverter* c) {
    if (c->acm.stream != nullptr) AcmCloseStream(c->acm.stream);
    if (c->acm.spare != nullptr) AcmCloseStream(c->acm.spare);
    KV_FREE(c->acm.sourceFormat);
    KV_FREE(c->acm.sourceData);
    memset(&c->acm, 0, sizeof(c->acm));
}

// The common end of both ACM kinds: the PCM format, the data in memory and two streams.
int FinishAcm(SoundConverter* c) {
    // Only the tag is fixed; AcmSuggestPcm picks the rest, and NormalisePcm must accept the
    // result.
    SoundFormat out = {};
    out.formatTag = kFormatPcm;
    if (AcmSuggestPcm(c->acm.sourceFormat, &out) != 0 || !NormalisePcm(&out)) return -1;
    c->format = out;
    // Two identical streams: the first decodes, the spare stays unused so SeekConverter can
    // restart from the beginning by swapping it in.
    c->acm.stream = AcmOpenStream(c->acm.sourceFormat, &c->format);
    c->acm.spare = AcmOpenStream(c->acm.sourceFormat, &c->format);
    // On failure the caller's ReleaseAcm closes whichever of the two did open.
    if (c->acm.stream == nullptr || c->acm.spare == nullptr) return -1;
    c->acm.consumed = 0;
    c->kind = ConvertKind::Acm;
    return 0;
}

int SetupAcmWave(SoundConverter* c) {
    // Needs the manager bound; it re-walks the WAVE because the earlier attempt's position is not
    // relied on.
    if (!AcmBound() || !WalkWave(c)) return -1;
    if (c->formatSize > kMaxFormatChunk) return -1;
    // The whole chunk: codecs keep their own data after the first 18 bytes.
    const uint32_t size = c->formatSize < 18 ? 18 : c->formatSize;
    c->acm.sourceFormat = static_cast<unsigned char*>(KV_ALLOC_ZEROED(size));
    if (c->acm.sourceFormat == nullptr) return -1;
    if (!SeekTo(c, c->formatPosition) || !ReadBytes(c, c->acm.sourceFormat, c->formatSize)) goto fail;
    {
        SoundFormat f;
        if (!ReadWaveFormat(c, &f)) goto fail;
        // The first 16 bytes are replaced by the parsed fields, which carry the bits derived for a
        // 16-byte PCM chunk.
        memcpy(c->acm.sourceFormat, &f, 16);  // the bits of a 16-byte PCM chunk, corrected
        if (f.formatTag == kFormatPcm && c->formatSize == 16) memset(c->acm.sourceFormat + 16, 0, 2);
        // A block align of 0 is refused, since the fills and RoundToBlocks depend on it.
        if (f.blockAlign == 0) goto fail;
    }
    // The whole data chunk goes into memory, within SoundByteLimit, because the conversion reads
    // its source from memory.
    c->acm.sourceData = ReadRange(c, c->dataPosition, c->dataSize);
    if (c->acm.sourceData == nullptr) goto fail;
    c->acm.sourceBytes = c->dataSize;
    // -1 means no MP3 frame count, so SoundConverterTotalBytes asks the manager for the output
    // size instead.
    c->acm.mp3Samples = -1;
    if (!SeekTo(c, c->dataPosition)) goto fail;
    if (FinishAcm(c) != 0) goto fail;
    // A portion holds one second of decoded PCM.
    c->portionSize = c->format.avgBytesPerSec;
    return 0;
fail:
    ReleaseAcm(c);
    return -1;
}

// ---------------------------------------------------------------- MP3

// Walks the frames of [data, data + size): the first header found, every frame's samples, the
// end of the last frame.  -1 when a header does not decode or none is found.
int ScanMp3Frames(const unsigned char* data, uint32_t size, Mp3Range* out) {
    // The search goes byte by byte for a sync (0xFF, then a high nibble of F); after that, frames
    // are chained by their lengths, and a header that does not decode ends the scan with -1 even
    // after good frames.
    int found = 0;
    uint32_t pos = 0;
    while (pos + 1 < size) {
        if (data[pos] != 0xFF || (data[pos + 1] & 0xF0) != 0xF0) {
            ++pos;
            continue;
        }
        // A sync within the last three bytes stops the scan; the result then depends on whether a
        // frame was already found.
        if (pos + 4 > size) break;  // too little left for a header
        MpegFrameHeader h;
        if (DecodeMpegFrameHeader(data + pos, &h) != 0 || h.length <= 0) return -1;
        if (!found) {
            found = 1;
            out->dataStart = pos;
            out->first = h;
        }
        // Samples add onto out->samples, so the caller must start it at 0, as ReadMp3Range does.
        out->samples += h.samples;
        // A 417-byte frame at 0 ends at 417; an end at or past size sets dataEnd to size and
        // finishes.
        const uint64_t end = static_cast<uint64_t>(pos) + static_cast<uint32_t>(h.length);
        if (end >= size) {
            out->dataEnd = size;
            return 0;
        }
        pos = static_cast<uint32_t>(end);
        out->dataEnd = pos;
    }
    return found ? 0 : -1;
}

// The audio range of an MP3 file (between its tags) read into memory, and its frames found.
unsigned char* ReadMp3Range(SoundConverter* c, Mp3Range* out) {
    memset(out, 0, sizeof(*out));
    const int64_t size = c->sourceSize;
    // More than 128 bytes are needed so the trailing tag area can be read.
    if (size <= 128 || size > static_cast<int64_t>(g_SoundByteLimit)) return nullptr;
    uint32_t skip = 0;
    unsigned char id3[10];
    if (!SeekTo(c, 0) || !ReadBytes(c, id3, 10)) return nullptr;
    if (memcmp(id3, "ID3", 3) == 0) {
        // An ID3v2 size is four 7-bit bytes: 00 00 02 01 gives 2 << 7 | 1 = 257, so 267 bytes are
        // skipped with the 10-byte header.
        const uint32_t synchsafe = (static_cast<uint32_t>(id3[6] & 0x7F) << 21) |
                                   (static_cast<uint32_t>(id3[7] & 0x7F) << 14) |
                                   (static_cast<uint32_t>(id3[8] & 0x7F) << 7) | (id3[9] & 0x7F);
        skip = synchsafe + 10;
        // Version 4 with the footer flag has 10 more bytes after the tag.
        if (id3[3] == 4 && (id3[5] & 0x10) != 0) skip += 10;  // a footer
    }
    int64_t audioEnd = size;
    unsigned char tag[3];
    if (!SeekTo(c, size - 128) || !ReadBytes(c, tag, 3)) return nullptr;
    // A trailing 128-byte block starting with "TAG" is left out of the audio.
    if (memcmp(tag, "TAG", 3) == 0) audioEnd = size - 128;
    // Tags that leave no audio between them fail.
    if (static_cast<int64_t>(skip) >= audioEnd) return nullptr;

    const uint32_t length = static_cast<uint32_t>(audioEnd - skip);
    // ReadRange checks against the source size, so an ID3 size past the end fails here.
    unsigned char* range = ReadRange(c, skip, length);
    if (range == nullptr) return nullptr;
    if (ScanMp3Frames(range, length, out) != 0) {
        KV_FREE(range);
        return nullptr;
    }
    // Only the frames stay, at the start of the block.
    memmove(range, range + out->dataStart, static_cast<size_t>(out->dataEnd - out->dataStart));
    // The offsets change from block-relative to file-relative.
    out->dataStart += skip;
    out->dataEnd += skip;
    return range;
}

int SetupMp3(SoundConverter* c) {
    Mp3Range scan;
    unsigned char* range = ReadMp3Range(c, &scan);
    if (range == nullptr) return -1;
    const uint32_t dataBytes = static_cast<uint32_t>(scan.dataEnd - scan.dataStart);
    // The frames become the ACM source data, so ReleaseAcm frees them on every later failure.
    c->acm.sourceData = range;
    c->acm.sourceBytes = dataBytes;
    c->acm.mp3Samples = scan.samples;
    c->dataPosition = static_cast<uint32_t>(scan.dataStart);
    c->dataSize = dataBytes;

    // MPEGLAYER3WAVEFORMAT: the WAVEFORMATEX, then id, flags, block size, frames per block and
    // codec delay; the block is as large as the largest format a codec reports.
    uint32_t formatBytes = AcmMaxFormatSize();
    // At least 30 bytes: the 18 of the WAVEFORMATEX and the 12 extra bytes written below.
    if (formatBytes < 30) formatBytes = 30;
    if (formatBytes > kMaxFormatChunk) formatBytes = kMaxFormatChunk;
    c->acm.sourceFormat = static_cast<unsigned char*>(KV_ALLOC_ZEROED(formatBytes));
    if (c->acm.sourceFormat == nullptr) {
        ReleaseAcm(c);
        return -1;
    }
    const MpegFrameHeader& h = scan.first;
    // Taken from the first frame: 128 kbps gives 16000 bytes a second; block align 1, bits 0, and
    // extraSize 12 for the fields at offsets 18 to 29.
    SoundFormat f = {kFormatMpegLayer3, static_cast<uint16_t>(h.channels),
                     static_cast<uint32_t>(h.sampleRate), static_cast<uint32_t>(h.kbps * 1000 / 8), 1, 0, 12};
    unsigned char* p = c->acm.sourceFormat;
    memcpy(p, &f, sizeof(f));
    // The block size is the first frame's length and the flags are its padding bit.
    const uint16_t id = 1, blockSize = static_cast<uint16_t>(h.length), framesPerBlock = 1, delay = 700;
    const uint32_t flags = static_cast<uint32_t>(h.padding);
    memcpy(p + 18, &id, 2);
    memcpy(p + 20, &flags, 4);
    memcpy(p + 24, &blockSize, 2);
    memcpy(p + 26, &framesPerBlock, 2);
    memcpy(p + 28, &delay, 2);
    if (FinishAcm(c) != 0) {
        ReleaseAcm(c);
        return -1;
    }
    // Four thirds of a second rounded to frames: 176400 / 3 * 4 = 235200.
    c->portionSize = RoundToBlocks(c->format.avgBytesPerSec / 3 * 4, c->format.blockAlign);
    return 0;
}

// ---------------------------------------------------------------- Ogg Vorbis

int SetupOggVorbis(SoundConverter* c) {
    if (!SeekTo(c, 0)) return -1;
    // The decoder reads from the start through the same reader, which it uses from then on.
    VorbisDecoder* d = OpenVorbisDecoder(&c->ops, c->data);
    if (d == nullptr) return -1;
    int channels = 0, rate = 0;
    const int width = c->vorbisWidth;
    SoundFormat f = {};
    // Only 1 to 255 channels and a positive rate build a format; otherwise f stays zeroed and
    // NormalisePcm refuses it.
    if (VorbisDecoderInfo(d, &channels, &rate) == 0 && channels > 0 && channels < 256 && rate > 0) {
        // vorbisWidth is 1 or 2 bytes: stereo at width 2 gives blockAlign 4 and 16 bits.
        f = SoundFormat{kFormatPcm, static_cast<uint16_t>(channels), static_cast<uint32_t>(rate), 0,
                        static_cast<uint16_t>(channels * width), static_cast<uint16_t>(width * 8), 0};
    }
    if (!NormalisePcm(&f)) {
        CloseVorbisDecoder(d);
        return -1;
    }
    c->format = f;
    c->ogg.decoder = d;
    const int64_t frames = VorbisDecoderTotalFrames(d);
    const int64_t bytes = frames < 0 ? -1 : frames * f.blockAlign;
    // An unknown total (negative) or one beyond 32 bits is stored as 0xFFFFFFFF.
    c->dataSize = bytes < 0 || bytes > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    c->portionSize = kVorbisPortionBytes;
    c->kind = ConvertKind::OggVorbis;
    return 0;
}

// ---------------------------------------------------------------- DirectShow

int SetupDirectShow(SoundConverter* c) {
    // The whole source is read into memory for the graph, so it must lie within SoundByteLimit.
    if (c->sourceSize <= 0 || c->sourceSize > static_cast<int64_t>(g_SoundByteLimit)) return -1;
    unsigned char* source = ReadRange(c, 0, static_cast<uint32_t>(c->sourceSize));
    if (source == nullptr) return -1;
    SoundFormat f = {};
    unsigned char* pcm = nullptr;
    uint32_t length = 0;
    const int r = DecodeWithDirectShow(source, static_cast<uint32_t>(c->sourceSize), &f, &pcm, &length);
    // The source copy is freed whether or not the decode succeeded.
    KV_FREE(source);
    if (r != 0) return -1;
    // The graph's output must be integer PCM NormalisePcm accepts; otherwise its PCM is freed.
    if (!NormalisePcm(&f)) {
        KV_FREE(pcm);
        return -1;
    }
    c->format = f;
    c->directShow.pcm = pcm;
    // Trimmed to whole frames, so the portions cut from it stay frame-aligned.
    c->directShow.length = RoundToBlocks(length, f.blockAlign);
    c->directShow.readPosition = 0;
    c->portionSize = f.avgBytesPerSec;
    c->kind = ConvertKind::DirectShow;
    return 0;
}

// ---------------------------------------------------------------- portion fills

// Fills the portion from the start: 0 with portionValid > 0, or -1 at the end of the sound.
int FillAcmPortion(SoundConverter* c) {
    // All source consumed means the end of the sound.
    if (c->acm.consumed >= c->acm.sourceBytes) return -1;
    uint32_t slice = c->acm.sourceBytes - c->acm.consumed;
    if (slice > kAcmSliceBytes) slice = kAcmSliceBytes;
    // Strongly compressing codecs: keep one slice's output within the portion.
    uint32_t need = 0;
    // Halves the slice while the predicted output overflows the portion: 2048 bytes predicted at
    // 300000 with a portion of 235200 become 1024; it stops at 1 byte or when the prediction
    // fails.
    while (slice > 1 && AcmOutputSize(c->acm.stream, slice, &need) == 0 && need > c->portionSize) {
        slice /= 2;
    }
    uint32_t used = 0, produced = 0;
    if (AcmConvert(c->acm.stream, c->acm.sourceData + c->acm.consumed, slice, c->portion,
                   c->portionSize, &used, &produced) != 0) {
        return -1;
    }
    // No output while source remains: the rest is taken as undecodable and marked consumed, so
    // later calls end at once.
    if (produced == 0) {
        c->acm.consumed = c->acm.sourceBytes;
        return -1;
    }
    c->acm.consumed += used;
    c->portionValid = RoundToBlocks(produced, c->format.blockAlign);
    return c->portionValid > 0 ? 0 : -1;
}

int FillPortion(SoundConverter* c) {
    // Cleared first, so any failure below leaves the portion empty.
    c->portionRead = 0;
    c->portionValid = 0;
    switch (c->kind) {
        case ConvertKind::Wave: {
            // The reader's position is the read point; the data chunk's end bounds it.
            const int64_t at = TellPosition(c);
            const int64_t end = static_cast<int64_t>(c->dataPosition) + c->dataSize;
            if (at < 0 || at >= end) return -1;
            const int64_t left = end - at;
            if (c->wave.source.formatTag == kFormatPcm) {
                // With 1000 bytes left and a portion of 176400, only 1000 are read.
                const uint32_t want = left < c->portionSize ? static_cast<uint32_t>(left) : c->portionSize;
                const size_t got = c->ops.Read(c->portion, 1, want, c->data);
                c->portionValid = RoundToBlocks(static_cast<uint32_t>(got), c->format.blockAlign);
                return c->portionValid > 0 ? 0 : -1;
            }
            // Up to one second of float frames; a partial frame at the end is dropped by the
            // division.
            const uint32_t want = left < c->wave.floatBytes ? static_cast<uint32_t>(left) : c->wave.floatBytes;
            const size_t got = c->ops.Read(c->wave.floats, 1, want, c->data);
            const uint32_t channels = c->wave.source.channels;
            const uint32_t frames = static_cast<uint32_t>(got) / c->wave.source.blockAlign;
            auto* out = reinterpret_cast<int16_t*>(c->portion);
            for (uint32_t i = 0; i < frames * channels; ++i) {
                // 0.5 becomes 16384; 1.0 gives 32768 and clamps to 32767; -1.0 gives -32768.
                const float v = c->wave.floats[i] * 32768.0f;
                // Truncated toward zero; out-of-range values clamp, and NaN is silence.
                int16_t s = 0;
                if (v >= 32767.0f) s = 32767;
                else if (v <= -32768.0f) s = -32768;
                else if (v == v) s = static_cast<int16_t>(v);
                memcpy(out + i, &s, 2);
            }
            c->portionValid = frames * c->format.blockAlign;
            return c->portionValid > 0 ? 0 : -1;
        }
        case ConvertKind::Acm:
            return FillAcmPortion(c);
        case ConvertKind::OggVorbis:
            // A kVorbisHole, or a read with less than one frame, is retried up to kMaxVorbisHoles
            // times.
            for (int holes = 0; holes < kMaxVorbisHoles; ++holes) {
                const int r = ReadVorbisDecoder(c->ogg.decoder, c->portion, static_cast<int>(c->portionSize),
                                                c->vorbisWidth);
                if (r > 0) {
                    c->portionValid = RoundToBlocks(static_cast<uint32_t>(r), c->format.blockAlign);
                    if (c->portionValid > 0) return 0;
                } else if (r != kVorbisHole) {
                    return -1;  // the end, or a damaged stream
                }
            }
            return -1;
        case ConvertKind::DirectShow: {
            // Served from the decoded PCM in memory; its length is frame-aligned, so each portion
            // is too.
            const uint32_t left = c->directShow.length - c->directShow.readPosition;
            if (left == 0) return -1;
            const uint32_t n = left < c->portionSize ? left : c->portionSize;
            memcpy(c->portion, c->directShow.pcm + c->directShow.readPosition, n);
            c->directShow.readPosition += n;
            c->portionValid = n;
            return 0;
        }
    }
    return -1;
}

// One portion of Ogg Vorbis decoded into destination (at least portionSize bytes of room): the
// bytes, or 0 at the end of the sound.
int FillOggDirect(SoundConverter* c, unsigned char* destination) {
    // The same retry as FillPortion's Vorbis case, writing into the caller's memory instead of the
    // portion.
    for (int holes = 0; holes < kMaxVorbisHoles; ++holes) {
        const int r = ReadVorbisDecoder(c->ogg.decoder, destination, static_cast<int>(c->portionSize), c->vorbisWidth);
        if (r > 0) {
            const uint32_t n = RoundToBlocks(static_cast<uint32_t>(r), c->format.blockAlign);
            if (n > 0) return static_cast<int>(n);
        } else if (r != kVorbisHole) {
            return 0;
        }
    }
    return 0;
}

// Drops the buffered bytes without moving position.
void EmptyPortion(SoundConverter* c) {
    c->portionValid = 0;
    c->portionRead = 0;
}

// sample counts output frames; target is that count in output bytes.
int SeekConverter(SoundConverter* c, int64_t sample, int force) {
    if (!c->setUp) return -1;
    if (sample < 0) sample = 0;
    // Far past any sound this library holds (2^40 frames), and small enough for every product.
    if (sample > (int64_t{1} << 40)) sample = int64_t{1} << 40;
    // Sample 1000 at blockAlign 4 gives a target of 4000 bytes.
    const int64_t target = sample * c->format.blockAlign;
    const int64_t distance = target > c->position ? target - c->position : c->position - target;
    // Moves of at most 15 bytes are ignored unless forced.
    if (!force && distance <= 15) return 0;
    switch (c->kind) {
        case ConvertKind::Wave: {
            const uint32_t sourceBlock = c->wave.source.blockAlign;
            const int64_t end = static_cast<int64_t>(c->dataPosition) + c->dataSize;
            // The source offset uses the source's block align (8 bytes a stereo float frame
            // against 4 output), capped at the data's end.
            int64_t at = static_cast<int64_t>(c->dataPosition) + sample * sourceBlock;
            if (at > end) at = end;
            SeekTo(c, at);
            c->position = target;
            EmptyPortion(c);
            break;
        }
        case ConvertKind::Acm: {
            // The portion covers output bytes [position - portionRead, position + portionValid); a
            // target inside it is reached by moving the read point.
            const int64_t portionStart = c->position - c->portionRead;
            const int64_t portionEnd = c->position + c->portionValid;
            if (!force && target >= portionStart && target < portionEnd) {
                c->portionRead = static_cast<uint32_t>(target - portionStart);
                c->portionValid = static_cast<uint32_t>(portionEnd - target);
                c->position = target;
                break;
            }
            // Going back, or forcing, restarts the decode from the beginning; going forward
            // decodes on from here.
            if (target < c->position || force) {
                // Back to the start with the stream kept unused for that; a new spare replaces it.
                AcmCloseStream(c->acm.stream);
                c->acm.stream = c->acm.spare;
                c->acm.spare = AcmOpenStream(c->acm.sourceFormat, &c->format);
                // When the spare was missing the newly opened stream is used; with neither, the
                // sound is marked ended.
                if (c->acm.stream == nullptr) {
                    c->acm.stream = c->acm.spare;
                    c->acm.spare = nullptr;
                }
                c->acm.consumed = 0;
                c->position = 0;
                EmptyPortion(c);
                if (c->acm.stream == nullptr) {
                    c->endFlag = 1;
                    return 0;
                }
            }
            // Decodes forward until the target falls inside a portion: from 0 with 235200 valid
            // and a target of 300000, position moves to 235200, a refill follows, and 64800 bytes
            // are skipped.
            for (;;) {
                if (c->portionValid == 0) {
                    c->portionRead = 0;
                    // The source ending before the target marks the end; the seek still returns 0.
                    if (FillAcmPortion(c) != 0) {
                        EmptyPortion(c);
                        c->endFlag = 1;
                        return 0;
                    }
                }
                if (target < c->position + c->portionValid) {
                    const uint32_t skip = static_cast<uint32_t>(target - c->position);
                    c->portionRead += skip;
                    c->portionValid -= skip;
                    c->position = target;
                    break;
                }
                c->position += c->portionValid;
                c->portionValid = 0;
            }
            break;
        }
        case ConvertKind::OggVorbis:
            c->position = target;
            EmptyPortion(c);
            // A failed decoder seek leaves nothing to deliver, so the end is marked.
            if (SeekVorbisDecoder(c->ogg.decoder, sample) != 0) {
                c->endFlag = 1;  // beyond the stream: nothing more to deliver
                return 0;
            }
            break;
        case ConvertKind::DirectShow: {
            // Capped at the decoded length, then rounded down to a frame.
            const uint32_t at = target > c->directShow.length ? c->directShow.length : static_cast<uint32_t>(target);
            c->directShow.readPosition = RoundToBlocks(at, c->format.blockAlign);
            c->position = target;
            EmptyPortion(c);
            break;
        }
    }
    // Each path that finds data clears the end mark, so ConvertSound delivers again.
    c->endFlag = 0;
    return 0;
}

}  // namespace

uint32_t SoundByteLimit() { return g_SoundByteLimit; }
void SetSoundByteLimit(uint32_t bytes) { g_SoundByteLimit = bytes; }

// Only layer III (layer bits 01) with a listed bitrate and rate is accepted.
int DecodeMpegFrameHeader(const unsigned char header[4], MpegFrameHeader* out) {
    static const int kBitrates[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // MPEG-2 layer III
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},  // MPEG-1 layer III
    };
    static const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    if (header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) return -1;
    // Bit 3 of the second byte picks the MPEG-1 row (1) or the MPEG-2 row (0) of both tables.
    const int mpeg1 = (header[1] >> 3) & 1;
    const int layerBits = (header[1] >> 1) & 3;
    const int bitrateIndex = header[2] >> 4;
    const int rateIndex = (header[2] >> 2) & 3;
    // Layers I and II are left to DirectShow; a free-format bitrate (index 0) has no known
    // frame length.
    if (layerBits != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return -1;
    out->mpeg1 = mpeg1;
    out->layer = 3;
    out->kbps = kBitrates[mpeg1][bitrateIndex];
    out->sampleRate = kRates[mpeg1][rateIndex];
    out->padding = (header[2] >> 1) & 1;
    // Channel mode 3 is single-channel; every other mode counts as two channels.
    out->channels = (header[3] >> 6) == 3 ? 1 : 2;
    out->samples = mpeg1 ? 1152 : 576;
    // MPEG-1 at 128 kbps and 44100 Hz: 144000 * 128 / 44100 = 417 bytes; MPEG-2 at 64 kbps and
    // 22050 Hz: 208.
    out->length = (mpeg1 ? 144000 : 72000) * out->kbps / out->sampleRate + out->padding;
    return 0;
}

int FindMp3Frames(const StreamOps* ops, uintptr_t data, Mp3Range* out) {
    // A zeroed converter is used only for its reader fields and source size; the range read is
    // freed and only *out is returned.
    SoundConverter c;
    memset(&c, 0, sizeof(c));
    c.ops = *ops;
    c.data = data;
    // Seeking to the end (whence 2) and telling gives the source size.
    if (ops->Seek(data, 0, 2) != 0) return -1;
    c.sourceSize = ops->Tell(data);
    unsigned char* range = ReadMp3Range(&c, out);
    if (range == nullptr) return -1;
    KV_FREE(range);
    return 0;
}

int InitSoundConvert() {
    if (g_ConvertInitialised) return -1;
    if (AcmBind() != 0) return -1;
    g_ConvertInitialised = 1;
    return 0;
}

int EndSoundConvert() {
    if (!g_ConvertInitialised) return -1;
    AcmUnbind();
    g_ConvertInitialised = 0;
    return 0;
}

// A previous setup is released first, then everything is zeroed; any vorbisWidth other than 1
// becomes 2.
int SetupSoundConverter(SoundConverter* c, const StreamOps* ops, uintptr_t data, int skipMask,
                        int vorbisWidth, int alternativeDecoder) {
    if (c->setUp) ReleaseSoundConverter(c);
    memset(c, 0, sizeof(*c));
    c->vorbisWidth = vorbisWidth == 1 ? 1 : 2;
    c->alternativeDecoder = alternativeDecoder;
    c->ops = *ops;
    c->data = data;
    // The size comes from seeking to the end and telling; the reader is then rewound for the first
    // attempt.
    if (c->ops.Seek(data, 0, 2) != 0) return -1;
    c->sourceSize = c->ops.Tell(data);
    if (c->sourceSize < 0 || c->ops.Seek(data, 0, 0) != 0) return -1;

    struct Attempt {
        int skipBit;
        int (*setup)(SoundConverter*);
    };
    // Tried in this order; the first setup that returns 0 wins, skipMask bits leave kinds out, and
    // the reader is rewound after each failure.
    static const Attempt kAttempts[] = {
        {kSkipWave, SetupWave},        {kSkipAcmWave, SetupAcmWave}, {kSkipOggVorbis, SetupOggVorbis},
        {kSkipMp3, SetupMp3},          {kSkipDirectShow, SetupDirectShow},
    };
    int accepted = 0;
    for (const Attempt& a : kAttempts) {
        if (skipMask & a.skipBit) continue;
        if (a.setup(c) == 0) {
            accepted = 1;
            break;
        }
        c->ops.Seek(data, 0, 0);
    }
    // setUp is set first so the release runs and frees whatever the attempts allocated.
    if (!accepted || c->portionSize == 0) {
        c->setUp = 1;
        ReleaseSoundConverter(c);
        return -1;
    }
    // The portion buffer is allocated only once a kind has set portionSize.
    c->portion = static_cast<unsigned char*>(KV_ALLOC(c->portionSize));
    c->setUp = 1;
    if (c->portion == nullptr) {
        ReleaseSoundConverter(c);
        return -1;
    }
    c->endFlag = 0;
    EmptyPortion(c);
    c->position = 0;
    return 0;
}

// Returns the bytes delivered, fewer than asked only when the sound ends; calls after that return
// 0 until a seek clears endFlag; -1 when not set up.
int ConvertSound(SoundConverter* c, void* destination, int bytes) {
    if (!c->setUp) return -1;
    if (c->endFlag || bytes <= 0) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    int done = 0;
    while (done < bytes) {
        // The direct path needs an empty portion and room for a whole portion in the caller's
        // buffer.
        if (c->portionValid == 0 && c->kind == ConvertKind::OggVorbis &&
            static_cast<uint32_t>(bytes - done) >= c->portionSize) {
            // A whole portion wanted: decoded straight into the caller's buffer, saving a copy.
            const int n = FillOggDirect(c, out + done);
            if (n <= 0) {
                c->endFlag = 1;
                return done;
            }
            c->position += n;
            done += n;
            continue;
        }
        if (c->portionValid == 0) {
            if (FillPortion(c) != 0) {
                EmptyPortion(c);
                c->endFlag = 1;
                return done;
            }
        }
        const uint32_t want = static_cast<uint32_t>(bytes - done);
        // position counts every output byte delivered, which SeekConverter compares against.
        const uint32_t n = c->portionValid < want ? c->portionValid : want;
        memcpy(out + done, c->portion + c->portionRead, n);
        c->portionValid -= n;
        c->portionRead += n;
        c->position += n;
        done += static_cast<int>(n);
    }
    return done;
}

// Not forced, so moves of 15 bytes or fewer are ignored.
int SeekSoundConverter(SoundConverter* c, int64_t sample) { return SeekConverter(c, sample, 0); }

int64_t SoundConverterTotalBytes(SoundConverter* c) {
    if (!c->setUp) return -1;
    switch (c->kind) {
        case ConvertKind::Wave:
            if (c->wave.source.formatTag == kFormatPcm) return c->dataSize;
            if (c->wave.source.formatTag == kFormatFloat) {
                // Float counts output bytes: 352800 source bytes of stereo float are 44100 frames,
                // 176400 bytes of 16-bit PCM.
                return static_cast<int64_t>(c->dataSize / c->wave.source.blockAlign) * c->format.blockAlign;
            }
            return -1;
        case ConvertKind::Acm: {
            // For MP3 the frame scan's sample count times the block align; otherwise the manager's
            // predicted output for all the source.
            if (c->acm.mp3Samples >= 0) return c->acm.mp3Samples * c->format.blockAlign;
            uint32_t bytes = 0;
            if (AcmOutputSize(c->acm.stream, c->acm.sourceBytes, &bytes) != 0) return -1;
            return bytes;
        }
        case ConvertKind::OggVorbis: {
            const int64_t frames = VorbisDecoderTotalFrames(c->ogg.decoder);
            return frames < 0 ? -1 : frames * c->format.blockAlign;
        }
        case ConvertKind::DirectShow:
            return c->directShow.length;
    }
    return -1;
}

// Allocates the predicted total and fills what the converter delivers; a short delivery still
// returns 0, and the caller owns *buffer.
int ConvertWholeSound(SoundConverter* c, SoundFormat* format, unsigned char** buffer, uint32_t* bytes) {
    if (!c->setUp) return -1;
    const int64_t total = SoundConverterTotalBytes(c);
    if (total < 0 || total > static_cast<int64_t>(g_SoundByteLimit)) return -1;
    auto* block = static_cast<unsigned char*>(KV_ALLOC(total > 0 ? static_cast<size_t>(total) : 1));
    if (block == nullptr) return -1;
    uint32_t delivered = 0;
    // Plain PCM WAVE is read straight from the reader into the block.
    if (c->kind == ConvertKind::Wave && c->wave.source.formatTag == kFormatPcm) {
        // Straight from the reader: no portion in between.
        EmptyPortion(c);
        if (SeekTo(c, c->dataPosition)) {
            delivered = static_cast<uint32_t>(c->ops.Read(block, 1, static_cast<size_t>(total), c->data));
        }
        delivered = RoundToBlocks(delivered, c->format.blockAlign);
        c->position = delivered;
        c->endFlag = 1;
    } else {
        // A forced seek to 0 rewinds each kind, restarting ACM from the spare stream.
        SeekConverter(c, 0, 1);
        while (static_cast<int64_t>(delivered) < total) {
            const int64_t left = total - delivered;
            // Steps of at most 2^30 bytes keep the int count of ConvertSound from overflowing.
            const int step = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
            const int got = ConvertSound(c, block + delivered, step);
            if (got <= 0) break;
            delivered += static_cast<uint32_t>(got);
        }
    }
    GetConverterFormat(c, format);
    *buffer = block;
    *bytes = delivered;
    return 0;
}

void GetConverterFormat(const SoundConverter* c, SoundFormat* format) { *format = c->format; }

// Frees every kind's resources and zeroes the converter, so a second release returns -1; only the
// reader fields survive.
int ReleaseSoundConverter(SoundConverter* c) {
    if (!c->setUp) return -1;
    KV_FREE(c->portion);
    KV_FREE(c->wave.floats);
    ReleaseAcm(c);
    CloseVorbisDecoder(c->ogg.decoder);
    KV_FREE(c->directShow.pcm);
    const StreamOps ops = c->ops;
    const uintptr_t data = c->data;
    memset(c, 0, sizeof(*c));
    // The reader stays known, so a converter released by its owner can be set up on it again.
    c->ops = ops;
    c->data = data;
    return 0;
}

}  // namespace Kelvra
