// SampleOptions.cpp — command line and screenshot hand-over of the sample.

#include "SampleOptions.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Kelvra.h"

// Each field gets its default first, so it is defined even when the parse fails. Each option takes
// the argument after it as its value. An option given last, with nothing after it, falls through
// to the usage message, as an unknown argument does.
int ParseSampleOptions(int argc, char** argv, SampleOptions* out) {
    out->seconds = 0;
    out->screenshot = nullptr;
    out->keys = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            // atof gives 0 for text that is not a number, which means run until the window is
            // closed. screenshot and keys point into argv itself and are not copied.
            out->seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            out->screenshot = argv[++i];
        } else if (strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
            out->keys = argv[++i];
        } else {
            fprintf(stderr, "usage: SampleProgram [--seconds N] [--screenshot FILE] [--keys TEXT]\n");
            return -1;
        }
    }
    return 0;
}

void PushSampleKeys(const SampleOptions* options) {
    if (options->keys == nullptr) return;
    for (const char* p = options->keys; *p != '\0'; ++p) {
        // Stops at the first nonzero return from PushInputChar, so the bytes after it are never
        // queued.
        if (PushInputChar(static_cast<unsigned char>(*p)) != 0) break;
    }
}

void StartSampleRun(SampleRun* run) {
    run->startMicroseconds = ElapsedMicroseconds();
    run->frames = 0;
}

void CountSampleFrame(SampleRun* run) { ++run->frames; }

bool SampleRunOver(const SampleRun* run, const SampleOptions* options) {
    // Compares microseconds against seconds times one million as doubles: "--seconds 2.5" ends
    // once 2,500,000 µs have passed.
    return options->seconds > 0 &&
           ElapsedMicroseconds() - run->startMicroseconds >= options->seconds * 1e6;
}

void ReportSampleRun(const SampleRun* run, const SampleScene& scene) {
    // The time is read when the report is made, so it includes any screenshot wait after the loop.
    // The frames drawn during that wait are not counted in frames.
    const double seconds = (ElapsedMicroseconds() - run->startMicroseconds) * 1e-6;
    printf("frames %ld seconds %.3f fps %.2f count %d yaw %.7g pitch %.7g distance %.7g\n",
           run->frames, seconds, seconds > 0 ? run->frames / seconds : 0.0, scene.count,
           scene.yaw, scene.pitch, scene.distance);
    fflush(stdout);
}

static bool FileExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void RequestScreenshot(const char* file, void (*frame)()) {
    char ready[MAX_PATH + 8];
    // snprintf truncates an over-long name, so the marker name stays within the buffer.
    snprintf(ready, sizeof(ready), "%s.ready", file);
    // The old screenshot is removed first, so a FILE left over from an earlier run cannot stand
    // for this one.
    DeleteFileA(file);
    // A run shorter than a frame has shown nothing yet; the window shows the frame from the
    // second present on.
    for (int i = 0; i < 3 && frame != nullptr; ++i) frame();
    // The empty FILE.ready marker is the signal to the runner. CREATE_ALWAYS recreates it if one
    // already exists.
    HANDLE h = CreateFileA(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "SampleProgram: cannot create %s\n", ready);
        return;
    }
    CloseHandle(h);
    const int start = ElapsedMilliseconds();
    // Polls every 10 ms for at most 30000 ms, drawing a frame each time so the window keeps
    // showing the picture.
    while (FileExists(ready) && ElapsedMilliseconds() - start < 30000) {
        if (frame != nullptr) frame();
        Sleep(10);
    }
    // On timeout the marker is removed, so no later run finds it.
    if (FileExists(ready)) {
        DeleteFileA(ready);
        fprintf(stderr, "SampleProgram: no screenshot was taken (is it run by tools/run-sample.sh?)\n");
    }
}
