#pragma once
// A BIP 70 payment request for the desktop's tests and screens whose proof and payee are
// scripted: verify names the requestor or fails with a reason, send_payment gives the scripted
// answer. The request itself is a real unsigned one, so it stores and exports as any other.

#include <atomic>
#include <ctime>
#include <string>
#include <utility>

#include "zelvar/base/util.h"
#include "zelvar/payments/paymentrequest.h"

namespace zelvar::qt::test {

class ScriptedRequest : public paymentrequest::PaymentRequest {
  public:
    ScriptedRequest(const std::string& address, const std::string& memo, int64_t time, int64_t exp,
                    bool verifies = true)
        : PaymentRequest(paymentrequest::make_unsigned_request({{"address", address},
                                                                {"amount", 25'000'000},
                                                                {"memo", memo},
                                                                {"time", time},
                                                                {"exp", exp}})),
          verifies_(verifies) {}
    bool verify(Contacts&) override {
        ++verifications;
        if (!verify_throws.empty())
            throw Error(verify_throws);
        if (!verifies_) {
            error = "the signature does not match";
            return false;
        }
        requestor = "Merchant Example";
        error = "Signed by the example root";
        return true;
    }
    std::pair<bool, std::string> send_payment(const std::string&, const Address&) override {
        ++payments;
        return answer;
    }

    std::atomic<int> verifications{0};
    std::atomic<int> payments{0};
    // A failure of the check itself rather than a failed proof, when not empty.
    std::string verify_throws;
    // Set before the payment starts.
    std::pair<bool, std::string> answer{false, "no url"};

  private:
    bool verifies_;
};

inline int64_t unix_now() { return int64_t(std::time(nullptr)); }

} // namespace zelvar::qt::test
