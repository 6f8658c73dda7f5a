#include "zelvar/payments/dnssec.h"

#include "zelvar/base/simple_config.h"

namespace zelvar::dnssec {

// Placeholder until the validator lands: every look-up fails.
std::vector<std::string> txt_strings(const bytes&) { throw DnssecError("not available"); }
std::string txt_text(const bytes&) { throw DnssecError("not available"); }
DnssecOptions options_from_config(const SimpleConfig&) { return {}; }
RRset get_and_validate(const DnssecOptions&, const std::string&, uint16_t) {
    throw DnssecError("not available");
}
std::pair<RRset, bool> query(const DnssecOptions&, const std::string&, uint16_t) {
    throw DnssecError("not available");
}
std::pair<RRset, bool> query(const std::string& name, uint16_t type) {
    return query(DnssecOptions{}, name, type);
}

} // namespace zelvar::dnssec
