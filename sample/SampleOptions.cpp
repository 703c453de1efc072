// SampleOptions.cpp — command line and screenshot hand-over of the sample.

#include "SampleOptions.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Kelvra.h"

int ParseSampleOptions(int argc, char** argv, SampleOptions* out) {
    out->seconds = 0;
    out->screenshot = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            out->seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            out->screenshot = argv[++i];
        } else {
            fprintf(stderr, "usage: SampleProgram [--seconds N] [--screenshot FILE]\n");
            return -1;
        }
    }
    return 0;
}

static bool FileExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void RequestScreenshot(const char* file, void (*frame)()) {
    char ready[MAX_PATH + 8];
    snprintf(ready, sizeof(ready), "%s.ready", file);
    DeleteFileA(file);
    HANDLE h = CreateFileA(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "SampleProgram: cannot create %s\n", ready);
        return;
    }
    CloseHandle(h);
    const int start = ElapsedMilliseconds();
    while (FileExists(ready) && ElapsedMilliseconds() - start < 30000) {
        if (frame != nullptr) frame();
        Sleep(10);
    }
    if (FileExists(ready)) {
        DeleteFileA(ready);
        fprintf(stderr, "SampleProgram: no screenshot was taken (is it run by tools/run-sample.sh?)\n");
    }
}
