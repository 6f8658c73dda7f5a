// Fuzz target: the certificate reader on arbitrary bytes. The bytes are tried as DER (the walker
// and a certificate) and as PEM text; anything but our own errors, or a read past the input
// (under the address sanitizer), is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelvar/network/x509.h"

namespace {

// Walks every node the walker can reach, depth first, as a certificate reader would.
void walk(const zelvar::ASN1_Node& der, const zelvar::ASN1_Node::Node& node, int depth) {
    if (depth > 64)
        return;
    (void)der.get_all(node);
    if (!(der.tag_byte(node) & 0x20))
        return;
    for (const auto& child : der.get_children(node))
        walk(der, child, depth + 1);
}

void parse_der(zelvar::byte_span data) {
    try {
        const zelvar::ASN1_Node der(data);
        walk(der, der.root(), 0);
    } catch (const zelvar::Error&) {
    }
    try {
        const zelvar::X509 cert(data);
        (void)cert.get_keyID();
        (void)cert.get_issuer_keyID();
        (void)cert.get_common_name();
        (void)cert.getFingerprint();
        // A parsed certificate's signed part is a node of its own bytes.
        if (cert.data.size() >= cert.bytes_.size())
            std::abort();
    } catch (const zelvar::Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::set_verbosity(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parse_der(zelvar::byte_span(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        for (const zelvar::bytes& der : zelvar::dePemList(text, "CERTIFICATE"))
            parse_der(der);
    } catch (const zelvar::Error&) {
    }
    return 0;
}
