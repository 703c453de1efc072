// KvSystemBinding.h — system libraries bound at run time by name.
//
// The library starts even where a component is missing: every entry below is looked up with
// GetProcAddress by LoadSystemEntryPoints (declared in KvPlatform.h) and is null when its library
// or function is absent.  Callers test the pointer before calling.  Windows units only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>
#include <imm.h>
#include <objbase.h>

namespace Kelvra {

struct SystemEntryPoints {
    // ws2_32.dll
    HMODULE ws2_32;
    int(WSAAPI* WSAGetLastError)();
    int(WSAAPI* WSAStartup)(WORD, LPWSADATA);
    int(WSAAPI* WSACleanup)();
    int(WSAAPI* WSAAsyncSelect)(SOCKET, HWND, u_int, long);
    int(WSAAPI* getaddrinfo)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
    struct hostent*(WSAAPI* gethostbyaddr)(const char*, int, int);
    struct hostent*(WSAAPI* gethostbyname)(const char*);
    int(WSAAPI* gethostname)(char*, int);
    u_short(WSAAPI* ntohs)(u_short);
    u_short(WSAAPI* htons)(u_short);
    int(WSAAPI* connect)(SOCKET, const struct sockaddr*, int);
    SOCKET(WSAAPI* socket)(int, int, int);
    int(WSAAPI* send)(SOCKET, const char*, int, int);
    int(WSAAPI* sendto)(SOCKET, const char*, int, int, const struct sockaddr*, int);
    int(WSAAPI* recvfrom)(SOCKET, char*, int, int, struct sockaddr*, int*);
    SOCKET(WSAAPI* accept)(SOCKET, struct sockaddr*, int*);
    int(WSAAPI* closesocket)(SOCKET);
    int(WSAAPI* shutdown)(SOCKET, int);
    int(WSAAPI* listen)(SOCKET, int);
    int(WSAAPI* bind)(SOCKET, const struct sockaddr*, int);
    unsigned long(WSAAPI* inet_addr)(const char*);
    int(WSAAPI* recv)(SOCKET, char*, int, int);
    // beside those, for the network layer's sockets
    int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
    int(WSAAPI* getsockname)(SOCKET, struct sockaddr*, int*);
    int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*);
    void(WSAAPI* freeaddrinfo)(PADDRINFOA);

    // Imm32.dll
    HMODULE imm32;
    HIMC(WINAPI* ImmGetContext)(HWND);
    BOOL(WINAPI* ImmReleaseContext)(HWND, HIMC);
    BOOL(WINAPI* ImmGetOpenStatus)(HIMC);
    BOOL(WINAPI* ImmGetConversionStatus)(HIMC, LPDWORD, LPDWORD);
    BOOL(WINAPI* ImmNotifyIME)(HIMC, DWORD, DWORD, DWORD);
    BOOL(WINAPI* ImmSetOpenStatus)(HIMC, BOOL);
    DWORD(WINAPI* ImmGetCandidateListA)(HIMC, DWORD, LPCANDIDATELIST, DWORD);
    DWORD(WINAPI* ImmGetCandidateListCountA)(HIMC, LPDWORD);
    LONG(WINAPI* ImmGetCompositionStringA)(HIMC, DWORD, LPVOID, DWORD);
    BOOL(WINAPI* ImmSetCompositionStringA)(HIMC, DWORD, LPVOID, DWORD, LPVOID, DWORD);

    // winmm.dll
    HMODULE winmm;
    MMRESULT(WINAPI* timeSetEvent)(UINT, UINT, LPTIMECALLBACK, DWORD_PTR, UINT);
    MMRESULT(WINAPI* timeKillEvent)(UINT);
    MMRESULT(WINAPI* timeBeginPeriod)(UINT);
    MMRESULT(WINAPI* timeEndPeriod)(UINT);
    DWORD(WINAPI* timeGetTime)();
    MMRESULT(WINAPI* timeGetDevCaps)(LPTIMECAPS, UINT);
    MMRESULT(WINAPI* joyGetPosEx)(UINT, LPJOYINFOEX);
    MMRESULT(WINAPI* joyGetDevCapsA)(UINT_PTR, LPJOYCAPSA, UINT);
    MCIERROR(WINAPI* mciSendCommandA)(MCIDEVICEID, UINT, DWORD_PTR, DWORD_PTR);
    UINT(WINAPI* waveOutGetNumDevs)();

    // ole32.dll
    HMODULE ole32;
    HRESULT(WINAPI* CoCreateInstance)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    LPVOID(WINAPI* CoTaskMemAlloc)(SIZE_T);
    void(WINAPI* CoTaskMemFree)(LPVOID);
    HRESULT(WINAPI* CoInitializeEx)(LPVOID, DWORD);
    void(WINAPI* CoFreeUnusedLibraries)();
    void(WINAPI* CoUninitialize)();

    // comctl32.dll
    HMODULE comctl32;
    void(WINAPI* InitCommonControls)();

    // dwmapi.dll
    HMODULE dwmapi;
    HRESULT(WINAPI* DwmEnableComposition)(UINT);

    // User32.dll
    HMODULE user32;
    BOOL(WINAPI* WINNLSEnableIME)(HWND, BOOL);
};

// The bound entry points; all null before LoadSystemEntryPoints and after
// ReleaseSystemEntryPoints.
extern SystemEntryPoints g_System;

}  // namespace Kelvra
