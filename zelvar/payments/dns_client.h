#pragma once
// DNS messages and their transport for the validated look-ups: one question, one matching reply,
// over UDP or over TCP through the dialer (and so through the process proxy when one is set);
// record sets read from zone-file text; and the system's own resolver as the unvalidated
// fallback.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/payments/dnssec.h"

namespace zelvar::dnssec {

// A resolver address from "host[:port]" (an IPv6 literal in brackets), port 53 by default;
// DnssecError when the port is no number.
struct ServerAddress {
    std::string host;
    int port = 53;
};
ServerAddress parse_server(const std::string& text);

enum class Transport { udp, tcp };

// What a reply holds: the response code and the record sets of the answer and authority
// sections, each set in the order its first record appeared.
struct DnsReply {
    int rcode = 0;
    std::vector<RRset> answer;
    std::vector<RRset> authority;
};

struct Question {
    std::string name;
    uint16_t type = 0;
    bool dnssec_ok = false; // EDNS0 with the DO flag, so that the signatures come along
};

// Asks the server one question (recursion desired, random id) and gives the reply whose id and
// question equal the query's; DnssecError on a time-out, a network failure or a reply that is no
// answer to the query.
DnsReply ask(const ServerAddress& server, const Question& question, Transport transport,
             std::chrono::milliseconds timeout);

// The record sets of zone-file text (one record a line, comments and blank lines ignored),
// grouped by owner, type and class in order of appearance; DnssecError on a line that does not
// parse.
std::vector<RRset> parse_records(std::string_view text);

// A name in uncompressed wire form, as written; DnssecError when the text is no name.
bytes wire_name(const std::string& name);

// Owner names compared the way DNS compares them: ASCII case ignored, trailing "." optional.
bool same_name(std::string_view a, std::string_view b);

// The resolver of /etc/resolv.conf.
std::shared_ptr<SystemResolver> make_system_resolver();

} // namespace zelvar::dnssec
