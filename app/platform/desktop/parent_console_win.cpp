#include "platform/desktop/parent_console.h"

#include <cstdio>
#include <windows.h>

namespace {

// A handle the starter gave, to a file, a pipe or a console.
bool isUsable(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE
        && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void reopen(FILE *stream, DWORD which)
{
    FILE *reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0)
        return;
    // What writes to the Win32 handle (Qt's own messages, for one) reaches the console too.
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE)
        SetStdHandle(which, console);
}

} // namespace

void ParentConsole::attach()
{
    const bool outUsable = isUsable(STD_OUTPUT_HANDLE);
    const bool errUsable = isUsable(STD_ERROR_HANDLE);
    if (outUsable && errUsable)
        return;
    // Fails when the starter has no console (Explorer, the Start menu): nothing to show then.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!outUsable)
        reopen(stdout, STD_OUTPUT_HANDLE);
    if (!errUsable)
        reopen(stderr, STD_ERROR_HANDLE);
}
