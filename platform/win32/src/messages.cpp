/*
 * Message queues: one per context (an application thread), holding its posted messages, its quit
 * message and the user's input, with WM_PAINT made for its windows that are to be painted once
 * nothing else waits. GetMessageW waits in the model: while its queue is empty the user takes a
 * moment (other contexts run and may post to it), then takes the next step of the script; a
 * loop the script has nothing left for is a problem of the run and gets WM_QUIT with 0.
 */
#include "w32internal.h"

#include <ntmodel/model.h>

#include <memory>

namespace w32 {

namespace {

/* How long the user takes before each step, in virtual time. */
constexpr LONGLONG kUserPause = 100 * ntm::kMillisecond;

struct QueueState {
    std::map<void *, std::unique_ptr<ContextInput>> contexts;
};

QueueState &State() { return BootState<QueueState>(); }

bool Matches(const MSG &msg, HWND filter, UINT first, UINT last)
{
    if (filter != nullptr && msg.hwnd != filter && (msg.hwnd == nullptr || !IsChildOrSelf(filter, msg.hwnd)))
        return false;
    return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

/* A window of the calling context to be painted, in creation order. */
HWND WindowToPaint(HWND filter)
{
    void *thread = KeGetCurrentThread();
    for (const WindowInfo &info : Windows()) {
        Window *w = FindWindow(info.handle);
        if (w != nullptr && w->thread == thread && w->invalid && info.visible &&
            (filter == nullptr || IsChildOrSelf(filter, info.handle)))
            return info.handle;
    }
    return nullptr;
}

}  // namespace

ContextInput::ContextInput() { KeInitializeEvent(&wake, SynchronizationEvent, FALSE); }

ContextInput &InputOf(void *thread)
{
    if (thread == nullptr)
        thread = KeGetCurrentThread();
    std::unique_ptr<ContextInput> &input = State().contexts[thread];
    if (input == nullptr)
        input = std::make_unique<ContextInput>();
    return *input;
}

void ForgetContextInput() { State().contexts.erase(KeGetCurrentThread()); }

bool IsChildOrSelf(HWND parent, HWND window)
{
    for (Window *w = FindWindow(window); w != nullptr; w = w->parent != nullptr ? FindWindow(w->parent) : nullptr)
        if (w->handle == parent)
            return true;
    return false;
}

void PostInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool shift)
{
    Window *w = FindWindow(window);
    ContextInput &input = InputOf(w != nullptr ? w->thread : nullptr);
    MSG msg{window, message, wParam, lParam, GetTickCount(), POINT{}};
    input.input.push_back(ContextInput::Input{msg, shift, window == nullptr});
}

bool TakeQueuedMessage(MSG *msg, HWND filter, UINT first, UINT last)
{
    ContextInput &input = InputOf();
    for (auto it = input.posted.begin(); it != input.posted.end(); ++it) {
        if (Matches(*it, filter, first, last)) {
            *msg = *it;
            input.posted.erase(it);
            return true;
        }
    }
    if (input.quit) {
        input.quit = false;
        *msg = MSG{nullptr, WM_QUIT, (WPARAM)(INT_PTR)input.quitCode, 0, GetTickCount(), POINT{}};
        return true;
    }
    for (auto it = input.input.begin(); it != input.input.end(); ++it) {
        MSG m = it->msg;
        if (it->toFocus)
            m.hwnd = input.focus != nullptr ? input.focus : input.active;
        if (m.hwnd == nullptr || Matches(m, filter, first, last)) {
            input.shift = it->shift;
            input.input.erase(it);
            if (m.hwnd == nullptr)
                return TakeQueuedMessage(msg, filter, first, last);   // nobody has the keyboard
            *msg = m;
            return true;
        }
    }
    if (HWND paint = WindowToPaint(filter)) {
        FindWindow(paint)->invalid = false;
        *msg = MSG{paint, WM_PAINT, 0, 0, GetTickCount(), POINT{}};
        return true;
    }
    return false;
}

void InvalidateTree(HWND window)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return;
    w->invalid = true;
    std::vector<HWND> children = w->children;
    for (HWND child : children)
        InvalidateTree(child);
}

}  // namespace w32

using namespace w32;

extern "C" {

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    for (;;) {
        if (TakeQueuedMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax))
            break;
        ContextInput &input = InputOf();
        LARGE_INTEGER pause;
        pause.QuadPart = -kUserPause;
        if (KeWaitForSingleObject(&input.wake, UserRequest, UserMode, FALSE, &pause) == STATUS_SUCCESS)
            continue;
        if (!input.posted.empty() || !input.input.empty())
            continue;
        std::unique_ptr<UserStep> step = TakeStep(kWindowSteps);
        if (step == nullptr) {
            ReportProblem("the message loop waits for the user, and the script has " + DescribeNextStep());
            PostQuitMessage(0);
            continue;
        }
        PerformUserStep(*step, UserTargetWindow());
    }
    LogCall("GetMessageW", "message " + std::to_string(lpMsg->message));
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

/* A message for a window goes to its procedure; a message of the context itself goes nowhere. */
LRESULT WINAPI DispatchMessageW(const MSG *lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return 0;
    return DeliverMessage(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    ContextInput &input = InputOf(w->thread);
    input.posted.push_back(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), POINT{}});
    if (w->thread != KeGetCurrentThread())
        KeSetEvent(&input.wake, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

/* WM_QUIT comes once the posted messages have been taken. */
void WINAPI PostQuitMessage(int nExitCode)
{
    ContextInput &input = InputOf();
    input.quit = true;
    input.quitCode = nExitCode;
    LogCall("PostQuitMessage", std::to_string(nExitCode));
}

}  // extern "C"
