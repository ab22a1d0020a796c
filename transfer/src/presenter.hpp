// Where error messages go: the host's presenter when one is installed with
// OnSetAlert, otherwise the platform's default (presenter_posix.cpp,
// presenter_win32.cpp).
#pragma once

#include <string>
#include <string_view>

#include "ferrix.h"

namespace ferrix {

// The caption of every message: this library's own file name without its
// extension, found at run time ("Ferrix" for Ferrix.dll; "libferrix" for
// libferrix.so). Computed once.
const std::u16string& moduleCaption();

// Shows the message in the platform's modal way and returns once the user
// has confirmed it. Windows: a message box with one OK button and the
// warning icon. POSIX: caption and message on standard error, then, only
// when standard input and standard error are both terminals, a wait for
// Enter.
void presentDefault(std::u16string_view caption, std::u16string_view message) noexcept;

// Installs the host's presenter (null: back to the default).
void setAlert(AlertProc proc, void* context) noexcept;

// Hands the message to the installed presenter, or to the default one.
void presentAlert(std::u16string_view message) noexcept;

}  // namespace ferrix
