#pragma once
// Checks a player makes of another player's revealed proof after a failed round: that the
// component it opens is the one committed to, with the committed amount, and, for an input,
// that the coin exists on the chain as claimed. A failed check is a reason to blame.

#include <optional>
#include <set>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar_plugins/quorral/fusion.pb.h"

namespace zelvar {
class Transaction;
struct ServerRequest;
} // namespace zelvar

namespace zelvar::plugins::quorral {

// The network a fusion uses: previous transactions and the broadcast.
class FusionNetwork {
  public:
    virtual ~FusionNetwork() = default;
    // The "result" of the server's reply; TimeoutException or ServerError on failure.
    virtual json synchronous_get(const ServerRequest& request, double timeout) = 0;
    // The txid; ServerError or TimeoutException on failure.
    virtual std::string broadcast_transaction2(const Transaction& tx, double timeout) = 0;
};

// The proof does not open the commitment; the text is the short reason sent as the blame.
class ValidationError : public Error {
  public:
    explicit ValidationError(const std::string& text) : Error(text, false) {}
};

// The amount a component commits to: an input its value less its fee, an output minus its
// value less its fee, a blank 0.
int64_t committed_amount(const pb::Component& component, int64_t feerate);

// The input component when the proof opens one, else absent; ValidationError otherwise.
std::optional<pb::InputComponent> validate_proof_internal(byte_span proof_blob,
                                                          const pb::InitialCommitment& commitment,
                                                          const std::vector<bytes>& all_components,
                                                          const std::set<uint32_t>& bad_components,
                                                          int64_t component_feerate);

// Fetches the previous transaction (10 s) and checks the output the input spends: it must
// exist, hold the amount and pay P2PKH to the component's key. ValidationError when it does
// not; a network failure passes on as the network's own error.
void check_input_mavrinx(FusionNetwork& network, const pb::InputComponent& input);

} // namespace zelvar::plugins::quorral
