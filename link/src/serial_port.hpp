// The platform layer under Wirelane: one serial port and a millisecond tick.
//
// Each operation of SerialPort stands for one Win32 communications call, so
// the port code above it reads the same on every platform:
//   open          CreateFileW (read/write, share 0, OPEN_EXISTING, synchronous)
//   readSettings  GetCommState    writeSettings  SetCommState
//   setEventMask  SetCommMask     purge          PurgeComm
//   setupQueues   SetupComm       setTimeouts    SetCommTimeouts
//   waitingBytes  ClearCommError (COMSTAT.cbInQue)
//   read / write  ReadFile / WriteFile, bounded by the driver time-outs
//   close         CloseHandle
// plus the waits that let a receive or a send end on time without burning a
// processor: awaitByte (one read call of one byte that wakes when the byte
// arrives), waitForInput (sleep until input may be waiting), queuedOutput
// (ClearCommError's COMSTAT.cbOutQue) and waitForOutput (sleep while the
// output queue empties).
//
// The port code owns no handle of its own: a SerialPort holds at most one
// open port, and isOpen() is the test "PortHandle is not
// INVALID_HANDLE_VALUE".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace wirelane {

// The four fields of the line settings record that Wirelane reads and writes
// (the layout and encodings of the Win32 DCB fields of the same names).
struct PortSettings {
    uint32_t baudRate = 0;
    uint8_t byteSize = 8;  // 5..8
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// The driver time-outs of a port (the Win32 COMMTIMEOUTS record), in ms.
struct PortTimeouts {
    uint32_t readInterval = 0;
    uint32_t readTotalMultiplier = 0;
    uint32_t readTotalConstant = 0;
    uint32_t writeTotalMultiplier = 0;
    uint32_t writeTotalConstant = 0;
};

// SetCommMask and PurgeComm flags, with their Win32 values.
inline constexpr uint32_t kEventRxChar = 0x0001;   // EV_RXCHAR
inline constexpr uint32_t kEventTxEmpty = 0x0004;  // EV_TXEMPTY
inline constexpr uint32_t kPurgeTxAbort = 0x0001;  // PURGE_TXABORT
inline constexpr uint32_t kPurgeRxAbort = 0x0002;  // PURGE_RXABORT

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Opens the named port exclusively for synchronous reading and writing.
    // The name is the one the host gave (UTF-16). False when it cannot be
    // opened; the port is then closed.
    virtual bool open(std::u16string_view name) = 0;
    virtual bool isOpen() const = 0;
    // The system's error code (errno, GetLastError) of the last call on the
    // port that failed: the open, a line setting the driver refused or did
    // not apply (EINVAL, ERROR_INVALID_PARAMETER when it took the call and
    // kept other values), a read, a write or a queue query (the device went
    // away: EIO, ENODEV, ERROR_DEVICE_REMOVED...). 0 after an open that
    // succeeded, until a call fails; 0 before any.
    int systemError() const { return systemError_; }
    // Closes the port if one is open.
    virtual void close() = 0;

    // Reads the port's whole current settings record into the port object and
    // reports its four fields; writeSettings puts the four fields over that
    // record (every other field keeps what the driver reported), applies it
    // and reads it back: false when the driver refused it or kept another
    // value of a setting it was given (settingsApplied), the port's
    // systemError() then saying why.
    virtual bool readSettings(PortSettings& settings) = 0;
    virtual bool writeSettings(const PortSettings& settings) = 0;
    virtual bool setEventMask(uint32_t mask) = 0;
    virtual bool purge(uint32_t flags) = 0;
    virtual bool setupQueues(uint32_t inQueue, uint32_t outQueue) = 0;
    virtual bool setTimeouts(const PortTimeouts& timeouts) = 0;

    // Number of bytes waiting in the input queue; clears a pending line error.
    virtual bool waitingBytes(uint32_t& count) = 0;
    // Sleeps until input may be waiting, at most about `milliseconds`. May
    // return early; the caller asks waitingBytes again. False on a port error.
    virtual bool waitForInput(uint32_t milliseconds) = 0;
    // One read call of one byte that returns as soon as a byte has arrived,
    // and after at most `milliseconds` (1 or more) without one: `got` tells
    // whether `byte` holds it. The wait does not depend on the system's timer
    // resolution. A port may return earlier without a byte (the Win32 port
    // after its 20 ms driver read time-out); the caller asks again.
    virtual bool awaitByte(uint32_t milliseconds, uint8_t& byte, bool& got) = 0;
    // One read call: returns once `count` bytes arrived or the driver read
    // time-out ran out, with `got` set to what arrived (possibly 0).
    virtual bool read(uint8_t* buffer, uint32_t count, uint32_t& got) = 0;
    // One write call: hands over what the port takes within the driver write
    // time-out, with `written` set to that number (possibly 0).
    virtual bool write(const uint8_t* data, uint32_t count, uint32_t& written) = 0;
    // Number of bytes written that have not yet left the output queue.
    virtual bool queuedOutput(uint32_t& count) = 0;
    // Sleeps while the output queue empties, at most about `milliseconds`.
    virtual bool waitForOutput(uint32_t milliseconds) = 0;

protected:
    // Keeps `error` as the reason of the failure and returns false.
    bool fail(int error) {
        systemError_ = error;
        return false;
    }
    int systemError_ = 0;
};

// Whether the settings a driver reports back after they were set are the
// ones asked for. The rate may differ by what a UART receiver tolerates
// (2%: a driver that rounds to its clock's nearest divisor); the other three
// fields must be equal.
inline bool settingsApplied(const PortSettings& asked, const PortSettings& got) {
    const uint64_t a = asked.baudRate;
    const uint64_t g = got.baudRate;
    const uint64_t off = a > g ? a - g : g - a;
    return off * 50 <= a && asked.byteSize == got.byteSize && asked.parity == got.parity &&
           asked.stopBits == got.stopBits;
}

// A 32-bit millisecond counter that wraps to 0 after 0xFFFFFFFF (GetTickCount).
class TickClock {
public:
    virtual ~TickClock() = default;
    virtual uint32_t now() = 0;
};

// A new, closed port of the platform (serial_posix.cpp or serial_win32.cpp).
std::unique_ptr<SerialPort> createSerialPort();
// The platform's port and clock behind the exports. Both live for the whole
// process and are never destroyed, so unloading the library leaves an open
// port alone.
SerialPort& systemPort();
TickClock& systemClock();

}  // namespace wirelane
