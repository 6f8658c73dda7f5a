/*
 * Sends one DNS question to a chosen server and returns the reply as plain record sets; the same
 * sets are also read from zone-file text or obtained through the system's resolver. ask() builds
 * and serializes the query, sends it over UDP or TCP, parses the reply and rejects it unless id
 * and question match, and then group() copies the records out. Since the sets hold their own text
 * and bytes, the ldns objects can go when the call returns. Their owning types below release them
 * when a DnssecError is thrown halfway. No state is kept between calls.
 */
#include "zelvar/payments/dns_client.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>

#include <ldns/ldns.h>
#include <sys/time.h>

#include "zelvar/network/dialer.h"

namespace zelvar::dnssec {

namespace {

// Frees the packet with the records inside it, so a list or record taken from a Pkt must not be
// used after it or freed on its own.
struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrFree {
    void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct BufferFree {
    void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};
struct ResolverFree {
    void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
// ldns allocates reply buffers with malloc, so they have to go back through std::free and not
// delete.
struct WireFree {
    void operator()(uint8_t* w) const { std::free(w); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;
using Rr = std::unique_ptr<ldns_rr, RrFree>;
using Buffer = std::unique_ptr<ldns_buffer, BufferFree>;
using LdnsResolver = std::unique_ptr<ldns_resolver, ResolverFree>;
using Wire = std::unique_ptr<uint8_t, WireFree>;

class DnsLog : public PrintError {
  public:
    std::string diagnostic_name() const override { return "DNS"; }
};

std::string rdf_text(const ldns_rdf* rdf) {
    char* text = ldns_rdf2str(rdf);
    if (!text)
        throw DnssecError("out of memory");
    // The text from ldns is malloc'd and belongs to the caller: copy it, then free it.
    std::string out(text);
    std::free(text);
    return out;
}

Rdf name_rdf(const std::string& name) {
    ldns_rdf* rdf = ldns_dname_new_frm_str(name.c_str());
    if (!rdf)
        throw DnssecError("invalid domain name: " + name);
    return Rdf(rdf);
}

// Joins the record's fields into the byte string that digests and signatures are computed over.
// ldns keeps each field in wire form, with compressed names already expanded, so plain
// concatenation is enough.
bytes rdata_wire(const ldns_rr* rr) {
    bytes out;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
        const uint8_t* data = ldns_rdf_data(rdf);
        out.insert(out.end(), data, data + ldns_rdf_size(rdf));
    }
    return out;
}

// Records grouped into sets by owner (case ignored), type and class, in order of appearance.
std::vector<RRset> group(const ldns_rr_list* list) {
    std::vector<RRset> sets;
    std::map<std::tuple<std::string, uint16_t, uint16_t>, size_t> index;
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(list, i);
        std::string owner = rdf_text(ldns_rr_owner(rr));
        auto type = static_cast<uint16_t>(ldns_rr_get_type(rr));
        auto rrclass = static_cast<uint16_t>(ldns_rr_get_class(rr));
        auto key = std::make_tuple(ascii_lower(owner), type, rrclass);
        auto [it, added] = index.emplace(key, sets.size());
        if (added)
            sets.push_back(RRset{owner, type, rrclass, ldns_rr_ttl(rr), {}});
        // A new key was mapped to sets.size() before the push, so the index points at the set just
        // added. Duplicate records stay in; the set's TTL is that of its first record.
        sets[it->second].rdatas.push_back(rdata_wire(rr));
    }
    return sets;
}

// At least 1 ms goes out, even when a deadline has passed and the rest is zero or negative: 1500
// ms gives 1 s and 500000 µs, and -20 ms gives 1000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
    auto count = std::max<int64_t>(ms.count(), 1);
    return timeval{static_cast<time_t>(count / 1000),
                   static_cast<suseconds_t>(count % 1000 * 1000)};
}

Pkt make_query(const Question& question) {
    Rdf name = name_rdf(question.name);
    // ldns_pkt_query_new takes the name over.
    ldns_pkt* pkt = ldns_pkt_query_new(name.release(), static_cast<ldns_rr_type>(question.type),
                                       LDNS_RR_CLASS_IN, LDNS_RD);
    if (!pkt)
        throw DnssecError("cannot build the query");
    Pkt query(pkt);
    ldns_pkt_set_random_id(query.get());
    if (question.dnssec_ok) {
        ldns_pkt_set_edns_udp_size(query.get(), 4096);
        ldns_pkt_set_edns_do(query.get(), true);
    }
    return query;
}

// A reply to someone else's query, or to another question, is not an answer.
bool answers(const ldns_pkt* reply, const ldns_pkt* query) {
    // The QR flag tells a reply from a query, so the query's own bytes coming back are refused
    // although the id matches.
    if (ldns_pkt_id(reply) != ldns_pkt_id(query) || !ldns_pkt_qr(reply))
        return false;
    const ldns_rr_list* asked = ldns_pkt_question(query);
    const ldns_rr_list* got = ldns_pkt_question(reply);
    if (!got || ldns_rr_list_rr_count(got) != 1)
        return false;
    const ldns_rr* q = ldns_rr_list_rr(asked, 0);
    const ldns_rr* r = ldns_rr_list_rr(got, 0);
    return ldns_dname_compare(ldns_rr_owner(q), ldns_rr_owner(r)) == 0 &&
           ldns_rr_get_type(q) == ldns_rr_get_type(r) &&
           ldns_rr_get_class(q) == ldns_rr_get_class(r);
}

// Takes a numeric host as it is and looks up others through the system resolver, using the first
// address found. That look-up is outside the timeout, which covers the exchange alone.
Wire send_udp(const ServerAddress& server, ldns_buffer* qbin, std::chrono::milliseconds timeout,
              size_t& size) {
    ResolvedAddress to;
    try {
        to = numeric_address(server.host, server.port);
    } catch (const Error&) {
        std::vector<ResolvedAddress> found = system_resolver(server.host, server.port);
        if (found.empty())
            throw DnssecError("cannot resolve " + server.host);
        to = found.front();
    }
    uint8_t* wire = nullptr;
    ldns_status status =
        ldns_udp_send(&wire, qbin, &to.address, to.length, to_timeval(timeout), &size);
    // Owned before the status is checked, so a buffer is freed on the error path as well.
    Wire out(wire);
    if (status != LDNS_STATUS_OK || !out)
        throw DnssecError(std::string("The DNS operation timed out: ") +
                          ldns_get_errorstr_by_id(status));
    return out;
}

// One deadline covers connecting and reading: with a timeout of 5000 ms and 2000 ms spent
// connecting and sending, the read gets 3000 ms.
Wire send_tcp(const ServerAddress& server, ldns_buffer* qbin, std::chrono::milliseconds timeout,
              size_t& size) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + timeout;
    DnsLog log;
    std::optional<Socket> socket =
        open_socket(server.host, server.port, log, std::chrono::duration<double>(timeout).count());
    if (!socket)
        throw DnssecError("cannot connect to " + server.host);
    // The dialer's socket carries no address of its own to send to: it is already connected.
    if (ldns_tcp_send_query(qbin, socket->get(), nullptr, 0) <= 0)
        throw DnssecError("cannot send the query to " + server.host);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    Wire out(ldns_tcp_read_wire_timeout(socket->get(), &size, to_timeval(left)));
    if (!out)
        throw DnssecError("The DNS operation timed out");
    return out;
}

} // namespace

// An opening bracket fixes where the host ends: "[a:b]:5353" gives host a:b and port 5353. Without
// brackets a single colon splits host and port, while two or more mean a bare IPv6 literal with no
// port. An empty port, as in "host:", keeps the default 53.
ServerAddress parse_server(const std::string& text) {
    ServerAddress out;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            throw DnssecError("invalid resolver address: " + text);
        out.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                throw DnssecError("invalid resolver address: " + text);
            port = text.substr(close + 2);
        }
    } else if (size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        out.host = text; // a host, or a bare IPv6 literal
    }
    if (!port.empty()) {
        std::optional<int> number = parse_port(port);
        if (!number)
            throw DnssecError("invalid resolver port: " + text);
        out.port = *number;
    }
    return out;
}

DnsReply ask(const ServerAddress& server, const Question& question, Transport transport,
             std::chrono::milliseconds timeout) {
    Pkt query = make_query(question);
    Buffer qbin(ldns_buffer_new(LDNS_MAX_PACKETLEN));
    if (!qbin || ldns_pkt2buffer_wire(qbin.get(), query.get()) != LDNS_STATUS_OK)
        throw DnssecError("cannot build the query");
    size_t size = 0;
    Wire wire = transport == Transport::udp ? send_udp(server, qbin.get(), timeout, size)
                                            : send_tcp(server, qbin.get(), timeout, size);
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, wire.get(), size) != LDNS_STATUS_OK || !parsed)
        throw DnssecError("malformed DNS reply");
    Pkt reply(parsed);
    if (!answers(reply.get(), query.get()))
        throw DnssecError("reply does not match the query");
    // The sets are copies, so reply and wire may be freed on return. The response code is passed
    // on unjudged: a name that does not exist comes back as a DnsReply, not as an error.
    return DnsReply{static_cast<int>(ldns_pkt_get_rcode(reply.get())),
                    group(ldns_pkt_answer(reply.get())), group(ldns_pkt_authority(reply.get()))};
}

std::vector<RRset> parse_records(std::string_view text) {
    struct ListFree {
        void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
    };
    std::unique_ptr<ldns_rr_list, ListFree> list(ldns_rr_list_new());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(strip(text.substr(start, end - start)));
        start = end + 1;
        if (line.empty() || line.front() == ';')
            continue;
        ldns_rr* rr = nullptr;
        // 3600 is the TTL given to a line that names none. No origin is passed, and one bad line
        // fails the whole text.
        ldns_status status = ldns_rr_new_frm_str(&rr, line.c_str(), 3600, nullptr, nullptr);
        Rr owned(rr);
        if (status != LDNS_STATUS_OK || !owned)
            throw DnssecError("cannot read the record \"" + line +
                              "\": " + ldns_get_errorstr_by_id(status));
        // The list takes the record over and frees it with the rest, hence the release().
        ldns_rr_list_push_rr(list.get(), owned.release());
    }
    return group(list.get());
}

bytes wire_name(const std::string& name) {
    Rdf rdf = name_rdf(name);
    const uint8_t* data = ldns_rdf_data(rdf.get());
    return bytes(data, data + ldns_rdf_size(rdf.get()));
}

bool same_name(std::string_view a, std::string_view b) {
    // Removes at most one trailing dot, so the root's "." and the empty text compare equal.
    auto trim = [](std::string_view s) {
        return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s;
    };
    return ascii_lower(trim(a)) == ascii_lower(trim(b));
}

namespace {

class LdnsSystemResolver : public SystemResolver {
  public:
    // Reads the system configuration anew for each query, so a change to it is picked up by the
    // next one.
    RRset query(const std::string& name, uint16_t type) override {
        ldns_resolver* made = nullptr;
        if (ldns_resolver_new_frm_file(&made, nullptr) != LDNS_STATUS_OK || !made)
            throw DnssecError("cannot read the system's resolver configuration");
        LdnsResolver resolver(made);
        Rdf rdf = name_rdf(name);
        Pkt reply(ldns_resolver_query(resolver.get(), rdf.get(), static_cast<ldns_rr_type>(type),
                                      LDNS_RR_CLASS_IN, LDNS_RD));
        if (!reply)
            throw DnssecError("The DNS operation timed out");
        if (ldns_pkt_get_rcode(reply.get()) != LDNS_RCODE_NOERROR)
            throw DnssecError("No answer");
        // A set reached through a CNAME has another owner and does not count, so the caller gets
        // records of exactly the name it asked for.
        for (RRset& set : group(ldns_pkt_answer(reply.get())))
            if (set.type == type && same_name(set.owner, name))
                return std::move(set);
        throw DnssecError("No DNS record found");
    }
};

} // namespace

std::shared_ptr<SystemResolver> make_system_resolver() {
    return std::make_shared<LdnsSystemResolver>();
}

} // namespace zelvar::dnssec
