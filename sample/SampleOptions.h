// SampleOptions.h — the sample's command line, for running it without a person at the screen.
//
//   --seconds N        end by itself after N seconds (as if the window had been closed)
//   --screenshot FILE  before ending, ask the runner for a screenshot of the screen: the program
//                      creates FILE.ready, keeps drawing, and waits (at most 30 s) until the
//                      runner has written FILE and removed FILE.ready
#pragma once

struct SampleOptions {
    double seconds;          // <= 0: run until the window is closed
    const char* screenshot;  // null: none
};

// 0, or -1 with a message on standard error for an unknown or incomplete option.
int ParseSampleOptions(int argc, char** argv, SampleOptions* out);

// Screenshot hand-over with the runner (tools/run-sample.sh).  frame() is called while waiting.
void RequestScreenshot(const char* file, void (*frame)());
