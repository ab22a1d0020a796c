/*
 * Ferrix: the transfer-object library.
 *
 * One transfer object per scanner model: "K410" (kernel model) and "Q580".
 * An object knows its model's link code and device file table, builds and
 * checks file heads, downloads and uploads files in 256-byte blocks with a
 * progress percentage, protects an existing PC file during an upload, and
 * reports every failure as a numbered error with a message (see OnSetAlert).
 *
 * Ferrix never opens the port itself: every device operation goes through
 * the LinkFunctionTable that the host installs with OnSetFunction, normally
 * filled with Wirelane's exports of the same names.
 *
 * Calls must come one at a time (all objects share the host's one link). A
 * failed operation returns false; its message, if the error number has one,
 * has been presented before it returns. Null objects, tables and cells are
 * refused: the call fails (or does nothing) and reports nothing.
 */
#ifndef FERRIX_H
#define FERRIX_H

#include "scan_api.h"

/* ---- The link function table -------------------------------------------- */

/* Fifteen entry points in this fixed order. Entries 2 (Spare), 6 (AfterRead)
 * and 12 (BeforeCommand) are the host's choice: Ferrix never calls Spare,
 * calls the other two with no arguments and ignores their results; neither
 * may close the port (Wirelane's ClearRxData fits both). A null entry
 * behaves as a call that fails: bool entries answer false, GetError
 * answers 0, the others do nothing. */
typedef struct LinkFunctionTable {
    void(SCAN_CALL* SetPort)(ScanText name, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                             uint8_t stopBits);                                              /* 0 */
    void(SCAN_CALL* SetTimeOut)(uint32_t milliseconds);                                      /* 1 */
    void(SCAN_CALL* Spare)(void);                                                            /* 2 */
    int32_t(SCAN_CALL* GetError)(void);                                                      /* 3 */
    bool(SCAN_CALL* PLink)(const char* code);                                                /* 4 */
    bool(SCAN_CALL* OffLink)(void);                                                          /* 5 */
    void(SCAN_CALL* AfterRead)(void);                                                        /* 6 */
    bool(SCAN_CALL* Delete_File)(const char* name, const char* ext);                         /* 7 */
    bool(SCAN_CALL* Write_File)(const char* name, const char* ext, uint32_t address, uint32_t size); /* 8 */
    bool(SCAN_CALL* WriteData)(uint32_t position, const uint8_t* data, uint32_t count);     /* 9 */
    bool(SCAN_CALL* Read_File)(const char* name, const char* ext, uint32_t* size);          /* 10 */
    bool(SCAN_CALL* ReadData)(uint32_t* block, uint8_t* buffer, uint32_t count);            /* 11 */
    void(SCAN_CALL* BeforeCommand)(void);                                                    /* 12 */
    bool(SCAN_CALL* GetRTC)(uint32_t* clock);                                                /* 13 */
    bool(SCAN_CALL* SetRTC)(uint32_t clock);                                                 /* 14 */
} LinkFunctionTable;

/* A transfer object; opaque to the host. */
typedef struct TransObject TransObject;

/* ---- Objects ------------------------------------------------------------- */

/* A new object for the model named exactly "K410" or "Q580" (case-sensitive,
 * whole text); null for any other name or when memory runs out. Releases
 * the name. New objects use port "\\.\COM1" at 115200 baud. */
SCAN_API TransObject* SCAN_CALL GetTransObj(ScanText model);
/* Destroys the object; the pointer is invalid afterwards. */
SCAN_API void SCAN_CALL ReleaseObj(TransObject* obj);
/* Copies the 15 entry points into the object and makes it ready for link
 * operations. Calling it again replaces the whole table. */
SCAN_API void SCAN_CALL OnSetFunction(TransObject* obj, const LinkFunctionTable* table);
/* Port name becomes "\\.\" + port; baud rate is read from baud as a decimal
 * number (leading blanks, optional sign, digits up to the first other
 * character; none: 0; clamped to 32 bits). Nothing is checked here; the next
 * ObPLink uses them. Releases both texts. */
SCAN_API void SCAN_CALL ObSetPort(TransObject* obj, ScanText port, ScanText baud);
/* Sets (low byte non-zero) or clears the flag that lets a program file with
 * another match code replace the device's program. */
SCAN_API void SCAN_CALL ObSetExType(TransObject* obj, int32_t flag);

/* ---- Link and device operations ----------------------------------------- */
/* Error numbers (shown with their messages): 2-5 and device codes 0x81-0x90
 * come from the link (numbers without a message, such as 0 or 1, fail
 * silently); 6 no table installed, 7 PC file cannot be opened (or no
 * backup made), 8 file index outside the table or program head refused,
 * 9 device program head not readable for a data file, 10 delete failed,
 * 11 announce failed (download) or PC file not written (upload), 12 PC
 * file not read (download), 13/14 clock read/set failed. */

/* Sets the port, a 100 ms receive time-out, and links with the model's link
 * code; the port stays open on success. */
SCAN_API bool SCAN_CALL ObPLink(TransObject* obj);
/* Unlinks and closes the port. */
SCAN_API void SCAN_CALL ObOffLink(TransObject* obj);
/* Deletes the device file of table row `index`. */
SCAN_API bool SCAN_CALL ObDelete(TransObject* obj, int32_t index);
/* Reads / sets the device clock (Q580 only; a K410 object answers false
 * and reports nothing). The value is the device's, passed unchanged. */
SCAN_API bool SCAN_CALL ObGetRTC(TransObject* obj, uint32_t* clock);
SCAN_API bool SCAN_CALL ObSetRTC(TransObject* obj, uint32_t clock);
/* Fills the 64 bytes at head with the model's file head: a Q580 object
 * builds the "Q580U" head for every index; a K410 object the "K410-Kernel"
 * head with the type byte of row `index`, and for an index that names no
 * row the kernel row's type (0x80). False only for a null object or head. */
SCAN_API bool SCAN_CALL ObSetHead(TransObject* obj, int32_t index, uint8_t* head);
/* A hook for head updates: changes nothing and returns true. */
SCAN_API bool SCAN_CALL ObUpdateHead(TransObject* obj, int32_t a, int32_t b);
/* Downloads the PC file `file` into the device file of row `index`: the
 * whole region of the row in 256-byte blocks, the first carrying the
 * prepared head with the body checksum. `ignored` is not used. *progress
 * (may be null) is raised per block and set to 100 at the end; it is not
 * reset first, and each store is a relaxed 32-bit atomic store, so another
 * thread may watch it. Releases the file name. The PC file is opened
 * without sharing and only read (a name with no exact form on the system
 * ends the call with 7); a read error on it after opening ends the
 * call with 12 ("Read file fail!") and nothing more is sent. */
SCAN_API bool SCAN_CALL ObWrite(TransObject* obj, int32_t index, int32_t ignored, ScanText file,
                                int32_t* progress);
/* Uploads the device file of row `index` into the PC file `file`. The file
 * written is the one the name finally names: symbolic links are followed
 * and stay links. An existing PC file is kept as a backup (its name +
 * ".tmp", + ".tmp.tmp" when that name is taken) until the transfer
 * succeeds; on any failure the backup's bytes go back into the PC file
 * itself, so every name of it (hard links included) gives its old bytes,
 * or the file is removed when there was none; the backup is deleted only
 * once restored. Only a file that does not exist needs no backup: one that
 * exists but cannot be read (held by another program, no read access), a
 * backup that cannot be made, or a name with no exact form on the system
 * (an unpaired surrogate on POSIX) end the call with 7 ("Can't not open
 * file!"), the PC file untouched and nothing created. A PC file that cannot be written,
 * flushed or closed (a full disk) ends it with 11 ("Write file fail!"),
 * restored like any failure. On success the new file is flushed to disk
 * before the backup goes. *progress (may be null) as for ObWrite. Releases
 * the file name. */
SCAN_API bool SCAN_CALL ObRead(TransObject* obj, int32_t index, ScanText file, int32_t* progress);

/* ---- Model detection ------------------------------------------------------- */

/* Links with the port and table of `source` as "K410", then as "Q580", and
 * returns the first model whose link the device accepts, or the empty text
 * (null). Shows no message. The port is closed afterwards. The result
 * belongs to the caller. Null source or no table: empty, nothing sent.
 * `source` itself is not changed. */
SCAN_API ScanText SCAN_CALL OnAskType(TransObject* source);

/* ---- Where messages go ------------------------------------------------------ */

typedef void(SCAN_CALL* AlertProc)(void* context, const char16_t* caption, const char16_t* message);
/* Installs a process-wide presenter for error messages: while one is set,
 * each message goes to it (caption: this library's file name without
 * extension: "Ferrix" for Ferrix.dll, "libferrix" for libferrix.so; both
 * strings 0-terminated and valid during the call) instead of the default
 * presenter, and its return counts as the user's confirmation. Null
 * restores the default: a modal warning box on Windows; on other systems
 * "caption: message" on standard error (and, when standard input and
 * standard error are terminals, a wait for Enter). Call it while no
 * operation is running. */
SCAN_API void SCAN_CALL OnSetAlert(AlertProc proc, void* context);

/* ---- Build ------------------------------------------------------------------ */
/* Added at the end of the export list; a host that must also run with older
 * files looks them up at run time and treats their absence as unknown. */

/* This library's version, "major.minor.patch" (a static string, valid for the
 * life of the process). */
SCAN_API const char* SCAN_CALL FerrixVersion(void);
/* 1 when the models' link codes were set at build time for real scanners,
 * 0 when they are the build's defaults (which only the device emulator
 * accepts). The codes themselves are never given out. */
SCAN_API int32_t SCAN_CALL FerrixLinkCodesSet(void);

#endif
