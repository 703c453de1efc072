// KvSoundDirectShow.cpp — decoding a whole sound file with a DirectShow graph.
//
// The data goes to a temporary file (the graph reads files), the graph connects it through the
// splitters and decoders the system offers to a sample grabber that asks for PCM, and runs
// without a clock, so the streaming thread delivers as fast as it decodes.  The grabber's
// callback appends each sample to one growing block.  Every wait is bounded; the temporary file
// is deleted whatever happens.

#include <windows.h>

#include <string.h>

#include <atomic>
#include <new>

#include "../KvLog.h"
#include "../KvMemory.h"
#include "../KvMovie.h"
#include "../KvSoundCodec.h"
#include "../KvSoundConvert.h"
#include "KvDirectShowGraph.h"
#include "KvSystemBinding.h"

namespace Kelvra {

namespace {

// A decode that has not finished by then is abandoned (a graph that stalls must not hang the
// program): far longer than any decoder needs for a file the converter takes whole.
constexpr DWORD kDecodeLimitMs = 60000;

// Collects the PCM the grabber hands over on the streaming thread.
class PcmCollector : public GrabberCallback {
public:
    PcmCollector() { InitializeCriticalSection(&lock_); }
    virtual ~PcmCollector() {
        KV_FREE(block_);
        DeleteCriticalSection(&lock_);
    }
    // Takes the block over; *bytes is its length.  Null when nothing came or memory ran out.
    unsigned char* Take(uint32_t* bytes) {
        EnterCriticalSection(&lock_);
        unsigned char* block = failed_ ? nullptr : block_;
        *bytes = block != nullptr ? length_ : 0;
        if (block != nullptr) block_ = nullptr;
        LeaveCriticalSection(&lock_);
        return block;
    }
    bool Failed() {
        EnterCriticalSection(&lock_);
        const bool f = failed_;
        LeaveCriticalSection(&lock_);
        return f;
    }

    STDMETHODIMP BufferCB(double, BYTE* data, long size) override {
        if (data == nullptr || size <= 0) return S_OK;
        EnterCriticalSection(&lock_);
        const uint64_t wanted = static_cast<uint64_t>(length_) + static_cast<uint64_t>(size);
        if (!failed_ && wanted > SoundByteLimit()) failed_ = true;
        if (!failed_ && wanted > capacity_) {
            uint64_t grown = capacity_ < 65536 ? 65536 : capacity_ * 2;
            while (grown < wanted) grown *= 2;
            if (grown > SoundByteLimit()) grown = SoundByteLimit();
            auto* block = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(grown)));
            if (block == nullptr) {
                failed_ = true;
            } else {
                if (length_ > 0) memcpy(block, block_, length_);
                KV_FREE(block_);
                block_ = block;
                capacity_ = static_cast<uint32_t>(grown);
            }
        }
        if (!failed_) {
            memcpy(block_ + length_, data, static_cast<size_t>(size));
            length_ = static_cast<uint32_t>(wanted);
        }
        LeaveCriticalSection(&lock_);
        // Failing the sample stops the stream: nothing more is needed.
        return failed_ ? E_FAIL : S_OK;
    }

private:
    CRITICAL_SECTION lock_;
    unsigned char* block_ = nullptr;
    uint32_t length_ = 0, capacity_ = 0;
    bool failed_ = false;
};

// The PCM format of the grabber's connection, or false for anything else.
bool PcmFormatOf(const AM_MEDIA_TYPE& type, SoundFormat* format) {
    if (type.majortype != kMediaTypeAudio || type.subtype != kSubtypePcm || type.formattype != kFormatWaveFormatEx ||
        type.pbFormat == nullptr || type.cbFormat < 16) {
        return false;
    }
    memset(format, 0, sizeof(*format));
    memcpy(format, type.pbFormat, 16);
    const uint32_t bits = format->bitsPerSample;
    if (format->channels == 0 || format->samplesPerSec == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
        format->blockAlign != format->channels * bits / 8) {
        return false;
    }
    format->formatTag = kFormatPcm;  // an extensible header of PCM is plain PCM here
    format->avgBytesPerSec = format->samplesPerSec * format->blockAlign;
    format->extraSize = 0;
    return true;
}

// Writes the data to a new temporary file; its name in name.  0, or -1 (no file left).
int WriteTempFile(const void* data, uint32_t size, char* name) {
    HANDLE file = static_cast<HANDLE>(SystemMakeTempCopyFile(name));
    if (file == nullptr) return -1;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, data, size, &written, nullptr);
    CloseHandle(file);
    if (!ok || written != size) {
        DeleteFileA(name);
        return -1;
    }
    return 0;
}

// Runs the connected graph without a clock until the stream ends.  0, or -1 (logged).
int RunToTheEnd(GrabberGraph* g, PcmCollector* collector) {
    IMediaFilter* filter = nullptr;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    int result = -1;
    if (FAILED(g->graph->QueryInterface(kIidMediaFilter, reinterpret_cast<void**>(&filter))) ||
        FAILED(g->graph->QueryInterface(kIidMediaControl, reinterpret_cast<void**>(&control))) ||
        FAILED(g->graph->QueryInterface(kIidMediaEvent, reinterpret_cast<void**>(&events)))) {
        LogWrite("DirectShow のグラフのインターフェースの取得に失敗しました\n");
    } else {
        filter->SetSyncSource(nullptr);
        if (FAILED(control->Run())) {
            LogWrite("DirectShow のグラフの再生に失敗しました\n");
        } else {
            long code = 0;
            const DWORD start = GetTickCount();
            HRESULT hr = E_ABORT;
            while (GetTickCount() - start < kDecodeLimitMs && !collector->Failed()) {
                hr = events->WaitForCompletion(100, &code);
                if (hr != E_ABORT) break;
            }
            if (hr == E_ABORT && !collector->Failed()) {
                LogWrite("DirectShow での音声のデコードが終わりませんでした\n");
            } else if (code == EC_COMPLETE || collector->Failed()) {
                result = 0;  // a collector that failed is reported by the caller
            } else {
                LogWriteFormat("DirectShow での音声のデコードに失敗しました (イベント %ld)\n", code);
            }
        }
        control->Stop();
    }
    Drop(events);
    Drop(control);
    Drop(filter);
    return result;
}

int DecodeInGraph(const void* data, uint32_t size, SoundFormat* format, unsigned char** pcm, uint32_t* length);

}  // namespace

int DecodeWithDirectShow(const void* data, uint32_t size, SoundFormat* format, unsigned char** pcm,
                         uint32_t* length) {
    *pcm = nullptr;
    *length = 0;
    if (g_System.CoCreateInstance == nullptr || data == nullptr || size == 0) return -1;
    // Loading workers decode too, and they start without COM; the main thread keeps its own.
    const HRESULT com = g_System.CoInitializeEx != nullptr ? g_System.CoInitializeEx(nullptr, COINIT_MULTITHREADED)
                                                           : E_NOTIMPL;
    const int result = DecodeInGraph(data, size, format, pcm, length);
    if (SUCCEEDED(com) && g_System.CoUninitialize != nullptr) g_System.CoUninitialize();
    return result;
}

namespace {

int DecodeInGraph(const void* data, uint32_t size, SoundFormat* format, unsigned char** pcm, uint32_t* length) {
    char name[kMaxPath];
    if (WriteTempFile(data, size, name) != 0) {
        LogWrite("DirectShow 用の一時ファイルを作れませんでした\n");
        return -1;
    }
    PcmCollector* collector = new (std::nothrow) PcmCollector();
    GrabberGraph g;
    memset(&g, 0, sizeof(g));
    AM_MEDIA_TYPE type;
    memset(&type, 0, sizeof(type));
    int result = -1;
    if (collector == nullptr) {
        LogWrite("DirectShow での音声のデコードに必要なメモリの確保に失敗しました\n");
    } else if (const int made = MakeGrabberGraph(&g, kMediaTypeAudio, kSubtypePcm, kFormatWaveFormatEx, collector,
                                                 L"SoundGrabber");
               made != 0) {
        if (made == -2) LogWrite("DirectShow のグラフにフィルタを追加できませんでした\n");
    } else if (ConnectFileThroughGrabber(&g, name, nullptr) != 0) {
        LogWrite("DirectShow ではこの音声ファイルをデコードできません\n");
    } else if (GrabbedMediaType(&g, &type) != 0 || !PcmFormatOf(type, format)) {
        LogWrite("DirectShow のデコード結果が PCM ではありません\n");
    } else if (RunToTheEnd(&g, collector) == 0) {
        uint32_t bytes = 0;
        unsigned char* block = collector->Take(&bytes);
        if (block == nullptr || bytes < format->blockAlign) {
            LogWrite(collector->Failed() ? "DirectShow での音声のデコード結果が大きすぎるかメモリが足りません\n"
                                         : "DirectShow での音声のデコード結果が空でした\n");
            KV_FREE(block);
        } else {
            *pcm = block;
            *length = bytes - bytes % format->blockAlign;
            result = 0;
        }
    }
    FreeMediaFormat(&type);
    ReleaseGrabberGraph(&g);
    if (collector != nullptr) collector->Release();
    DeleteFileA(name);
    return result;
}

}  // namespace

}  // namespace Kelvra
