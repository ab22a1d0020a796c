// Windows has no fork: each worker is this program started again in its
// worker mode, in a process group of its own (a Ctrl-C in the console does
// not reach it). Its standard output is a pipe of lines to the parent; its
// standard input a pipe on which the parent passes on interruptions.

#include "run/pool.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sys/process_win32.hpp"
#include "text.hpp"

namespace scanlink {

namespace {

// How long a worker that was told to stop at once may take to go.
constexpr DWORD kStopWaitMs = 10000;

bool writeByte(HANDLE pipe) {
    const char byte = 'x';
    DWORD written = 0;
    return ::WriteFile(pipe, &byte, 1, &written, nullptr) && written == 1;
}

class ProcessPool final : public WorkerPool {
public:
    ~ProcessPool() override {
        // Left early (an exception): every worker stops at once.
        for (auto& [id, w] : workers_) {
            writeByte(w.input);
            writeByte(w.input);
            ::CloseHandle(w.input);
            if (::WaitForSingleObject(w.process, kStopWaitMs) != WAIT_OBJECT_0) ::TerminateProcess(w.process, 130);
            ::CloseHandle(w.output);
            ::CloseHandle(w.process);
        }
    }

    void start(int id, Work, const std::vector<std::string>& selfArgs) override {
        const std::wstring program = ownPath();
        std::wstring commandLine = quotedArgument(program);
        for (const std::string& arg : selfArgs) commandLine += L" " + quotedArgument(wideArgument(arg));

        // The child's ends are inherited; the parent's are not.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
        if (!::CreatePipe(&outRead, &outWrite, &inherit, 0))
            throw std::runtime_error("cannot make a pipe for a worker");
        if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) {
            ::CloseHandle(outRead);
            ::CloseHandle(outWrite);
            throw std::runtime_error("cannot make a pipe for a worker");
        }
        ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info{};
        std::fflush(stdout);
        std::fflush(stderr);
        const BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                              CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
        ::CloseHandle(outWrite);
        ::CloseHandle(inRead);
        if (!started) {
            ::CloseHandle(outRead);
            ::CloseHandle(inWrite);
            throw std::runtime_error("cannot start a worker process (error " + std::to_string(::GetLastError()) +
                                     ")");
        }
        ::CloseHandle(info.hThread);
        workers_[id] = {info.hProcess, outRead, inWrite, 0, {}};
    }

    void poll(int ms, const std::function<void(int, const std::string&)>& onLine,
              const std::function<void(int)>& onExit, int /*alsoWaitFor: no descriptors here*/) override {
        const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ms > 0 ? ms : 0);
        for (;;) {
            bool anything = false;
            std::vector<int> ended;
            for (auto& [id, w] : workers_) {
                DWORD waiting = 0;
                if (!::PeekNamedPipe(w.output, nullptr, 0, nullptr, &waiting, nullptr)) {
                    ended.push_back(id);  // broken pipe: the worker is done
                    continue;
                }
                if (waiting == 0) continue;
                char buffer[4096];
                DWORD got = 0;
                if (!::ReadFile(w.output, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got, nullptr)) {
                    ended.push_back(id);
                    continue;
                }
                anything = true;
                w.pending.append(buffer, got);
                size_t eol;
                while ((eol = w.pending.find('\n')) != std::string::npos) {
                    std::string line = w.pending.substr(0, eol);
                    w.pending.erase(0, eol + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    onLine(id, line);
                }
            }
            for (const int id : ended) {
                Worker& w = workers_[id];
                ::CloseHandle(w.output);
                ::CloseHandle(w.input);
                // Its output is closed, so it is on its way out.
                if (::WaitForSingleObject(w.process, kStopWaitMs) != WAIT_OBJECT_0) ::TerminateProcess(w.process, 1);
                ::CloseHandle(w.process);
                workers_.erase(id);
                onExit(id);
            }
            if (anything || !ended.empty()) return;
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) return;
            // Nothing waiting: sleep a little, or until a worker ends.
            std::vector<HANDLE> processes;
            for (auto& [id, w] : workers_)
                if (processes.size() < MAXIMUM_WAIT_OBJECTS) processes.push_back(w.process);
            const DWORD nap = static_cast<DWORD>(deadline - now < 10 ? deadline - now : 10);
            if (processes.empty())
                ::Sleep(nap);
            else
                ::WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, nap);
        }
    }

    size_t running() const override { return workers_.size(); }

    // The first interruption lets the step in progress finish; the second
    // stops the worker at once (it removes the files it made).
    void interrupt() override {
        for (auto& [id, w] : workers_) pass(w);
    }

    void interrupt(int id) override {
        if (const auto w = workers_.find(id); w != workers_.end()) pass(w->second);
    }

private:
    struct Worker {
        HANDLE process;
        HANDLE output;  // read end of the worker's standard output
        HANDLE input;   // write end of its standard input
        int interrupts;
        std::string pending;
    };
    std::map<int, Worker> workers_;

    static void pass(Worker& w) {
        ++w.interrupts;
        if (!writeByte(w.input) && w.interrupts > 1) ::TerminateProcess(w.process, 130);
    }
};

}  // namespace

std::unique_ptr<WorkerPool> makeWorkerPool() { return std::make_unique<ProcessPool>(); }

int runAsWorker(const WorkerPool::Work& work) {
    // The parent passes interruptions on, on standard input; the files the
    // worker made are removed by the parent once a hard-stopped one is gone.
    catchWorkerInterrupts(0, nullptr);
    _setmode(_fileno(stdout), _O_BINARY);
    std::mutex lock;
    try {
        work([&](const std::string& line) {
            std::lock_guard guard(lock);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        });
    } catch (...) {
        return 1;
    }
    return 0;
}

}  // namespace scanlink
