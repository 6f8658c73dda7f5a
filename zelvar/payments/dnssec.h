#pragma once
// DNS look-ups whose answers are checked along the DNSSEC chain of trust, from the root-zone
// trust anchors down to the name asked. When the chain cannot be checked the records still come
// through an ordinary resolver, marked as not validated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::dnssec {

// Record types this module asks for or reads.
inline constexpr uint16_t TYPE_A = 1;
inline constexpr uint16_t TYPE_NS = 2;
inline constexpr uint16_t TYPE_SOA = 6;
inline constexpr uint16_t TYPE_TXT = 16;
inline constexpr uint16_t TYPE_DS = 43;
inline constexpr uint16_t TYPE_RRSIG = 46;
inline constexpr uint16_t TYPE_DNSKEY = 48;

class DnssecError : public Error {
  public:
    using Error::Error;
};

// One record set: the records of one owner, type and class.
struct RRset {
    std::string owner; // as received, with its trailing "."
    uint16_t type = 0;
    uint16_t rrclass = 1;
    uint32_t ttl = 0;
    std::vector<bytes> rdatas;
};

// The character strings of one TXT record's data; DnssecError when a length byte runs past the
// data.
std::vector<std::string> txt_strings(const bytes& rdata);
// The record's character strings joined with nothing between them.
std::string txt_text(const bytes& rdata);

// The unvalidated fallback: whatever resolver the system is configured with.
class SystemResolver {
  public:
    virtual ~SystemResolver() = default;
    // The answer's record set of that name and type; DnssecError on any failure.
    virtual RRset query(const std::string& name, uint16_t type) = 0;
};

// A public recursive resolver that serves signed records over TCP, as an IP literal so that no
// local name resolution is needed.
inline constexpr const char* DEFAULT_RESOLVER = "9.9.9.9";

struct DnssecOptions {
    // "host[:port]" of the recursive resolver that serves signed records (default port 53).
    std::string resolver = DEFAULT_RESOLVER;
    // Path of a trust-anchor file chosen by the user; empty: the system's root-anchor data, else
    // the built-in set.
    std::string trust_anchors;
    Clock clock;                                     // for signature validity windows
    std::chrono::milliseconds ns_timeout{3000};      // NS questions
    std::chrono::milliseconds fetch_timeout{5000};   // signed fetches
    std::shared_ptr<SystemResolver> system_resolver; // empty: the system's default
};

// One root-zone trust anchor: a DS or DNSKEY record of ".".
struct TrustAnchor {
    uint16_t type = 0;
    bytes rdata;
};
// The anchors the options choose, in the order they are tried: the file the user named (none,
// after a diagnostic, when it cannot be read or holds none), else the system's root-anchor data,
// else the built-in set.
std::vector<TrustAnchor> trust_anchors(const DnssecOptions& options);
// The built-in DS set, for a system without root-anchor data.
std::vector<TrustAnchor> builtin_trust_anchors();
// The "." DS and DNSKEY records of zone-file text, in line order; other lines are ignored.
std::vector<TrustAnchor> parse_trust_anchors(std::string_view text);

// The validator's steps, each checkable on its own against published records.
// The key tag of a DNSKEY record's data.
uint16_t key_tag(const bytes& dnskey_rdata);
// The DS digest of the key of that owner: digest type 1 SHA-1, 2 SHA-256, 4 SHA-384; absent for
// any other type.
std::optional<bytes> ds_digest(const std::string& owner, const bytes& dnskey_rdata,
                               uint8_t digest_type);
// Whether the DS record's tag, algorithm and digest are those of the key.
bool ds_matches(const std::string& owner, const bytes& ds_rdata, const bytes& dnskey_rdata);
// Checks that one RRSIG of `rrsigs` over `rrset` verifies with a zone key of `keys` and was made
// by `zone` within its validity window at the clock's time; DnssecError otherwise ("expired",
// "not yet valid", "unknown algorithm", "verify failure").
void validate(const RRset& rrset, const RRset& rrsigs, const RRset& keys, const std::string& zone,
              const Clock& clock = {});

// The options from the configuration ("dnssec_resolver", "dnssec_trust_anchors").
DnssecOptions options_from_config(const SimpleConfig& config);

// The validated record set of that name and type, or DnssecError with the reason.
RRset get_and_validate(const DnssecOptions& options, const std::string& name, uint16_t type);

// The validated look-up; on any failure "DNSSEC error:" and the reason are written, and the
// fallback answers with validated false (its own failures are raised).
std::pair<RRset, bool> query(const DnssecOptions& options, const std::string& name, uint16_t type);
// The same with the options of the process configuration.
std::pair<RRset, bool> query(const std::string& name, uint16_t type);

} // namespace zelvar::dnssec
