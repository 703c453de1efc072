// Minimal.cpp — a program of your own on Kelvra in one file: a window, a picture loaded from a
// PNG and drawn, text, a sound, and the frame loop.  Space plays the chime again; closing the
// window ends it.  "--seconds N" ends it by itself after N seconds.
// <windows.h> first: Kelvra.h then takes back the name PlaySound from the system's macro.
#include <windows.h>

#include <Kelvra.h>
#include <stdlib.h>
#include <string.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    double seconds = 0;
    for (int i = 1; i + 1 < __argc; ++i) {
        if (strcmp(__argv[i], "--seconds") == 0) seconds = atof(__argv[i + 1]);
    }

    // Settings made before InitLibrary: a 640 x 480 window with 32-bit colour.
    ChangeWindowMode(1);
    SetScreenMode(640, 480, 32, 60);
    if (InitLibrary() != 0) return 1;  // Log.txt says why
    SetDrawTarget(TARGET_BACK_BUFFER);  // draw off screen; PresentFrame shows it
    SetClearColor(32, 48, 96);

    // The data sits beside the program; each load gives a handle, or -1 with its reason logged.
    const int picture = LoadGraphicFile("picture.png", 0);
    const int chime = LoadSound("chime.wav", 1);
    if (picture == -1 || chime == -1) {
        EndLibrary();
        return 2;
    }
    PlaySound(chime, 1, 1);  // 1: in the background, 1: from the top

    const unsigned int white = PackColor(255, 255, 255), black = PackColor(0, 0, 0);
    const int start = ElapsedMilliseconds();
    int frames = 0, spaceWasDown = 0;
    // PumpMessages handles the window's messages; it returns -1 once the window is closed.
    while (PumpMessages() == 0) {
        if (seconds > 0 && ElapsedMilliseconds() - start > seconds * 1000) break;
        const int spaceDown = IsKeyDown(KEY_SPACE);
        if (spaceDown && !spaceWasDown) PlaySound(chime, 1, 1);
        spaceWasDown = spaceDown;

        ClearTarget(nullptr);
        const int x = frames * 2 % 640;
        DrawGraphic(x, 100, picture, 1);                                   // as it is
        DrawGraphicScaled(256, 200, 256 + 128, 200 + 128, picture, 1);     // four times as large
        DrawTextFormat(8, 8, white, "Frame %d", frames);
        DrawTextLine(8, 28, "Space: play the chime again", white, black);  // with a black edge
        PresentFrame();
        ++frames;
    }

    // EndLibrary releases every handle still held, the window last.
    return EndLibrary() == 0 ? 0 : 3;
}
