// The serial port on Windows: the Win32 communications calls, one each.
#include <windows.h>

#include <memory>
#include <string>

#include "serial_port.hpp"

namespace wirelane {

namespace {

class Win32SerialPort final : public SerialPort {
public:
    ~Win32SerialPort() override { close(); }

    bool open(std::u16string_view name) override {
        close();
        // The name goes to the system unchanged ("\\.\COM1" and the like);
        // the copy only adds the terminating 0.
        const std::wstring path(name.begin(), name.end());
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return lastError();
        systemError_ = 0;
        return true;
    }

    bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

    void close() override {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    bool readSettings(PortSettings& settings) override {
        dcb_ = DCB{};
        dcb_.DCBlength = sizeof(DCB);
        if (!::GetCommState(handle_, &dcb_)) return lastError();
        settings.baudRate = dcb_.BaudRate;
        settings.byteSize = dcb_.ByteSize;
        settings.parity = dcb_.Parity;
        settings.stopBits = dcb_.StopBits;
        return true;
    }

    bool writeSettings(const PortSettings& settings) override {
        dcb_.BaudRate = settings.baudRate;
        dcb_.ByteSize = settings.byteSize;
        dcb_.Parity = settings.parity;
        dcb_.StopBits = settings.stopBits;
        if (!::SetCommState(handle_, &dcb_)) return lastError();
        // A driver may take the call and keep another value: only what
        // reads back counts.
        DCB back{};
        back.DCBlength = sizeof(DCB);
        if (!::GetCommState(handle_, &back)) return lastError();
        if (!settingsApplied(settings, PortSettings{back.BaudRate, back.ByteSize, back.Parity, back.StopBits}))
            return fail(ERROR_INVALID_PARAMETER);
        dcb_ = back;
        return true;
    }

    bool setEventMask(uint32_t mask) override { return ::SetCommMask(handle_, mask) != FALSE || lastError(); }
    bool purge(uint32_t flags) override { return ::PurgeComm(handle_, flags) != FALSE || lastError(); }
    bool setupQueues(uint32_t inQueue, uint32_t outQueue) override {
        return ::SetupComm(handle_, inQueue, outQueue) != FALSE || lastError();
    }

    bool setTimeouts(const PortTimeouts& timeouts) override {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = timeouts.readInterval;
        t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
        t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
        t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
        t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
        if (!::SetCommTimeouts(handle_, &t)) return lastError();
        timeouts_ = t;
        return true;
    }

    bool waitingBytes(uint32_t& count) override { return queueCount(&COMSTAT::cbInQue, count); }

    // The input queue is asked again after a short sleep rather than at once,
    // so a wait leaves the processor to others. Only a receive of nothing
    // waits this way; Sleep lasts up to a timer tick (15.6 ms by default).
    bool waitForInput(uint32_t) override {
        ::Sleep(1);
        return true;
    }

    // A blocking one-byte ReadFile: the driver completes it when the byte
    // arrives, whatever the timer resolution, or after its 20 ms read
    // time-out. A shorter wait gets a read time-out of its own for the one
    // call, so the receive's time-out is kept to the millisecond.
    bool awaitByte(uint32_t milliseconds, uint8_t& byte, bool& got) override {
        got = false;
        const bool shorter = milliseconds < timeouts_.ReadTotalTimeoutConstant;
        if (shorter) {
            COMMTIMEOUTS t = timeouts_;
            t.ReadTotalTimeoutConstant = milliseconds > 0 ? milliseconds : 1;
            if (!::SetCommTimeouts(handle_, &t)) return lastError();
        }
        DWORD n = 0;
        const BOOL ok = ::ReadFile(handle_, &byte, 1, &n, nullptr);
        const int readError = ok ? 0 : static_cast<int>(::GetLastError());
        if (shorter && !::SetCommTimeouts(handle_, &timeouts_)) return lastError();
        if (!ok) return fail(readError);
        got = n == 1;
        return true;
    }

    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        DWORD n = 0;
        const BOOL ok = ::ReadFile(handle_, buffer, count, &n, nullptr);
        got = n;
        return ok != FALSE || lastError();
    }

    bool write(const uint8_t* data, uint32_t count, uint32_t& written) override {
        DWORD n = 0;
        const BOOL ok = ::WriteFile(handle_, data, count, &n, nullptr);
        written = n;
        return ok != FALSE || lastError();
    }

    bool queuedOutput(uint32_t& count) override { return queueCount(&COMSTAT::cbOutQue, count); }

    bool waitForOutput(uint32_t) override {
        ::Sleep(1);
        return true;
    }

private:
    // One queue's byte count from ClearCommError, which also clears a
    // pending line error.
    bool queueCount(DWORD COMSTAT::*queue, uint32_t& count) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle_, &errors, &status)) return lastError();
        count = status.*queue;
        return true;
    }

    // Keeps the reason of the call that just failed; false.
    bool lastError() { return fail(static_cast<int>(::GetLastError())); }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DCB dcb_{};
    // The driver time-outs installed at open.
    COMMTIMEOUTS timeouts_{0, 0, 20, 0, 20};
};

class Win32Tick final : public TickClock {
public:
    uint32_t now() override { return ::GetTickCount(); }
};

}  // namespace

std::unique_ptr<SerialPort> createSerialPort() { return std::make_unique<Win32SerialPort>(); }

SerialPort& systemPort() {
    static SerialPort* const port = createSerialPort().release();
    return *port;
}

TickClock& systemClock() {
    static TickClock* const clock = new Win32Tick();
    return *clock;
}

}  // namespace wirelane
