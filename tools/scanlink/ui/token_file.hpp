// Where scanlink ui's session token comes from and where people find it:
// printed in the address by default; for a station's service, written to a
// file that its operators may read (`--token-file`), so that the journal
// shows where to open the pages and never the token itself.
#pragma once

#include <string>

namespace scanlink::ui {

// A new session token (security.hpp's newToken); with `tokenFile`, also
// written there: through a new file beside it, readable by its owner and
// group alone (0640) before the token goes in, then renamed over the old
// one. Empty with the reason in `error` when the file cannot be written.
std::string sessionToken(const std::string& tokenFile, std::string& error);

// The token a scraper of GET /metrics must send (`--metrics-token-file`):
// the first line of `file`, without the spaces around it. Empty with the
// reason in `error` (a sentence naming the option and the file) when the
// file cannot be read, holds no token, or may be read by every user of
// this machine (on POSIX; Windows' access lists are not checked).
std::string metricsToken(const std::string& file, std::string& error);

// The address as it is printed: `url` itself, or with `tokenFile` the
// address without its token and where the token is.
std::string shownAddress(const std::string& url, const std::string& tokenFile);

}  // namespace scanlink::ui
