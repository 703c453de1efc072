// SampleProgram.cpp — the sample program: an 800 x 600 window showing a 5 x 5 wall of solid
// blocks made from "32x32Test.png", under a camera the arrow keys turn round the origin (left
// shift with up and down: nearer and farther); Z and X add and remove a row and a column.  It runs
// until the window is closed (or the seconds of --seconds have passed), then ends the library.

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "Kelvra.h"
#include "SampleOptions.h"
#include "SampleScene.h"
#include "SpriteMesh.h"

namespace {

SampleScene g_Scene;
SpriteMesh g_Mesh;
FrameStats g_Stats;

// A frame without input while the screenshot is taken: the overlay keeps the rate the loop
// measured last, so the picture shows what the loop showed when it ended.
void StillFrame() {
    DrawSampleScene(g_Scene, g_Mesh);
    DrawSampleOverlay(g_Scene, g_Stats);
    PresentFrame();
    PumpMessages();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SampleOptions options;
    if (ParseSampleOptions(__argc, __argv, &options) != 0) return 2;

    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 60);
    if (InitLibrary() < 0) return -1;
    // The overlay's text uses the default font, edged.
    SetDefaultFontStyle(FONT_EDGE);

    // Without the image the mesh stays empty and the wall draws nothing.
    BuildSpriteMesh(&g_Mesh, "32x32Test.png");
    SetDrawTarget(TARGET_BACK_BUFFER);
    g_Scene = StartSampleScene();
    SetClearColor(kSampleGrey, kSampleGrey, kSampleGrey);

    g_Stats = StartFrameStats();

    PushSampleKeys(&options);
    SampleRun run;
    StartSampleRun(&run);
    int open = PumpMessages() == 0;
    while (open && !SampleRunOver(&run, &options)) {
        ReadSampleInput(&g_Scene);
        DrawSampleScene(g_Scene, g_Mesh);
        DrawSampleOverlay(g_Scene, g_Stats);
        PresentFrame();
        UpdateFrameStats(&g_Stats);
        CountSampleFrame(&run);
        open = PumpMessages() == 0;
    }
    if (open && options.screenshot != nullptr) RequestScreenshot(options.screenshot, StillFrame);
    if (options.seconds > 0) ReportSampleRun(&run, g_Scene);

    const int result = EndLibrary();

    char logPath[MAX_PATH];
    if (GetFullPathNameA("Log.txt", sizeof(logPath), logPath, nullptr) != 0) {
        printf("Log: %s\n", logPath);
        fflush(stdout);
    }
    return result;
}
