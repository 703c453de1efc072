// WindowHelper.cpp — a second program for the window tests.
//
//   window_helper close    posts WM_CLOSE to the library's window (exit 0; 2 when none exists)
//   window_helper second   starts the library as a second instance would (exit 1 when
//                          InitLibrary refused with -1, 0 when it started, 3 otherwise)

#include <windows.h>

#include <string.h>

#include "Kelvra.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    if (strcmp(argv[1], "close") == 0) {
        HWND window = FindWindowA("D123987X", nullptr);
        if (window == nullptr) return 2;
        return PostMessageA(window, WM_CLOSE, 0, 0) ? 0 : 4;
    }
    if (strcmp(argv[1], "second") == 0) {
        ChangeWindowMode(1);
        SetScreenMode(800, 600, 32, 0);
        const int r = InitLibrary();
        EndLibrary();
        return r == -1 ? 1 : (r == 0 ? 0 : 3);
    }
    return 100;
}
