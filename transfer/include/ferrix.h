/**
 * @file ferrix.h
 * @brief Ferrix: the transfer-object library.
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
 *
 * @since 1.0.0
 */
#ifndef FERRIX_H
#define FERRIX_H

#include "scan_api.h"

/**
 * @defgroup ferrix Ferrix
 * @brief The transfer-object library: one object per scanner model, its
 * device operations and their messages.
 */

/**
 * @defgroup ferrix_version Version and build
 * @ingroup ferrix
 * @brief The version this header belongs to, the library's own, and how
 * the library was built.
 *
 * The macros give the version of the header a host was compiled with;
 * FerrixVersion() gives the version of the library it runs with.
 *
 * The two exports: added at the end of the export list; a host that must
 * also run with older files looks them up at run time and treats their
 * absence as unknown.
 * @{
 */

/** @brief Major number of this header's version: the libraries' ABI version (soname libferrix.so.1). @since 1.0.0 */
#define FERRIX_VERSION_MAJOR 1
/** @brief Minor number of this header's version. @since 1.0.0 */
#define FERRIX_VERSION_MINOR 0
/** @brief Micro (patch) number of this header's version. @since 1.0.0 */
#define FERRIX_VERSION_MICRO 0
/** @brief This header's version, "major.minor.patch", as FerrixVersion() of the same build gives it. @since 1.0.0 */
#define FERRIX_VERSION_STRING "1.0.0"

/**
 * @brief This library's version, "major.minor.patch" (a static string,
 * valid for the life of the process).
 * @return The version, e.g. "1.0.0".
 * @since 1.0.0
 */
SCAN_API const char* SCAN_CALL FerrixVersion(void);
/**
 * @brief Whether the models' link codes were set at build time.
 *
 * 1 when the models' link codes were set at build time for real scanners,
 * 0 when they are the build's defaults (which only the device emulator
 * accepts). The codes themselves are never given out.
 * @return 1 or 0.
 * @since 1.0.0
 */
SCAN_API int32_t SCAN_CALL FerrixLinkCodesSet(void);

/** @} */

/**
 * @defgroup ferrix_errors Error numbers
 * @ingroup ferrix
 * @brief The numbers of the failures Ferrix reports, each shown with its
 * message.
 *
 * Error numbers (shown with their messages): 2-5 and device codes 0x81-0x90
 * come from the link (numbers without a message, such as 0 or 1, fail
 * silently); 6 no table installed, 7 PC file cannot be opened (or no
 * backup made), 8 file index outside the table or program head refused,
 * 9 device program head not readable for a data file, 10 delete failed,
 * 11 announce failed (download) or PC file not written (upload), 12 PC
 * file not read (download), 13/14 clock read/set failed.
 *
 * The link's numbers are named in wirelane.h (@ref wirelane_errors); with
 * Wirelane's table they are GetError's value after the failed operation.
 * Ferrix's own numbers reach the host only with their message: the
 * presenter (OnSetAlert) gets the message, and the host that needs the
 * number finds it by the message text given here.
 * @{
 */

/**
 * @brief Ferrix's own error numbers, with the message each is shown with.
 * @since 1.0.0
 */
enum FerrixError {
    /** 6, "Load dll file fail!": no table installed (OnSetFunction). */
    FERRIX_ERROR_NO_FUNCTIONS = 6,
    /** 7, "Can't not open file!": PC file cannot be opened (or no backup made). */
    FERRIX_ERROR_OPEN_FILE = 7,
    /** 8, "File type error!": file index outside the table or program head refused. */
    FERRIX_ERROR_FILE_TYPE = 8,
    /** 9, "Get filehead fail!": device program head not readable for a data file. */
    FERRIX_ERROR_GET_HEAD = 9,
    /** 10, "Delete file fail!": delete failed. */
    FERRIX_ERROR_DELETE_FILE = 10,
    /** 11, "Write file fail!": announce failed (download) or PC file not written (upload). */
    FERRIX_ERROR_WRITE_FILE = 11,
    /** 12, "Read file fail!": PC file not read (download). */
    FERRIX_ERROR_READ_FILE = 12,
    /** 13, "Get RTC fail!": clock read failed. */
    FERRIX_ERROR_GET_RTC = 13,
    /** 14, "Set RTC fail!": clock set failed. */
    FERRIX_ERROR_SET_RTC = 14
};

/** @} */

/**
 * @defgroup ferrix_table The link function table
 * @ingroup ferrix
 * @brief The host's link, through which Ferrix reaches the device.
 *
 * Fifteen entry points in this fixed order. Entries 2 (Spare), 6 (AfterRead)
 * and 12 (BeforeCommand) are the host's choice: Ferrix never calls Spare,
 * calls the other two with no arguments and ignores their results; neither
 * may close the port (Wirelane's ClearRxData fits both). A null entry
 * behaves as a call that fails: bool entries answer false, GetError
 * answers 0, the others do nothing.
 * @{
 */

/**
 * @brief Fifteen entry points in this fixed order, normally Wirelane's
 * exports of the same names.
 * @since 1.0.0
 */
typedef struct LinkFunctionTable {
    /** @brief 0: Wirelane's SetPort. */
    void(SCAN_CALL* SetPort)(ScanText name, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                             uint8_t stopBits);                                              /* 0 */
    /** @brief 1: Wirelane's SetTimeOut. */
    void(SCAN_CALL* SetTimeOut)(uint32_t milliseconds);                                      /* 1 */
    /** @brief 2: the host's choice; never called. */
    void(SCAN_CALL* Spare)(void);                                                            /* 2 */
    /** @brief 3: Wirelane's GetError. */
    int32_t(SCAN_CALL* GetError)(void);                                                      /* 3 */
    /** @brief 4: Wirelane's PLink. */
    bool(SCAN_CALL* PLink)(const char* code);                                                /* 4 */
    /** @brief 5: Wirelane's OffLink. */
    bool(SCAN_CALL* OffLink)(void);                                                          /* 5 */
    /** @brief 6: the host's choice, called after reads (Wirelane's ClearRxData fits). */
    void(SCAN_CALL* AfterRead)(void);                                                        /* 6 */
    /** @brief 7: Wirelane's Delete_File. */
    bool(SCAN_CALL* Delete_File)(const char* name, const char* ext);                         /* 7 */
    /** @brief 8: Wirelane's Write_File. */
    bool(SCAN_CALL* Write_File)(const char* name, const char* ext, uint32_t address, uint32_t size); /* 8 */
    /** @brief 9: Wirelane's WriteData. */
    bool(SCAN_CALL* WriteData)(uint32_t position, const uint8_t* data, uint32_t count);     /* 9 */
    /** @brief 10: Wirelane's Read_File. */
    bool(SCAN_CALL* Read_File)(const char* name, const char* ext, uint32_t* size);          /* 10 */
    /** @brief 11: Wirelane's ReadData. */
    bool(SCAN_CALL* ReadData)(uint32_t* block, uint8_t* buffer, uint32_t count);            /* 11 */
    /** @brief 12: the host's choice, called before commands (Wirelane's ClearRxData fits). */
    void(SCAN_CALL* BeforeCommand)(void);                                                    /* 12 */
    /** @brief 13: Wirelane's GetRTC. */
    bool(SCAN_CALL* GetRTC)(uint32_t* clock);                                                /* 13 */
    /** @brief 14: Wirelane's SetRTC. */
    bool(SCAN_CALL* SetRTC)(uint32_t clock);                                                 /* 14 */
} LinkFunctionTable;

/** @} */

/**
 * @defgroup ferrix_objects Objects
 * @ingroup ferrix
 * @brief Creating, setting up and releasing transfer objects.
 * @{
 */

/** @brief A transfer object; opaque to the host. @since 1.0.0 */
typedef struct TransObject TransObject;

/**
 * @brief A new object for a model.
 *
 * A new object for the model named exactly "K410" or "Q580" (case-sensitive,
 * whole text); null for any other name or when memory runs out. Releases
 * the name. New objects use port `"\\.\COM1"` at 115200 baud.
 * @param model The model's name; its reference passes to the library.
 * @return The new object, or null.
 * @since 1.0.0
 */
SCAN_API TransObject* SCAN_CALL GetTransObj(ScanText model);
/**
 * @brief Destroys the object; the pointer is invalid afterwards.
 * @param obj The object.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ReleaseObj(TransObject* obj);
/**
 * @brief Copies the 15 entry points into the object and makes it ready for
 * link operations. Calling it again replaces the whole table.
 * @param obj The object.
 * @param table The link function table to copy.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL OnSetFunction(TransObject* obj, const LinkFunctionTable* table);
/**
 * @brief Sets the port name and baud rate for the next ObPLink.
 *
 * Port name becomes `\\.\` + port; baud rate is read from baud as a decimal
 * number (leading blanks, optional sign, digits up to the first other
 * character; none: 0; clamped to 32 bits). Nothing is checked here; the next
 * ObPLink uses them. Releases both texts.
 * @param obj The object.
 * @param port The port's name ("COM3", a device path); its reference passes to the library.
 * @param baud The baud rate as decimal text; its reference passes to the library.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ObSetPort(TransObject* obj, ScanText port, ScanText baud);
/**
 * @brief Sets (low byte non-zero) or clears the flag that lets a program
 * file with another match code replace the device's program.
 * @param obj The object.
 * @param flag Low byte non-zero: set; zero: clear.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ObSetExType(TransObject* obj, int32_t flag);

/** @} */

/**
 * @defgroup ferrix_operations Link and device operations
 * @ingroup ferrix
 * @brief Linking, deleting, the clock, file heads, downloads and uploads.
 *
 * A failure is reported with its error number's message (see
 * @ref ferrix_errors) before the call returns false.
 * @{
 */

/**
 * @brief Sets the port, a 100 ms receive time-out, and links with the
 * model's link code; the port stays open on success.
 * @param obj The object.
 * @return True when linked.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObPLink(TransObject* obj);
/**
 * @brief Unlinks and closes the port.
 * @param obj The object.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ObOffLink(TransObject* obj);
/**
 * @brief Deletes the device file of table row `index`.
 * @param obj The object.
 * @param index The row of the model's device file table.
 * @return True when the device deleted the file.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObDelete(TransObject* obj, int32_t index);
/**
 * @brief Reads the device clock.
 *
 * Reads / sets the device clock (Q580 only; a K410 object answers false
 * and reports nothing). The value is the device's, passed unchanged.
 * @param obj The object.
 * @param clock Receives the device clock's value.
 * @return True when the clock was read.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObGetRTC(TransObject* obj, uint32_t* clock);
/**
 * @brief Sets the device clock (see ObGetRTC).
 * @param obj The object.
 * @param clock The device clock's new value, the device's own.
 * @return True when the clock was set.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObSetRTC(TransObject* obj, uint32_t clock);
/**
 * @brief Fills the 64 bytes at head with the model's file head.
 *
 * Fills the 64 bytes at head with the model's file head: a Q580 object
 * builds the "Q580U" head for every index; a K410 object the "K410-Kernel"
 * head with the type byte of row `index`, and for an index that names no
 * row the kernel row's type (0x80). False only for a null object or head.
 * @param obj The object.
 * @param index The row whose type byte the head carries (K410).
 * @param head Receives the 64-byte head.
 * @return True unless obj or head is null.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObSetHead(TransObject* obj, int32_t index, uint8_t* head);
/**
 * @brief A hook for head updates: changes nothing and returns true.
 * @param obj The object.
 * @param a Not used.
 * @param b Not used.
 * @return True.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObUpdateHead(TransObject* obj, int32_t a, int32_t b);
/**
 * @brief Downloads a PC file into a device file.
 *
 * Downloads the PC file `file` into the device file of row `index`: the
 * whole region of the row in 256-byte blocks, the first carrying the
 * prepared head with the body checksum. `ignored` is not used. *progress
 * (may be null) is raised per block and set to 100 at the end; it is not
 * reset first, and each store is a relaxed 32-bit atomic store, so another
 * thread may watch it. Releases the file name. The PC file is opened
 * without sharing and only read (a name with no exact form on the system
 * ends the call with 7); a read error on it after opening ends the
 * call with 12 ("Read file fail!") and nothing more is sent.
 * @param obj The object.
 * @param index The row of the device file.
 * @param ignored Not used.
 * @param file The PC file's name; its reference passes to the library.
 * @param progress The percentage cell, or null.
 * @return True when the whole region was written.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObWrite(TransObject* obj, int32_t index, int32_t ignored, ScanText file,
                                int32_t* progress);
/**
 * @brief Uploads a device file into a PC file.
 *
 * Uploads the device file of row `index` into the PC file `file`. The file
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
 * the file name.
 * @param obj The object.
 * @param index The row of the device file.
 * @param file The PC file's name; its reference passes to the library.
 * @param progress The percentage cell, or null.
 * @return True when the PC file holds the device file.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ObRead(TransObject* obj, int32_t index, ScanText file, int32_t* progress);

/** @} */

/**
 * @defgroup ferrix_detection Model detection
 * @ingroup ferrix
 * @brief Which model answers on a port.
 * @{
 */

/**
 * @brief The model that answers on the port of `source`.
 *
 * Links with the port and table of `source` as "K410", then as "Q580", and
 * returns the first model whose link the device accepts, or the empty text
 * (null). Shows no message. The port is closed afterwards. The result
 * belongs to the caller. Null source or no table: empty, nothing sent.
 * `source` itself is not changed.
 * @param source An object with the port and the table to use.
 * @return "K410", "Q580", or the empty text (null); the caller's to release.
 * @since 1.0.0
 */
SCAN_API ScanText SCAN_CALL OnAskType(TransObject* source);

/** @} */

/**
 * @defgroup ferrix_messages Where messages go
 * @ingroup ferrix
 * @brief The presenter of error messages.
 * @{
 */

/**
 * @brief A presenter of error messages: `context` as given to OnSetAlert,
 * then the caption and the message (0-terminated UTF-16, valid during the
 * call).
 * @since 1.0.0
 */
typedef void(SCAN_CALL* AlertProc)(void* context, const char16_t* caption, const char16_t* message);
/**
 * @brief Installs a process-wide presenter for error messages.
 *
 * Installs a process-wide presenter for error messages: while one is set,
 * each message goes to it (caption: this library's file name without
 * extension: "Ferrix" for Ferrix.dll, "libferrix" for libferrix.so; both
 * strings 0-terminated and valid during the call) instead of the default
 * presenter, and its return counts as the user's confirmation. Null
 * restores the default: a modal warning box on Windows; on other systems
 * "caption: message" on standard error (and, when standard input and
 * standard error are terminals, a wait for Enter). Call it while no
 * operation is running.
 * @param proc The presenter, or null for the default.
 * @param context Passed to the presenter unchanged.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL OnSetAlert(AlertProc proc, void* context);

/** @} */

#endif
