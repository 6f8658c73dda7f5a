#pragma once
// DNS look-ups whose answers are checked along the DNSSEC chain of trust, from the root-zone
// trust anchors down to the name asked. When the chain cannot be checked the records still come
// through an ordinary resolver, marked as not validated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

struct DnssecOptions {
    // "host[:port]" of the recursive resolver that serves signed records (default port 53).
    std::string resolver;
    // Path of a trust-anchor file chosen by the user; empty: the system's root-anchor data, else
    // the built-in set.
    std::string trust_anchors;
    Clock clock;                                     // for signature validity windows
    std::chrono::milliseconds ns_timeout{3000};      // NS questions
    std::chrono::milliseconds fetch_timeout{5000};   // signed fetches
    std::shared_ptr<SystemResolver> system_resolver; // empty: the system's default
};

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
