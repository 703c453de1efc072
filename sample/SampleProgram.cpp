// SampleProgram.cpp — the sample program: opens an 800 x 600 window with 32-bit colour, clears
// the back buffer to grey, presents frames and pumps window messages until the window is closed
// (or the given seconds have passed), then ends the library.

#include <windows.h>

#include <stdio.h>

#include "Kelvra.h"
#include "SampleOptions.h"

namespace {

void Frame() {
    ClearTarget(nullptr);
    PresentFrame();
    PumpMessages();
}

}  // namespace

int main(int argc, char** argv) {
    SampleOptions options;
    if (ParseSampleOptions(argc, argv, &options) != 0) return 2;

    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 60);
    if (InitLibrary() < 0) return -1;
    SetDrawTarget(TARGET_BACK_BUFFER);
    SetClearColor(128, 128, 128);

    const int start = ElapsedMilliseconds();
    int open = PumpMessages() == 0;
    while (open) {
        if (options.seconds > 0 && ElapsedMilliseconds() - start >= options.seconds * 1000) break;
        ClearTarget(nullptr);
        PresentFrame();
        open = PumpMessages() == 0;
    }
    if (open && options.screenshot != nullptr) RequestScreenshot(options.screenshot, Frame);

    const int result = EndLibrary();

    char logPath[MAX_PATH];
    if (GetFullPathNameA("Log.txt", sizeof(logPath), logPath, nullptr) != 0) {
        printf("Log: %s\n", logPath);
        fflush(stdout);
    }
    return result;
}
