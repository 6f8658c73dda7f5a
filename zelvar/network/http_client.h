#pragma once
// The program's one HTTP client, over libcurl: GETs and POSTs with JSON or text bodies to
// notification addresses, the local daemon and look-up services. Only http and https are
// spoken, for the request and for every redirect; TLS is verified against ca_bundle_path();
// the proxy is chosen explicitly, never taken from the environment.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

struct HttpRequest {
    std::string method = "POST"; // "GET" or "POST"
    std::string url;
    // Complete header lines ("Content-Type: application/json").
    std::vector<std::string> headers;
    std::string body; // sent with POST only
    // For the whole exchange, and for the connection alone (zero: only the total applies).
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds connect_timeout{0};
    enum class Route {
        process_proxy, // the network's proxy when one is set, else direct
        direct,        // never a proxy: the local interface
    };
    Route route = Route::process_proxy;
    // HTTP Basic credentials, handed to libcurl apart from the URL so that they never appear
    // in it or in an error text.
    struct BasicAuth {
        std::string user;
        std::string password;
    };
    std::optional<BasicAuth> basic_auth;
    // A longer reply body fails with "response larger than N bytes".
    std::optional<size_t> max_body_bytes;
    // 0: a redirect comes back as the reply; otherwise at most this many are followed.
    long max_redirects = 0;
    // The request and every redirect must be https: nothing goes out in clear.
    bool https_only = false;
    // Set from another thread, it ends the exchange at once with "request aborted".
    std::shared_ptr<std::atomic<bool>> abort;
};

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using CaseInsensitiveHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpResponse {
    long status = 0;
    // From the last status line; HTTP/2 sends none, so the standard phrase of the code.
    std::string reason;
    // The last reply's headers; repeated ones joined with ", ".
    CaseInsensitiveHeaders headers;
    std::string body;
    std::string final_url; // after redirects
};

// The exchange itself failed (no connection, time-out, TLS, a refused redirect, the body cap);
// the text is libcurl's, or the cap's.
class HttpError : public Error {
  public:
    using Error::Error;
};

// One exchange on a fresh handle. Any HTTP status comes back as a response.
HttpResponse http_request(const HttpRequest& request);

// "HTTP error {status} {reason} for url: {final_url}".
std::string http_status_error_text(const HttpResponse& response);

// One reusable connection handle for callers that talk to one server often; not shared between
// threads.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // http_request on this handle, keeping its connection between calls.
    HttpResponse request(const HttpRequest& request);
    // The request sent as a POST whatever its method.
    HttpResponse post(const HttpRequest& request);

  private:
    void* handle_; // CURL*, kept out of this header
};

// libcurl's process-wide set-up, done once, by the first handle at the latest: a command that
// makes no HTTP request never loads the library. (This libcurl's set-up is safe beside other
// threads; the once-flag keeps two first handles from running it together.)
void http_client_global_init();

} // namespace zelvar
