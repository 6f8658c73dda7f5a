#include "zelvar/network/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "zelvar/network/dialer.h"
#include "zelvar/network/tls.h"

namespace zelvar {

namespace {

// HTTP/2 and later carry no reason phrase; these stand in for it.
constexpr std::pair<long, std::string_view> kStandardReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

std::string standard_reason(long status) {
    for (const auto& [code, reason] : kStandardReasons)
        if (code == status)
            return std::string(reason);
    return "";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Transfer {
    HttpResponse response;
    std::optional<size_t> cap;
    bool over_cap = false;
    std::shared_ptr<std::atomic<bool>> abort;
};

// libcurl calls this often, also while waiting for the server, so an abort needs no data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<Transfer*>(user);
    return t->abort && t->abort->load() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Chunked replies announce no length, so the cap is also counted here.
    if (t->cap && n > *t->cap - t->response.body.size()) {
        t->over_cap = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

// Every reply of the exchange passes here, redirects and interim replies included; a status
// line starts the headers afresh so that the last reply's remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line = trim(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        t->response.reason.clear();
        // "HTTP/1.1 200 OK": the reason is what follows the code.
        const size_t code = line.find(' ');
        const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (reason != std::string_view::npos)
            t->response.reason = std::string(trim(line.substr(reason + 1)));
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return size * count;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    auto [it, inserted] = t->response.headers.try_emplace(std::move(name), value);
    if (!inserted)
        it->second += ", " + value;
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

HttpResponse perform(CURL* curl, const HttpRequest& request, const std::string& method) {
    if (method != "GET" && method != "POST")
        throw ValueError(fmt::format("unsupported HTTP method {}", method));
    // A reused handle keeps its connection cache, never the previous request's options.
    curl_easy_reset(curl);
    HeaderList headers;
    for (const auto& line : request.headers)
        headers.list = curl_slist_append(headers.list, line.c_str());
    Transfer t;
    t.cap = request.max_body_bytes;
    t.abort = request.abort;
    char error[CURL_ERROR_SIZE] = {};
    const std::string ca_bundle = ca_bundle_path().string();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect must not reach a local file or another scheme.
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (request.abort) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
    if (request.max_body_bytes)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(*request.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (request.route == HttpRequest::Route::direct) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    } else {
        apply_proxy(curl);
    }
    if (request.basic_auth) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    // The options point into `request`, `t` and the locals: none may outlive the call.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort && t.abort->load())
        throw HttpError("request aborted");
    if (t.over_cap || (rc == CURLE_FILESIZE_EXCEEDED && request.max_body_bytes))
        throw HttpError(fmt::format("response larger than {} bytes", *request.max_body_bytes));
    if (rc != CURLE_OK)
        throw HttpError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.final_url = effective ? effective : request.url;
    if (t.response.reason.empty())
        t.response.reason = standard_reason(t.response.status);
    return std::move(t.response);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

CURL* new_handle() {
    http_client_global_init();
    CURL* c = curl_easy_init();
    if (!c)
        throw HttpError("Could not create an HTTP client");
    return c;
}

} // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

void http_client_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse http_request(const HttpRequest& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(new_handle());
    return perform(curl.get(), request, request.method);
}

std::string http_status_error_text(const HttpResponse& response) {
    return fmt::format("HTTP error {} {} for url: {}", response.status, response.reason,
                       response.final_url);
}

HttpClient::HttpClient() : handle_(new_handle()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResponse HttpClient::request(const HttpRequest& request) {
    return perform(static_cast<CURL*>(handle_), request, request.method);
}

HttpResponse HttpClient::post(const HttpRequest& request) {
    return perform(static_cast<CURL*>(handle_), request, "POST");
}

} // namespace zelvar
