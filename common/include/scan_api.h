/*
 * Conventions shared by Wirelane, Ferrix and every host: the calling
 * convention of the exports and the reference-counted UTF-16 text type.
 *
 * Every export of both libraries is a plain C function with SCAN_CALL
 * (__stdcall on 32-bit Windows, the platform default elsewhere) and an
 * undecorated name. bool results are one byte (1 true, 0 false).
 */
#ifndef SCAN_API_H
#define SCAN_API_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#include <uchar.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define SCAN_CALL __stdcall
#else
#define SCAN_CALL
#endif

#if defined(_WIN32)
/* Windows exports are listed in each library's module-definition file. */
#define SCAN_EXPORT
#else
#define SCAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define SCAN_EXTERN_C extern "C"
#else
#define SCAN_EXTERN_C
#endif

#define SCAN_API SCAN_EXTERN_C SCAN_EXPORT

/*
 * ScanText: a reference-counted string of UTF-16 units.
 *
 * A text is a pointer to one heap block laid out as
 *     uint32_t refs;      reference count, changed atomically
 *     uint32_t length;    number of UTF-16 units, terminator excluded
 *     void (SCAN_CALL *release)(ScanTextBlock*);   frees the block
 *     char16_t chars[length + 1];                  units, then a 0 unit
 * The release function is set by the module that allocated the block, so
 * any module may drop the last reference of any text. A null pointer is the
 * empty text.
 *
 * Ownership: a text passed as an argument hands one reference to the callee,
 * which releases it before it returns, on every path. A text returned by a
 * function belongs to the caller, who releases it with TextRelease.
 *
 * Both libraries export the same five helpers below; a host may use either
 * library's set for any text.
 */
typedef struct ScanTextBlock ScanTextBlock;
typedef ScanTextBlock* ScanText;

struct ScanTextBlock {
    uint32_t refs;
    uint32_t length;
    void(SCAN_CALL* release)(ScanTextBlock* block);
    /* the UTF-16 units follow the block directly */
};

/* A new text with one reference holding a copy of `length` units of `chars`
 * (length -1: up to the terminating 0). Null chars or length 0 give the
 * empty text (null). Null also when memory runs out. */
SCAN_API ScanText SCAN_CALL TextCreate(const char16_t* chars, int32_t length);
/* Adds one reference and returns the same text; null stays null. */
SCAN_API ScanText SCAN_CALL TextAddRef(ScanText text);
/* Drops one reference; the last one frees the block. Null: nothing. */
SCAN_API void SCAN_CALL TextRelease(ScanText text);
/* The 0-terminated units of the text; "" for null. Valid while a
 * reference is held. */
SCAN_API const char16_t* SCAN_CALL TextChars(ScanText text);
/* The number of units, terminator excluded; 0 for null. */
SCAN_API int32_t SCAN_CALL TextLength(ScanText text);

#endif
