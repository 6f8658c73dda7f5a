/*
 * Converts server lists, server keys and proxy settings between text or JSON and maps, and picks a
 * server at random. A hostmap entry holds text fields: a port under "s" or "t", "pruning", and
 * "version" where known. Entries come either from a peer's list, whose hosts are checked first, or
 * from stored keys. Selection narrows step by step: entries are expanded into keys, excluded and
 * repeated keys are dropped, and one of the rest is drawn. Nothing is kept between calls; the
 * caller owns the random generator.
 */
#include "zelvar/network/server_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>

#include "zelvar/base/version.h"

namespace zelvar {

namespace {

bool reads_as_integer(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    int64_t value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "50001" passes, "50001x" and a bare sign do not.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Letter-digit-hyphen labels of 1 to 63 characters, at most 253 in all.
bool is_dns_name(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        std::string label = host.substr(start, dot == std::string::npos ? dot : dot - start);
        // An empty label covers "a..b" as well as a leading or trailing dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        // The characters are taken as unsigned because std::isalnum is undefined for negative
        // values.
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// The 0xf0 mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0
// is 16, but 32 & 0xf0 is 32. From 224 upward lie multicast and reserved addresses.
bool ipv4_is_local(const uint8_t a[4]) {
    return a[0] == 0 || a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) || a[0] >= 224;
}

bool ipv6_is_local(const uint8_t a[16]) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a))
        return ipv4_is_local(a + 12);
    bool zero_head = std::all_of(a, a + 15, [](uint8_t b) { return b == 0; });
    if (zero_head && (a[15] == 0 || a[15] == 1)) // unspecified, loopback
        return true;
    // Multicast ff00::/8, unique local fc00::/7 (first byte fc or fd) and link-local fe80::/10
    // (fe80 to febf).
    return a[0] == 0xff || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// Why a host a peer named cannot be dialled, or empty when it can: the wallet would otherwise
// reach into the user's own machine or network on a stranger's word.
std::string peer_host_refusal(const std::string& host) {
    std::string bare = strip_host_brackets(host);
    uint8_t address[16];
    if (::inet_pton(AF_INET, bare.c_str(), address) == 1)
        return ipv4_is_local(address) ? "local address" : "";
    if (::inet_pton(AF_INET6, bare.c_str(), address) == 1)
        return ipv6_is_local(address) ? "local address" : "";
    std::string name = ascii_lower(host);
    if (!is_dns_name(name))
        return "not a host name";
    if (name == "localhost" || ends_with(name, ".localhost"))
        return "local name";
    return "";
}

// Ends the parsing of one item; parse_servers logs the reason and goes on with the next. It
// catches this type alone, so parse_server_item checks JSON types before each get.
struct Malformed {
    std::string why;
};

void parse_server_item(const json& item, Hostmap& servers) {
    if (!item.is_array() || item.size() < 3 || !item[1].is_string() || !item[2].is_array())
        throw Malformed{"not [address, host, features]"};
    std::string host = item[1].get<std::string>();
    if (std::string why = peer_host_refusal(host); !why.empty())
        throw Malformed{why};
    std::map<std::string, std::string> entry;
    std::optional<std::string> version, pruning;
    // For example "v1.2", "p100", "s", "t50001" gives version 1.2, pruning 100, the network's
    // default port for s, and 50001 for t. Other letters are ignored, and a repeated letter
    // overwrites the earlier value.
    for (const json& feature : item[2]) {
        if (!feature.is_string())
            throw Malformed{"feature is not text"};
        std::string v = feature.get<std::string>();
        if (v.empty())
            continue;
        std::string rest = v.substr(1);
        if (v[0] == 's' || v[0] == 't') {
            std::string protocol(1, v[0]);
            std::string port = rest.empty() ? net().DEFAULT_PORTS.at(protocol) : rest;
            if (!parse_port(port))
                throw Malformed{"bad port " + port};
            entry[protocol] = port;
        } else if (v[0] == 'v') {
            version = rest;
        } else if (v[0] == 'p') {
            pruning = rest.empty() ? "0" : rest;
        }
    }
    // Without a port for either protocol no server key could be formed, so the host is left out,
    // without a message.
    if (!entry.count("s") && !entry.count("t"))
        return;
    // "-" means that no pruning feature was given, while a bare "p" is stored as "0". A missing
    // version stays missing, and filter_version then drops the host.
    entry["pruning"] = pruning.value_or("-");
    if (version)
        entry["version"] = *version;
    // A later item for the same host replaces the whole entry; ports are not merged.
    servers[host] = std::move(entry);
}

} // namespace

std::string serialize_server(const std::string& host, const std::string& port,
                             const std::string& protocol) {
    return host + ":" + port + ":" + protocol;
}

ServerAddress deserialize_server(const std::string& server) {
    ServerAddress a = split_server_key(server);
    if (a.protocol != "s" && a.protocol != "t")
        throw ValueError("invalid server protocol: " + server);
    if (!reads_as_integer(a.port))
        throw ValueError("invalid server port: " + server);
    return a;
}

Hostmap parse_servers(const json& result) {
    Hostmap servers;
    if (!result.is_array())
        return servers;
    for (const json& item : result) {
        try {
            parse_server_item(item, servers);
        } catch (const Malformed& m) {
            print_error("parse_servers:", m.why, item.dump());
        }
    }
    return servers;
}

Hostmap filter_version(const Hostmap& servers) {
    const std::vector<int> wanted = normalize_version(PROTOCOL_VERSION);
    Hostmap out;
    for (const auto& [host, entry] : servers) {
        auto v = entry.find("version");
        try {
            // Thrown inside the try so that a missing version is logged and dropped in the same
            // way as an unreadable one.
            if (v == entry.end())
                throw ValueError("no version");
            // The vectors compare number by number, so {1, 10} ranks above {1, 9}, where the texts
            // "1.10" and "1.9" would order the other way.
            if (normalize_version(v->second) >= wanted)
                out[host] = entry;
        } catch (const std::exception& e) {
            print_error("filter_version:", host, e.what());
        }
    }
    return out;
}

std::vector<std::string> filter_protocol(const Hostmap& hostmap, const std::string& protocols) {
    std::vector<std::string> out;
    for (const auto& [host, entry] : hostmap)
        for (char p : protocols) {
            // Lookups use one-letter names, so "pruning" and "version" in the same entry never
            // match. With "st" a host's s key comes before its t key.
            auto port = entry.find(std::string(1, p));
            if (port != entry.end())
                out.push_back(serialize_server(host, port->second, std::string(1, p)));
        }
    return out;
}

std::vector<std::string> get_eligible_servers(const Hostmap& hostmap, const std::string& protocol,
                                              const std::set<std::string>& exclude_set) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    // insert reports false for a key already listed, as when `protocol` repeats a letter. It
    // copies the key, which can then be moved out.
    for (std::string& key : filter_protocol(hostmap, protocol))
        if (!exclude_set.count(key) && seen.insert(key).second)
            out.push_back(std::move(key));
    return out;
}

std::optional<std::string> pick_random_server(std::mt19937_64& rng, const Hostmap& hostmap,
                                              const std::string& protocol,
                                              const std::set<std::string>& exclude_set) {
    std::vector<std::string> eligible = get_eligible_servers(hostmap, protocol, exclude_set);
    // Must come before the distribution is built: size() - 1 would wrap around to a huge bound on
    // an empty list.
    if (eligible.empty())
        return std::nullopt;
    std::uniform_int_distribution<size_t> pick(0, eligible.size() - 1);
    return eligible[pick(rng)];
}

Hostmap servers_to_hostmap(const std::vector<std::string>& servers) {
    Hostmap out;
    for (const std::string& s : servers) {
        try {
            ServerAddress a = deserialize_server(s);
            // Keys of the same host share an entry, so "h:50002:s" and "h:50001:t" become one host
            // with two ports. The assumed version lets such a host pass filter_version.
            auto [it, added] = out.try_emplace(a.host);
            if (added) {
                it->second["pruning"] = "-";
                it->second["version"] = PROTOCOL_VERSION;
            }
            it->second[a.protocol] = a.port;
        } catch (const ValueError&) {
            print_error("[servers_to_hostmap] deserialization failure for server:", s);
        }
    }
    return out;
}

// Only hosts and ports survive; version and pruning have no place in a key.
std::vector<std::string> hostmap_to_servers(const Hostmap& hostmap) {
    return filter_protocol(hostmap, "st");
}

std::optional<std::string> serialize_proxy(const std::optional<ProxySettings>& p) {
    if (!p)
        return std::nullopt;
    return p->mode + ":" + p->host + ":" + p->port + ":" + p->user + ":" + p->password;
}

std::optional<ProxySettings> deserialize_proxy(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    if (ascii_lower(text) == "none")
        return std::nullopt;
    ProxySettings p{"socks5", "localhost", "", "", ""};
    size_t pos = 0;
    // The next field up to ":" (or the end), consumed with its colon; absent at the end.
    auto field = [&](size_t end) -> std::optional<std::string> {
        // After the last field pos is one past the size, which marks the end. A pos equal to the
        // size is still a field, the empty one after a trailing colon.
        if (pos > text.size())
            return std::nullopt;
        if (end == std::string::npos || end > text.size())
            end = text.size();
        std::string f = text.substr(pos, end - pos);
        pos = end + 1;
        return f;
    };
    size_t colon = text.find(':');
    std::string first = text.substr(0, colon);
    if (std::find(proxy_modes.begin(), proxy_modes.end(), first) != proxy_modes.end()) {
        p.mode = first;
        // A mode alone, such as "http", moves pos past the end, so host and port take their
        // defaults. When the first field is no mode, pos stays 0 and the field is read again as
        // the host.
        pos = colon == std::string::npos ? text.size() + 1 : colon + 1;
    }
    size_t host_end = text.find(':', pos);
    // The colons inside brackets must not end the host. In "socks5:[::1]:9050" pos is 7, the
    // bracket closes at 11 and host_end is 12.
    if (pos < text.size() && text[pos] == '[') {
        size_t close = text.find(']', pos);
        host_end = close == std::string::npos ? std::string::npos : text.find(':', close);
    }
    if (auto host = field(host_end))
        p.host = *host;
    // Each call moves pos, so port, user and password must be read in this order. The port's
    // default has to wait until the mode is known.
    std::optional<std::string> port = field(text.find(':', pos));
    if (auto user = field(text.find(':', pos)))
        p.user = *user;
    if (auto password = field(std::string::npos))
        p.password = *password;
    p.port = port ? *port : (p.mode == "http" ? "8080" : "1080");
    if (!reads_as_integer(p.port))
        return std::nullopt;
    return p;
}

} // namespace zelvar
