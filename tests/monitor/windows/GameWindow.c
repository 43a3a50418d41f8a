/* A Windows program that stands for the game, or for ClickOnce's service,
 * in tests under Debian's Wine: it opens a window titled with its own path,
 * closes the window (and goes on without one) once a file named like the
 * program plus ".close" appears beside it, and ends once one with ".quit"
 * appears. It takes no arguments and does next to nothing meanwhile.
 * Built with mingw-w64 (x86_64-w64-mingw32-gcc -municode -mwindows). */

#include <windows.h>
#include <wchar.h>

static BOOL fileExists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    (void)previous;
    (void)commandLine;
    (void)show;
    wchar_t self[MAX_PATH];
    wchar_t closeFile[MAX_PATH + 8];
    wchar_t quitFile[MAX_PATH + 8];
    const DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 2;
    swprintf(closeFile, MAX_PATH + 8, L"%ls.close", self);
    swprintf(quitFile, MAX_PATH + 8, L"%ls.quit", self);

    WNDCLASSW type = {0};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = instance;
    type.lpszClassName = L"CorvelleTestWindow";
    if (!RegisterClassW(&type))
        return 3;
    HWND window = CreateWindowW(L"CorvelleTestWindow", self, WS_OVERLAPPEDWINDOW, 40, 40, 800, 600, NULL, NULL, instance, NULL);
    if (!window)
        return 4;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

    for (;;) {
        MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (window && fileExists(closeFile)) {
            DestroyWindow(window);
            window = NULL;
        }
        if (fileExists(quitFile))
            return 0;
    }
}
