/* A Windows program with nothing of this project or of GoogleTest in it.
   Its arguments choose what it does while printing 20 lines:
     thread        start a second thread that waits for the main thread to
                   end (what GoogleTest's Windows thread-local registry
                   starts the first time a case reports a result);
     debug-string  call OutputDebugStringA after each line (what GoogleTest
                   does for every skip and failure; it raises a Windows
                   exception that the system handles when no debugger is
                   attached).
   Under 32-bit wine through qemu-i386 each alone runs to its end; both
   together break the program at once ("stack smashing detected", "wine
   client error"). */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static DWORD WINAPI watch(LPVOID handle) {
    WaitForSingleObject((HANDLE)handle, INFINITE);
    return 0;
}

int main(int argc, char** argv) {
    int thread = 0, debugString = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "thread") == 0) thread = 1;
        if (strcmp(argv[i], "debug-string") == 0) debugString = 1;
    }
    HANDLE self = NULL;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0);
    if (thread) CloseHandle(CreateThread(NULL, 0, watch, self, 0, NULL));
    for (int i = 0; i < 20; ++i) {
        printf("step %d\n", i);
        fflush(stdout);
        if (debugString) OutputDebugStringA("step\n");
        Sleep(1);
    }
    printf("done\n");
    return 0;
}
