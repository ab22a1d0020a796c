/*
 * A minimal host of Wirelane and Ferrix: finds out which model answers on a
 * serial port, downloads a PC file into one of its device files with a
 * progress display, and uploads that device file back into another PC file.
 *
 *   scan_example PORT INDEX FILE COPY
 *
 * PORT is a path or name on Linux (/dev/ttyUSB0) and COMn on Windows. Both
 * libraries are linked directly; the link function table that Ferrix calls
 * is filled with Wirelane's exports. This example takes ASCII names only.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep and threads under -std=c11 */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ferrix.h"
#include "wirelane.h"

#ifdef _WIN32
/* Without WIN32_LEAN_AND_MEAN, windows.h brings in winspool.h, whose
 * SetPort macro (SetPortA/SetPortW) would rename Wirelane's SetPort. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

/* ---- Texts: char to UTF-16 and back --------------------------------------- */

/* A new text from an ASCII string (one reference, the caller's), or null
 * with a message for any other byte. */
static ScanText ascii_text(const char* s) {
    char16_t units[512];
    size_t n = strlen(s);
    if (n >= sizeof units / sizeof units[0]) {
        fprintf(stderr, "name too long: %s\n", s);
        return NULL;
    }
    for (size_t i = 0; i < n; ++i) {
        if ((unsigned char)s[i] > 0x7F) {
            fprintf(stderr, "this example takes ASCII names only: %s\n", s);
            return NULL;
        }
        units[i] = (char16_t)s[i];
    }
    return TextCreate(units, (int32_t)n);
}

/* Writes 0-terminated UTF-16 units as UTF-8. */
static void put_utf16(FILE* out, const char16_t* s) {
    for (; s != NULL && *s != 0; ++s) {
        unsigned long c = *s;
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            fputc((int)c, out);
        } else if (c < 0x800) {
            fputc((int)(0xC0 | (c >> 6)), out);
            fputc((int)(0x80 | (c & 0x3F)), out);
        } else if (c < 0x10000) {
            fputc((int)(0xE0 | (c >> 12)), out);
            fputc((int)(0x80 | ((c >> 6) & 0x3F)), out);
            fputc((int)(0x80 | (c & 0x3F)), out);
        } else {
            fputc((int)(0xF0 | (c >> 18)), out);
            fputc((int)(0x80 | ((c >> 12) & 0x3F)), out);
            fputc((int)(0x80 | ((c >> 6) & 0x3F)), out);
            fputc((int)(0x80 | (c & 0x3F)), out);
        }
    }
}

/* Ferrix's messages go to standard error instead of a message box. */
static void SCAN_CALL print_alert(void* context, const char16_t* caption, const char16_t* message) {
    (void)context;
    put_utf16(stderr, caption);
    fputs(": ", stderr);
    put_utf16(stderr, message);
    fputc('\n', stderr);
}

/* ---- Progress: a thread watches the percentage while a transfer runs ------- */

struct progress {
    const char* what;
    volatile int32_t percent; /* raised by Ferrix during ObWrite and ObRead */
    volatile int done;
};

static void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec t = {0, (long)ms * 1000000L};
    nanosleep(&t, NULL);
#endif
}

static void show(const struct progress* p, int32_t percent) {
    int filled = percent / 5;
    fprintf(stderr, "\r%s [%.*s%*s] %3d%%", p->what, filled, "####################", 20 - filled, "", (int)percent);
    fflush(stderr);
}

static void watch(struct progress* p) {
    int32_t shown = -1;
    while (!p->done) {
        int32_t now = p->percent;
        if (now != shown) show(p, shown = now);
        sleep_ms(50);
    }
}

#ifdef _WIN32
static DWORD WINAPI watch_thread(LPVOID p) { watch((struct progress*)p); return 0; }
#else
static void* watch_thread(void* p) { watch((struct progress*)p); return NULL; }
#endif

/* Runs one transfer with the display: ObRead into `file` when upload is
 * true, else ObWrite from it. True when it succeeded. */
static bool transfer(TransObject* obj, int32_t index, const char* file, bool upload) {
    struct progress p = {upload ? "upload  " : "download", 0, 0};
    ScanText name = ascii_text(file);
    if (name == NULL) return false;
#ifdef _WIN32
    HANDLE thread = CreateThread(NULL, 0, watch_thread, &p, 0, NULL);
#else
    pthread_t thread;
    bool started = pthread_create(&thread, NULL, watch_thread, &p) == 0;
#endif
    bool ok = upload ? ObRead(obj, index, name, (int32_t*)&p.percent)
                     : ObWrite(obj, index, 0, name, (int32_t*)&p.percent);
    p.done = 1;
#ifdef _WIN32
    if (thread != NULL) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
#else
    if (started) pthread_join(thread, NULL);
#endif
    show(&p, p.percent);
    fputs(ok ? " done\n" : " failed\n", stderr);
    return ok;
}

/* ---- The job ---------------------------------------------------------------- */

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT INDEX FILE COPY\n", argv[0]);
        return 2;
    }
    const char* port = argv[1];
    int32_t index = (int32_t)strtol(argv[2], NULL, 10);
    const char* file = argv[3];
    const char* copy = argv[4];

    OnSetAlert(print_alert, NULL);
    const LinkFunctionTable table = {
        .SetPort = SetPort,
        .SetTimeOut = SetTimeOut,
        .Spare = ClearRxData,
        .GetError = GetError,
        .PLink = PLink,
        .OffLink = OffLink,
        .AfterRead = ClearRxData,
        .Delete_File = Delete_File,
        .Write_File = Write_File,
        .WriteData = WriteData,
        .Read_File = Read_File,
        .ReadData = ReadData,
        .BeforeCommand = ClearRxData,
        .GetRTC = GetRTC,
        .SetRTC = SetRTC,
    };

    /* Detection runs on any object that has the port and the table. */
    TransObject* probe = GetTransObj(ascii_text("Q580"));
    if (probe == NULL) return 1;
    OnSetFunction(probe, &table);
    ObSetPort(probe, ascii_text(port), ascii_text("115200"));
    ScanText model = OnAskType(probe);
    ReleaseObj(probe);
    if (TextLength(model) == 0) {
        fprintf(stderr, "no K410 or Q580 answers on %s\n", port);
        return 1;
    }
    printf("model: ");
    put_utf16(stdout, TextChars(model));
    printf("\n");
    fflush(stdout);

    /* GetTransObj releases the name: it takes the reference we hold. */
    TransObject* obj = GetTransObj(model);
    if (obj == NULL) return 1;
    OnSetFunction(obj, &table);
    ObSetPort(obj, ascii_text(port), ascii_text("115200"));

    int status = 1;
    if (ObPLink(obj)) {
        if (transfer(obj, index, file, false) && transfer(obj, index, copy, true)) status = 0;
        ObOffLink(obj);
    }
    ReleaseObj(obj);
    if (status == 0) printf("downloaded %s into file %d and uploaded it into %s\n", file, (int)index, copy);
    return status;
}
