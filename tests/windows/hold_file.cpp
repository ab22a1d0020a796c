// A Windows program that holds a file as the transfer library holds a PC
// file it reads or writes: opened for reading with share mode 0. Prints
// "held" once it does, and keeps the file until its standard input ends
// (or 60 s have passed). Exit 1 when the file cannot be opened.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char byte = 0;
    DWORD got = 0;
    const ULONGLONG end = ::GetTickCount64() + 60000;
    // A pipe's end (or a console's) ends the wait; a file for input reads at once.
    while (::GetTickCount64() < end && ::ReadFile(in, &byte, 1, &got, nullptr) && got == 1) {
    }
    ::CloseHandle(file);
    return 0;
}
