// KvDirectShowGraph.h — the DirectShow filter graph that movies and sound decoding share: a
// source, whatever splitters and decoders the system inserts, a sample grabber that hands each
// sample of the wanted media type to a callback, and a null renderer after it.
#pragma once

#include <windows.h>

#include <dshow.h>
#include <qedit.h>

#include <atomic>

namespace Kelvra {

// The GUIDs, written out: the import library of these interfaces is not linked.
constexpr GUID kClsidFilterGraph = {0xe436ebb3, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kClsidSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
constexpr GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
constexpr GUID kIidGraphBuilder = {0x56a868a9, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidMediaControl = {0x56a868b1, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidMediaEvent = {0x56a868b6, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidMediaFilter = {0x56a86899, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidMediaSeeking = {0x36b73880, 0xc2c8, 0x11cf, {0x8b, 0x46, 0x00, 0x80, 0x5f, 0x6c, 0xef, 0x60}};
constexpr GUID kIidBasicAudio = {0x56a868b3, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidBaseFilter = {0x56a86895, 0x0ad4, 0x11ce, {0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kIidSampleGrabber = {0x6b652fff, 0x11fe, 0x4fce, {0x92, 0xad, 0x02, 0x66, 0xb5, 0xd7, 0xc7, 0x8f}};
constexpr GUID kIidSampleGrabberCB = {0x0579154a, 0x2b53, 0x4994, {0xb0, 0xd0, 0xe7, 0x73, 0x14, 0x8e, 0xff, 0x85}};
constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kMediaTypeVideo = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kMediaTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeRgb32 = {0xe436eb7e, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kFormatVideoInfo = {0x05589f80, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
constexpr GUID kFormatWaveFormatEx = {0x05589f81, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};

template <typename T>
void Drop(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The COM side of a sample grabber's callback: the interface and a reference count that deletes
// the object at zero.  A callback adds BufferCB, which the grabber calls on the streaming thread.
class GrabberCallback : public ISampleGrabberCB {
public:
    virtual ~GrabberCallback() = default;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == kIidSampleGrabberCB || iid == kIidUnknown) {
            *out = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }
    STDMETHODIMP SampleCB(double, IMediaSample*) override { return E_NOTIMPL; }

private:
    std::atomic<ULONG> refs_{1};
};

struct GrabberGraph {
    IGraphBuilder* graph;
    IBaseFilter* grabberFilter;
    ISampleGrabber* grabber;
    IBaseFilter* nullRenderer;
};

// Makes the graph with the grabber (named grabberName) and the null renderer in it, the grabber
// asking for wanted's major type and subtype and calling callback with a copy of each sample.
// 0; -1 when the graph could not be made (logged as "CLSID_FilterGraph の作成に失敗しました"),
// -2 when the grabber or the renderer could not be added (not logged: the caller says what).
int MakeGrabberGraph(GrabberGraph* g, const GUID& majorType, const GUID& subtype, const GUID& formatType,
                     ISampleGrabberCB* callback, const wchar_t* grabberName);
// Adds the file as the graph's source and connects its first output through the grabber to the
// null renderer.  0, or -1.
int ConnectFileThroughGrabber(GrabberGraph* g, const char* path, IBaseFilter** source);
// The media type the grabber took; its format block is the caller's to free (FreeMediaFormat).
int GrabbedMediaType(GrabberGraph* g, AM_MEDIA_TYPE* type);
void FreeMediaFormat(AM_MEDIA_TYPE* type);
// The first pin of filter in direction (only unconnected ones when asked); the caller releases it.
IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION direction, bool unconnectedOnly);
// Stops the grabber's callbacks and releases the graph's parts.
void ReleaseGrabberGraph(GrabberGraph* g);

}  // namespace Kelvra
