// KvSystemBinding.cpp — binds the system libraries by name at run time.
//
// One table lists, per library, where its module handle lives and which functions to look up, so
// loading and releasing are the same walk for every library.

#include "KvSystemBinding.h"

#include "../KvPlatform.h"

namespace Kelvra {

// The one table of bound pointers and module handles. As a namespace-scope object it starts
// zeroed, and LoadSystemEntryPoints relies on that null handle to tell that a library is not yet
// loaded.
SystemEntryPoints g_System;

namespace {

// One function to look up: its export name and the address of the g_System field that receives the
// found address.
struct EntryName {
    const char* name;
    void** slot;
};

// One library: the file handed to LoadLibraryA, the g_System field that keeps its handle, and its
// functions. Unused trailing entries are value-initialised to nulls, and the first null name ends
// each walk over the entries.
struct LibraryBinding {
    const char* file;
    HMODULE* module;
    EntryName entries[32];  // ends at the first entry without a name
};

// The name is stringised from the field, so each g_System field must be spelt exactly as the
// export it holds. The cast lets one table store pointers of every signature.
#define KV_ENTRY(fn) {#fn, reinterpret_cast<void**>(&g_System.fn)}

const LibraryBinding kBindings[] = {
    {"ws2_32.dll",
     &g_System.ws2_32,
     {KV_ENTRY(WSAGetLastError), KV_ENTRY(WSAStartup), KV_ENTRY(WSACleanup),
      KV_ENTRY(WSAAsyncSelect), KV_ENTRY(getaddrinfo), KV_ENTRY(gethostbyaddr),
      KV_ENTRY(gethostbyname), KV_ENTRY(gethostname), KV_ENTRY(ntohs), KV_ENTRY(htons),
      KV_ENTRY(connect), KV_ENTRY(socket), KV_ENTRY(send), KV_ENTRY(sendto), KV_ENTRY(recvfrom),
      KV_ENTRY(accept), KV_ENTRY(closesocket), KV_ENTRY(shutdown), KV_ENTRY(listen),
      KV_ENTRY(bind), KV_ENTRY(inet_addr), KV_ENTRY(recv), KV_ENTRY(setsockopt),
      KV_ENTRY(getsockname), KV_ENTRY(ioctlsocket), KV_ENTRY(freeaddrinfo)}},
    {"Imm32.dll",
     &g_System.imm32,
     {KV_ENTRY(ImmGetContext), KV_ENTRY(ImmReleaseContext), KV_ENTRY(ImmGetOpenStatus),
      KV_ENTRY(ImmGetConversionStatus), KV_ENTRY(ImmNotifyIME), KV_ENTRY(ImmSetOpenStatus),
      KV_ENTRY(ImmGetCandidateListA), KV_ENTRY(ImmGetCandidateListCountA),
      KV_ENTRY(ImmGetCompositionStringA), KV_ENTRY(ImmSetCompositionStringA)}},
    {"winmm.dll",
     &g_System.winmm,
     {KV_ENTRY(timeSetEvent), KV_ENTRY(timeKillEvent), KV_ENTRY(timeBeginPeriod),
      KV_ENTRY(timeEndPeriod), KV_ENTRY(timeGetTime), KV_ENTRY(timeGetDevCaps),
      KV_ENTRY(joyGetPosEx), KV_ENTRY(joyGetDevCapsA), KV_ENTRY(mciSendCommandA),
      KV_ENTRY(waveOutGetNumDevs)}},
    {"ole32.dll",
     &g_System.ole32,
     {KV_ENTRY(CoCreateInstance), KV_ENTRY(CoTaskMemAlloc), KV_ENTRY(CoTaskMemFree),
      KV_ENTRY(CoInitializeEx), KV_ENTRY(CoFreeUnusedLibraries), KV_ENTRY(CoUninitialize)}},
    {"comctl32.dll", &g_System.comctl32, {KV_ENTRY(InitCommonControls)}},
    {"dwmapi.dll", &g_System.dwmapi, {KV_ENTRY(DwmEnableComposition)}},
    {"User32.dll", &g_System.user32, {KV_ENTRY(WINNLSEnableIME)}},
};

#undef KV_ENTRY

}  // namespace

// Walks kBindings in table order. A library that already has a handle is skipped, so a second call
// loads nothing twice. A library that fails to load leaves its handle and pointers null, and a
// missing export gets null from GetProcAddress. Neither case stops the walk, and the result is 0
// either way.
int LoadSystemEntryPoints() {
    for (const LibraryBinding& lib : kBindings) {
        if (*lib.module != nullptr) continue;
        *lib.module = LoadLibraryA(lib.file);
        if (*lib.module == nullptr) continue;
        for (const EntryName& e : lib.entries) {
            if (e.name == nullptr) break;
            *e.slot = reinterpret_cast<void*>(GetProcAddress(*lib.module, e.name));
        }
    }
    return 0;
}

// Frees each loaded library and nulls its handle and every pointer taken from it. Callers that
// test for null then see those functions as absent, and a later LoadSystemEntryPoints loads the
// library again.
int ReleaseSystemEntryPoints() {
    for (const LibraryBinding& lib : kBindings) {
        if (*lib.module == nullptr) continue;
        FreeLibrary(*lib.module);
        *lib.module = nullptr;
        for (const EntryName& e : lib.entries) {
            if (e.name == nullptr) break;
            *e.slot = nullptr;
        }
    }
    return 0;
}

}  // namespace Kelvra
