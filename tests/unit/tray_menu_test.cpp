// the agent's context menu as its window procedure builds it, looked at from a second
// thread of the same process while the menu is open (menus cannot be read across
// processes everywhere)
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct MenuItem {
    std::wstring text;
    UINT id;
    UINT state;
};

TEST(TrayMenu, HoldsTheOpenItemAndTheInertServiceLine)
{
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"trayMenuTestWindow";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"", WS_POPUP, 0,
                                  0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(window, nullptr);

    int count = -1;
    MenuItem items[2];
    std::thread user([&] {
        HWND menu_window = nullptr;
        for (int i = 0; i < 250 && (menu_window = FindWindowW(L"#32768", nullptr)) == nullptr; ++i) {
            Sleep(20);
        }
        if (menu_window == nullptr) {
            return;
        }
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
        count = GetMenuItemCount(menu);
        for (int i = 0; i < 2 && i < count; ++i) {
            wchar_t text[64] = {};
            GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
            items[i] = {text, GetMenuItemID(menu, i),
                        GetMenuState(menu, i, MF_BYPOSITION) & (MF_DISABLED | MF_GRAYED)};
        }
        // dismissing the menu ends the tracking, so the window procedure returns
        PostMessageW(menu_window, WM_KEYDOWN, VK_ESCAPE, 0);
        SendMessageW(window, WM_CANCELMODE, 0, 0);
    });
    EXPECT_EQ(SendMessageW(window, TRAY_CALLBACK_MSG, TRAY_ICON_ID, WM_RBUTTONUP), 0);
    user.join();
    DestroyWindow(window);

    ASSERT_EQ(count, 2);
    EXPECT_EQ(items[0].text, L"zentha Palvero Host oeffnen");
    EXPECT_EQ(items[0].id, 1u);
    EXPECT_EQ(items[0].state, 0u) << "enabled";
    EXPECT_EQ(items[1].text, L"Fernwartungsdienst im Hintergrund");
    EXPECT_EQ(items[1].id, 2u);
    EXPECT_EQ(items[1].state, UINT(MF_DISABLED)) << "disabled, not grayed";
}

}  // namespace
