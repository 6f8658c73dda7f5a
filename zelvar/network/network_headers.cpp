// The header chain as the network follows it: start-up, the checkpoint proof, tips, chunks,
// the search for a fork point and the catch-up.

#include "zelvar/network/network.h"

namespace zelvar {

int Network::get_local_height() const { return 0; }

void Network::on_notify_header(const std::shared_ptr<Interface>&, const json&) {}

void Network::on_block_headers(const std::shared_ptr<Interface>&,
                               const std::optional<RequestTriple>&, const ServerResponse&) {}

void Network::on_header(const std::shared_ptr<Interface>&, const std::optional<RequestTriple>&,
                        const ServerResponse&) {}

} // namespace zelvar
