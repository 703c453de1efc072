// KvDirectShowGraph.cpp — the filter graph with a sample grabber and a null renderer.

#include "KvDirectShowGraph.h"

#include <string.h>

#include "../KvLog.h"
#include "../KvPlatform.h"
#include "KvSystemBinding.h"

namespace Kelvra {

// Walks the filter's pins in order and keeps the first whose direction matches and, when
// unconnectedOnly is set, has no peer. That pin's reference passes to the caller and each other
// pin is released; the result is null when enumeration fails or nothing matches.
IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION direction, bool unconnectedOnly) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
    IPin* pin = nullptr;
    IPin* found = nullptr;
    while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        IPin* peer = nullptr;
        // The peer is fetched only to tell connected pins from unconnected ones, so its reference
        // is dropped at once.
        const bool connected = SUCCEEDED(pin->ConnectedTo(&peer)) && peer != nullptr;
        Drop(peer);
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction && !(unconnectedOnly && connected)) {
            found = pin;
        } else {
            pin->Release();
        }
    }
    pins->Release();
    return found;
}

int MakeGrabberGraph(GrabberGraph* g, const GUID& majorType, const GUID& subtype, const GUID& formatType,
                     ISampleGrabberCB* callback, const wchar_t* grabberName) {
    // Zeroing first leaves every member the later steps did not reach as null, and Drop and
    // ReleaseGrabberGraph skip nulls.
    memset(g, 0, sizeof(*g));
    void* object = nullptr;
    if (g_System.CoCreateInstance == nullptr ||
        FAILED(g_System.CoCreateInstance(kClsidFilterGraph, nullptr, CLSCTX_INPROC_SERVER, kIidGraphBuilder, &object)) ||
        object == nullptr) {
        LogWrite("CLSID_FilterGraph の作成に失敗しました\n");
        return -1;
    }
    g->graph = static_cast<IGraphBuilder*>(object);
    if (FAILED(g_System.CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, kIidBaseFilter,
                                         reinterpret_cast<void**>(&g->grabberFilter))) ||
        FAILED(g->grabberFilter->QueryInterface(kIidSampleGrabber, reinterpret_cast<void**>(&g->grabber))) ||
        FAILED(g_System.CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, kIidBaseFilter,
                                         reinterpret_cast<void**>(&g->nullRenderer))) ||
        FAILED(g->graph->AddFilter(g->grabberFilter, grabberName)) ||
        FAILED(g->graph->AddFilter(g->nullRenderer, L"NullRenderer"))) {
        return -2;
    }
    // Only the major type, subtype and format type are filled in; every other field stays zero.
    AM_MEDIA_TYPE type;
    memset(&type, 0, sizeof(type));
    type.majortype = majorType;
    type.subtype = subtype;
    type.formattype = formatType;
    // SetBufferSamples(FALSE) stops the grabber from keeping its own copy of samples, and the 1 in
    // SetCallback selects BufferCB rather than SampleCB, which GrabberCallback answers with
    // E_NOTIMPL.
    if (FAILED(g->grabber->SetMediaType(&type)) || FAILED(g->grabber->SetBufferSamples(FALSE)) ||
        FAILED(g->grabber->SetCallback(callback, 1))) {
        return -2;
    }
    return 0;
}

int ConnectFileThroughGrabber(GrabberGraph* g, const char* path, IBaseFilter** sourceOut) {
    wchar_t wide[260];
    IBaseFilter* source = nullptr;
    // The byte-string path is widened because AddSourceFilter takes UTF-16; a failed conversion
    // returns before the graph is touched.
    if (PlatformMultiToWide(932, path, wide, 260) == 0 ||
        FAILED(g->graph->AddSourceFilter(wide, L"Source", &source)) || source == nullptr) {
        return -1;
    }
    IPin* out = FirstPin(source, PINDIR_OUTPUT, true);
    IPin* grabberIn = FirstPin(g->grabberFilter, PINDIR_INPUT, true);
    IPin* grabberOut = FirstPin(g->grabberFilter, PINDIR_OUTPUT, true);
    IPin* nullIn = FirstPin(g->nullRenderer, PINDIR_INPUT, true);
    // Connect may insert splitters and decoders between the two pins; the grabber-to-renderer link
    // is tried only after the first link succeeds.
    const bool ok = out != nullptr && grabberIn != nullptr && grabberOut != nullptr && nullIn != nullptr &&
                    SUCCEEDED(g->graph->Connect(out, grabberIn)) && SUCCEEDED(g->graph->Connect(grabberOut, nullIn));
    // The graph keeps the connections, so the pin references can go.
    Drop(out);
    Drop(grabberIn);
    Drop(grabberOut);
    Drop(nullIn);
    // The source goes to the caller only on success and when there is somewhere to put it;
    // otherwise this reference is released and the graph keeps its own.
    if (sourceOut != nullptr && ok) {
        *sourceOut = source;
    } else {
        Drop(source);
    }
    return ok ? 0 : -1;
}

int GrabbedMediaType(GrabberGraph* g, AM_MEDIA_TYPE* type) {
    // Zeroed so that a failed call leaves pbFormat and pUnk null for FreeMediaFormat.
    memset(type, 0, sizeof(*type));
    return SUCCEEDED(g->grabber->GetConnectedMediaType(type)) ? 0 : -1;
}

void FreeMediaFormat(AM_MEDIA_TYPE* type) {
    if (type->pbFormat != nullptr && g_System.CoTaskMemFree != nullptr) g_System.CoTaskMemFree(type->pbFormat);
    if (type->pUnk != nullptr) type->pUnk->Release();
    type->pbFormat = nullptr;
    type->pUnk = nullptr;
}

void ReleaseGrabberGraph(GrabberGraph* g) {
    // The callback is detached first so the streaming thread stops calling into it before the
    // grabber and graph are released.
    if (g->grabber != nullptr) g->grabber->SetCallback(nullptr, 1);
    Drop(g->grabber);
    Drop(g->grabberFilter);
    Drop(g->nullRenderer);
    Drop(g->graph);
}

}  // namespace Kelvra
