/*
 * Exercises the cosigner pool from its keys up to its polling thread: hashing and encryption with
 * a known key pair, the XML-RPC client and its decoder, and the listener that hands messages to a
 * callback. The client talks to HTTP servers on the local machine, while the decoder is also fed
 * plain strings. Listener tests run a real thread with short waits, so they share atomic counters
 * with it and poll them through eventually. Each one calls stop and then join_for before it ends,
 * because the callbacks may refer to the test's local variables.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/fixtures/fake_relay.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar_plugins/cosigner_pool/keys.h"
#include "zelvar_plugins/cosigner_pool/listener.h"
#include "zelvar_plugins/cosigner_pool/relay.h"
#include "zelvar_plugins/cosigner_pool/xmlrpc.h"

namespace zelvar::plugins::cosigner_pool {
namespace {

using namespace std::chrono_literals;

// BIP32 test vector 1, master key.
constexpr const char* kVector1Xpub = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ"
                                     "29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
// The private half of kVector1Xpub: what is encrypted to the public key must open with this one.
constexpr const char* kVector1Xprv = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiCh"
                                     "kVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";

TEST(CosignerKeys, KeyHashOfTheMasterPublicKey) {
    // The decoded key is checked apart from the hash, so a failure shows whether decoding or
    // hashing changed. It is a compressed point of 33 bytes.
    EXPECT_EQ(deserialize_xpub(kVector1Xpub).key,
              bfh("0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2"));
    EXPECT_EQ(key_hash(kVector1Xpub),
              "fccda44c39b6a50fb8a5954f258ba0332ac5d4d10db4ea5b8316554c8d045a3e");
}

TEST(CosignerKeys, MessageRoundTripsAndAcceptsHexPlaintext) {
    const bytes secret = deserialize_xprv(kVector1Xprv).key;
    const bytes pubkey = deserialize_xpub(kVector1Xpub).key;
    const std::string raw = "0100000001ff00ab";
    const std::string message = encrypt_transaction(raw, pubkey);
    EXPECT_EQ(decrypt_transaction(message, secret), raw);
    // A peer that encrypted the hex text of the serialisation.
    const std::string upper = "0100000001FF00AB";
    // The plaintext here is the 16 ASCII characters themselves, in upper case. Decryption still
    // returns the lower-case form, so callers get the same text whichever way the peer encrypted
    // it.
    const std::string hex_message = encrypt_message(
        byte_span(reinterpret_cast<const uint8_t*>(upper.data()), upper.size()), pubkey);
    EXPECT_EQ(decrypt_transaction(hex_message, secret), raw);
    // Not Base64, or for another key: refused, never passed through.
    EXPECT_THROW(decrypt_transaction("not a message", secret), Error);
    bytes other = secret;
    // One flipped bit keeps the length and form of the key, so the error must come from the
    // mismatch and not from a malformed secret.
    other[31] ^= 1;
    EXPECT_THROW(decrypt_transaction(message, other), Error);
}

TEST(CosignerKeys, CanSignWhenTheMasterKeyIsInAnInput) {
    const std::string other = "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeN"
                              "K1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw";
    TxInput in;
    // The input's entry is built from the master key and the path 0, 3. That is enough for a
    // match: the transaction has no outputs.
    in.x_pubkeys = std::vector<std::string>{get_xpubkey(kVector1Xpub, 0, 3)};
    auto tx = Transaction::from_io({in}, {});
    EXPECT_TRUE(cosigner_can_sign(*tx, kVector1Xpub));
    EXPECT_FALSE(cosigner_can_sign(*tx, other));
}

TEST(CosignerRelay, RelayUrlFromTheSetting) {
    // A blank setting gives an empty URL. A bare host gets the scheme, port 8081 and a slash,
    // while a setting that already names http or https is kept unchanged, path included.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"  ", ""},
        {"relay.example", "http://relay.example:8081/"},
        {"http://127.0.0.1:9000/RPC2", "http://127.0.0.1:9000/RPC2"},
        {"https://relay.example/", "https://relay.example/"},
    };
    for (auto [setting, url] : cases)
        EXPECT_EQ(relay_url(setting), url) << setting;
}

TEST(CosignerRelay, CallsRoundTripAgainstAnotherImplementation) {
    test::FakeRelay fake;
    XmlRpcRelay relay(fake.url());
    // Markup characters, both kinds of quotes and two- and three-byte UTF-8 characters must
    // survive escaping on the way out and decoding on the way back.
    const std::string text = "a<b & c> \"d\" 'e' \xc3\xa9\xe2\x82\xac";
    relay.put("k1", text);
    EXPECT_EQ(relay.get("k1"), text);
    EXPECT_EQ(relay.get("unknown"), std::nullopt);
    relay.del("k1");
    EXPECT_EQ(relay.get("k1"), std::nullopt);
    // The exact list shows one request per call, in order, with no hidden retry or extra read. An
    // unknown key is an ordinary absent result, not an error.
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"put k1", "get k1", "get unknown", "delete k1", "get k1"}));
    fake.fail_delete(true);
    // The put still succeeds, so the error that follows belongs to the deletion alone: a refused
    // delete is reported to the caller.
    relay.put("k2", "x");
    EXPECT_THROW(relay.del("k2"), RelayError);
}

TEST(CosignerRelay, DecodesTheAnswerForms) {
    auto answer = [](const std::string& value) {
        return "<?xml version=\"1.0\"?><methodResponse><params><param>" + value +
               "</param></params></methodResponse>";
    };
    // A string counts as a message with or without its type tag. Nil, an empty string and plain
    // scalars such as a boolean all decode to absent, so a caller can't tell an empty message from
    // none.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<value><string>a&lt;b</string></value>", "a<b"},
        {"<value>untyped</value>", "untyped"},
        {"<value><nil/></value>", std::nullopt},
        {"<value></value>", std::nullopt},
        {"<value><string></string></value>", std::nullopt},
        {"<value><boolean>1</boolean></value>", std::nullopt},
        {"<value><int>0</int></value>", std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(decode_response(answer(value)), expected) << value;
    // These must throw instead of decoding to absent. The second value closes its own param and
    // opens another, so that inside the wrapper the answer holds two params.
    const std::string bad[] = {
        answer("<value><struct></struct></value>"),
        answer("<value><string>a</string></value></param><param><value>b</value>"),
        "<methodResponse><params></params></methodResponse>",
        "<methodResponse>",
        "plain text",
    };
    for (const auto& body : bad)
        EXPECT_THROW(decode_response(body), RelayError) << body;
}

// A relay that answers what no well-behaved server would.
class MalformedRelay {
  public:
    MalformedRelay() {
        server_.Post("/fault", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
                            "<member><name>faultCode</name><value><int>4</int></value></member>"
                            "<member><name>faultString</name><value><string>secret body "
                            "text</string></value></member>"
                            "</struct></value></fault></methodResponse>",
                            "text/xml");
        });
        // If the entity were expanded, the value would be twenty letters "a". The client has to
        // refuse the document type instead.
        server_.Post("/doctype", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">]>"
                "<methodResponse><params><param><value><string>&a;&a;</string></value></param>"
                "</params></methodResponse>",
                "text/xml");
        });
        server_.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
            // 2 << 20 is 2,097,152 bytes. The test expects this to surface as an unreachable
            // relay, not as a decoded value.
            res.set_content("<methodResponse><params><param><value><string>" +
                                std::string(2 << 20, 'a') +
                                "</string></value></param></params></methodResponse>",
                            "text/xml");
        });
        server_.Post("/status", [](const httplib::Request&, httplib::Response& res) {
            // The body is a valid answer, so only the status can make this call fail.
            res.status = 500;
            res.set_content(
                "<methodResponse><params><param><value>x</value></param></params></methodResponse>",
                "text/xml");
        });
        // Binding happens before the thread starts, so port_ is already set when url() is called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server loop runs, so that neither a request nor the destructor's stop()
        // can come before it.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MalformedRelay() {
        // The thread stays inside listen_after_bind until the server is stopped, so joining first
        // would block forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(CosignerRelay, MalformedAnswersRaiseRelayErrorWithoutTheirText) {
    MalformedRelay bad;
    // Each path is paired with a piece of the error text it must give. "/missing" has no handler,
    // so the server itself answers 404.
    const std::pair<const char*, const char*> cases[] = {
        {"/fault", "relay fault 4"}, {"/doctype", "document type"}, {"/huge", "relay unreachable"},
        {"/status", "500"},          {"/missing", "404"},
    };
    for (auto [path, expected] : cases) {
        XmlRpcRelay relay(bad.url(path));
        try {
            relay.get("k");
            ADD_FAILURE() << path << " did not fail";
        } catch (const RelayError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(expected), std::string::npos) << path << ": " << text;
            // The fault code may appear in the error, but the text sent with it may not. The
            // "aaaa" check below does the same for the entity and the oversized body.
            EXPECT_EQ(text.find("secret body text"), std::string::npos) << text;
            EXPECT_EQ(text.find("aaaa"), std::string::npos) << text;
        } catch (const std::exception& e) {
            ADD_FAILURE() << path << " raised another error: " << e.what();
        }
    }
}

TEST(CosignerRelay, AStalledRelayTimesOut) {
    test::FakeRelay fake;
    fake.stall(10s);
    XmlRpcRelay relay(fake.url());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(relay.get("k"), RelayError);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client really waited and was not refused at once; the upper
    // bound shows that it gave up well before the 10 s stall ended.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
}

// A relay whose first `failures` calls fail, counting the rest.
class ScriptedRelay : public RelayClient {
  public:
    explicit ScriptedRelay(int failures) : failures_(failures) {}
    void put(const std::string&, const std::string&) override {}
    std::optional<std::string> get(const std::string& key) override {
        ++gets;
        // gets is raised before this check, so failing calls are counted too. With failures_ at 1
        // the first call compares 1 and throws, the second compares 0 and goes on; the counter
        // then keeps falling below zero without effect.
        if (failures_-- > 0)
            throw RelayError("down");
        if (key == "k1")
            return std::string("m");
        return std::nullopt;
    }
    void del(const std::string&) override {}
    // Atomic because the listener's thread raises it while the test reads it.
    std::atomic<int> gets{0};

  private:
    std::atomic<int> failures_;
};

// Checks the condition every 5 ms and gives up after about 10 s. A condition that already holds
// returns without sleeping.
template <class Pred> bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CosignerListener, DeliversOnceAndStopsPollingThatKey) {
    test::FakeRelay fake;
    fake.set_message("k1", "message one");
    auto relay = std::make_shared<XmlRpcRelay>(fake.url());
    std::atomic<int> delivered{0};
    auto listener = std::make_shared<Listener>(
        relay,
        [&](const std::string& key, const std::string& message) {
            EXPECT_EQ(key, "k1");
            EXPECT_EQ(message, "message one");
            ++delivered;
        },
        Listener::Options{5ms, 5ms});
    listener->set_keyhashes({"k1", "k2"});
    listener->start();
    const auto count = [&](const std::string& call) {
        auto calls = fake.calls();
        return std::count(calls.begin(), calls.end(), call);
    };
    // Five polls of k2 show that passes went on after k1 was delivered, which gives the single
    // "get k1" below its meaning.
    ASSERT_TRUE(eventually([&] { return count("get k2") >= 5; }));
    listener->stop();
    // Once the thread has ended the counts can no longer change, so the exact comparisons below
    // are stable.
    ASSERT_TRUE(listener->join_for(10s));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(count("get k1"), 1);
    EXPECT_TRUE(listener->was_received("k1"));
    EXPECT_EQ(fake.messages().count("k1"), 1u); // the listener never deletes

    // A restart after stop is a new Listener, which polls again.
    auto again = std::make_shared<Listener>(
        relay, [&](const std::string&, const std::string&) { ++delivered; },
        Listener::Options{5ms, 5ms});
    again->set_keyhashes({"k1"});
    again->start();
    // The message is still on the relay and the new listener has no record of having received it,
    // so k1 is delivered again and the shared counter goes from 1 to 2.
    ASSERT_TRUE(eventually([&] { return delivered == 2; }));
    again->stop();
    ASSERT_TRUE(again->join_for(10s));
}

TEST(CosignerListener, ARelayErrorEndsThePassAndTheNextPassRetries) {
    // The first get throws, so the first pass ends at k1 without a delivery. The second pass asks
    // for k1 again, gets "m" and raises delivered to 1.
    auto relay = std::make_shared<ScriptedRelay>(1);
    std::atomic<int> delivered{0};
    auto listener = std::make_shared<Listener>(
        relay, [&](const std::string&, const std::string&) { ++delivered; },
        Listener::Options{5ms, 20ms});
    listener->set_keyhashes({"k1", "k2"});
    listener->start();
    ASSERT_TRUE(eventually([&] { return delivered == 1; }));
    listener->stop();
    ASSERT_TRUE(listener->join_for(10s));
    // The failed pass asked for k1 only; the next asked again.
    EXPECT_GE(relay->gets, 2);
}

TEST(CosignerListener, StopWakesALongWait) {
    auto relay = std::make_shared<ScriptedRelay>(0);
    auto listener = std::make_shared<Listener>(
        relay, [](const std::string&, const std::string&) {}, Listener::Options{10s, 10s});
    listener->start();
    // The keys are set after start here, so the running thread has to pick them up.
    listener->set_keyhashes({"k2"});
    // A first get shows that the thread is running and has polled before stop is called. k2 has no
    // message, so nothing is delivered and the long wait comes next.
    ASSERT_TRUE(eventually([&] { return relay->gets >= 1; }));
    listener->stop();
    // Far less than the 10 s wait.
    EXPECT_TRUE(listener->join_for(5s));
}

} // namespace
} // namespace zelvar::plugins::cosigner_pool
