// Opens the library's window, presents frames for half a second and ends; exit code 0 when every
// call succeeded.
#include <Kelvra.h>

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (ChangeWindowMode(1) != 0 || SetScreenMode(640, 480, 32, 0) != 0) return 1;
    if (InitLibrary() != 0) return 2;
    const int start = ElapsedMilliseconds();
    while (ElapsedMilliseconds() - start < 500) {
        if (PresentFrame() != 0) return 3;
        if (PumpMessages() != 0) return 4;
    }
    return EndLibrary() == 0 ? 0 : 5;
}
