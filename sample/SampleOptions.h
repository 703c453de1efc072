// SampleOptions.h — the sample's command line, for running it without a person at the screen.
//
//   --seconds N        end by itself after N seconds (as if the window had been closed) and print
//                      the frames drawn, their rate and where the camera ended on standard output
//   --screenshot FILE  before ending, ask the runner for a screenshot of the screen: the program
//                      creates FILE.ready, keeps drawing, and waits (at most 30 s) until the
//                      runner has written FILE and removed FILE.ready
//   --keys TEXT        type TEXT at start-up: its bytes wait in the typed-text queue and are
//                      taken one per frame ("zzz" adds three rows and columns, "x" removes one)
#pragma once

#include "SampleScene.h"

struct SampleOptions {
    double seconds;          // <= 0: run until the window is closed
    const char* screenshot;  // null: none
    const char* keys;        // null: none
};

// 0, or -1 with a message on standard error for an unknown or incomplete option.
int ParseSampleOptions(int argc, char** argv, SampleOptions* out);

// Puts the bytes of --keys into the typed-text queue (after InitLibrary).
void PushSampleKeys(const SampleOptions* options);

// The frames of a timed run.
struct SampleRun {
    long long startMicroseconds;
    long frames;
};
void StartSampleRun(SampleRun* run);
void CountSampleFrame(SampleRun* run);
// True once the seconds of --seconds have passed.
bool SampleRunOver(const SampleRun* run, const SampleOptions* options);
// Prints "frames F seconds S fps R count N yaw Y pitch P distance D" on standard output.
void ReportSampleRun(const SampleRun* run, const SampleScene& scene);

// Screenshot hand-over with the runner (tools/run-sample.sh).  frame() is called while waiting.
void RequestScreenshot(const char* file, void (*frame)());
