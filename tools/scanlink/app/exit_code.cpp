/*
 * Rethrows a caught exception to sort it by type into an exit code, a report text and a
 * standard-error text.
 */
#include "app/exit_code.hpp"

#include "base/errors.hpp"

namespace scanlink::exit_code {

Ending endingOf(const std::exception_ptr& error, const std::string& command) {
    try {
        // Handlers are tried in order, so std::exception, the base of the others, must stay last.
        std::rethrow_exception(error);
    } catch (const UsageError& e) {
        return {kUsage, e.what(), e.what(), false};
    } catch (const Interrupted& e) {
        return {kInterrupted, e.what(), e.what(), true};
    } catch (const Failure& e) {
        return {kFailed, e.what(), e.what(), false};
    } catch (const std::exception& e) {
        // Anything else is said with the command that met it.
        return {kFailed, e.what(), command + ": " + e.what(), false};
    }
}

}  // namespace scanlink::exit_code
