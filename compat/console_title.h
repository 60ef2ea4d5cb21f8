#ifndef QUENDRILL_COMPAT_CONSOLE_TITLE_H
#define QUENDRILL_COMPAT_CONSOLE_TITLE_H

// The console window title is a Windows service; elsewhere our stand-in answers to its name, so
// the program reads the same on every platform.
#ifdef _WIN32
// Only the core of the Windows API, and no min and max macros beside the standard library's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
// Shows the title on the controlling terminal, if there is one and this process may write to it
// without being stopped. Like the Windows routine it returns nonzero when the title was set.
int SetConsoleTitleA(const char* title);
#endif

#endif
