/**
 * @file scan_api.h
 * @brief Conventions shared by Wirelane, Ferrix and every host: the calling
 * convention of the exports and the reference-counted UTF-16 text type.
 *
 * Every export of both libraries is a plain C function with SCAN_CALL
 * (`__stdcall` on 32-bit Windows, the platform default elsewhere) and an
 * undecorated name. bool results are one byte (1 true, 0 false).
 *
 * Included by wirelane.h and ferrix.h.
 *
 * @since 1.0.0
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

/**
 * @defgroup conventions Calling convention
 * @brief How the exports of both libraries are declared.
 * @{
 */

#if defined(_WIN32) && !defined(_WIN64)
#define SCAN_CALL __stdcall
#else
/**
 * @brief The calling convention of every export and of every function
 * pointer the libraries call: `__stdcall` on 32-bit Windows, the platform
 * default elsewhere.
 * @since 1.0.0
 */
#define SCAN_CALL
#endif

#if defined(_WIN32)
/* Windows exports are listed in each library's module-definition file. */
#define SCAN_EXPORT
#else
/**
 * @brief Marks a declaration as exported from the shared library: default
 * visibility on ELF systems; nothing on Windows, where the exports are
 * listed in each library's module-definition file.
 * @since 1.0.0
 */
#define SCAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define SCAN_EXTERN_C extern "C"
#else
/**
 * @brief `extern "C"` when compiled as C++, nothing in C: the exports have
 * C linkage and undecorated names.
 * @since 1.0.0
 */
#define SCAN_EXTERN_C
#endif

/**
 * @brief Leads every export's declaration: C linkage and export visibility.
 * @since 1.0.0
 */
#define SCAN_API SCAN_EXTERN_C SCAN_EXPORT

/** @} */

/**
 * @defgroup text Texts (ScanText)
 * @brief The reference-counted UTF-16 strings that cross both libraries.
 *
 * ScanText: a reference-counted string of UTF-16 units.
 *
 * A text is a pointer to one heap block laid out as
 * @code
 *     uint32_t refs;      reference count, changed atomically
 *     uint32_t length;    number of UTF-16 units, terminator excluded
 *     void (SCAN_CALL *release)(ScanTextBlock*);   frees the block
 *     char16_t chars[length + 1];                  units, then a 0 unit
 * @endcode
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
 * @{
 */

/** @brief The block behind a text (see ScanTextBlock). @since 1.0.0 */
typedef struct ScanTextBlock ScanTextBlock;
/** @brief A text: a pointer to its block; null is the empty text. @since 1.0.0 */
typedef ScanTextBlock* ScanText;

/**
 * @brief The head of a text's heap block.
 * @since 1.0.0
 */
struct ScanTextBlock {
    /** @brief Reference count, changed atomically. */
    uint32_t refs;
    /** @brief Number of UTF-16 units, terminator excluded. */
    uint32_t length;
    /** @brief Frees the block; set by the module that allocated it. */
    void(SCAN_CALL* release)(ScanTextBlock* block);
    /* the UTF-16 units follow the block directly */
};

/**
 * @brief A new text with one reference holding a copy of `length` units of
 * `chars` (length -1: up to the terminating 0). Null chars or length 0 give
 * the empty text (null). Null also when memory runs out.
 * @param chars The UTF-16 units to copy, or null.
 * @param length The number of units, or -1 for up to the terminating 0.
 * @return The new text (the caller's reference), or null.
 * @since 1.0.0
 */
SCAN_API ScanText SCAN_CALL TextCreate(const char16_t* chars, int32_t length);
/**
 * @brief Adds one reference and returns the same text; null stays null.
 * @param text The text, or null.
 * @return The same text.
 * @since 1.0.0
 */
SCAN_API ScanText SCAN_CALL TextAddRef(ScanText text);
/**
 * @brief Drops one reference; the last one frees the block. Null: nothing.
 * @param text The text, or null.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL TextRelease(ScanText text);
/**
 * @brief The 0-terminated units of the text; "" for null. Valid while a
 * reference is held.
 * @param text The text, or null.
 * @return The units, 0-terminated.
 * @since 1.0.0
 */
SCAN_API const char16_t* SCAN_CALL TextChars(ScanText text);
/**
 * @brief The number of units, terminator excluded; 0 for null.
 * @param text The text, or null.
 * @return The length in UTF-16 units.
 * @since 1.0.0
 */
SCAN_API int32_t SCAN_CALL TextLength(ScanText text);

/** @} */

#endif
