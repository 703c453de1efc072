// SampleProgram.cpp — the sample program: starts the library, runs its frame loop until the
// window is closed (or the given seconds have passed) and ends the library.

#include <windows.h>

#include <stdio.h>

#include "Kelvra.h"
#include "SampleOptions.h"

namespace {

void Frame() { PumpMessages(); }

}  // namespace

int main(int argc, char** argv) {
    SampleOptions options;
    if (ParseSampleOptions(argc, argv, &options) != 0) return 2;

    if (InitLibrary() < 0) return -1;

    const int start = ElapsedMilliseconds();
    for (;;) {
        if (options.seconds > 0 && ElapsedMilliseconds() - start >= options.seconds * 1000) break;
        if (PumpMessages() == -1) break;
        Sleep(16);
    }
    if (options.screenshot != nullptr) RequestScreenshot(options.screenshot, Frame);

    const int result = EndLibrary();

    char logPath[MAX_PATH];
    if (GetFullPathNameA("Log.txt", sizeof(logPath), logPath, nullptr) != 0) {
        printf("Log: %s\n", logPath);
        fflush(stdout);
    }
    return result;
}
