/* The program's entry: start-up in order, the message loop, and the end. */
#include "front_end.h"

namespace {

// Runs the program from start-up to exit, with wWinMain filling g_frontEnd before the window that
// depends on it exists. The instance handle comes first because the class, window and resources
// use it, and the module folder must be known before ReadLaunchCommand extends it to the settings
// path.
bool RegisterWindowClass()
{
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = AgreementWndProc;
    windowClass.hInstance = g_frontEnd.instance;
    windowClass.hIcon = LoadIconW(g_frontEnd.instance, MAKEINTRESOURCEW(IDI_FRONT_END));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour passed as a brush needs the added 1, so that colour index 0 differs from a
    // null brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>((INT_PTR)(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    return RegisterClassW(&windowClass) != 0;
}

/* Centred on the screen (a screen smaller than the window gives negative coordinates). */
HWND CreateMainWindow()
{
    // On a 1920 x 1080 screen this gives x = 708 and y = 347.
    int x = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    return CreateWindowExW(0, kClassName, kWindowTitle, kWindowStyle, x, y, kWindowWidth, kWindowHeight, nullptr,
                           nullptr, g_frontEnd.instance, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand)
{
    g_frontEnd.instance = instance;
    GetModuleDirectory(g_frontEnd.moduleFolder, kPathChars);
    InitCommonControlsByVersion();
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex == nullptr) {
        MessageBoxW(nullptr, kMutexErrorText, kWindowTitle, MB_OK | MB_ICONERROR);
        return 0;
    }
    // Must be read before another API call can change the last error; a second instance ends here
    // silently.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return 0;
    ReadLaunchCommand();
    CreateBackgroundBrush();
    CreateFonts();
    if (!RegisterWindowClass())
        return -1;
    // AgreementWndProc already receives messages during this call, so the brush and fonts are made
    // earlier.
    HWND window = CreateMainWindow();
    if (window == nullptr)
        return -1;
    ShowWindow(window, showCommand);
    UpdateWindow(window);
    MSG message{};
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    if (g_frontEnd.commonControls != nullptr)
        FreeLibrary(g_frontEnd.commonControls);
    return (int)message.wParam;
}
