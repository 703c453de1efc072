// KvMovieDirectShow.cpp — movies that are not Ogg Theora, played by a DirectShow filter graph.
//
// The graph reads the file, decodes it with whatever filters the system offers and delivers the
// pictures as 32-bit RGB to Kelvra::D_CMovieRender, the library's frame receiver (a sample
// grabber callback in front of a null renderer), which copies each frame into its frame buffer
// on DirectShow's streaming thread.  The main thread copies the newest frame out under the same
// lock.  The graph's clock paces the frames; the sound goes to the system's default renderer.

#include <windows.h>

#include <string.h>

#include <atomic>
#include <new>

#include "../KvLog.h"
#include "../KvMemory.h"
#include "../KvMovie.h"
#include "../KvPlatform.h"
#include "KvDirectShowGraph.h"
#include "KvSystemBinding.h"

namespace Kelvra {

// The frame receiver: the grabber hands it every decoded picture (32-bit RGB, rows bottom-up when
// the video header's height is positive), which it keeps, top-down, in its frame buffer.
class D_CMovieRender : public GrabberCallback {
public:
    D_CMovieRender() { InitializeCriticalSection(&lock_); }
    virtual ~D_CMovieRender() {
        KV_FREE(buffer_);
        DeleteCriticalSection(&lock_);
    }

    // The picture's geometry, from the connected media type.  0, or -1 (a format it does not take).
    int SetFormat(const AM_MEDIA_TYPE& type) {
        if (type.formattype != kFormatVideoInfo || type.pbFormat == nullptr ||
            type.cbFormat < sizeof(VIDEOINFOHEADER)) {
            return -1;
        }
        if (type.majortype != kMediaTypeVideo || type.subtype != kSubtypeRgb32) return -1;
        const BITMAPINFOHEADER& h = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader;
        if (h.biWidth <= 0 || h.biHeight == 0 || h.biWidth > 16384 || h.biHeight > 16384 || h.biHeight < -16384) {
            return -1;
        }
        width_ = h.biWidth;
        height_ = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        bottomUp_ = h.biHeight > 0;
        pitch_ = width_ * 4;
        buffer_ = static_cast<unsigned char*>(KV_ALLOC_ZEROED(static_cast<size_t>(pitch_) * height_));
        return buffer_ != nullptr ? 0 : -1;
    }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int TakeNewFrame() { return newFrame_.exchange(0); }
    int CopyFrame(unsigned char* out, int outPitch) {
        if (buffer_ == nullptr || out == nullptr) return -1;
        EnterCriticalSection(&lock_);
        for (int row = 0; row < height_; ++row) {
            memcpy(out + static_cast<size_t>(row) * outPitch, buffer_ + static_cast<size_t>(row) * pitch_,
                   static_cast<size_t>(pitch_));
        }
        LeaveCriticalSection(&lock_);
        return 0;
    }

    STDMETHODIMP BufferCB(double, BYTE* data, long size) override {
        if (data == nullptr) return E_POINTER;
        // A sample shorter than a picture is dropped (reported as taken).
        if (buffer_ == nullptr || size < static_cast<long>(pitch_) * height_) return S_OK;
        EnterCriticalSection(&lock_);
        for (int row = 0; row < height_; ++row) {
            const int from = bottomUp_ ? height_ - 1 - row : row;
            memcpy(buffer_ + static_cast<size_t>(row) * pitch_, data + static_cast<size_t>(from) * pitch_,
                   static_cast<size_t>(pitch_));
        }
        LeaveCriticalSection(&lock_);
        newFrame_ = 1;
        return S_OK;
    }

private:
    CRITICAL_SECTION lock_;
    unsigned char* buffer_ = nullptr;
    int width_ = 0, height_ = 0, pitch_ = 0;
    bool bottomUp_ = false;
    std::atomic<int> newFrame_{0};
};

struct SystemMovie {
    GrabberGraph g;
    IMediaControl* control;
    IMediaSeeking* seeking;
    IBasicAudio* audio;
    D_CMovieRender* render;
};

namespace {

void ReleaseMovie(SystemMovie* m) {
    if (m == nullptr) return;
    if (m->control != nullptr) m->control->Stop();
    Drop(m->audio);
    Drop(m->seeking);
    Drop(m->control);
    ReleaseGrabberGraph(&m->g);
    Drop(m->render);
    KV_FREE(m);
}

// Every output pin left unconnected (the sound) goes to the system's renderers; what cannot be
// rendered stays silent.
void RenderTheRest(IGraphBuilder* graph) {
    IEnumFilters* filters = nullptr;
    if (FAILED(graph->EnumFilters(&filters)) || filters == nullptr) return;
    IBaseFilter* list[32];
    int n = 0;
    IBaseFilter* f = nullptr;
    while (n < 32 && filters->Next(1, &f, nullptr) == S_OK) list[n++] = f;
    filters->Release();
    for (int i = 0; i < n; ++i) {
        IPin* pin = FirstPin(list[i], PINDIR_OUTPUT, true);
        if (pin != nullptr) {
            graph->Render(pin);
            pin->Release();
        }
        list[i]->Release();
    }
}

}  // namespace

SystemMovie* SystemMovieOpen(const char* path, SystemMovieInfo* info) {
    auto* m = static_cast<SystemMovie*>(KV_ALLOC_ZEROED(sizeof(SystemMovie)));
    if (m == nullptr) return nullptr;
    const char* failure = nullptr;
    AM_MEDIA_TYPE type;
    m->render = new (std::nothrow) D_CMovieRender();
    const int made = m->render == nullptr ? -2
                                          : MakeGrabberGraph(&m->g, kMediaTypeVideo, kSubtypeRgb32, kFormatVideoInfo,
                                                             m->render, L"MovieRenderer");
    if (made == -1) {
        ReleaseMovie(m);
        return nullptr;
    }
    if (made != 0) {
        failure = "Could not add renderer filter to graph!\n";
        goto fail;
    }
    if (FAILED(m->g.graph->QueryInterface(kIidBasicAudio, reinterpret_cast<void**>(&m->audio)))) {
        failure = "BasicAudio インターフェースの取得に失敗しました\n";
        goto fail;
    }
    if (FAILED(m->g.graph->QueryInterface(kIidMediaControl, reinterpret_cast<void**>(&m->control)))) {
        failure = "IID_IMediaControlインターフェイスの取得に失敗しました\n";
        goto fail;
    }
    if (FAILED(m->g.graph->QueryInterface(kIidMediaSeeking, reinterpret_cast<void**>(&m->seeking)))) {
        failure = "IID_IMediaSeekingインターフェイスの取得に失敗しました\n";
        goto fail;
    }
    if (ConnectFileThroughGrabber(&m->g, path, nullptr) != 0) {
        LogWriteFormat("ファイル:%s が開けませんでした", path);
        ReleaseMovie(m);
        return nullptr;
    }
    RenderTheRest(m->g.graph);
    if (GrabbedMediaType(&m->g, &type) != 0 || m->render->SetFormat(type) != 0) {
        FreeMediaFormat(&type);
        LogWriteFormat("ファイル:%s が開けませんでした", path);
        ReleaseMovie(m);
        return nullptr;
    }
    FreeMediaFormat(&type);
    info->width = m->render->Width();
    info->height = m->render->Height();
    info->pitch = info->width * 4;
    info->format = 1;
    {
        LONGLONG duration = 0, stop = 0;
        m->seeking->GetDuration(&duration);
        m->seeking->GetStopPosition(&stop);
        info->duration = duration;
        info->stopPosition = stop;
    }
    m->control->Pause();  // the first picture arrives while paused
    return m;

fail:
    LogWrite(failure);
    ReleaseMovie(m);
    return nullptr;
}

void SystemMovieRelease(SystemMovie* m) { ReleaseMovie(m); }

int SystemMovieRun(SystemMovie* m) {
    return m != nullptr && m->control != nullptr && SUCCEEDED(m->control->Run()) ? 0 : -1;
}

int SystemMoviePause(SystemMovie* m) {
    if (m == nullptr || m->control == nullptr) return 1;
    m->control->Pause();
    return 0;
}

int SystemMovieTakeNewFrame(SystemMovie* m) { return m != nullptr ? m->render->TakeNewFrame() : 0; }

int SystemMovieCopyFrame(SystemMovie* m, unsigned char* out, int outPitch) {
    return m != nullptr ? m->render->CopyFrame(out, outPitch) : -1;
}

int64_t SystemMoviePosition(SystemMovie* m) {
    LONGLONG position = 0;
    if (m == nullptr || m->seeking == nullptr || FAILED(m->seeking->GetCurrentPosition(&position))) return 0;
    return position;
}

int SystemMovieSetPosition(SystemMovie* m, int64_t position) {
    if (m == nullptr || m->seeking == nullptr) return -1;
    LONGLONG at = position;
    return SUCCEEDED(m->seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr,
                                              AM_SEEKING_NoPositioning))
               ? 0
               : -1;
}

void* SystemMakeTempCopyFile(char* name) {
    name[0] = '\0';
    char folder[260];
    const DWORD n = GetTempPathA(256, folder);
    if (n == 0 || n >= 256) return nullptr;
    if (folder[n - 1] != '\\') {
        folder[n] = '\\';
        folder[n + 1] = '\0';
    }
    char temp[MAX_PATH];
    if (GetTempFileNameA(folder, "tmp", 0, temp) == 0) return nullptr;
    const DWORD full = GetFullPathNameA(temp, kMaxPath, name, nullptr);
    if (full == 0 || full >= static_cast<DWORD>(kMaxPath)) lstrcpynA(name, temp, kMaxPath);
    DeleteFileA(name);
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        name[0] = '\0';
        return nullptr;
    }
    return file;
}

}  // namespace Kelvra
