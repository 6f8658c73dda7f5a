#pragma once
// The relay of the cosigner pool: messages stored under key hashes by an XML-RPC server.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zelvar_plugins/cosigner_pool/xmlrpc.h"

namespace zelvar::plugins::cosigner_pool {

// Every call raises RelayError on any failure.
class RelayClient {
  public:
    virtual ~RelayClient() = default;
    virtual void put(const std::string& key_hash, const std::string& message) = 0;
    // nullopt when nothing is stored under the key.
    virtual std::optional<std::string> get(const std::string& key_hash) = 0;
    virtual void del(const std::string& key_hash) = 0;
};

// The relay's URL from the setting "cosigner_pool_url": a bare host means plain HTTP on port
// 8081; an "http://" or "https://" URL is taken as it stands; empty when none is set.
std::string relay_url(std::string_view setting);

// One HTTP POST per call through the process proxy, no redirects, answers capped at 1 MiB.
class XmlRpcRelay : public RelayClient {
  public:
    explicit XmlRpcRelay(std::string url,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    void put(const std::string& key_hash, const std::string& message) override;
    std::optional<std::string> get(const std::string& key_hash) override;
    void del(const std::string& key_hash) override;
    const std::string& url() const { return url_; }

  private:
    std::optional<std::string> call(std::string_view method,
                                    const std::vector<std::optional<std::string>>& params);

    std::string url_;
    std::chrono::milliseconds timeout_;
};

} // namespace zelvar::plugins::cosigner_pool
