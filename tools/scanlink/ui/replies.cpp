/*
 * Writes JSON answers and reads request bodies that may not be JSON.
 */
#include "ui/replies.hpp"

#include <httplib.h>

namespace scanlink::ui {

using nlohmann::json;

json errorBody(const std::string& why) { return {{"error", why}}; }

void sendJson(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw instead.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

json bodyJson(const httplib::Request& req) {
    json j = json::parse(req.body, nullptr, false);
    return j.is_object() ? j : json::object();
}

}  // namespace scanlink::ui
