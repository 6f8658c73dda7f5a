#pragma once
// Server keys, server lists and the proxy's text form: what the network manager reads from the
// configuration and from peers' lists, and how it picks servers from them.

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"
#include "zelvar/network/dialer.h"
#include "zelvar/network/interface.h"

namespace zelvar {

// "host:port:protocol".
std::string serialize_server(const std::string& host, const std::string& port,
                             const std::string& protocol);
// Split at the last two colons ("[::1]:50001:t" has host "[::1]"); ValueError unless the
// protocol is "s" or "t" and the port reads as an integer. The port stays text.
ServerAddress deserialize_server(const std::string& server);

// The hostmap of a "server.peers.subscribe" list: items [address, host, features]. Items that
// are malformed, offer a port outside 1-65535, or name a host no public server can have
// (loopback, private, link-local, unspecified or multicast addresses, "localhost") are skipped
// with "parse_servers:".
Hostmap parse_servers(const json& result);
// The hosts whose protocol version is at least PROTOCOL_VERSION; others, and those without a
// readable version, are dropped with "filter_version:".
Hostmap filter_version(const Hostmap& servers);
// Every host's key for each of `protocols` ("s", "t" or "st") it offers.
std::vector<std::string> filter_protocol(const Hostmap& hostmap,
                                         const std::string& protocols = "s");
// filter_protocol minus the excluded keys, each once, in order.
std::vector<std::string> get_eligible_servers(const Hostmap& hostmap,
                                              const std::string& protocol = "s",
                                              const std::set<std::string>& exclude_set = {});
// One eligible key chosen uniformly, or absent when none is eligible.
std::optional<std::string> pick_random_server(std::mt19937_64& rng, const Hostmap& hostmap,
                                              const std::string& protocol = "s",
                                              const std::set<std::string>& exclude_set = {});
// Keys to a hostmap; a key that does not parse is skipped with a diagnostic. A host new to the
// map gets "pruning" "-" and "version" PROTOCOL_VERSION.
Hostmap servers_to_hostmap(const std::vector<std::string>& servers);
std::vector<std::string> hostmap_to_servers(const Hostmap& hostmap);

// The proxy modes, in the order the settings dialog lists them.
inline const std::vector<std::string> proxy_modes = {"socks4", "socks5", "http"};

// "mode:host:port:user:password"; absent settings give absent.
std::optional<std::string> serialize_proxy(const std::optional<ProxySettings>& proxy);
// The stored text back to settings: absent for a value that is no text, for "none" in any case,
// or for a port that does not read as an integer. An optional leading mode (else "socks5"); a
// "[...]" host runs to its "]", any other host to the next ":" (else "localhost"); port (else
// "8080" for http, "1080" otherwise) and user run to the next ":"; the password is all the rest,
// colons included.
std::optional<ProxySettings> deserialize_proxy(const json& value);

} // namespace zelvar
