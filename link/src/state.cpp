// The one process-wide link state behind the exports.
#include <new>

#include "link_core.hpp"

namespace wirelane {

LinkState& processState() {
    // Built on first use and never destroyed: unloading the library leaves
    // an open port alone, and no exit-time destructor touches the port.
    static LinkState* const state = new LinkState(systemPort(), systemClock());
    return *state;
}

}  // namespace wirelane
