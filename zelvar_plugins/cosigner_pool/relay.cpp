/*
 * Normalises the relay setting and performs each relay operation as one XML-RPC POST. put, get and
 * del all go through call, which turns an HttpError or any status other than 200 into RelayError,
 * the type the listener and on_receive catch. put and del discard the decoded answer.
 */
#include "zelvar_plugins/cosigner_pool/relay.h"

#include "zelvar/network/http_client.h"

namespace zelvar::plugins::cosigner_pool {

// Trims surrounding whitespace. A blank setting gives an empty string, which attach takes as no
// relay; a value with a scheme is kept as it is, and a bare host name gains scheme, port and path.
std::string relay_url(std::string_view setting) {
    const auto first = setting.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = setting.find_last_not_of(" \t\r\n");
    std::string s(setting.substr(first, last - first + 1));
    if (s.empty())
        return {};
    if (s.starts_with("http://") || s.starts_with("https://"))
        return s;
    return "http://" + s + ":8081/";
}

XmlRpcRelay::XmlRpcRelay(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

std::optional<std::string>
XmlRpcRelay::call(std::string_view method, const std::vector<std::optional<std::string>>& params) {
    HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {"Content-Type: text/xml"};
    request.body = encode_call(method, params);
    request.timeout = timeout_;
    // Redirects are not followed, so a 3xx answer ends as a RelayError.
    request.max_redirects = 0;
    request.max_body_bytes = max_answer_bytes;
    request.route = HttpRequest::Route::process_proxy;
    HttpResponse response;
    try {
        response = http_request(request);
    } catch (const HttpError& e) {
        throw RelayError(std::string("relay unreachable: ") + e.what());
    }
    if (response.status != 200)
        throw RelayError("relay answered HTTP status " + std::to_string(response.status));
    return decode_response(response.body);
}

void XmlRpcRelay::put(const std::string& key_hash, const std::string& message) {
    call("put", {key_hash, message});
}

std::optional<std::string> XmlRpcRelay::get(const std::string& key_hash) {
    return call("get", {key_hash});
}

void XmlRpcRelay::del(const std::string& key_hash) { call("delete", {key_hash}); }

} // namespace zelvar::plugins::cosigner_pool
