// KvMovie.cpp — movie handles, the Ogg Theora decoder with its decode thread and frame ring, the
// colour tables, and the movies' clocks, looping, pausing and device loss.

#include "KvMovie.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include <ogg/ogg.h>
#include <theora/theora.h>

#include "KvClock.h"
#include "KvDevice.h"
#include "KvFile.h"
#include "KvGraphicsBase.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvSound.h"
#include "KvString.h"
#include "KvThread.h"

namespace Kelvra {

namespace {

constexpr int kRingMax = 10;
constexpr int kTableStep = 1000;
constexpr int kReadBlock = 4096;
// OutputTheoraFrame waits for the decode thread at most this long: a thread that cannot deliver
// (a file changed under it, a starved machine) leaves the previous picture instead of a hang.
constexpr int kFrameWaitMs = 3000;
constexpr int64_t kOneFrameAt60 = 166666;  // 100-ns units

enum ThreadState { ThreadIdle = 0, ThreadFilling = 1, ThreadSeeking = 2, ThreadEnded = 3, ThreadPaused = 4 };

// FOURCC codes of the YUV surfaces, tried in this order.
constexpr int MakeFourCc(char a, char b, char c, char d) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint8_t>(a)) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24));
}
constexpr int kFourCcYV12 = MakeFourCc('Y', 'V', '1', '2');
constexpr int kFourCcYUY2 = MakeFourCc('Y', 'U', 'Y', '2');
constexpr int kFourCcUYVY = MakeFourCc('U', 'Y', 'V', 'Y');
constexpr int kPoolDefault = 0;

// ---------------------------------------------------------------- colour tables

struct ColourTables {
    int luma[256], vToR[256], uToG[256], vToG[256], uToB[256];
    unsigned char clamp[1280];  // index + 512
    int built;
};
ColourTables g_Colour;

inline unsigned char Clamp(int v) {
    // A table entry exists for -512..767; sums of the tables stay well inside it.
    if (v < -512) v = -512;
    if (v > 767) v = 767;
    return g_Colour.clamp[v + 512];
}

}  // namespace

void BuildMovieColorTables() {
    for (int i = 0; i < 256; ++i) {
        g_Colour.luma[i] = 19070 * (i - 16);
        g_Colour.vToR[i] = 26148 * (i - 128);
        g_Colour.uToG[i] = -6406 * (i - 128);
        g_Colour.vToG[i] = -13320 * (i - 128);
        g_Colour.uToB[i] = 33062 * (i - 128);
    }
    for (int i = 0; i < 1280; ++i) {
        const int v = i - 512;
        g_Colour.clamp[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    g_Colour.built = 1;
}

void MovieYuvToBgr(int y, int u, int v, unsigned char* out) {
    if (!g_Colour.built) BuildMovieColorTables();
    const int l = g_Colour.luma[y & 255];
    out[0] = Clamp((l + g_Colour.uToB[u & 255]) / 16384);
    out[1] = Clamp((l + g_Colour.uToG[u & 255] + g_Colour.vToG[v & 255]) / 16384);
    out[2] = Clamp((l + g_Colour.vToR[v & 255]) / 16384);
}

// ---------------------------------------------------------------- the decoder's record

namespace {

struct RingEntry {
    int valid;
    int packet;
    unsigned char* planes[3];
    int widths[3], heights[3], strides[3];
    size_t sizes[3];
};

struct PageEntry {
    int64_t offset;
    int firstPacket;  // data packets completed before the page
    int packetCount;  // data packets completed in it
    int continued;    // it begins with the rest of a packet
};

}  // namespace

struct TheoraDecoder {
    LibThread thread;  // first: the thread's entry finds the decoder from it
    TracedLock lock;
    StreamFunctions functions;
    uintptr_t stream;

    ogg_sync_state sync;
    ogg_stream_state os;
    int osReady;
    int serial;
    theora_info info;
    theora_comment comment;
    theora_state state;
    int stateReady;
    int headers;

    PageEntry* pages;
    int pageCount, pageCapacity;
    uint8_t* keyframes;
    int packetCount, packetCapacity;
    int* frames;  // time frame -> packet
    int frameCount, frameCapacity;
    double secondsPerFrame;
    double frameRate;
    int width, height, offsetX, offsetY;

    // Shared with the decode thread (under lock).
    int current;         // time frame
    int currentPacket;
    int position;        // the next packet the reader gives
    int stopRequest, pauseRequest, seekRequest, seekTarget;
    int threadState;
    int idleSince;
    int noFrameFrom;     // packets from here on cannot be had (a damaged stream); packetCount if all can
    RingEntry ring[kRingMax];
    int ringSize;

    // Main thread only.
    DevSurface* surface;
    int fourcc;
    int surfaceLost;
    int surfaceRefused;  // the device could not copy from it: frames go through the image
    int surfaceHasCurrent;
    int imageHasCurrent;
    BaseImage image;
};

namespace {

// ---------------------------------------------------------------- reading

// Feeds one block of the file into the sync layer; bytes read (0 at the end).
int FeedSync(TheoraDecoder* d) {
    char* buffer = ogg_sync_buffer(&d->sync, kReadBlock);
    if (buffer == nullptr) return 0;
    const size_t n = d->functions.Read(buffer, 1, kReadBlock, d->stream);
    ogg_sync_wrote(&d->sync, static_cast<long>(n));
    return static_cast<int>(n);
}

// The next page of the Theora stream into the stream layer.  0 at the end of the file.
int NextStreamPage(TheoraDecoder* d) {
    ogg_page page;
    for (;;) {
        const int r = ogg_sync_pageout(&d->sync, &page);
        if (r == 1) {
            if (ogg_page_serialno(&page) != d->serial) continue;  // another stream
            ogg_stream_pagein(&d->os, &page);
            return 1;
        }
        if (r < 0) continue;  // skipped bytes before a page
        if (FeedSync(d) == 0) return 0;
    }
}

// The next data packet of the stream (header packets are skipped).  1, or 0 at the end.
int NextDataPacket(TheoraDecoder* d, ogg_packet* packet) {
    for (;;) {
        const int r = ogg_stream_packetout(&d->os, packet);
        if (r == 1) {
            if (packet->bytes > 0 && (packet->packet[0] & 0x80) != 0) continue;  // a header
            return 1;
        }
        if (r < 0) continue;  // a hole: the packet after it follows
        if (NextStreamPage(d) == 0) return 0;
    }
}

// Puts the reader on the last page that starts a packet at or before packet (a page that does
// not begin with the rest of an earlier packet), so that the next data packet is that page's
// first one.  The decoder's position is then that packet's number.
void RepositionReader(TheoraDecoder* d, int packet) {
    int chosen = 0;
    for (int i = 0; i < d->pageCount; ++i) {
        const PageEntry& p = d->pages[i];
        if (p.firstPacket > packet) break;
        if (!p.continued) chosen = i;
    }
    ogg_sync_reset(&d->sync);
    ogg_stream_reset(&d->os);
    d->functions.Seek(d->stream, d->pageCount > 0 ? d->pages[chosen].offset : 0, 0);
    d->position = d->pageCount > 0 ? d->pages[chosen].firstPacket : 0;
}

int LastKeyframeAtOrBefore(const TheoraDecoder* d, int packet) {
    for (int p = packet; p > 0; --p) {
        if (d->keyframes[p]) return p;
    }
    return 0;
}

// ---------------------------------------------------------------- the decode thread

int CopyPictureIntoEntry(RingEntry& e, const yuv_buffer& yuv) {
    const unsigned char* sources[3] = {yuv.y, yuv.u, yuv.v};
    const int widths[3] = {yuv.y_width, yuv.uv_width, yuv.uv_width};
    const int heights[3] = {yuv.y_height, yuv.uv_height, yuv.uv_height};
    const int strides[3] = {yuv.y_stride, yuv.uv_stride, yuv.uv_stride};
    for (int i = 0; i < 3; ++i) {
        if (widths[i] <= 0 || heights[i] <= 0 || sources[i] == nullptr) return -1;
        const size_t need = static_cast<size_t>(widths[i]) * heights[i];
        if (e.planes[i] == nullptr || e.sizes[i] < need) {
            // The geometry changed (or the first use): a plane of the new size.
            KV_FREE(e.planes[i]);
            e.planes[i] = static_cast<unsigned char*>(KV_ALLOC(need));
            e.sizes[i] = e.planes[i] != nullptr ? need : 0;
            if (e.planes[i] == nullptr) return -1;
        }
        for (int row = 0; row < heights[i]; ++row) {
            memcpy(e.planes[i] + static_cast<size_t>(row) * widths[i],
                   sources[i] + static_cast<ptrdiff_t>(row) * strides[i], static_cast<size_t>(widths[i]));
        }
        e.widths[i] = widths[i];
        e.heights[i] = heights[i];
        e.strides[i] = widths[i];
    }
    return 0;
}

// Decodes packet needed into the entry (outside the lock).  0, or -1 when the stream cannot
// give it.
int DecodeInto(TheoraDecoder* d, int needed, RingEntry& entry) {
    const int key = LastKeyframeAtOrBefore(d, needed);
    // Decoding goes on from where it stopped when the packets in between are still to come and no
    // keyframe among them makes them unnecessary; otherwise the reader moves to the keyframe.
    if (d->position > needed || d->position < key) RepositionReader(d, key);
    ogg_packet packet;
    while (d->position <= needed) {
        if (NextDataPacket(d, &packet) == 0) return -1;
        const int number = d->position++;
        // Packets before the keyframe are read but not decoded.
        if (number < key) continue;
        theora_decode_packetin(&d->state, &packet);
    }
    yuv_buffer yuv;
    if (theora_decode_YUVout(&d->state, &yuv) != 0) return -1;
    return CopyPictureIntoEntry(entry, yuv);
}

void TheoraDecodeThread(LibThread* thread, int) {
    auto* d = reinterpret_cast<TheoraDecoder*>(thread);
    KV_LOCK(&d->lock);
    for (;;) {
        if (d->stopRequest) break;
        if (d->pauseRequest) {
            d->threadState = ThreadPaused;
            KV_UNLOCK(&d->lock);
            PlatformSleep(1);
            KV_LOCK(&d->lock);
            continue;
        }
        if (d->seekRequest) {
            d->threadState = ThreadSeeking;
            const int target = d->seekTarget;
            KV_UNLOCK(&d->lock);
            RepositionReader(d, LastKeyframeAtOrBefore(d, target));
            KV_LOCK(&d->lock);
            for (int i = 0; i < d->ringSize; ++i) d->ring[i].valid = 0;
            d->seekRequest = 0;
            continue;
        }
        // Fill: keep the entries from the current packet to a ring's length ahead.
        const int from = d->currentPacket;
        int limit = from + d->ringSize;
        if (limit > d->noFrameFrom) limit = d->noFrameFrom;
        int holdsCurrent = 0, validCount = 0, freeEntry = -1;
        for (int i = 0; i < d->ringSize; ++i) {
            RingEntry& e = d->ring[i];
            if (e.valid && (e.packet < from || e.packet >= from + d->ringSize)) e.valid = 0;
            if (e.valid) {
                ++validCount;
                if (e.packet == from) holdsCurrent = 1;
            } else if (freeEntry < 0) {
                freeEntry = i;
            }
        }
        if (validCount == d->ringSize && !holdsCurrent) {
            for (int i = 0; i < d->ringSize; ++i) d->ring[i].valid = 0;
            continue;
        }
        int needed = -1;
        for (int p = from; p < limit && freeEntry >= 0; ++p) {
            int have = 0;
            for (int i = 0; i < d->ringSize && !have; ++i) have = d->ring[i].valid && d->ring[i].packet == p;
            if (!have) {
                needed = p;
                break;
            }
        }
        if (needed < 0) {
            if (d->threadState != ThreadIdle) d->idleSince = ElapsedMilliseconds();
            d->threadState = ThreadIdle;
            KV_UNLOCK(&d->lock);
            // Idle: nothing to do until the current frame moves on.
            PlatformSleep(1);
            KV_LOCK(&d->lock);
            continue;
        }
        d->threadState = ThreadFilling;
        RingEntry& entry = d->ring[freeEntry];
        KV_UNLOCK(&d->lock);
        const int r = DecodeInto(d, needed, entry);
        KV_LOCK(&d->lock);
        if (r == 0) {
            entry.valid = 1;
            entry.packet = needed;
        } else if (needed < d->noFrameFrom) {
            d->noFrameFrom = needed;
        }
        KV_UNLOCK(&d->lock);
        PlatformSleep(0);
        KV_LOCK(&d->lock);
    }
    d->threadState = ThreadEnded;
    KV_UNLOCK(&d->lock);
}

// ---------------------------------------------------------------- tables

template <typename T>
int GrowTable(T*& table, int& capacity, int needed) {
    if (needed <= capacity) return 0;
    const int grown = capacity + kTableStep > needed ? capacity + kTableStep : needed + kTableStep;
    T* bigger = static_cast<T*>(KV_REALLOC(table, sizeof(T) * static_cast<size_t>(grown)));
    if (bigger == nullptr) return -1;
    table = bigger;
    capacity = grown;
    return 0;
}

// Reads the three headers of the first Theora stream.  0, or -1.
int ReadHeaders(TheoraDecoder* d) {
    ogg_page page;
    ogg_packet packet;
    // Beginning-of-stream pages: the first stream whose first packet is a Theora header.
    for (;;) {
        const int r = ogg_sync_pageout(&d->sync, &page);
        if (r == 0) {
            if (FeedSync(d) == 0) return -1;
            continue;
        }
        if (r < 0) continue;
        if (!ogg_page_bos(&page)) {
            if (!d->osReady) return -1;  // the BOS pages are over without a Theora stream
            if (ogg_page_serialno(&page) == d->serial) ogg_stream_pagein(&d->os, &page);
            break;
        }
        if (d->osReady) continue;  // another stream's first page
        ogg_stream_state candidate;
        if (ogg_stream_init(&candidate, ogg_page_serialno(&page)) != 0) return -1;
        ogg_stream_pagein(&candidate, &page);
        if (ogg_stream_packetpeek(&candidate, &packet) == 1 &&
            theora_decode_header(&d->info, &d->comment, &packet) >= 0) {
            ogg_stream_packetout(&candidate, &packet);
            d->os = candidate;
            d->osReady = 1;
            d->serial = ogg_page_serialno(&page);
            d->headers = 1;
        } else {
            ogg_stream_clear(&candidate);
        }
    }
    while (d->headers < 3) {
        const int r = ogg_stream_packetout(&d->os, &packet);
        if (r == 1) {
            if (theora_decode_header(&d->info, &d->comment, &packet) < 0) return -1;
            ++d->headers;
            continue;
        }
        if (r < 0) return -1;
        if (NextStreamPage(d) == 0) return -1;
    }
    return 0;
}

// Indexes the whole stream from the start of the file.  0, or -1 (the text logged).
int IndexStream(TheoraDecoder* d) {
    ogg_sync_reset(&d->sync);
    ogg_stream_reset(&d->os);
    if (d->functions.Seek(d->stream, 0, 0) != 0) return -1;
    int64_t offset = 0;
    int lastFrame = -1;
    ogg_page page;
    ogg_packet packet;
    for (;;) {
        const long n = ogg_sync_pageseek(&d->sync, &page);
        if (n == 0) {
            if (FeedSync(d) == 0) break;
            continue;
        }
        if (n < 0) {  // bytes that are no page
            offset += -n;
            continue;
        }
        const int64_t pageOffset = offset;
        offset += n;
        if (ogg_page_serialno(&page) != d->serial) continue;
        if (GrowTable(d->pages, d->pageCapacity, d->pageCount + 1) != 0) {
            LogWrite("Theora ページ情報格納用メモリの確保に失敗しました\n");
            return -1;
        }
        PageEntry& entry = d->pages[d->pageCount++];
        entry.offset = pageOffset;
        entry.firstPacket = d->packetCount;
        entry.continued = ogg_page_continued(&page);
        entry.packetCount = 0;
        ogg_stream_pagein(&d->os, &page);
        for (;;) {
            const int r = ogg_stream_packetout(&d->os, &packet);
            if (r == 0) break;
            if (r < 0) continue;
            const int key = theora_packet_iskeyframe(&packet);
            if (key < 0) continue;  // a header packet
            if (GrowTable(d->keyframes, d->packetCapacity, d->packetCount + 1) != 0) {
                LogWrite("Theora キーフレーム情報格納用メモリの確保に失敗しました\n");
                return -1;
            }
            const int number = d->packetCount++;
            ++entry.packetCount;
            // The first packet is decoded as a keyframe whatever it claims (it has nothing
            // before it to refer to).
            d->keyframes[number] = static_cast<uint8_t>(key == 1 || number == 0);
            // The frame the packet shows: its granule position's frame where the page gives one,
            // else the one after the previous packet's.  theora_granule_time is the end of the
            // frame, so its index is one less than time x rate.
            int frame = lastFrame + 1;
            if (packet.granulepos >= 0) {
                const double t = theora_granule_time(&d->state, packet.granulepos);
                const double f = floor(t * d->frameRate + 0.5) - 1;
                if (f >= 0 && f < 1e8) frame = static_cast<int>(f);
            }
            if (frame <= lastFrame) continue;  // a packet that shows nothing new
            if (frame > lastFrame + 100000) frame = lastFrame + 1;  // a granule from a damaged page
            if (GrowTable(d->frames, d->frameCapacity, frame + 1) != 0) {
                LogWrite("Theora タイムフレームとデータフレーム対応情報格納用メモリの確保に失敗しました\n");
                return -1;
            }
            // Frames dropped from the stream show the packet before; this one starts its own.
            for (int f = lastFrame + 1; f < frame; ++f) d->frames[f] = number > 0 ? number - 1 : 0;
            d->frames[frame] = number;
            lastFrame = frame;
        }
    }
    d->frameCount = lastFrame + 1;
    d->noFrameFrom = d->packetCount;
    return d->frameCount > 0 ? 0 : -1;
}

void CreateYuvSurface(TheoraDecoder* d) {
    ReleaseAndClear(d->surface);
    d->fourcc = 0;
    // The surfaces' chroma planes cover pairs of rows and columns: odd sizes go through the image.
    if (d->surfaceRefused || !IsDirect3DInUse() || !HasDirect3DDevice() || (d->width & 1) || (d->height & 1)) return;
    for (int fourcc : {kFourCcYV12, kFourCcYUY2, kFourCcUYVY}) {
        DevSurface* s = nullptr;
        if (DevCreateOffscreenPlainSurface(static_cast<uint32_t>(d->width), static_cast<uint32_t>(d->height),
                                           fourcc, kPoolDefault, &s) == 0 &&
            s != nullptr) {
            d->surface = s;
            d->fourcc = fourcc;
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- the decoder's operations

TheoraDecoder* OpenTheora(const StreamFunctions* functions, uintptr_t stream, int ringSize) {
    if (functions == nullptr || stream == 0) return nullptr;
    char magic[4];
    if (functions->Read(magic, 1, 4, stream) != 4 || memcmp(magic, "OggS", 4) != 0) {
        functions->Seek(stream, 0, 0);
        return nullptr;
    }
    functions->Seek(stream, 0, 0);

    auto* d = static_cast<TheoraDecoder*>(KV_ALLOC_ZEROED(sizeof(TheoraDecoder)));
    if (d == nullptr) {
        LogWrite("Theora ムービーデコード処理用のメモリ確保に失敗しました\n");
        return nullptr;
    }
    InitTracedLock(&d->lock);
    ogg_sync_init(&d->sync);
    theora_info_init(&d->info);
    theora_comment_init(&d->comment);
    d->functions = *functions;
    d->stream = stream;
    d->ringSize = ringSize < 1 ? 1 : ringSize > kRingMax ? kRingMax : ringSize;
    d->pauseRequest = 1;
    d->threadState = ThreadPaused;

    if (ReadHeaders(d) != 0 || d->info.fps_numerator == 0 || d->info.fps_denominator == 0 ||
        d->info.frame_width == 0 || d->info.frame_height == 0 ||
        // Pictures larger than 4096 x 4096 are refused before the decoder sizes its buffers.
        static_cast<uint64_t>(d->info.width) * d->info.height > 4096u * 4096u ||
        d->info.offset_x + d->info.frame_width > d->info.width ||
        d->info.offset_y + d->info.frame_height > d->info.height) {
        ReleaseTheora(d);
        functions->Seek(stream, 0, 0);
        return nullptr;
    }
    d->width = static_cast<int>(d->info.frame_width);
    d->height = static_cast<int>(d->info.frame_height);
    d->offsetX = static_cast<int>(d->info.offset_x);
    d->offsetY = static_cast<int>(d->info.offset_y);
    d->frameRate = static_cast<double>(d->info.fps_numerator) / d->info.fps_denominator;
    d->secondsPerFrame = 1.0 / d->frameRate;

    if (StartLibThread(&d->thread, TheoraDecodeThread, 0) != 0) {
        LogWrite("Theora ムービーデコード用スレッドの作成に失敗しました\n");
        ReleaseTheora(d);
        return nullptr;
    }
    ResumeLibThread(&d->thread);  // it waits, paused, until the first frame is asked for
    if (theora_decode_init(&d->state, &d->info) != 0) {
        ReleaseTheora(d);
        return nullptr;
    }
    d->stateReady = 1;
    if (IndexStream(d) != 0) {
        ReleaseTheora(d);
        return nullptr;
    }
    CreateYuvSurface(d);
    if (CreateArgb8Image(d->width, d->height, &d->image) != 0) {
        LogWrite("Theora ムービーデコードフレームストック用画像バッファの確保に失敗しました\n");
        ReleaseTheora(d);
        return nullptr;
    }
    d->current = -1;
    d->currentPacket = -1;
    d->position = d->packetCount;  // the reader is at the end: the first fill moves it
    SeekTheoraFrame(d, 0);
    OutputTheoraFrame(d, 1, 1);
    return d;
}

void ReleaseTheora(TheoraDecoder* d) {
    if (d == nullptr) return;
    if (LibThreadHasHandle(&d->thread)) {
        KV_LOCK(&d->lock);
        d->stopRequest = 1;
        d->pauseRequest = 0;
        KV_UNLOCK(&d->lock);
        // The thread ends at its next look at the request; it never blocks on anything else.
        for (;;) {
            KV_LOCK(&d->lock);
            const int s = d->threadState;
            KV_UNLOCK(&d->lock);
            if (s == ThreadEnded) break;
            PlatformSleep(1);
        }
        PlatformThreadWait(d->thread.handle, -1);
        CloseLibThread(&d->thread);
    }
    for (RingEntry& e : d->ring) {
        for (unsigned char*& p : e.planes) {
            KV_FREE(p);
            p = nullptr;
        }
    }
    ReleaseAndClear(d->surface);
    KV_FREE(d->frames);
    KV_FREE(d->keyframes);
    KV_FREE(d->pages);
    ReleaseBaseImage(&d->image);
    if (d->osReady) ogg_stream_clear(&d->os);
    if (d->stateReady) theora_clear(&d->state);
    theora_comment_clear(&d->comment);
    theora_info_clear(&d->info);
    ogg_sync_clear(&d->sync);
    DeleteTracedLock(&d->lock);
    KV_FREE(d);
}

double TheoraFrameRate(const TheoraDecoder* d) { return d->frameRate; }
int TheoraFrameCount(const TheoraDecoder* d) { return d->frameCount; }
int TheoraWidth(const TheoraDecoder* d) { return d->width; }
int TheoraHeight(const TheoraDecoder* d) { return d->height; }
int TheoraCurrentFrame(const TheoraDecoder* d) { return d->current; }
BaseImage* TheoraImage(TheoraDecoder* d) { return &d->image; }
DevSurface* TheoraSurface(TheoraDecoder* d) { return d->surface; }

void MarkTheoraSurfaceLost(TheoraDecoder* d) {
    // A surface of the default pool must be gone before the device is reset or rebuilt; the next
    // output makes it again.
    if (d->surface != nullptr) d->surfaceLost = 1;
    ReleaseAndClear(d->surface);
    d->surfaceHasCurrent = 0;
    // The graphic's texture is remade too: its picture has to be written again.
    d->imageHasCurrent = 0;
}

void RefuseTheoraSurface(TheoraDecoder* d) {
    d->surfaceRefused = 1;
    d->surfaceLost = 0;
    ReleaseAndClear(d->surface);
    d->fourcc = 0;
}

int TheoraThreadState(TheoraDecoder* d) {
    KV_LOCK(&d->lock);
    const int s = d->threadState;
    KV_UNLOCK(&d->lock);
    return s;
}

int SeekTheoraFrame(TheoraDecoder* d, int index) {
    if (index < 0) index = 0;
    if (index >= d->frameCount) index = d->frameCount - 1;
    const int packet = d->frames[index];
    d->current = index;
    d->surfaceHasCurrent = 0;
    d->imageHasCurrent = 0;
    KV_LOCK(&d->lock);
    const int firstTime = d->currentPacket < 0;
    if (packet != d->currentPacket) {
        if (firstTime) {
            // The thread waits, paused, since the open: the reader goes to the start.
            d->currentPacket = packet;
            d->seekTarget = packet;
            d->seekRequest = 1;
            d->pauseRequest = 0;
        } else {
            // A jump is carried out by the fill itself (it moves the reader when the packets in
            // between are not worth decoding); the ring keeps what it holds for the new range.
            d->currentPacket = packet;
        }
    }
    KV_UNLOCK(&d->lock);
    return 0;
}

int AdvanceTheoraFrames(TheoraDecoder* d, int count) {
    if (count <= 0 || d->frameCount <= 0) return 0;
    const int next = static_cast<int>((static_cast<int64_t>(d->current) + count) % d->frameCount);
    d->current = next;
    d->surfaceHasCurrent = 0;
    d->imageHasCurrent = 0;
    KV_LOCK(&d->lock);
    d->currentPacket = d->frames[next];
    KV_UNLOCK(&d->lock);
    return 0;
}

namespace {

// The ring entry of the current packet, waiting for the thread as long as it can deliver.  Null
// when it cannot (ended, paused without it, a damaged stream, or too long).
const RingEntry* WaitForCurrentEntry(TheoraDecoder* d) {
    const int start = ElapsedMilliseconds();
    for (int looks = 0;; ++looks) {
        KV_LOCK(&d->lock);
        const int packet = d->currentPacket;
        for (int i = 0; i < d->ringSize; ++i) {
            if (d->ring[i].valid && d->ring[i].packet == packet) {
                const RingEntry* e = &d->ring[i];
                KV_UNLOCK(&d->lock);
                return e;  // valid entries of the current packet are not touched by the thread
            }
        }
        const int cannot = d->threadState == ThreadEnded ||
                           (d->threadState == ThreadPaused && d->pauseRequest) ||
                           packet >= d->noFrameFrom;
        KV_UNLOCK(&d->lock);
        if (cannot || MillisecondsSince(start) > kFrameWaitMs) return nullptr;
        PlatformSleep(looks < 50 ? 0 : 1);
    }
}

void PlanesToSurface(TheoraDecoder* d, const RingEntry& e) {
    DevLockedRect locked;
    if (SurfaceLockRect(d->surface, &locked, nullptr, 0) != 0) return;
    auto* out = static_cast<unsigned char*>(locked.bits);
    const int pitch = locked.pitch;
    const int w = d->width, h = d->height;
    const int cx0 = d->offsetX / 2, cy0 = d->offsetY / 2;
    const unsigned char* Y = e.planes[0];
    const unsigned char* U = e.planes[1];
    const unsigned char* V = e.planes[2];
    if (d->fourcc == kFourCcYV12) {
        for (int row = 0; row < h; ++row) {
            memcpy(out + static_cast<size_t>(row) * pitch,
                   Y + static_cast<size_t>(row + d->offsetY) * e.strides[0] + d->offsetX, static_cast<size_t>(w));
        }
        const int cw = (w + 1) / 2, ch = (h + 1) / 2, cpitch = pitch / 2;
        unsigned char* vOut = out + static_cast<size_t>(pitch) * h;
        unsigned char* uOut = vOut + static_cast<size_t>(cpitch) * ch;
        for (int row = 0; row < ch; ++row) {
            memcpy(vOut + static_cast<size_t>(row) * cpitch, V + static_cast<size_t>(row + cy0) * e.strides[2] + cx0,
                   static_cast<size_t>(cw));
            memcpy(uOut + static_cast<size_t>(row) * cpitch, U + static_cast<size_t>(row + cy0) * e.strides[1] + cx0,
                   static_cast<size_t>(cw));
        }
    } else {
        const bool yuy2 = d->fourcc == kFourCcYUY2;
        for (int row = 0; row < h; ++row) {
            unsigned char* o = out + static_cast<size_t>(row) * pitch;
            const unsigned char* yr = Y + static_cast<size_t>(row + d->offsetY) * e.strides[0] + d->offsetX;
            const int crow = (row + d->offsetY) / 2;
            for (int x = 0; x < w; x += 2) {
                const int cx = (x + d->offsetX) / 2;
                const unsigned char u = U[static_cast<size_t>(crow) * e.strides[1] + cx];
                const unsigned char v = V[static_cast<size_t>(crow) * e.strides[2] + cx];
                const unsigned char y0 = yr[x], y1 = x + 1 < w ? yr[x + 1] : yr[x];
                if (yuy2) {
                    o[0] = y0; o[1] = u; o[2] = y1; o[3] = v;
                } else {
                    o[0] = u; o[1] = y0; o[2] = v; o[3] = y1;
                }
                o += 4;
            }
        }
    }
    SurfaceUnlockRect(d->surface);
}

void PlanesToImage(TheoraDecoder* d, const RingEntry& e) {
    if (!g_Colour.built) BuildMovieColorTables();
    const int w = d->width, h = d->height;
    const bool is420 = e.widths[1] * 2 >= e.widths[0] && e.widths[1] * 2 <= e.widths[0] + 1 &&
                       e.heights[1] * 2 >= e.heights[0] && e.heights[1] * 2 <= e.heights[0] + 1;
    const int sx = is420 ? 1 : (e.widths[1] == e.widths[0] ? 0 : 1);
    const int sy = is420 ? 1 : (e.heights[1] == e.heights[0] ? 0 : 1);
    for (int row = 0; row < h; ++row) {
        const int yy = row + d->offsetY;
        const unsigned char* yr = e.planes[0] + static_cast<size_t>(yy) * e.strides[0];
        const int cy = yy >> sy;
        const unsigned char* ur = e.planes[1] + static_cast<size_t>(cy) * e.strides[1];
        const unsigned char* vr = e.planes[2] + static_cast<size_t>(cy) * e.strides[2];
        unsigned char* o = d->image.pixels + static_cast<size_t>(row) * d->image.pitch;
        int lastCx = -1, r = 0, g = 0, b = 0;
        for (int x = 0; x < w; ++x) {
            const int xx = x + d->offsetX;
            const int cx = xx >> sx;
            if (cx != lastCx) {  // one chroma pair serves its block of pixels
                r = g_Colour.vToR[vr[cx]];
                g = g_Colour.uToG[ur[cx]] + g_Colour.vToG[vr[cx]];
                b = g_Colour.uToB[ur[cx]];
                lastCx = cx;
            }
            const int l = g_Colour.luma[yr[xx]];
            o[0] = Clamp((l + b) / 16384);
            o[1] = Clamp((l + g) / 16384);
            o[2] = Clamp((l + r) / 16384);
            o[3] = 255;
            o += 4;
        }
    }
}

}  // namespace

namespace {

// The device was lost: the surface is made again (a few tries) before it is written.
void RecreateLostSurface(TheoraDecoder* d) {
    for (int attempt = 0; attempt < 3 && d->surfaceLost; ++attempt) {
        CreateYuvSurface(d);
        if (d->surface != nullptr || d->surfaceRefused || !IsDirect3DInUse()) d->surfaceLost = 0;
    }
}

}  // namespace

int OutputTheoraFrame(TheoraDecoder* d, int toImage, int toSurface) {
    if (toSurface && d->surfaceLost) RecreateLostSurface(d);
    const bool wantSurface = toSurface && d->surface != nullptr && !d->surfaceLost && !d->surfaceHasCurrent;
    const bool wantImage = toImage && !d->imageHasCurrent;
    if (!wantSurface && !wantImage) return 0;
    const RingEntry* e = WaitForCurrentEntry(d);
    if (e == nullptr) return 0;
    if (wantSurface) {
        // The surface formats need 4:2:0 planes.
        if (e->widths[1] * 2 >= e->widths[0] && e->heights[1] * 2 >= e->heights[0]) {
            PlanesToSurface(d, *e);
            d->surfaceHasCurrent = 1;
        }
    }
    if (wantImage) {
        PlanesToImage(d, *e);
        d->imageHasCurrent = 1;
    }
    return 1;
}

// ---------------------------------------------------------------- movie handles

namespace {

MovieHandle* Lookup(int handle) {
    if (HandleKindOf(handle) != KindMovie) return nullptr;
    return reinterpret_cast<MovieHandle*>(LookupLoadedHandle(handle));
}

int DeleteMovie(HandleHeader* record) {
    auto* m = reinterpret_cast<MovieHandle*>(record);
    if (m->isTheora) {
        if (m->stream != 0) StreamClose(m->stream);
        m->stream = 0;
        ReleaseTheora(m->theora);
        m->theora = nullptr;
        if (m->sound != -1) DeleteSound(m->sound);
        m->sound = -1;
    }
    if (m->system != nullptr) {
        SystemMovieRelease(m->system);
        m->system = nullptr;
    }
    if (m->tempCopy) {
        PlatformFileDelete(m->tempName);
        m->tempCopy = 0;
    }
    ReleaseBaseImage(&m->frameImage);
    m->frame = nullptr;
    return 0;
}

template <typename F>
void ForEachMovie(F f) {
    HandleTable* t = GetHandleTable(KindMovie);
    if (t == nullptr || !t->opened || t->liveCount == 0) return;
    for (int i = t->lowestUsed; i <= t->highestUsed && i < t->maxCount; ++i) {
        HandleHeader* r = t->slots[i];
        if (r != nullptr) f(reinterpret_cast<MovieHandle*>(r));
    }
}

// The file through the stream table into a temporary file of the file system, which the system
// player can open.  0 with the name in m->tempName, or -1 (nothing left behind).
int MakeTemporaryCopy(MovieHandle* m, const char* path) {
    const uintptr_t in = StreamOpen(path, 0, 1, 0);
    if (in == 0) return -1;
    StreamSeek(in, 0, 2);
    int64_t left = StreamTell(in);
    StreamSeek(in, 0, 0);
    void* out = left >= 0 ? SystemMakeTempCopyFile(m->tempName) : nullptr;
    if (out == nullptr) {
        StreamClose(in);
        return -1;
    }
    constexpr int64_t kChunk = 1048576;
    auto* buffer = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(kChunk)));
    int ok = buffer != nullptr;
    while (ok && left > 0) {
        const size_t want = static_cast<size_t>(left < kChunk ? left : kChunk);
        const size_t got = StreamRead(buffer, 1, want, in);
        if (got == 0 || PlatformFileWrite(out, buffer, got) != static_cast<int64_t>(got)) break;
        left -= static_cast<int64_t>(got);
    }
    KV_FREE(buffer);
    PlatformFileClose(out);
    StreamClose(in);
    if (!ok) {
        PlatformFileDelete(m->tempName);
        return -1;
    }
    m->tempCopy = 1;
    return 0;
}

int OpenWithSystemPlayer(MovieHandle* m, const char* path) {
    SystemMovieInfo info{};
    // A file the file system has is opened directly; one inside an archive, or behind a replaced
    // stream table, through a temporary copy.
    const bool plainTable = memcmp(CurrentStreamFunctions(), &DefaultStreamFunctions, sizeof(StreamFunctions)) == 0 ||
                            memcmp(CurrentStreamFunctions(), &PlainStreamFunctions, sizeof(StreamFunctions)) == 0;
    char full[kMaxPath];
    if (MakeFullPath(path, full, nullptr) != 0) StrCopyN(full, path, kMaxPath);
    void* probe = plainTable ? PlatformDataFileOpen(full) : nullptr;
    if (probe != nullptr) PlatformFileClose(probe);
    if (probe != nullptr) m->system = SystemMovieOpen(full, &info);
    if (m->system == nullptr && !m->tempCopy && MakeTemporaryCopy(m, path) == 0) {
        m->system = SystemMovieOpen(m->tempName, &info);
        if (m->system == nullptr) {
            PlatformFileDelete(m->tempName);
            m->tempCopy = 0;
        }
    }
    if (m->system == nullptr) {
        LogWriteFormat("ファイル:%s が開けませんでした", path);
        return -1;
    }
    m->duration = info.duration != 0 ? info.duration : kOneFrameAt60;
    m->stopPosition = info.stopPosition > 0 ? info.stopPosition : m->duration;
    m->width = info.width;
    m->height = info.height;
    if (CreateXrgb8Image(info.width, info.height, &m->frameImage) != 0) {
        LogWrite("ムービーのフレームバッファの確保に失敗しました\n");
        return -1;
    }
    ClearBaseImageRect(&m->frameImage, 0, 0, info.width, info.height);
    m->frame = &m->frameImage;
    return 0;
}

}  // namespace

MovieHandle* GetMovie(int handle) { return Lookup(handle); }

int InitMovies() {
    if (IsHandleKindOpen(KindMovie)) return -1;
    return OpenHandleKind(KindMovie, static_cast<int>(sizeof(MovieHandle)), HandleKindCapacity(KindMovie),
                          nullptr, DeleteMovie, HandleKindTypeName(KindMovie));
}

int EndMovies() {
    if (!IsHandleKindOpen(KindMovie)) return -1;
    return CloseHandleKind(KindMovie);
}

int OpenMovie(int flags, const char* path, int* width, int* height) {
    if (path == nullptr) return -1;
    const int handle = IssueHandle(KindMovie, -1);
    if (handle == -1) return -1;
    MovieHandle* m = Lookup(handle);
    m->splitAlpha = flags & 1;
    m->keepAlpha = (flags >> 1) & 1;
    m->sound = -1;
    m->stream = StreamOpen(path, 0, 1, 0);
    if (m->stream != 0) {
        m->theora = OpenTheora(CurrentStreamFunctions(), m->stream, kRingMax);
    }
    if (m->theora != nullptr) {
        m->isTheora = 1;
        m->frameRate = TheoraFrameRate(m->theora);
        m->width = TheoraWidth(m->theora);
        m->height = TheoraHeight(m->theora);
        m->lengthMs = static_cast<int>(1000.0 / m->frameRate * TheoraFrameCount(m->theora));
        SoundLoadSettings settings = *DefaultSoundLoadSettings();
        settings.createKind = SourceReader;
        settings.skipDetection = -5;  // every kind but Ogg Vorbis
        settings.alternativeDecoder = 1;
        m->sound = LoadSoundWithSettings(&settings, path, 1, 0);
        if (m->sound != -1) {
            m->soundLengthMs = SoundTotalTime(m->sound);
            m->shorterThanSound = m->lengthMs < m->soundLengthMs;
        }
        m->frame = TheoraImage(m->theora);
    } else {
        if (m->stream != 0) StreamClose(m->stream);
        m->stream = 0;
        if (OpenWithSystemPlayer(m, path) != 0) {
            LogWrite("ムービーファイルオープン処理時にエラーが発生しました\n");
            ReleaseHandle(handle);
            return -1;
        }
    }
    m->paused = 1;
    m->playType = PlayTypeBack;
    m->newFrame = 0;
    m->wasPlaying = 0;
    if (width != nullptr) *width = m->width;
    if (height != nullptr) *height = m->height;
    return handle;
}

int SetMovieFrameCallback(int handle, MovieFrameCallback callback, void* user) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    m->callback = callback;
    m->callbackUser = user;
    return 0;
}

int PlayMovie(int handle, int playType, int resumeOnly) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (!m->paused || (resumeOnly && !m->wasPlaying)) return 0;
    int type = playType == -1 ? m->playType : playType;
    if (type == PlayTypeNormal) type = PlayTypeBack;  // movies never hold the caller
    if (m->isTheora) {
        const int64_t now = ElapsedMicroseconds();
        m->playStart = now - static_cast<int64_t>(TheoraCurrentFrame(m->theora) * 1000000.0 / m->frameRate);
        if (m->sound != -1) PlaySound(m->sound, m->shorterThanSound ? type : PlayTypeBack, 0);
    } else if (m->system != nullptr) {
        SystemMovieRun(m->system);
    }
    m->newFrame = 0;
    m->paused = 0;
    m->wasPlaying = 1;
    m->playType = type;
    return 0;
}

int PauseMovie(int handle, int keepWasPlaying) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (m->paused) return 0;
    if (m->isTheora) {
        if (m->sound != -1) StopSound(m->sound);
        UpdateMovie(handle);
    } else if (m->system != nullptr) {
        if (SystemMoviePause(m->system) != 0) return 0;
    }
    m->paused = 1;
    if (!keepWasPlaying) m->wasPlaying = 0;
    return 0;
}

int UpdateMovie(int handle) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (m->isTheora) {
        TheoraDecoder* d = m->theora;
        if (m->frameLost) {
            // The graphic's texture lost its picture (or never had it): the frame goes in again.
            m->frameLost = 0;
            d->surfaceHasCurrent = 0;
            d->imageHasCurrent = 0;
        }
        const int count = TheoraFrameCount(d);
        const int current = TheoraCurrentFrame(d);
        if (!m->paused) {
            const bool loop = (m->playType & 2) != 0;
            // A looping movie shorter than its track loops the track on its own: the track's
            // position (which stops at its length) cannot tell where the pictures are, so the
            // microsecond clock does.
            const bool soundPlays = m->sound != -1 && IsSoundPlaying(m->sound) == 1 && !(loop && m->shorterThanSound);
            int64_t target;
            if (!soundPlays) {
                target = static_cast<int64_t>((ElapsedMicroseconds() - m->playStart) * m->frameRate / 1000000.0);
                if (target < 0) target = 0;
                if (target >= count) target = loop ? target % count : count - 1;
            } else {
                target = static_cast<int64_t>(SoundCurrentTime(m->sound) * 1000.0 * m->frameRate / 1000000.0);
                if (target >= count) target = count - 1;
            }
            const int t = static_cast<int>(target);
            if (t != current) {
                m->newFrame = 1;
                int step = t - current;
                if (t < current) {
                    step += count;  // wrapped
                    if (!m->shorterThanSound && m->sound != -1) PlaySound(m->sound, PlayTypeBack, 1);
                    // The clock counts from this round's start.
                    m->playStart = ElapsedMicroseconds() - static_cast<int64_t>(t * 1000000.0 / m->frameRate);
                }
                AdvanceTheoraFrames(d, step);
            } else if (current == count - 1 && !loop && !soundPlays) {
                m->paused = 1;
                m->wasPlaying = 0;
            }
        }
        if (m->callback != nullptr) {
            m->callback(m, m->callbackUser);
            m->callbackRan = 1;
        }
        return 0;
    }
    if (m->system == nullptr) return -1;
    if (SystemMovieTakeNewFrame(m->system) || m->frameLost) {
        m->frameLost = 0;
        m->newFrame = 1;
        SystemMovieCopyFrame(m->system, m->frameImage.pixels, m->frameImage.pitch);
        if (m->callback != nullptr) {
            m->callback(m, m->callbackUser);
            m->callbackRan = 1;
        }
    }
    if (!m->paused && SystemMoviePosition(m->system) >= m->stopPosition) {
        if (m->playType & 2) {
            SystemMovieSetPosition(m->system, 0);
            SystemMovieRun(m->system);
        } else {
            SystemMoviePause(m->system);
            m->paused = 1;
            m->wasPlaying = 0;
        }
    }
    return 0;
}

void PauseAllMovies() {
    ForEachMovie([](MovieHandle* m) { PauseMovie(m->header.handle, 1); });
}

void ResumeAllMovies() {
    ForEachMovie([](MovieHandle* m) { PlayMovie(m->header.handle, -1, 1); });
}

int ReleaseMovieSurface(int handle) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (m->isTheora) MarkTheoraSurfaceLost(m->theora);
    m->frameLost = 1;  // the graphic's texture is made again: its picture is written again
    return 0;
}

int RefreshMovies() { return IsHandleKindOpen(KindMovie) ? 0 : -1; }

int SeekMovie(int handle, int milliseconds) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (milliseconds < 0) milliseconds = 0;
    if (m->isTheora) {
        const int count = TheoraFrameCount(m->theora);
        int64_t frame = static_cast<int64_t>(milliseconds * m->frameRate / 1000.0);
        if (frame >= count) frame = count - 1;
        SeekTheoraFrame(m->theora, static_cast<int>(frame));
        m->playStart = ElapsedMicroseconds() - static_cast<int64_t>(frame * 1000000.0 / m->frameRate);
        m->newFrame = 1;
        if (m->sound != -1) {
            // The track follows: it is the clock while it plays.
            const int playing = !m->paused && IsSoundPlaying(m->sound) == 1;
            SeekStreamSound(m->sound, static_cast<int>(frame * 1000 / m->frameRate));
            if (playing) PlaySound(m->sound, m->shorterThanSound ? m->playType : PlayTypeBack, 0);
        }
        return 0;
    }
    if (m->system == nullptr) return -1;
    int64_t position = static_cast<int64_t>(milliseconds) * 10000;
    if (position > m->stopPosition) position = m->stopPosition;
    return SystemMovieSetPosition(m->system, position) == 0 ? 0 : -1;
}

int MovieCurrentTime(int handle) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (m->isTheora) return static_cast<int>(TheoraCurrentFrame(m->theora) * 1000.0 / m->frameRate);
    if (m->system == nullptr) return -1;
    return static_cast<int>(SystemMoviePosition(m->system) / 10000);
}

int MovieLength(int handle) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr) return -1;
    if (m->isTheora) return m->lengthMs;
    return static_cast<int>(m->stopPosition / 10000);
}

int MovieCurrentFrame(int handle) {
    MovieHandle* m = Lookup(handle);
    if (m == nullptr || !m->isTheora) return -1;
    return TheoraCurrentFrame(m->theora);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- movie graphics

#include "KvGraphics.h"

namespace Kelvra {

namespace {

// The frame callback of a movie graphic: the current frame into the graphic's texture.
void MovieGraphicFrame(MovieHandle* m, void* user) {
    const int graphic = static_cast<int>(reinterpret_cast<intptr_t>(user));
    GraphicRecord* g = GetGraphic(graphic);
    if (g == nullptr || g->set == nullptr) return;
    TheoraDecoder* d = m->isTheora ? m->theora : nullptr;
    if (d != nullptr && d->surfaceLost) RecreateLostSurface(d);
    if (d != nullptr && g->set->spec.direct3D && g->set->pieceCount == 1 && TheoraSurface(d) != nullptr) {
        // The device converts the colours: the planes go into the YUV surface and the surface is
        // stretched onto the texture.
        if (OutputTheoraFrame(d, 0, 1) == 0) return;
        if (IsDeviceLost()) return;
        TexturePiece& piece = g->set->pieces[0];
        DevSurface* level = nullptr;
        if (piece.texture != nullptr && TextureGetSurfaceLevel(piece.texture, 0, &level) == 0) {
            const DevRect r = {0, 0, g->set->width, g->set->height};
            const DevResult done = DevStretchRect(TheoraSurface(d), &r, level, &r, 0);
            DeviceObjectRelease(level);
            if (done == 0) return;
        }
        // This device cannot copy from the surface: the processor converts from now on.
        LogWrite("ムービーのYUVサーフェスからテクスチャへの転送ができないため、CPUで色変換を行います\n");
        RefuseTheoraSurface(d);
    }
    if (d != nullptr && OutputTheoraFrame(d, 1, 0) == 0) return;
    if (m->frame != nullptr && m->frame->pixels != nullptr) {
        UploadImageToGraphic(m->frame, nullptr, 0, 0, graphic, 0);
    }
}

void OnDeviceStep(int step) {
    if (step == StepReleaseObjects) {
        ForEachMovie([](MovieHandle* m) { ReleaseMovieSurface(m->header.handle); });
    } else if (step == StepRefreshMovies) {
        RefreshMovies();
    }
}

}  // namespace

int LoadMovieGraphic(const char* fileName) {
    int width = 0, height = 0;
    const int movie = OpenMovie(0, fileName, &width, &height);
    if (movie == -1) return -1;
    MovieHandle* m = Lookup(movie);
    GraphicCreateParams params = *GraphicCreateDefaults();
    // Stretching from the YUV surface needs a texture the device can draw into.
    params.drawable = m->isTheora && TheoraSurface(m->theora) != nullptr;
    params.drawableDepth = 0;
    params.hasAlpha = 0;
    params.alphaTest = 0;
    params.transparentOn = 0;  // a movie is opaque: its black is no colour key
    params.floatChannels = 0;
    const int graphic = CreateBlankGraphic(&params, width, height, 0);
    if (graphic == -1) {
        ReleaseHandle(movie);
        return -1;
    }
    GetGraphic(graphic)->movie = movie;
    SetMovieFrameCallback(movie, MovieGraphicFrame, reinterpret_cast<void*>(static_cast<intptr_t>(graphic)));
    m->frameLost = 1;  // the first frame goes in now
    UpdateMovie(movie);
    return graphic;
}

int MovieOfGraphic(int graphic) {
    const GraphicRecord* g = GetGraphic(graphic);
    if (g == nullptr || g->movie == -1 || Lookup(g->movie) == nullptr) return -1;
    return g->movie;
}

void RegisterMovieLayer() {
    static const GraphicMovieHooks kHooks = {
        LoadMovieGraphic, [](int movie) { UpdateMovie(movie); },
        [](int movie) {
            if (GetMovie(movie) != nullptr) ReleaseHandle(movie);
        }};
    SetDeviceListener(LayerMovies, OnDeviceStep);
    SetGraphicMovieHooks(&kHooks);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int PlayMovieGraphic(int graphic, int playType) {
    const int movie = MovieOfGraphic(graphic);
    if (movie == -1 || (playType != 0 && playType != 1 && playType != 3)) return -1;
    return PlayMovie(movie, playType, 0);
}

extern "C" int PauseMovieGraphic(int graphic) {
    const int movie = MovieOfGraphic(graphic);
    return movie == -1 ? -1 : PauseMovie(movie, 0);
}

extern "C" int SeekMovieGraphic(int graphic, int milliseconds) {
    const int movie = MovieOfGraphic(graphic);
    if (movie == -1 || milliseconds < 0) return -1;
    if (SeekMovie(movie, milliseconds) != 0) return -1;
    GetMovie(movie)->frameLost = 1;
    return UpdateMovie(movie);
}

extern "C" int GetMovieGraphicTime(int graphic) {
    const int movie = MovieOfGraphic(graphic);
    return movie == -1 ? -1 : MovieCurrentTime(movie);
}

extern "C" int GetMovieGraphicLength(int graphic) {
    const int movie = MovieOfGraphic(graphic);
    return movie == -1 ? -1 : MovieLength(movie);
}

extern "C" int IsMovieGraphicPlaying(int graphic) {
    const int movie = MovieOfGraphic(graphic);
    if (movie == -1) return -1;
    UpdateMovie(movie);  // a movie that reached its end stops here
    return GetMovie(movie)->paused ? 0 : 1;
}
