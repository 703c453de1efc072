// KvDisplayGdi.cpp — the display part of the graphics device block (KvDevice.h) over Win32: the
// display-mode list, the full-screen desktop switch, desktop composition, and the software
// screen's copy to the window with GDI.

#include "KvSystemBinding.h"

#include <string.h>

#include "../KvDevice.h"

namespace Kelvra {

// Fills out with the index-th mode of the current display and returns 1; returns 0 once the index
// is past the last mode, so callers count up from 0 until they get 0.
int DisplayEnumerateMode(uint32_t index, KvDisplayMode* out) {
    DEVMODEA mode;
    memset(&mode, 0, sizeof(mode));
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsA(nullptr, index, &mode)) return 0;
    out->width = static_cast<int>(mode.dmPelsWidth);
    out->height = static_cast<int>(mode.dmPelsHeight);
    out->colourBits = static_cast<int>(mode.dmBitsPerPel);
    out->refreshRate = static_cast<int>(mode.dmDisplayFrequency);
    return 1;
}

int DisplayChangeMode(int width, int height, int colourBits, int refreshRate, int fullScreen) {
    DEVMODEA mode;
    memset(&mode, 0, sizeof(mode));
    mode.dmSize = sizeof(mode);
    mode.dmBitsPerPel = static_cast<DWORD>(colourBits);
    mode.dmPelsWidth = static_cast<DWORD>(width);
    mode.dmPelsHeight = static_cast<DWORD>(height);
    mode.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
    // A rate of 0 or less leaves the frequency field unset, so the system picks the rate for that
    // size and depth.
    if (refreshRate > 0) {
        mode.dmDisplayFrequency = static_cast<DWORD>(refreshRate);
        mode.dmFields |= DM_DISPLAYFREQUENCY;
    }
    // CDS_FULLSCREEN makes the change temporary rather than the saved desktop mode; any result but
    // DISP_CHANGE_SUCCESSFUL becomes -1.
    return ChangeDisplaySettingsA(&mode, fullScreen ? CDS_FULLSCREEN : 0) == DISP_CHANGE_SUCCESSFUL
               ? 0
               : -1;
}

// A null mode puts back the mode saved for the desktop.
void DisplayRestoreMode() { ChangeDisplaySettingsA(nullptr, 0); }

int DisplaySetComposition(int on) {
    // Returns -1 only when DwmEnableComposition was not bound; the call's own result is not
    // checked.
    if (g_System.DwmEnableComposition == nullptr) return -1;
    g_System.DwmEnableComposition(on ? 1 : 0);
    return 0;
}

int PresentSoftwareScreenToWindow(void* target, const SoftwareScreenView* view, int sourceWidth,
                                  int sourceHeight, int destinationWidth, int destinationHeight) {
    struct {
        BITMAPINFOHEADER header;
        DWORD masks[3];
    } info;
    memset(&info, 0, sizeof(info));
    const int bytesPerPixel = view->bitsPerPixel / 8;
    info.header.biSize = sizeof(info.header);
    // The DIB width comes from the pitch so each row starts where the buffer's next row does: a
    // 2560-byte pitch at 32 bits gives 640 pixels, even when the view is narrower.
    info.header.biWidth = view->pitch / bytesPerPixel;
    info.header.biHeight = -view->height;  // rows top-down
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(view->bitsPerPixel);
    // BI_BITFIELDS makes GDI read the channel layout from the three masks placed right after the
    // header.
    info.header.biCompression = BI_BITFIELDS;
    info.masks[0] = view->redMask;
    info.masks[1] = view->greenMask;
    info.masks[2] = view->blueMask;
    const BITMAPINFO* bitmap = reinterpret_cast<const BITMAPINFO*>(&info);

    HWND window = static_cast<HWND>(target);
    HDC dc = GetDC(window);
    if (dc == nullptr) return -1;
    int result = 0;
    // Any size difference takes the scaling path, for example a 320x240 source shown at 640x480;
    // equal sizes copy pixel for pixel with SetDIBitsToDevice.
    if (sourceWidth != destinationWidth || sourceHeight != destinationHeight) {
        if (StretchDIBits(dc, 0, 0, destinationWidth, destinationHeight, 0, 0, sourceWidth,
                          sourceHeight, view->pixels, bitmap, DIB_RGB_COLORS, SRCCOPY) == 0) {
            result = -1;
        }
    } else if (SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(view->width),
                                 static_cast<DWORD>(view->height), 0, 0, 0,
                                 static_cast<UINT>(view->height), view->pixels, bitmap,
                                 DIB_RGB_COLORS) == 0) {
        result = -1;
    }
    ReleaseDC(window, dc);
    return result;
}

}  // namespace Kelvra
