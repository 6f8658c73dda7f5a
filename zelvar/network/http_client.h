#pragma once
// A small HTTP client over libcurl for the program's own POSTs: JSON bodies to a notification
// address or to the local daemon. No redirects, TLS verified against the system's CA bundle,
// and the proxy chosen explicitly, never taken from the environment.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

struct HttpRequest {
    std::string url;
    // Complete header lines ("Content-Type: application/json").
    std::vector<std::string> headers;
    std::string body;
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
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// One reusable connection handle; not shared between threads.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any HTTP status comes back as a response; a failure to connect or a time-out raises
    // Error with libcurl's text.
    HttpResponse post(const HttpRequest& request);

  private:
    void* handle_; // CURL*, kept out of this header
};

// libcurl's process-wide set-up; called once at start-up, before any thread exists.
void http_client_global_init();

} // namespace zelvar
