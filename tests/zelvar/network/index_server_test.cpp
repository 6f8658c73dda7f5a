// The index-server fixture as seen on the wire, through a small blocking client written here
// (not the library's connection code), so the fixture can be trusted by the client's tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_certs.h"
#include "zelvar/base/util.h"

namespace {

using namespace std::chrono_literals;
using zelvar::json;
using zelvar::test::Bytes;
using zelvar::test::FakeChain;
using zelvar::test::Fault;
using zelvar::test::IndexServer;

// One connection, one line at a time; TLS without any certificate check.
class Client {
  public:
    // Connects, and for TLS also completes the handshake, before returning. A refused connection
    // throws, which the restart test uses to see that nothing is listening.
    Client(const IndexServer& server, bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        ::inet_pton(AF_INET, server.host().c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        if (tls) {
            // A fresh client context does not verify the peer by default, so the fixture's
            // home-made certificate is accepted.
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1)
                throw std::runtime_error("TLS handshake failed");
        }
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is needed in both modes.
    ~Client() {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // The newline ends a message on the wire, so a line must not contain one itself. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a signal that would kill the
    // test program.
    void send_raw(const std::string& line) {
        const std::string data = line + "\n";
        if (ssl_)
            SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        else
            ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    // Does not wait for a reply, so several requests can be under way at once. Ids count up from 0
    // in the order of sending, and last_id() gives the newest.
    void send(const std::string& method, json params = json::array()) {
        send_raw(json({{"method", method}, {"params", params}, {"id", next_id_++}}).dump());
    }
    // The next line, or std::nullopt when none comes in time or the server closed.
    std::optional<std::string> line(std::chrono::milliseconds wait = 3s) {
        // One deadline for the whole call, so data that trickles in without a newline cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // One read may bring several lines or part of one. The buffer is searched first: with
            // "a\nb" in it, "a" is returned without touching the socket and "b" waits for its
            // newline.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Bytes that OpenSSL has already decrypted have left the socket, and poll() would not
            // report them. SSL_pending is therefore asked first, or a line could sit there until
            // the deadline.
            if (left.count() <= 0 || (!(ssl_ && SSL_pending(ssl_)) && !readable(left)))
                return std::nullopt;
            char buf[65536];
            int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf)
                         : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            // Zero means the peer closed and a negative value an error. Both count as no line.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Does not throw on bad text: a line that is not JSON gives a discarded value, and no line at
    // all gives null. Probes below tell the two apart.
    json next(std::chrono::milliseconds wait = 3s) {
        auto l = line(wait);
        return l ? json::parse(*l, nullptr, false) : json();
    }
    // The result of a request sent now.
    json call(const std::string& method, json params = json::array()) {
        // Takes the very next line as the reply without comparing ids. A push that is still unread
        // would be mistaken for it, so read expected pushes before calling this.
        send(method, std::move(params));
        json reply = next();
        // An error reply is recorded as a test failure, and null is returned so that the test goes
        // on. Tests that expect an error use send() and next() instead.
        if (!reply.contains("result"))
            ADD_FAILURE() << method << " answered " << reply.dump();
        return reply.value("result", json());
    }
    int last_id() const { return next_id_ - 1; }

  private:
    // poll() also reports a closed connection as ready, and the read that follows then finds the
    // end.
    bool readable(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
    int fd_ = -1;
    // Both stay null on a plain connection. A set ssl_ is what routes reads and writes through
    // OpenSSL.
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    int next_id_ = 0;
};

// One round of SHA-256 with the digest in its natural byte order, unlike transaction and block
// hashes, which are doubled and shown reversed.
std::string sha256_hex(const std::string& text) {
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
    return zelvar::test::to_hex(d);
}

// The root a Merkle branch proves, folded here.
std::string fold(const std::string& leaf, const json& branch, size_t index) {
    // Hashes are written byte-reversed, so the leaf and each sibling are turned back before
    // hashing.
    Bytes node = zelvar::test::from_reversed_hex(leaf);
    for (const auto& element : branch) {
        Bytes e = zelvar::test::from_reversed_hex(element.get<std::string>());
        // The lowest bit of index gives the side: an even node is on the left, an odd one on the
        // right. For index 2 the first sibling is joined on the right, then the index becomes 1
        // and the second sibling goes on the left.
        Bytes joined = index & 1 ? e : node;
        const Bytes& right = index & 1 ? node : e;
        joined.insert(joined.end(), right.begin(), right.end());
        node = zelvar::test::sha256d(joined);
        index >>= 1;
    }
    return zelvar::test::to_reversed_hex(node);
}

// In an 80-byte block header the Merkle root follows 4 bytes of version and 32 of previous block
// hash, hence offset 36.
std::string merkle_root_of(const std::string& header_hex) {
    const Bytes header = zelvar::test::from_hex(header_hex);
    return zelvar::test::to_reversed_hex(std::span(header).subspan(36, 32));
}

const Bytes kScript = {0x76, 0xa9, 0x14, 0x01};

// Each test runs once plain and once over TLS, with the parameter true for TLS, on a chain and
// server of its own.
class IndexServerProtocol : public ::testing::TestWithParam<bool> {
  protected:
    IndexServerProtocol() : server(chain, options()) {}
    zelvar::test::IndexServerOptions options() {
        zelvar::test::IndexServerOptions o;
        o.relay_fee = "0.00000029";
        o.banner = "hello";
        o.peers = json::array({json::array({"127.0.0.9", "peer", json::array({"t1"})})});
        if (GetParam()) {
            const auto cert = zelvar::test::make_cert();
            o.tls = zelvar::test::TlsIdentity{cert.cert_pem, cert.key_pem};
        }
        return o;
    }
    // chain must be declared before server, because members are built in this order and the server
    // is built from the chain.
    FakeChain chain;
    IndexServer server;
};

TEST_P(IndexServerProtocol, HandshakeAndServerTexts) {
    EXPECT_EQ(server.key(),
              "127.0.0.1:" + std::to_string(server.port()) + (GetParam() ? ":s" : ":t"));
    Client c(server, GetParam());
    EXPECT_EQ(c.call("server.version", {"4.2.7", "1.4"}), json({"FakeSrv 1.0", "1.4"}));
    const json tip = c.call("blockchain.headers.subscribe");
    // A new chain holds heights 0 to 399, so the first block mined in a test gets height 400.
    EXPECT_EQ(tip, json({{"hex", *chain.header_hex(399)}, {"height", 399}}));
    EXPECT_EQ(c.call("server.banner"), "hello");
    EXPECT_EQ(c.call("server.donation_address"), "");
    EXPECT_EQ(c.call("server.peers.subscribe")[0][1], "peer");
    c.send("blockchain.relayfee");
    // Compared as text, because parsing and printing again could turn the number into 2.9e-07 and
    // hide how it was sent.
    EXPECT_EQ(*c.line(), "{\"id\":" + std::to_string(c.last_id()) + ",\"result\":0.00000029}");
    c.send("server.ping");
    EXPECT_EQ(c.next(), json({{"id", c.last_id()}, {"result", nullptr}}));
    c.send("server.no_such_method");
    EXPECT_EQ(c.next()["error"]["code"], 1);
    // The log has one list per connection with its requests in order, so seen[0][1] is the second
    // request of the first connection.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0]["method"], "server.version");
    EXPECT_EQ(seen[0][1]["method"], "blockchain.headers.subscribe");
    EXPECT_FALSE(seen[0][0].contains("jsonrpc"));
}

TEST_P(IndexServerProtocol, HeadersWithAndWithoutProofs) {
    Client c(server, GetParam());
    // The parameters are first height, count and checkpoint height. A checkpoint of 0 asks for no
    // proof, so the reply has no root.
    const json plain = c.call("blockchain.block.headers", {10, 5, 0});
    EXPECT_EQ(plain["hex"], chain.headers_hex(10, 5));
    EXPECT_EQ(plain["count"], 5);
    EXPECT_EQ(plain["max"], 2016);
    EXPECT_FALSE(plain.contains("root"));

    // The proof is that of the last header returned.
    const json proven = c.call("blockchain.block.headers", {154, 147, 300});
    // The chunk runs from 154 to 154 + 147 - 1 = 300, so it ends exactly at the checkpoint.
    EXPECT_EQ(proven["count"], 147);
    EXPECT_EQ(proven["root"], chain.checkpoint_root());
    // The leaves of this tree are block hashes, and a block's height is its position.
    EXPECT_EQ(fold(*chain.block_hash(300), proven["branch"], 300), chain.checkpoint_root());

    // Only 395 to 399 exist, so a range that runs past the tip is shortened to 5. A count above
    // the maximum of 2016 is an error instead, as the next request shows.
    EXPECT_EQ(c.call("blockchain.block.headers", {395, 2016, 0})["count"], 5);
    c.send("blockchain.block.headers", {0, 2017, 0});
    EXPECT_TRUE(c.next().contains("error"));

    // Without a checkpoint height the result is the bare hex text. With one it is an object
    // holding header, branch and root.
    EXPECT_EQ(c.call("blockchain.block.header", {320}), *chain.header_hex(320));
    const json one = c.call("blockchain.block.header", {200, 300});
    EXPECT_EQ(one["header"], *chain.header_hex(200));
    EXPECT_EQ(fold(*chain.block_hash(200), one["branch"], 200), one["root"]);
    EXPECT_EQ(one["root"], chain.checkpoint_root());
}

TEST_P(IndexServerProtocol, HistoriesBalancesCoinsAndTransactions) {
    const std::string sh = zelvar::test::script_hash(kScript);
    Client c(server, GetParam());
    // A script with no history has the status null and not the hash of an empty text.
    EXPECT_EQ(c.call("blockchain.scripthash.subscribe", {sh}), nullptr);
    const std::string confirmed = chain.pay(kScript, 7000);
    chain.mine();
    const std::string pending = chain.pay(kScript, 3000);
    zelvar::test::FakeTx chained;
    // The child spends output 0 of pending, which is still unconfirmed, so its own height is -1
    // where pending has 0. Its fee is 3000 - 2500 = 500.
    chained.inputs.push_back({pending, 0, {}, 0xffffffff});
    chained.outputs.push_back({2500, kScript});
    const std::string child = chain.add_tx(zelvar::test::to_hex(zelvar::test::write_tx(chained)));

    // Two pushes come for the changes; the last one carries the status of the full history.
    json push;
    // The status hashes "txid:height:" for each entry in history order. The loop ends at the
    // expected status, after six lines, or when a second passes without one. In the last case push
    // is null and the checks below fail.
    for (int i = 0; i < 6 && (push = c.next(1s)).is_object(); ++i)
        if (push["params"][1] == sha256_hex(confirmed + ":400:" + pending + ":0:" + child + ":-1:"))
            break;
    EXPECT_EQ(push["method"], "blockchain.scripthash.subscribe");
    EXPECT_EQ(c.call("blockchain.scripthash.subscribe", {sh}), push["params"][1]);

    const json history = c.call("blockchain.scripthash.get_history", {sh});
    // A fee is listed for unconfirmed entries only.
    EXPECT_EQ(history, json::parse(R"([{"tx_hash":")" + confirmed + R"(","height":400},)" +
                                   R"({"tx_hash":")" + pending + R"(","height":0,"fee":500},)" +
                                   R"({"tx_hash":")" + child + R"(","height":-1,"fee":500}])"));
    // The unconfirmed part is the net effect of the pending transactions: +3000 from pending,
    // -3000 when the child spends it, +2500 from the child, which makes 2500.
    EXPECT_EQ(c.call("blockchain.scripthash.get_balance", {sh}),
              json({{"confirmed", 7000}, {"unconfirmed", 2500}}));
    // The output of pending is absent because the child spends it. An unconfirmed coin is listed
    // at height 0, even though the child has -1 in the history.
    EXPECT_EQ(c.call("blockchain.scripthash.listunspent", {sh}),
              json::parse(R"([{"tx_hash":")" + confirmed +
                          R"(","tx_pos":0,"height":400,"value":7000},)" + R"({"tx_hash":")" +
                          child + R"(","tx_pos":0,"height":0,"value":2500}])"));

    EXPECT_EQ(c.call("blockchain.transaction.get", {confirmed}), *chain.tx_hex(confirmed));
    EXPECT_EQ(c.call("blockchain.transaction.get", {confirmed, true}),
              json({{"hex", *chain.tx_hex(confirmed)}, {"confirmations", 1}}));
    EXPECT_EQ(c.call("blockchain.scripthash.unsubscribe", {sh}), true);
}

TEST_P(IndexServerProtocol, BroadcastNotifiesTheSubscriberOfThePaidScript) {
    const std::string sh = zelvar::test::script_hash(kScript);
    Client watcher(server, GetParam());
    // call() returns only after the reply, so the subscription is in place before the broadcast.
    watcher.call("blockchain.scripthash.subscribe", {sh});
    Client sender(server, GetParam());
    zelvar::test::FakeTx tx;
    tx.inputs.push_back({chain.block_txids(5)[0], 0, {0x01, 0x02}, 0xffffffff});
    tx.outputs.push_back({12345, kScript});
    const Bytes raw = zelvar::test::write_tx(tx);
    const std::string txid = zelvar::test::txid_of(raw);
    EXPECT_EQ(sender.call("blockchain.transaction.broadcast", {zelvar::test::to_hex(raw)}), txid);
    const json push = watcher.next();
    // The transaction is not mined yet, so its height in the status text is 0.
    EXPECT_EQ(push, json({{"method", "blockchain.scripthash.subscribe"},
                          {"params", {sh, sha256_hex(txid + ":0:")}}}));
    sender.send("blockchain.transaction.broadcast", {"00"});
    EXPECT_TRUE(sender.next().contains("error"));
}

TEST_P(IndexServerProtocol, MerkleProofsFoldToTheHeaderRootAlsoAfterAReorganisation) {
    const std::string a = chain.pay(kScript, 1000), b = chain.pay({0x52}, 1000);
    chain.mine();
    Client c(server, GetParam());
    const json proof = c.call("blockchain.transaction.get_merkle", {a, 400});
    EXPECT_EQ(proof["block_height"], 400);
    // Position 0 is taken by the coinbase, so a, paid first, is at 1.
    EXPECT_EQ(proof["pos"], 1);
    EXPECT_EQ(fold(a, proof["merkle"], 1), merkle_root_of(*chain.header_hex(400)));

    // The new branch starts after 399 and has two blocks, 400 and 401. It holds a at position 2 of
    // block 400, so the same query must now give another position and another root.
    zelvar::test::ForkSpec spec{.copy_timestamps = true,
                                .placements = {{400, 2, *chain.tx_hex(a)}}};
    const int branch = chain.fork(399, 2, spec);
    server.set_branch(branch);
    const json moved = c.call("blockchain.transaction.get_merkle", {a, 400});
    EXPECT_EQ(moved["pos"], 2);
    EXPECT_EQ(fold(a, moved["merkle"], 2), merkle_root_of(*chain.header_hex(400, branch)));
    EXPECT_EQ(c.call("blockchain.headers.subscribe")["height"], 401);

    // b was not put in block 399, and the error has to say so instead of returning a proof.
    c.send("blockchain.transaction.get_merkle", {b, 399});
    const json missing = c.next();
    EXPECT_NE(missing["error"]["message"].get<std::string>().find("not in block"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, IndexServerProtocol, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

} // namespace

namespace {

// Members are public because the probes in fault_rows() are lambdas outside the class that get the
// fixture as an argument.
class IndexServerControls : public ::testing::Test {
  public:
    // Both payments come before the single mine(), so a and b share block 400. The server member
    // already exists when this body runs.
    IndexServerControls() {
        a = chain.pay(kScript, 1000);
        b = chain.pay(kScript, 2000);
        chain.mine();
    }
    zelvar::test::IndexServerOptions options() {
        zelvar::test::IndexServerOptions o;
        o.host = "127.0.0.2";
        // The OversizedLine probe expects exactly this length.
        o.oversized_line_bytes = 100'000;
        return o;
    }
    const std::string sh = zelvar::test::script_hash(kScript);
    FakeChain chain;
    std::string a, b;
    IndexServer server{chain, options()};
};

TEST_F(IndexServerControls, MiningPushesTheTipAndStatusOnceToEverySubscriber) {
    Client one(server, false), two(server, false);
    for (Client* c : {&one, &two}) {
        c->call("blockchain.headers.subscribe");
        c->call("blockchain.scripthash.subscribe", {sh});
    }
    const std::string paid = chain.pay(kScript, 500);
    // The new payment is unmined and has height 0 in the status. After the mine() below the same
    // entry reads 401, which changes the hash again.
    for (Client* c : {&one, &two})
        EXPECT_EQ(c->next()["params"][1], sha256_hex(a + ":400:" + b + ":400:" + paid + ":0:"));
    chain.mine();
    for (Client* c : {&one, &two}) {
        // The tip and status pushes may come in either order. Two different names in the set mean
        // one of each, and the silence checked afterwards means there is no third.
        std::set<std::string> methods;
        for (int i = 0; i < 2; ++i) {
            const json push = c->next();
            methods.insert(push.value("method", ""));
            if (push["method"] == "blockchain.headers.subscribe")
                EXPECT_EQ(push["params"][0],
                          json({{"hex", *chain.header_hex(401)}, {"height", 401}}));
            else
                EXPECT_EQ(push["params"][1],
                          sha256_hex(a + ":400:" + b + ":400:" + paid + ":401:"));
        }
        EXPECT_EQ(methods.size(), 2u);
        EXPECT_FALSE(c->line(150ms));
    }

    // On demand, even without a change.
    server.notify_tip();
    EXPECT_EQ(one.next()["params"][0]["height"], 401);
    EXPECT_EQ(two.next()["params"][0]["height"], 401);
    server.notify_status(sh);
    EXPECT_EQ(two.next()["params"][0], sh);
    EXPECT_EQ(one.next()["params"][0], sh);
    EXPECT_FALSE(one.line(100ms));
}

TEST_F(IndexServerControls, DelayedSilencedAndOverriddenAnswers) {
    Client c(server, false);
    server.delay("blockchain.scripthash.get_balance", 300ms);
    server.silence("blockchain.relayfee");
    server.override_reply("blockchain.transaction.broadcast",
                          {{"error", {{"code", 1}, {"message", "dust output"}}}});
    const auto sent = std::chrono::steady_clock::now();
    c.send("blockchain.scripthash.get_balance", {sh});
    const int balance_id = c.last_id();
    c.send("blockchain.relayfee");
    c.send("server.ping");
    // The ping was sent last and is answered first: a delay on one method does not hold back the
    // others, and the silenced method gives no line at all.
    EXPECT_EQ(c.next()["id"], c.last_id());
    const json balance = c.next();
    EXPECT_EQ(balance["id"], balance_id);
    // The clock was read before sending, so the time measured cannot be shorter than the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_FALSE(c.line(100ms));
    // A silenced request is still logged, so a test can check that it arrived.
    EXPECT_EQ(server.requests()[0][1]["method"], "blockchain.relayfee");

    c.send("blockchain.transaction.broadcast", {"00"});
    EXPECT_EQ(c.next()["error"]["message"], "dust output");
    c.send("blockchain.transaction.broadcast", {"00"}); // one-off: the fixture answers again
    EXPECT_NE(c.next()["error"]["message"], "dust output");
}

TEST_F(IndexServerControls, LinesDropsAndRestartsOnTheSamePort) {
    Client c(server, false);
    c.call("server.ping");
    server.send_line("{\"raw\":true}");
    EXPECT_EQ(*c.line(), "{\"raw\":true}");
    server.drop_connections();
    // Returns without a line as soon as the close is seen, not after the full three seconds.
    EXPECT_FALSE(c.line());

    const int port = server.port();
    server.stop();
    EXPECT_THROW(Client(server, false), std::runtime_error);
    server.start();
    EXPECT_EQ(server.port(), port);
    Client again(server, false);
    EXPECT_EQ(again.call("server.ping"), nullptr);
    // The two are c and again. The refused attempt in between never reached the server and is not
    // counted.
    EXPECT_EQ(server.requests().size(), 2u); // connection numbers go on after a restart
}

// One row per switch: a probe that is true when the fault shows on the wire.
struct FaultRow {
    Fault fault;
    const char* name;
    // Called once with the fault set and once after it is cleared, each time on a new connection.
    // It must be false in the second case, and it may not rely on what the first call left behind
    // in the chain.
    std::function<bool(IndexServerControls&, Client&)> shows;
};

// Rebuilds the status from a history reply, for comparison with the one the server gives. An empty
// history yields the hash of an empty text here while the server answers null, so it suits only
// non-empty ones.
std::string status_of(const json& history) {
    std::string text;
    for (const auto& item : history)
        text += item["tx_hash"].get<std::string>() + ":" + item["height"].dump() + ":";
    return sha256_hex(text);
}

// A header is 80 bytes or 160 hex digits, and digits 8 to 71 hold the hash of the block before it.
// Each header after the first is compared with the double SHA-256 of its predecessor, so a single
// header gives true.
bool links(const std::string& hex) {
    for (size_t at = 160; at < hex.size(); at += 160) {
        const Bytes prev = zelvar::test::sha256d(zelvar::test::from_hex(hex.substr(at - 160, 160)));
        if (zelvar::test::from_hex(hex.substr(at + 8, 64)) != prev)
            return false;
    }
    return true;
}

// contains() has to come first, because reading a missing key from a const json object is
// undefined behaviour.
bool proves(const FakeChain& chain, const json& r, int height) {
    return r.contains("root") && r["root"] == chain.checkpoint_root() &&
           fold(*chain.block_hash(height), r["branch"], static_cast<size_t>(height)) == r["root"];
}

// The table is built on the first call and shared from then on. The probes capture nothing and get
// the fixture and client as arguments.
const std::vector<FaultRow>& fault_rows() {
    using T = IndexServerControls;
    static const std::vector<FaultRow> rows = {
        {Fault::WrongCheckpointRoot, "WrongCheckpointRoot",
         [](T& t, Client& c) {
             return c.call("blockchain.block.header", {200, 300})["root"] !=
                    t.chain.checkpoint_root();
         }},
        {Fault::BranchForWrongHeight, "BranchForWrongHeight",
         [](T& t, Client& c) {
             const json r = c.call("blockchain.block.header", {200, 300});
             // The branch is a genuine one for block 201, so it reaches the root from there but
             // not from the 200 that was asked for.
             return !proves(t.chain, r, 200) &&
                    fold(*t.chain.block_hash(201), r["branch"], 201) == r["root"];
         }},
        {Fault::ProvenChunkBrokenLink, "ProvenChunkBrokenLink",
         [](T& t, Client& c) {
             const json r = c.call("blockchain.block.headers", {154, 147, 300});
             // The proof for 300 still holds although the headers do not link up, so checking the
             // proof alone would not reveal this fault.
             return !links(r["hex"]) && proves(t.chain, r, 300);
         }},
        {Fault::UnrelatedChunkWhileUnverified, "UnrelatedChunkWhileUnverified",
         [](T& t, Client& c) {
             const json r = c.call("blockchain.block.headers", {154, 147, 300});
             // 147 headers were asked for and 146 come back, with a proof for 299, which is 154 +
             // 146 - 1.
             return r["count"] == 146 && proves(t.chain, r, 299);
         }},
        {Fault::ExtraHeaders, "ExtraHeaders",
         [](T&, Client& c) {
             return c.call("blockchain.block.headers", {10, 5, 0})["hex"]
                        .get<std::string>()
                        .size() == 6 * 160;
         }},
        {Fault::NoProof, "NoProof",
         [](T&, Client& c) {
             return !c.call("blockchain.block.headers", {154, 147, 300}).contains("root") &&
                    !c.call("blockchain.block.header", {200, 300}).contains("branch");
         }},
        {Fault::TipAtCheckpoint, "TipAtCheckpoint",
         [](T&, Client& c) { return c.call("blockchain.headers.subscribe")["height"] == 300; }},
        {Fault::UnknownReplyId, "UnknownReplyId",
         [](T&, Client& c) {
             c.send("server.ping");
             return c.next()["id"] != c.last_id();
         }},
        {Fault::NonObjectLine, "NonObjectLine",
         [](T&, Client& c) {
             c.call("server.version", {"4.2.7", "1.4"});
             // call() has consumed the handshake reply, so this is the line after it. If none
             // comes, the empty optional differs from the text and the probe is false.
             return c.line(200ms) == "[1,2]";
         }},
        {Fault::NonJsonLine, "NonJsonLine",
         [](T&, Client& c) {
             c.send("server.ping");
             const bool junk = c.next().is_discarded();
             // The junk line precedes the real reply, and the last ping shows that it comes only
             // once. Without the fault the first line is the reply itself, and the && stops before
             // another read would wait in vain.
             return junk && c.next()["id"] == c.last_id() && c.call("server.ping") == nullptr;
         }},
        {Fault::OversizedLine, "OversizedLine",
         [](T&, Client& c) {
             c.send("server.ping");
             return c.line()->size() == 100'000;
         }},
        {Fault::Silent, "Silent",
         [](T& t, Client& c) {
             c.send("server.ping");
             // back() is the newest connection, this one. Its single logged request shows that the
             // ping arrived and was left unanswered.
             return !c.line(300ms) && t.server.requests().back().size() == 1;
         }},
        {Fault::CloseAfterHandshake, "CloseAfterHandshake",
         [](T&, Client& c) {
             c.call("server.version", {"4.2.7", "1.4"});
             c.send("server.ping");
             return !c.line(300ms);
         }},
        {Fault::WrongHeightHeader, "WrongHeightHeader",
         [](T& t, Client& c) {
             return c.call("blockchain.block.header", {320}) == *t.chain.header_hex(321);
         }},
        {Fault::BroadcastWrongTxid, "BroadcastWrongTxid",
         [](T& t, Client& c) {
             zelvar::test::FakeTx tx;
             tx.inputs.push_back({t.chain.block_txids(7)[0], 0, {}, 0xffffffff});
             tx.outputs.push_back({100, kScript});
             const Bytes raw = zelvar::test::write_tx(tx);
             // The expected id is computed here from the bytes sent, not taken from the server.
             // This payment also adds to the history of kScript, so the history probes further
             // down compare live answers with each other.
             return c.call("blockchain.transaction.broadcast", {zelvar::test::to_hex(raw)}) !=
                    zelvar::test::txid_of(raw);
         }},
        {Fault::DuplicateHistory, "DuplicateHistory",
         [](T& t, Client& c) {
             const json h = c.call("blockchain.scripthash.get_history", {t.sh});
             return h.size() > 1 && h[0] == h[1];
         }},
        {Fault::HistoryStatusMismatch, "HistoryStatusMismatch",
         [](T& t, Client& c) {
             const json status = c.call("blockchain.scripthash.subscribe", {t.sh});
             return status_of(c.call("blockchain.scripthash.get_history", {t.sh})) != status;
         }},
        {Fault::StatusRace, "StatusRace",
         [](T& t, Client& c) {
             // A status push has to arrive between the request and its reply, and the history in
             // the reply must match the pushed status, not the earlier one. Without the fault the
             // first line is the reply, and the second next() waits out its three seconds.
             const json before = c.call("blockchain.scripthash.subscribe", {t.sh});
             c.send("blockchain.scripthash.get_history", {t.sh});
             const json push = c.next();
             const json reply = c.next();
             return push.value("method", "") == "blockchain.scripthash.subscribe" &&
                    push["params"][1] != before && push["params"][1] == status_of(reply["result"]);
         }},
        {Fault::TxHashMismatch, "TxHashMismatch",
         [](T& t, Client& c) {
             const std::string hex = c.call("blockchain.transaction.get", {t.a});
             return zelvar::test::txid_of(zelvar::test::from_hex(hex)) != t.a;
         }},
        {Fault::MerkleMismatch, "MerkleMismatch",
         [](T& t, Client& c) {
             const json r = c.call("blockchain.transaction.get_merkle", {t.a, 400});
             // a was mined into block 400 by the fixture, so that header holds the root a correct
             // branch would reach.
             return fold(t.a, r["merkle"], r["pos"]) != merkle_root_of(*t.chain.header_hex(400));
         }},
    };
    return rows;
}

TEST_F(IndexServerControls, EveryFaultShowsOnTheWireUntilCleared) {
    // A row added to the table changes this count, so the two are edited together.
    ASSERT_EQ(fault_rows().size(), 20u);
    for (const FaultRow& row : fault_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(zelvar::test::fault_from_name(row.name), row.fault);
        server.set_fault(row.fault);
        {
            // The inner scope closes this connection before the faults are cleared, and the second
            // probe opens a new one. Some faults show right after the handshake, so an old
            // connection would not do.
            Client c(server, false);
            EXPECT_TRUE(row.shows(*this, c));
        }
        server.clear_faults();
        Client c(server, false);
        EXPECT_FALSE(row.shows(*this, c));
    }
    // An unknown name gives an empty result, not some default fault.
    EXPECT_FALSE(zelvar::test::fault_from_name("NoSuchFault"));
}

} // namespace
