/**
 * @file wirelane.h
 * @brief Wirelane: the serial link library.
 *
 * One serial port per process, one 512-byte frame buffer, two 256-byte
 * parameter buffers and one last-error cell (GetError), shared by every
 * caller. Calls must come one at a time; nothing here starts a thread or
 * takes a lock. Every function blocks its caller until it returns.
 *
 * Frames: a request is 0xA5, an opcode, then (when it has a payload) the
 * payload and a checksum byte, the two's complement of the payload's 8-bit
 * sum. A reply has the same shape with opcode | 0x80; the device may answer
 * `0xA5 0xFF <code>` instead. Multi-byte values are little-endian.
 *
 * Last error (GetError) after a false result: see @ref wirelane_errors.
 * Functions that fail because no port is open leave it unchanged.
 *
 * @since 1.0.0
 */
#ifndef WIRELANE_H
#define WIRELANE_H

#include "scan_api.h"

/**
 * @defgroup wirelane Wirelane
 * @brief The serial link library: the port, the frames, the link and
 * device commands.
 */

/**
 * @defgroup wirelane_version Version
 * @ingroup wirelane
 * @brief The version this header belongs to, and the library's own.
 *
 * The macros give the version of the header a host was compiled with;
 * WirelaneVersion() gives the version of the library it runs with.
 * @{
 */

/** @brief Major number of this header's version: the libraries' ABI version (soname libwirelane.so.1). @since 1.0.0 */
#define WIRELANE_VERSION_MAJOR 1
/** @brief Minor number of this header's version. @since 1.0.0 */
#define WIRELANE_VERSION_MINOR 0
/** @brief Micro (patch) number of this header's version. @since 1.0.0 */
#define WIRELANE_VERSION_MICRO 0
/** @brief This header's version, "major.minor.patch", as WirelaneVersion() of the same build gives it. @since 1.0.0 */
#define WIRELANE_VERSION_STRING "1.0.0"

/**
 * @brief This library's version, "major.minor.patch" (a static string,
 * valid for the life of the process).
 *
 * A late addition at the end of the export list: a host that must also run
 * with older files looks it up at run time and treats its absence as an
 * unknown version.
 * @return The version, e.g. "1.0.0".
 * @since 1.0.0
 */
SCAN_API const char* SCAN_CALL WirelaneVersion(void);

/** @} */

/**
 * @defgroup wirelane_errors Error values
 * @ingroup wirelane
 * @brief What GetError answers after a false result.
 *
 * Last error (GetError) after a false result:
 *   1 bad reply opcode, 2 port could not be opened (GetPortSystemError says
 *   why), 3 link frame not sent, 4 command frame not sent, 5 reply missing,
 *   short or bad checksum,
 *   any other value: the device's error code (0x81..0x90 are known).
 * Functions that fail because no port is open leave it unchanged.
 *
 * Ferrix shows a message for 2-5 and for each known device code (see
 * @ref ferrix_errors); 0 and 1 have none.
 * @{
 */

/**
 * @brief Wirelane's own error values.
 * @since 1.0.0
 */
enum WirelaneError {
    /** No error: the last reply was good (also after OffLink). */
    WIRELANE_OK = 0,
    /** Bad reply opcode: the reply, or the device's error reply without its code, was not the one awaited. */
    WIRELANE_ERROR_BAD_REPLY = 1,
    /** Port could not be opened, or refused a setting (GetPortSystemError says why). */
    WIRELANE_ERROR_OPEN = 2,
    /** Link frame not sent (PLink). */
    WIRELANE_ERROR_SYNC = 3,
    /** Command frame not sent. */
    WIRELANE_ERROR_SEND = 4,
    /** Reply missing, short or bad checksum (also a ReadPacket length outside 2..514). */
    WIRELANE_ERROR_RECEIVE = 5
};

/**
 * @brief The device's error codes known to this library, as the device
 * sends them in its error reply (`0xA5 0xFF <code>`) and GetError passes
 * them on.
 * @since 1.0.0
 */
enum WirelaneDeviceError {
    /** "Abort!" */
    WIRELANE_DEVICE_ABORT = 0x81,
    /** "Mode error!" */
    WIRELANE_DEVICE_MODE = 0x82,
    /** "Password error!" */
    WIRELANE_DEVICE_PASSWORD = 0x83,
    /** "Timeout error!" */
    WIRELANE_DEVICE_TIMEOUT = 0x84,
    /** "Invalid error!" */
    WIRELANE_DEVICE_INVALID = 0x85,
    /** "Kernel lock error!" */
    WIRELANE_DEVICE_KERNEL_LOCK = 0x86,
    /** "Authority error!" */
    WIRELANE_DEVICE_AUTHORITY = 0x87,
    /** "Checksum error!" */
    WIRELANE_DEVICE_CHECKSUM = 0x88,
    /** "File not found!": the device holds no such file. */
    WIRELANE_DEVICE_FILE_NOT_FOUND = 0x89,
    /** "File exist!" */
    WIRELANE_DEVICE_FILE_EXISTS = 0x8A,
    /** "Block in use!" */
    WIRELANE_DEVICE_BLOCK_IN_USE = 0x8B,
    /** "Out of range error!" */
    WIRELANE_DEVICE_OUT_OF_RANGE = 0x8C,
    /** "Sequence error!" */
    WIRELANE_DEVICE_SEQUENCE = 0x8D,
    /** "Fail error!" */
    WIRELANE_DEVICE_FAIL = 0x8E,
    /** "Dir end!" */
    WIRELANE_DEVICE_DIR_END = 0x8F,
    /** "Memory full!" */
    WIRELANE_DEVICE_MEMORY_FULL = 0x90
};

/** @} */

/**
 * @defgroup wirelane_port Port access
 * @ingroup wirelane
 * @brief The serial port: its name and settings, opening, sending and
 * receiving bytes.
 * @{
 */

/**
 * @brief Stores the port name and the line settings used by the next
 * OpenPort.
 *
 * Stores the port name (takes over the caller's reference and keeps its own
 * copy) and the line settings used by the next OpenPort. Changes nothing on
 * an open port. parity: 0 none, 1 odd, 2 even, 3 mark, 4 space; stopBits:
 * 0 one, 1 one and a half (refused at open), 2 two; byteSize 5..8.
 * Names: on Windows the name goes to the system unchanged (`"\\.\COM1"`).
 * On POSIX a leading `\\.\` is dropped; then a name starting with '/' is a
 * device path, "COMn" (any case, n >= 1 without leading zeros) is
 * `/dev/ttyS<n-1>`, and any other name is `/dev/<name>`.
 * @param name The port's name; its reference passes to the library.
 * @param baudRate The line rate in baud.
 * @param byteSize Data bits, 5..8.
 * @param parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
 * @param stopBits 0 one, 1 one and a half (refused at open), 2 two.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL SetPort(ScanText name, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                                uint8_t stopBits);
/**
 * @brief Receive time-out in milliseconds for the following RxData calls
 * (100 after load).
 * @param milliseconds The receive time-out T in milliseconds.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL SetTimeOut(uint32_t milliseconds);
/**
 * @brief Opens the stored port exclusively and configures it.
 *
 * Opens the stored port exclusively and configures it (a raw, binary line
 * with the stored settings; 1.5 stop bits are refused on POSIX). The
 * settings are read back once set: a driver that took the call but kept
 * another value (the old rate for one its clock cannot run, 8 data bits for
 * 7) counts as refusing it. The rate read back may differ by 2% (a driver
 * rounding to its divisor); the other settings must be exact. False when
 * the name is empty (an open port stays open), when the port cannot be
 * opened (in use, missing, no rights), or when a setting is refused (the port
 * then stays open until ClosePort; GetPortSystemError says why). A port
 * already open is closed first. On POSIX the terminal's exclusive mode
 * (TIOCEXCL) is set while the port is open and cleared at close only when
 * this open set it: another program's exclusive mode stays. The port's
 * queues start empty, as a new Win32 handle's do: on POSIX, bytes that came
 * while the terminal was closed (a reply its last user never read) are
 * thrown away.
 * @return True when the port is open with the stored settings.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL OpenPort(void);
/**
 * @brief Closes the port if one is open. Harmless when none is.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ClosePort(void);
/**
 * @brief Sends count bytes and returns once they have left the port's
 * output queue.
 *
 * Sends count bytes and returns once they have left the port's output
 * queue, on every platform: the reply time-out of the receive that follows
 * starts when the request is on the line, so slow lines work (at 38400 baud
 * a 263-byte block takes 68 ms, longer than a 50 ms reply time-out). True
 * when every byte was sent (count 0 on an open port: true). False when no
 * port is open, data is null with a non-zero count, a write fails, or
 * neither the writes nor the output queue move for more than the receive
 * time-out (a line held off by flow control cannot hold the caller).
 * @param data The bytes to send (may be null when count is 0).
 * @param count The number of bytes.
 * @return True when every byte was sent.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL TxData(const uint8_t* data, uint32_t count);
/**
 * @brief Receives exactly count bytes into buffer, which is zeroed first.
 *
 * Receives exactly count bytes into buffer, which is zeroed first. The first
 * byte must be waiting within the receive time-out T of the call (the wait
 * fails at T ms or more, sleeping rather than spinning, and ends within a
 * millisecond of the byte's arrival whatever the system timer's
 * resolution); after that the receive fails only when nothing arrives for
 * more than T ms. Every wait runs against its deadline: signals that
 * interrupt it (a host's interval timer, with or without SA_RESTART)
 * neither end it early nor make it start again. count 0 waits
 * for one byte to be waiting and reads nothing. False on time-out, a failed
 * read or waiting-byte query, no open port, or a null buffer with count > 0
 * (buffer untouched in the last two cases); otherwise the buffer holds what
 * arrived followed by zeros.
 * @param buffer Receives count bytes (may be null when count is 0).
 * @param count The number of bytes to receive.
 * @return True when count bytes arrived.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL RxData(uint8_t* buffer, uint32_t count);
/**
 * @brief Discards every byte waiting in the input queue.
 *
 * Discards every byte waiting in the input queue, reading it in rounds of
 * 1024 bytes, at most 64 KiB per call (a line that never falls silent cannot
 * hold the caller). Nothing when no port is open.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ClearRxData(void);

/** @} */

/**
 * @defgroup wirelane_frames Frames and link commands
 * @ingroup wirelane
 * @brief The frame buffer, building requests, reading replies, and linking
 * with the device.
 * @{
 */

/**
 * @brief The last error (see @ref wirelane_errors). Reading it changes
 * nothing.
 * @return 0, one of #WirelaneError, or the device's error code
 * (#WirelaneDeviceError).
 * @since 1.0.0
 */
SCAN_API int32_t SCAN_CALL GetError(void);
/**
 * @brief The 512-byte frame buffer: the last request built, or the reply
 * read (payload from offset 0). The same pointer for the life of the
 * process.
 * @return The frame buffer.
 * @since 1.0.0
 */
SCAN_API uint8_t* SCAN_CALL GetTxBuffer(void);
/**
 * @brief Fills the two parameter buffers.
 *
 * Copies countA bytes from a into parameter buffer A and countB bytes from b
 * into parameter buffer B; a group with a null pointer or a zero count is
 * skipped. A copied group with a count above 256 refuses the whole call and
 * leaves both buffers unchanged.
 * @param a The bytes for parameter buffer A, or null.
 * @param countA The number of bytes for buffer A.
 * @param b The bytes for parameter buffer B, or null.
 * @param countB The number of bytes for buffer B.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL SetReadValue(const uint8_t* a, uint32_t countA, const uint8_t* b, uint32_t countB);
/**
 * @brief Builds a request in the frame buffer.
 *
 * Builds a request in the frame buffer: 0xA5, opcode, the first countA bytes
 * of buffer A, the first countB of buffer B, and a checksum when checksum is
 * non-zero. Stores the frame length in *length. Sends nothing. Refused (no
 * effect) when length is null, a count exceeds 256 or the frame would
 * exceed 512 bytes.
 * @param opcode The request's opcode.
 * @param length Receives the frame length.
 * @param countA Bytes of parameter buffer A in the frame.
 * @param countB Bytes of parameter buffer B in the frame.
 * @param checksum Non-zero: the frame ends with the checksum of its payload.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL GetPacket(uint8_t opcode, uint32_t* length, uint32_t countA, uint32_t countB,
                                  uint8_t checksum);
/**
 * @brief Reads one reply into the frame buffer.
 *
 * Reads one reply of total length `length` (2..514, start byte and opcode
 * included) with reply opcode `opcode` (low byte compared). Bytes before the
 * start byte 0xA5 are dropped, at most 4096 of them, and the hunt for the
 * start byte ends, whatever junk keeps arriving, once twice the receive
 * time-out has passed since the call began. The payload and its
 * checksum land at offset 0 of the frame buffer. True for a good reply
 * (error 0); see the error values above. A length outside 2..514 is refused
 * (false, error 5).
 * @param opcode The reply opcode awaited (its low byte).
 * @param length The reply's total length, 2..514.
 * @return True for a good reply (#WIRELANE_OK); otherwise GetError says
 * why (@ref wirelane_errors).
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ReadPacket(uint32_t opcode, uint32_t length);
/**
 * @brief Links with the device.
 *
 * Opens the port if none is open, sends the link frame (`"$VELMOR$"` and the
 * 8 bytes at code) and waits for 0xA5 0x82. On any failure the port is
 * closed. False with error 2, 3, 5, 1 or the device's code. A null code
 * fails with error 3 and closes the port.
 * @param code The model's 8-byte link code.
 * @return True when the device accepted the link.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL PLink(const char* code);
/**
 * @brief Unlinks and closes the port.
 *
 * Sends the unlink frame if a port is open (two reply bytes are awaited
 * under the receive time-out and ignored), sets the error to 0 and closes
 * the port. Always true.
 * @return True.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL OffLink(void);
/**
 * @brief Sends the echo frame and waits for 0xA5 0xFE.
 *
 * Sends the echo frame and waits for 0xA5 0xFE. False when no port is
 * open (error unchanged) or on failure (error 4, 5 or 1).
 * @return True when the device echoed.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL Echo(void);
/**
 * @brief Asks the device to send its last reply again; no reply is awaited
 * here. Nothing when no port is open.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL Resend(void);
/**
 * @brief Asks the device to reset; no reply is awaited. Nothing when no
 * port is open.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL ResetSystem(void);

/** @} */

/**
 * @defgroup wirelane_device Device file and clock commands
 * @ingroup wirelane
 * @brief One command each, with its reply.
 *
 * Names are 8 bytes and extensions 3 bytes, sent exactly as given. Each
 * command returns true when the device gave the expected reply. With no port
 * open, or a null argument, it returns false, sends nothing and leaves the
 * error unchanged. Out-cells are written only after a good reply.
 * @{
 */

/**
 * @brief Deletes a device file.
 * @param name The file's 8-byte name.
 * @param ext The file's 3-byte extension.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL Delete_File(const char* name, const char* ext);
/**
 * @brief Announces a file about to be written: its start address in device
 * memory and its size.
 * @param name The file's 8-byte name.
 * @param ext The file's 3-byte extension.
 * @param address The file's start address in device memory.
 * @param size The file's size in bytes.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL Write_File(const char* name, const char* ext, uint32_t address, uint32_t size);
/**
 * @brief Sends one 256-byte block at byte position `position`: the count
 * bytes at data followed by zeros. count above 256 is refused.
 * @param position The block's byte position in the file.
 * @param data The block's bytes.
 * @param count The number of bytes at data, at most 256.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL WriteData(uint32_t position, const uint8_t* data, uint32_t count);
/**
 * @brief Asks for a device file; its size lands in *size.
 * @param name The file's 8-byte name.
 * @param ext The file's 3-byte extension.
 * @param size Receives the file's size.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL Read_File(const char* name, const char* ext, uint32_t* size);
/**
 * @brief Receives one block.
 *
 * Receives one block: when *block is 0 the request is sent first, otherwise
 * only the next block is awaited. The block's 32-bit value lands in *block
 * and its first count data bytes (at most 256) in buffer; the rest of the
 * block is dropped (buffer may be the frame buffer itself). A count above
 * 256 is refused.
 * @param block In: 0 to send the request first. Out: the block's 32-bit value.
 * @param buffer Receives the block's first count data bytes.
 * @param count The number of data bytes wanted, at most 256.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL ReadData(uint32_t* block, uint8_t* buffer, uint32_t count);
/**
 * @brief Sends a block number for deletion (reply 0xA5 0x96).
 * @param block The block number.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL DeleteBlock(uint32_t block);
/**
 * @brief Reads the device clock into *clock.
 *
 * Reads the device clock into *clock; sets the device clock. The value is
 * the device's and is passed unchanged. With no port open they fail with the
 * error of the previous command.
 * @param clock Receives the device clock's value.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL GetRTC(uint32_t* clock);
/**
 * @brief Sets the device clock (see GetRTC).
 * @param clock The device clock's new value, the device's own.
 * @return True when the device gave the expected reply.
 * @since 1.0.0
 */
SCAN_API bool SCAN_CALL SetRTC(uint32_t clock);

/** @} */

/**
 * @defgroup wirelane_trace Wire trace
 * @ingroup wirelane
 * @brief Every run of bytes that crosses the port, to a hook of the host's.
 * @{
 */

/**
 * @brief The trace hook's type: `context` as given to SetTraceHook, the
 * direction (#TRACE_SENT, #TRACE_RECEIVED, #TRACE_DISCARDED) and `count`
 * bytes at `bytes`.
 * @since 1.0.0
 */
typedef void(SCAN_CALL* TraceProc)(void* context, int32_t direction, const uint8_t* bytes, uint32_t count);
/** @brief The directions passed to a TraceProc. @since 1.0.0 */
enum {
    TRACE_SENT = 0,      /**< Sent (TxData). */
    TRACE_RECEIVED = 1,  /**< Received (RxData). */
    TRACE_DISCARDED = 2  /**< Discarded (ClearRxData). */
};
/**
 * @brief Installs or removes the trace hook.
 *
 * While a hook is set, every run of bytes that crosses the port is passed to
 * it: direction 0 sent (TxData), 1 received (RxData), 2 discarded
 * (ClearRxData). The bytes are valid during the call only. Null removes the
 * hook.
 * @param proc The hook, or null.
 * @param context Passed to the hook unchanged.
 * @since 1.0.0
 */
SCAN_API void SCAN_CALL SetTraceHook(TraceProc proc, void* context);

/** @} */

/**
 * @defgroup wirelane_system_error Why a port did not open
 * @ingroup wirelane
 * @brief The system's own error code behind a failed port call.
 * @{
 */

/**
 * @brief The system's error code of the last call on the port that failed.
 *
 * The system's error code of the last call on the port that failed: errno
 * on POSIX, GetLastError() on Windows. From the open (by OpenPort, or by
 * PLink when no port was open): ENOENT missing, EBUSY or EWOULDBLOCK held by
 * another program, EACCES no rights; ERROR_FILE_NOT_FOUND,
 * ERROR_ACCESS_DENIED for a port in use. From the line settings: the
 * driver's refusal, or EINVAL (ERROR_INVALID_PARAMETER) when it took them
 * and kept another value. From a send or receive on the open port: the
 * device went away (EIO, also after a hang-up, or ENODEV;
 * ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED,
 * ERROR_OPERATION_ABORTED...); a time-out or a bad reply is no system error
 * and sets nothing. The value stays after the port closes. 0 after an open
 * that succeeded (until a call fails) or when none was tried. GetError says
 * 2 when the open or a setting failed; this says why. Reading it changes
 * nothing.
 * @return errno (POSIX) or GetLastError() (Windows) of the last failed port
 * call, or 0.
 * @since 1.0.0
 */
SCAN_API int32_t SCAN_CALL GetPortSystemError(void);

/** @} */

#endif
