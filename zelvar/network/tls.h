#pragma once
// TLS to index servers: a CA-verified connection when the server's certificate is signed by a
// trusted authority, otherwise trust on first use: the first certificate seen is kept in
// "certs" of the data directory and every later connection must present it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zelvar/base/util.h"
#include "zelvar/base/weakref.h"
#include "zelvar/network/dialer.h"

namespace zelvar {

// The PEM bundle of trusted authorities: /etc/ssl/certs/ca-certificates.crt, else OpenSSL's
// default file; HTTP clients trust the same one.
std::filesystem::path ca_bundle_path();
// Replaces the bundle (tests); absent restores the default.
void set_ca_bundle_path(std::optional<std::filesystem::path> path);

// Fired from connection threads with (server key, pinned file) when a pinned certificate is no
// longer what the server presents, or has expired and was removed. Never destroyed, so that a
// connection thread that outlives main fires a living object.
Event<std::string, std::string>& bad_certificate();

// The pinned file's name for a host, or absent when the host cannot name a file safely (empty,
// or only dots). Characters no file system accepts become "_", as do a trailing dot or blank;
// a name that a Windows device name would shadow gets a leading "_".
std::optional<std::string> cert_file_name(const std::string& host);

// A TLS stream to the server, or null after a diagnostic on `log`. `config_path` is the data
// directory; pins live in its "certs" folder.
std::unique_ptr<Stream> get_tls_socket(const std::string& server, const std::string& host, int port,
                                       const std::filesystem::path& config_path,
                                       const PrintError& log);

// For each file of the folder the lines "host: <file name>" and "has_expired: True|False";
// files that are no PEM certificate are skipped (with a diagnostic).
void print_pinned_certificates(const std::filesystem::path& certs_dir);

} // namespace zelvar
