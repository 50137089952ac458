// puts a running tray agent into the poses of the README's picture, and finds its icon:
//   tray-pose where           prints where the agent's icon is on the screen: "x y", its middle
//   tray-pose hover <x> <y>   moves the pointer onto the icon, so its tooltip shows
//   tray-pose menu            opens the agent's context menu, as a right-click would
#include "tray/tray.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

struct Pixels {
    int width;
    int height;
    std::vector<DWORD> rgb;  // top row first, 0x00rrggbb
};

// what a device context shows in a rectangle, as 32-bit pixels
Pixels capture(HDC source, int x, int y, int width, int height)
{
    Pixels pixels{width, height, std::vector<DWORD>(static_cast<size_t>(width) * height)};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    HDC memory = CreateCompatibleDC(source);
    HBITMAP bitmap = CreateCompatibleBitmap(source, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY);
    SelectObject(memory, old);
    GetDIBits(memory, bitmap, 0, height, pixels.rgb.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    for (DWORD& pixel : pixels.rgb) {
        pixel &= 0xffffff;
    }
    return pixels;
}

// the icon drawn at the taskbar's size over a plain background, as the shell draws it
Pixels draw_icon(HICON icon, int size, COLORREF background)
{
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ old = SelectObject(memory, bitmap);
    HBRUSH brush = CreateSolidBrush(background);
    const RECT all{0, 0, size, size};
    FillRect(memory, &all, brush);
    DeleteObject(brush);
    DrawIconEx(memory, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    Pixels pixels = capture(memory, 0, 0, size, size);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// the agent's icon is the product's icon group 1, which this program carries as well:
// its opaque pixels look the same on any background, and the first place on the screen
// that shows all of them is the icon's
int where()
{
    const int size = GetSystemMetrics(SM_CXSMICON);
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TRAY_ICON_RESOURCE));
    if (icon == nullptr) {
        return 1;
    }
    const Pixels on_black = draw_icon(icon, size, RGB(0, 0, 0));
    const Pixels on_white = draw_icon(icon, size, RGB(255, 255, 255));
    std::vector<std::pair<int, DWORD>> opaque;  // the pixel's index in the icon, its colour
    for (int i = 0; i < size * size; ++i) {
        if (on_black.rgb[i] == on_white.rgb[i]) {
            opaque.emplace_back(i, on_black.rgb[i]);
        }
    }
    if (opaque.size() < static_cast<size_t>(size)) {
        return 1;
    }
    HDC screen = GetDC(nullptr);
    const Pixels shown = capture(screen, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                 GetSystemMetrics(SM_CYSCREEN));
    ReleaseDC(nullptr, screen);
    for (int y = 0; y + size <= shown.height; ++y) {
        for (int x = 0; x + size <= shown.width; ++x) {
            bool all = true;
            for (const auto& [index, colour] : opaque) {
                const int row = y + index / size;
                const int column = x + index % size;
                if (shown.rgb[static_cast<size_t>(row) * shown.width + column] != colour) {
                    all = false;
                    break;
                }
            }
            if (all) {
                std::printf("%d %d\n", x + size / 2, y + size / 2);
                return 0;
            }
        }
    }
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 2 && std::wcscmp(argv[1], L"where") == 0) {
        return where();
    }
    if (argc >= 4 && std::wcscmp(argv[1], L"hover") == 0) {
        const int x = std::wcstol(argv[2], nullptr, 10);
        const int y = std::wcstol(argv[3], nullptr, 10);
        // a few small steps: the taskbar shows a tooltip only for a pointer that moves
        for (int step = 4; step >= 0; --step) {
            SetCursorPos(x - step, y);
            Sleep(60);
        }
        return 0;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"menu") == 0) {
        HWND agent = FindWindowW(TRAY_WINDOW_CLASS, TRAY_WINDOW_TITLE);
        if (agent == nullptr) {
            return 1;
        }
        // the shell lets the icon's owner take the foreground before its callback
        DWORD owner = 0;
        GetWindowThreadProcessId(agent, &owner);
        AllowSetForegroundWindow(owner);
        PostMessageW(agent, TRAY_CALLBACK_MSG, TRAY_ICON_ID, WM_RBUTTONUP);
        return 0;
    }
    return 2;
}
