// How scanlink ui answers its interface's requests: JSON bodies, never
// cached, and errors as {"error": WHY}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace scanlink::ui {

nlohmann::json errorBody(const std::string& why);
void sendJson(httplib::Response& res, const nlohmann::json& body, int status = 200);
// A request's body as a JSON object; an empty one when it is none.
nlohmann::json bodyJson(const httplib::Request& req);

}  // namespace scanlink::ui
