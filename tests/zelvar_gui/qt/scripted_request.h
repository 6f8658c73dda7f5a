#pragma once
// A BIP 70 payment request for the desktop's tests and screens whose proof and payee are
// scripted: verify names the requestor or fails with a reason, send_payment gives the scripted
// answer. The request itself is a real unsigned one, so it stores and exports as any other.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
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
          address_(address), memo_(memo), time_(time), exp_(exp), verifies_(verifies) {}
    // The window verifies stored invoices as copies: a copy keeps the script.
    std::shared_ptr<PaymentRequest> clone() const override {
        auto copy = std::make_shared<ScriptedRequest>(address_, memo_, time_, exp_, verifies_);
        copy_state_to(*copy);
        copy->verify_throws = verify_throws;
        copy->verify_log = verify_log;
        copy->answer = answer;
        return copy;
    }
    bool verify(Contacts&) override {
        ++verifications;
        verify_log->add();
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

    // The threads the proofs of this request and of its copies ran on.
    struct VerifyLog {
        void add() {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        std::vector<std::thread::id> snapshot() {
            std::lock_guard<std::mutex> lock(mutex);
            return threads;
        }
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<VerifyLog> verify_log = std::make_shared<VerifyLog>();
    std::atomic<int> verifications{0};
    std::atomic<int> payments{0};
    // A failure of the check itself rather than a failed proof, when not empty.
    std::string verify_throws;
    // Set before the payment starts.
    std::pair<bool, std::string> answer{false, "no url"};

  private:
    std::string address_, memo_;
    int64_t time_, exp_;
    bool verifies_;
};

inline int64_t unix_now() { return int64_t(std::time(nullptr)); }

// The bytes of an unsigned request of several outputs (address text, satoshis), built by hand
// as a merchant's own software would: the wallet itself only makes requests of one output.
inline std::string
unsigned_request_bytes(const std::vector<std::pair<std::string, int64_t>>& outputs,
                       const std::string& memo, int64_t time, int64_t exp) {
    auto varint = [](uint64_t v) {
        std::string out;
        do {
            out.push_back(char((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
            v >>= 7;
        } while (v);
        return out;
    };
    auto field = [&varint](int number, const std::string& value) {
        return varint(uint64_t(number) << 3 | 2) + varint(value.size()) + value;
    };
    std::string details;
    for (const auto& [address, amount] : outputs) {
        const bytes script = Address::from_string(address).to_script();
        details += field(2, "\x08" + varint(uint64_t(amount)) +
                                field(2, std::string(script.begin(), script.end())));
    }
    details +=
        "\x18" + varint(uint64_t(time)) + "\x20" + varint(uint64_t(time + exp)) + field(5, memo);
    // Version 1, the details, an empty signature.
    return "\x08\x01" + field(4, details) + field(5, "");
}

} // namespace zelvar::qt::test
