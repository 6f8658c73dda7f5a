/*
 * Drives asio callback chains on one I/O thread, which the constructor starts and stop() joins.
 * The scheduling methods post their work to that thread, so slots, spares and connections need no
 * lock. A connection passes through its start timer, name lookup, TCP connect, optional SOCKS
 * exchange and optional TLS handshake, and later carries framed messages and their answers.
 * Results come back through counters and a first failure text under mutex_, which the check
 * methods turn into FusionError. Connections have to be scheduled before submissions, because a
 * message without a slot counts as failed.
 */
#include "zelvar_plugins/quorral/covert.h"

#include <functional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "zelvar/crypto/random.h"
#include "zelvar_plugins/quorral/connection.h"
#include "zelvar_plugins/quorral/protocol.h"

namespace zelvar::plugins::quorral {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A uniformly random offset in [0, seconds] from the secure source.
CovertSubmitter::Clock::duration random_offset(double seconds) {
    uint64_t r = 0;
    system_random().fill(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    // The top 53 bits fill a double's mantissa exactly, so f lies in [0, 1). With r = 2^63, f is
    // 0.5 and a window of 10 seconds gives an offset of 5 seconds.
    double f = static_cast<double>(r >> 11) / static_cast<double>(uint64_t(1) << 53);
    return std::chrono::duration_cast<CovertSubmitter::Clock::duration>(
        std::chrono::duration<double>(f * std::max(0.0, seconds)));
}

CovertSubmitter::Clock::duration covert_seconds(double s) {
    return std::chrono::duration_cast<CovertSubmitter::Clock::duration>(
        std::chrono::duration<double>(s));
}

} // namespace

// Everything below runs on the I/O thread, except construction and destruction.
struct CovertSubmitter::Impl {
    // Handlers capture the shared pointer, so a connection outlives its removal from slots or
    // spares until its last handler has run.
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(asio::io_context& io, asio::ssl::context& ctx)
            : stream(io, ctx), timer(io), deadline(io), resolver(io) {}
        asio::ssl::stream<tcp::socket> stream;
        asio::steady_timer timer;
        asio::steady_timer deadline;
        tcp::resolver resolver;
        // Holds both outgoing and incoming bytes, so a connection can have only one write or read
        // under way at a time.
        bytes buffer;
        bool connected = false;
        bool dead = false;
        bool in_use = false; // a spare that took over a slot

        void close() {
            // Set before the cancellations, because a handler that was already queued with success
            // still runs afterwards; the handlers test this flag next to their error code.
            dead = true;
            connected = false;
            error_code ec;
            timer.cancel(ec);
            deadline.cancel(ec);
            resolver.cancel();
            stream.next_layer().close(ec);
        }
    };
    using ConnPtr = std::shared_ptr<Conn>;
    using Done = std::function<void(bool ok)>;

    CovertSubmitter& owner;
    std::string host;
    uint32_t port;
    bool ssl;
    std::optional<ProxySettings> tor;
    size_t num_slots;
    double submit_window;
    double submit_timeout;

    // Declared before the timer and the connection lists, so that it is destroyed after them.
    asio::io_context io;
    // Keeps io.run() from returning while nothing is scheduled yet.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    asio::steady_timer stop_timer{io};
    std::vector<ConnPtr> slots;  // the connection serving each slot
    std::vector<ConnPtr> spares; // not yet given to a slot
    // Compared with spare_count: up to that many failed connections are tolerated.
    size_t failed_connects = 0;
    int spare_count = 0;

    Impl(CovertSubmitter& owner, std::string host, uint32_t port, bool ssl,
         std::optional<ProxySettings> tor, size_t num_slots, double submit_window,
         double submit_timeout)
        : owner(owner), host(std::move(host)), port(port), ssl(ssl), tor(std::move(tor)),
          num_slots(num_slots), submit_window(submit_window), submit_timeout(submit_timeout) {
        configure_fusion_tls(ctx.native_handle());
    }

    // Recounts from the lists and copies the totals to the owner, so it has to follow each change
    // of a connection's state. With 10 slots of which 8 are up and one connected spare, 2 are down
    // and 1 is uncovered.
    void publish() {
        size_t slots_up = 0, spares_up = 0, uncovered = 0;
        for (const ConnPtr& c : slots)
            if (c->connected)
                ++slots_up;
        for (const ConnPtr& c : spares)
            if (c->connected)
                ++spares_up;
        size_t down = slots.size() - slots_up;
        uncovered = down > spares_up ? down - spares_up : 0;
        MutexLock lock(owner.mutex_);
        owner.connected_slots_ = slots_up;
        owner.connected_spares_ = spares_up;
        owner.uncovered_slots_ = uncovered;
    }

    // ---- Byte exchanges over the plain or the TLS layer ----

    template <class Handler> void write(const ConnPtr& c, bool tls, Handler handler) {
        // This is only a view of the connection's buffer: the captured c keeps the storage alive,
        // and the buffer must stay unchanged until the handler runs.
        auto buf = asio::buffer(c->buffer);
        if (tls)
            asio::async_write(c->stream, buf, [c, handler](error_code ec, size_t) { handler(ec); });
        else
            asio::async_write(c->stream.next_layer(), buf,
                              [c, handler](error_code ec, size_t) { handler(ec); });
    }

    template <class Handler> void read(const ConnPtr& c, bool tls, size_t n, Handler handler) {
        // Sizes the buffer to exactly n, which discards the previous content; async_read then
        // completes only when it is full or on an error.
        c->buffer.assign(n, 0);
        auto buf = asio::buffer(c->buffer);
        if (tls)
            asio::async_read(c->stream, buf, [c, handler](error_code ec, size_t) { handler(ec); });
        else
            asio::async_read(c->stream.next_layer(), buf,
                             [c, handler](error_code ec, size_t) { handler(ec); });
    }

    // Sends `out`, then reads exactly `n` bytes on the plain layer; `handler(ok)`.
    void exchange(const ConnPtr& c, bytes out, size_t n, std::function<void(bool)> handler) {
        c->buffer = std::move(out);
        write(c, false, [this, c, n, handler](error_code ec) {
            if (ec || c->dead)
                return handler(false);
            read(c, false, n, [c, handler](error_code ec2) { handler(!ec2 && !c->dead); });
        });
    }

    // ---- Connecting ----

    void schedule_connect(const ConnPtr& c, Clock::time_point at, double timeout) {
        c->timer.expires_at(at);
        c->timer.async_wait([this, c, timeout](error_code ec) {
            if (ec || c->dead)
                return;
            // The time limit starts when the connection does, not when it is scheduled, and spans
            // lookup, proxy exchange and handshake together.
            c->deadline.expires_after(covert_seconds(timeout));
            c->deadline.async_wait([c](error_code ec2) {
                // Closing makes the pending operation end with an error, which reaches the
                // callback of connect() as a failure. The test of connected covers an expiry
                // already queued when the connection succeeded.
                if (!ec2 && !c->connected)
                    c->close();
            });
            connect(c, [this, c](bool ok) {
                error_code ignored;
                c->deadline.cancel(ignored);
                if (ok) {
                    c->connected = true;
                } else {
                    c->close();
                    // With 2 spares the first two failures are absorbed and the third fails the
                    // whole submitter, since the connections left can no longer cover every slot.
                    if (++failed_connects > static_cast<size_t>(spare_count))
                        owner.fail("too many covert connections failed");
                }
                publish();
            });
        });
    }

    void connect(const ConnPtr& c, Done done) {
        // With a proxy only the proxy's own name is looked up here; the server's name travels
        // inside the SOCKS request.
        std::string dial_host = tor ? tor->host : host;
        std::string dial_port = tor ? tor->port : std::to_string(port);
        c->resolver.async_resolve(
            dial_host, dial_port,
            [this, c, done](error_code ec, tcp::resolver::results_type results) {
                if (ec || c->dead)
                    return done(false);
                // Tries the resolved endpoints in turn until one accepts.
                asio::async_connect(c->stream.next_layer(), results,
                                    [this, c, done](error_code ec2, const tcp::endpoint&) {
                                        if (ec2 || c->dead)
                                            return done(false);
                                        if (tor)
                                            socks(c, done);
                                        else
                                            tls(c, done);
                                    });
            });
    }

    void socks(const ConnPtr& c, Done done) {
        // Fresh credentials: Tor gives every connection a circuit of its own.
        ProxySettings p = isolated_tor_settings(*tor);
        bytes login, request;
        // Both messages are built before anything is sent, so a value that cannot be encoded ends
        // the attempt at once. The exceptions are caught here and in the handlers because one that
        // left a handler would pass through io.run() and terminate the program.
        try {
            login = socks5::auth_request(p.user, p.password);
            request = socks5::connect_request(host, static_cast<int>(port));
        } catch (const socks5::Socks5Error&) {
            return done(false);
        }
        exchange(c, socks5::greeting(true), 2, [this, c, done, login, request](bool ok) {
            uint8_t method = 0xff;
            try {
                if (ok)
                    method = socks5::parse_method_choice(c->buffer, true);
            } catch (const socks5::Socks5Error&) {
                ok = false;
            }
            if (!ok)
                return done(false);
            // Shared continuation for both proxy answers: it runs directly when no login is asked
            // for, or after the login was accepted.
            auto after_auth = [this, c, done, request](bool ok2) {
                if (!ok2)
                    return done(false);
                exchange(c, request, socks5::CONNECT_REPLY_HEAD, [this, c, done](bool ok3) {
                    size_t rest = 0;
                    try {
                        if (ok3)
                            rest = socks5::connect_reply_remaining(c->buffer);
                    } catch (const socks5::Socks5Error&) {
                        ok3 = false;
                    }
                    if (!ok3)
                        return done(false);
                    // The reply's length depends on the address in it, so the head tells how much
                    // is left. The rest has to be drained, or the TLS handshake would take those
                    // bytes for the server's first record.
                    read(c, false, rest, [this, c, done](error_code ec) {
                        if (ec || c->dead)
                            return done(false);
                        tls(c, done);
                    });
                });
            };
            if (method != socks5::METHOD_USER_PASSWORD)
                return after_auth(true);
            exchange(c, login, 2, [c, after_auth](bool ok2) {
                try {
                    if (ok2)
                        socks5::parse_auth_reply(c->buffer);
                } catch (const socks5::Socks5Error&) {
                    ok2 = false;
                }
                after_auth(ok2);
            });
        });
    }

    void tls(const ConnPtr& c, Done done) {
        if (!ssl)
            return done(true);
        SSL* s = c->stream.native_handle();
        // The first call names the host in the handshake, the second makes verification compare
        // the certificate with it. Both must come before the handshake starts.
        SSL_set_tlsext_host_name(s, host.c_str());
        SSL_set1_host(s, host.c_str());
        c->stream.async_handshake(asio::ssl::stream_base::client,
                                  [c, done](error_code ec) { done(!ec && !c->dead); });
    }

    // ---- Submitting ----

    // The connection for slot i: its own, or a connected spare that takes its place.
    ConnPtr connection_for(size_t i) {
        if (slots[i]->connected)
            return slots[i];
        for (auto it = spares.begin(); it != spares.end(); ++it) {
            if ((*it)->connected && !(*it)->in_use) {
                // Copied before the erase, which invalidates the iterator. The spare then stays in
                // the slot for later messages too, and no longer counts as a spare in publish().
                ConnPtr spare = *it;
                spare->in_use = true;
                spares.erase(it);
                slots[i]->close();
                slots[i] = spare;
                return spare;
            }
        }
        return nullptr;
    }

    // Each scheduled message ends in exactly one finish(), whether it goes through at once, on the
    // retry or not at all; pending_submissions_ relies on this.
    void submit(size_t i, bytes message, Clock::time_point at, bool retry) {
        ConnPtr waiter = slots[i];
        auto timer = std::make_shared<asio::steady_timer>(io);
        timer->expires_at(at);
        // The handler holds the timer's own shared pointer, as destroying the timer would cancel
        // the wait.
        timer->async_wait([this, i, message = std::move(message), timer, retry](error_code ec) {
            if (ec)
                return finish(false);
            // Chosen when the timer fires, not when the message is scheduled, so a connection lost
            // in between can still be replaced.
            ConnPtr c = connection_for(i);
            if (!c)
                return finish(false);
            send_one(c, message, [this, i, message, c, retry](bool ok) {
                if (ok)
                    return finish(true);
                // Marks the slot as down, so that the second attempt makes connection_for() look
                // for a spare. Passing false for retry limits a message to two attempts.
                c->close();
                if (retry) // once more on a spare, at once
                    return submit(i, message, Clock::now(), false);
                finish(false);
            });
        });
    }

    // Writes one frame and reads one frame back under a single time limit. Buffer and deadline
    // belong to the connection, so a slot's next message must wait until this one has ended; on
    // success the connection stays open for it.
    void send_one(const ConnPtr& c, const bytes& message, Done done) {
        c->deadline.expires_after(covert_seconds(submit_timeout));
        c->deadline.async_wait([c](error_code ec) {
            if (!ec)
                c->close();
        });
        auto finished = [c, done](bool ok) {
            error_code ignored;
            c->deadline.cancel(ignored);
            done(ok);
        };
        c->buffer = encode_frame(message);
        write(c, ssl, [this, c, finished](error_code ec) {
            if (ec || c->dead)
                return finished(false);
            read(c, ssl, FRAME_HEADER_SIZE, [this, c, finished](error_code ec2) {
                uint32_t length = 0;
                try {
                    // The announced length is checked against the limit before read() allocates a
                    // buffer of that size.
                    if (!ec2 && !c->dead)
                        length = parse_frame_header(c->buffer, MAX_COVERT_FRAME);
                    else
                        return finished(false);
                } catch (const FusionError&) {
                    return finished(false);
                }
                read(c, ssl, length, [c, finished](error_code ec3) {
                    if (ec3 || c->dead)
                        return finished(false);
                    pb::CovertResponse response;
                    // Only a response that parses and carries the ok field counts; an answer of
                    // another kind fails the attempt.
                    bool ok = response.ParseFromArray(c->buffer.data(),
                                                      static_cast<int>(c->buffer.size())) &&
                              response.has_ok();
                    finished(ok);
                });
            });
        });
    }

    void finish(bool ok) {
        {
            // The lock ends with this block because fail() and publish() take the same mutex
            // themselves. The test keeps the unsigned counter from wrapping below zero.
            MutexLock lock(owner.mutex_);
            if (owner.pending_submissions_ > 0)
                --owner.pending_submissions_;
        }
        if (!ok)
            owner.fail("covert submission failed");
        owner.settled_.notify_all();
        publish();
    }

    void close_all() {
        error_code ignored;
        stop_timer.cancel(ignored);
        for (ConnPtr& c : slots)
            c->close();
        for (ConnPtr& c : spares)
            c->close();
        // With everything closed, each slot now counts as uncovered, so a later check_connected()
        // throws.
        publish();
    }
};

CovertSubmitter::CovertSubmitter(std::string host, uint32_t port, bool ssl,
                                 std::optional<ProxySettings> tor, size_t num_slots,
                                 double submit_window, double submit_timeout)
    : impl_(std::make_unique<Impl>(*this, std::move(host), port, ssl, std::move(tor), num_slots,
                                   submit_window, submit_timeout)) {
    // Started in the body, when impl_ and the members that the thread uses are already
    // constructed.
    thread_ = std::thread([this] { impl_->io.run(); });
}

// Joins the thread before impl_, which it runs on, is destroyed.
CovertSubmitter::~CovertSubmitter() { stop(); }

void CovertSubmitter::fail(const std::string& text) {
    {
        MutexLock lock(mutex_);
        // Keeps the first cause; later failures are often mere consequences of it.
        if (!failure_)
            failure_ = text;
    }
    settled_.notify_all();
}

void CovertSubmitter::schedule_connections(Clock::time_point start, double window, int spares,
                                           double timeout) {
    {
        MutexLock lock(mutex_);
        // Set before the work is posted, so that a check_connected() that runs ahead of the I/O
        // thread does not see zero uncovered slots and pass.
        uncovered_slots_ = impl_->num_slots;
    }
    asio::post(impl_->io, [this, start, window, spares, timeout] {
        Impl& d = *impl_;
        d.spare_count = spares;
        // With 10 slots and 3 spares, indices 0 to 9 become slots and 10 to 12 spares, each with
        // its own random start. A negative number of spares counts as none.
        for (size_t i = 0; i < d.num_slots + static_cast<size_t>(std::max(0, spares)); ++i) {
            auto c = std::make_shared<Impl::Conn>(d.io, d.ctx);
            (i < d.num_slots ? d.slots : d.spares).push_back(c);
            d.schedule_connect(c, start + random_offset(window), timeout);
        }
        d.publish();
    });
}

size_t CovertSubmitter::connected_slots() const {
    MutexLock lock(mutex_);
    return connected_slots_;
}

size_t CovertSubmitter::connected_spares() const {
    MutexLock lock(mutex_);
    return connected_spares_;
}

void CovertSubmitter::check_ok() const {
    MutexLock lock(mutex_);
    if (failure_)
        throw FusionError("Covert submitter failed: " + *failure_);
}

void CovertSubmitter::check_connected() const {
    // Comes before the lock because check_ok() takes the mutex itself.
    check_ok();
    MutexLock lock(mutex_);
    if (uncovered_slots_ > 0)
        throw FusionError("Covert connections were not all established");
}

void CovertSubmitter::check_done(Clock::time_point wait_until) const {
    {
        UniqueLock lock(mutex_);
        // The loop absorbs spurious wake-ups and ends early on a failure. With the default
        // wait_until, the clock's epoch, the wait times out at once and only the present state is
        // checked.
        while (pending_submissions_ > 0 && !failure_)
            if (settled_.wait_until(lock.native(), wait_until) == std::cv_status::timeout)
                break;
    }
    check_ok();
    MutexLock lock(mutex_);
    if (pending_submissions_ > 0)
        throw FusionError("Covert submissions were not all completed");
}

void CovertSubmitter::set_stop_time(Clock::time_point t) {
    asio::post(impl_->io, [this, t] {
        // Setting a new expiry cancels the earlier wait with an error, so a second call moves the
        // stop time instead of adding one.
        impl_->stop_timer.expires_at(t);
        impl_->stop_timer.async_wait([this](error_code ec) {
            if (!ec)
                impl_->close_all();
        });
    });
}

void CovertSubmitter::schedule_submissions(Clock::time_point t,
                                           std::vector<std::optional<bytes>> messages) {
    size_t count = 0;
    for (const auto& m : messages)
        if (m)
            ++count;
    {
        MutexLock lock(mutex_);
        // Counted before posting, so that a check_done() right after this call already sees the
        // messages as outstanding.
        pending_submissions_ += count;
    }
    asio::post(impl_->io, [this, t, messages = std::move(messages)] {
        Impl& d = *impl_;
        for (size_t i = 0; i < messages.size() && i < d.slots.size(); ++i)
            if (messages[i])
                d.submit(i, *messages[i], t + random_offset(d.submit_window), true);
        // Messages beyond the last slot were counted too and must be settled: with 3 slots and 5
        // messages, indices 3 and 4 fail here.
        for (size_t i = d.slots.size(); i < messages.size(); ++i)
            if (messages[i])
                d.finish(false);
    });
}

void CovertSubmitter::stop() {
    // Later calls return at once, so the explicit stop and the destructor's can both happen. It
    // must not run on the I/O thread, which cannot join itself.
    if (stopped_.exchange(true))
        return;
    asio::post(impl_->io, [this] {
        impl_->close_all();
        impl_->work.reset();
        // Makes run() return without waiting for the cancelled handlers, so outstanding
        // submissions are not settled after this.
        impl_->io.stop();
    });
    if (thread_.joinable())
        thread_.join();
}

} // namespace zelvar::plugins::quorral
