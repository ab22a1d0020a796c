// Routing of messages to the host's presenter or the platform default.
#include <atomic>

#include "ferrix.h"
#include "presenter.hpp"

namespace ferrix {

namespace {

// The installed presenter. Proc and context are set together by
// OnSetAlert, which a host calls while no transfer is running.
std::atomic<AlertProc> alertProc{nullptr};
std::atomic<void*> alertContext{nullptr};

}  // namespace

void setAlert(AlertProc proc, void* context) noexcept {
    alertContext.store(context, std::memory_order_relaxed);
    alertProc.store(proc, std::memory_order_release);
}

void presentAlert(std::u16string_view message) noexcept {
    try {
        const std::u16string& caption = moduleCaption();
        if (const AlertProc proc = alertProc.load(std::memory_order_acquire); proc != nullptr) {
            const std::u16string text(message);  // 0-terminated for the host
            proc(alertContext.load(std::memory_order_relaxed), caption.c_str(), text.c_str());
        } else {
            presentDefault(caption, message);
        }
    } catch (...) {
        // A message that cannot be shown must not end the operation
        // differently: the failure is still returned as false.
    }
}

}  // namespace ferrix
