// The header chain as the network follows it: start-up, the checkpoint proof, tips, chunks,
// the search for a fork point and the catch-up.
//
// Everything here runs in the network thread under interface_lock, apart from the readers of
// the followed chain, which take that lock themselves.

#include <algorithm>

#include "zelvar/crypto/hash.h"
#include "zelvar/network/network.h"

namespace zelvar {

namespace {

// Keeps the local header chains in step with what the connected servers report. A tip enters at
// on_notify_header; a server in verification mode must first prove the checkpoint, after which
// process_latest_tip accepts the tip, starts a catch-up or starts a search for the fork point.
// Requests leave without a callback, and on_block_headers and on_header take the answers, move the
// server's mode and search state on and send the next request. That state lives on the Interface,
// while chains, verified servers and requested chunks are shared. init_headers must run first,
// since the other steps compare heights with checkpoint_height_.
constexpr int CHUNK_SIZE = 2016;
// The verification request covers the checkpoint and the 146 headers below it, enough for the
// difficulty rules of the first headers above it.
constexpr int VERIFICATION_SPAN = 147;

// Lists the chain heights for the log in order of base height, the map's key: chains based at 0
// and 700 with heights 800 and 790 give [800,790].
std::string heights_text(const std::map<int, std::shared_ptr<Blockchain>>& chains) {
    std::vector<int> heights;
    for (const auto& [base, chain] : chains)
        heights.push_back(chain->height());
    return json(heights).dump();
}

// Null, or empty text, object or list: a header answer with nothing in it.
bool empty_result(const json& result) {
    return result.is_null() ||
           ((result.is_string() || result.is_object() || result.is_array()) && result.empty());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and the followed chain

// Runs before any server connects, so a test driving passes and the thread start alike.
void Network::init_headers() {
    // The chains must be read first: both the check of the stored index and the look at the
    // checkpoint header go through find_blockchain.
    read_blockchains(*config_, net(), options_.clock);
    checkpoint_height_ = net().VERIFICATION_BLOCK_HEIGHT;
    const json index = config_->get("blockchain_index", 0);
    blockchain_index_ = index.is_number_integer() ? index.get<int>() : 0;
    // A fork file removed since the index was stored leaves the main chain to follow.
    if (!find_blockchain(blockchain_index_))
        blockchain_index_ = 0;
    // A main chain that already holds the checkpoint header counts as verified, so on_chunk_answer
    // does not call init_headers_file on it when a server proves the checkpoint.
    if (auto main = find_blockchain(0); main && main->read_header(checkpoint_height_))
        verified_checkpoint_ = true;
}

// Needs interface_lock. The main server's chain wins over the stored index and is written back to
// it, so the same chain stays followed after that server is gone. This is why a const method
// changes blockchain_index_.
std::shared_ptr<Blockchain> Network::blockchain_locked() const {
    if (interface_ && interface_->search.blockchain)
        blockchain_index_ = interface_->search.blockchain->base_height();
    return find_blockchain(blockchain_index_);
}

std::shared_ptr<Blockchain> Network::blockchain() const {
    InterfaceLock lock(*this);
    return blockchain_locked();
}

int Network::blockchain_index() const {
    InterfaceLock lock(*this);
    // Called for its side effect: until then the index may still name the chain of an earlier main
    // server.
    blockchain_locked();
    return blockchain_index_;
}

bool Network::has_main_interface() const {
    InterfaceLock lock(*this);
    return interface_ != nullptr;
}

std::shared_ptr<Blockchain> Network::main_interface_blockchain() const {
    InterfaceLock lock(*this);
    return interface_ ? interface_->search.blockchain : nullptr;
}

// A height in range can still have no usable hash, since the header file is sparse at and below
// the checkpoint. An empty text or 64 zeros therefore gives nullopt, like a height outside the
// chain.
std::optional<std::string> Network::get_block_hash(int height) const {
    auto chain = blockchain();
    if (!chain || height < 0 || height > chain->height())
        return std::nullopt;
    std::string hash = chain->get_hash(height);
    if (hash.empty() || hash == std::string(64, '0'))
        return std::nullopt;
    return hash;
}

// Only the lookup runs under the lock; the shared pointer keeps the chain alive while its height
// is read. Without a chain the height is 0.
int Network::get_local_height() const {
    auto chain = blockchain();
    return chain ? chain->height() : 0;
}

// Groups the servers by the base height of the chain they are on. Chains without a server are left
// out, and so are servers whose search has no chain yet.
std::map<int, std::vector<std::shared_ptr<Interface>>> Network::get_blockchains() const {
    InterfaceLock lock(*this);
    std::map<int, std::vector<std::shared_ptr<Interface>>> out;
    for (const auto& [base, chain] : blockchains()) {
        std::vector<std::shared_ptr<Interface>> on_chain;
        for (const auto& [key, interface] : interfaces_)
            if (interface->search.blockchain == chain)
                on_chain.push_back(interface);
        if (!on_chain.empty())
            out[base] = std::move(on_chain);
    }
    return out;
}

// Stores the choice, makes the first server found on that chain the main one and passes the
// resulting server on to set_parameters. An unknown base height throws before anything is changed.
void Network::follow_chain(int base_height) {
    auto chain = find_blockchain(base_height);
    if (!chain)
        throw Error("blockchain not found");
    // Filled under the lock but used after its block has ended. It stays empty without a main
    // server, and then set_parameters is not called.
    std::optional<Parameters> main;
    {
        InterfaceLock lock(*this);
        blockchain_index_ = base_height;
        config_->set_key("blockchain_index", base_height);
        for (const auto& [key, interface] : interfaces_)
            if (interface->search.blockchain == chain) {
                switch_to_interface(key, "SWITCH_FOLLOW_CHAIN");
                break;
            }
        if (interface_) {
            const ServerAddress a = deserialize_server(interface_->server);
            main = Parameters{a.host, a.port, a.protocol, proxy_, auto_connect_};
        }
    }
    // set_parameters takes the lock itself and may restart the network.
    if (main)
        set_parameters(main->host, main->port, main->protocol, main->proxy, main->auto_connect);
}

// Tolerates a lead of one block: with our chain at 800, a server at 799 is not lagging and one at
// 798 is. A server ahead of us gives a negative difference and passes. Having no main server, or
// one without a tip, also counts as lagging, so that switch_lagging_interface can look for
// another. Needs interface_lock.
bool Network::server_is_lagging() {
    if (!interface_ || interface_->tip == 0) {
        print_error("no height for main interface");
        return true;
    }
    const int64_t server_height = interface_->tip;
    const auto chain = blockchain_locked();
    const int local_height = chain ? chain->height() : 0;
    if (local_height - server_height <= 1)
        return false;
    print_error(
        fmt::format("{} is lagging ({} vs {})", default_server_, server_height, local_height));
    return true;
}

// Moves the main connection to a random server whose tip equals the top header of the followed
// chain. A server even one block ahead is no candidate, and without candidates the lagging one
// stays. With auto_connect_ off the lag is still logged, because that test comes second.
void Network::switch_lagging_interface() {
    if (!server_is_lagging() || !auto_connect_)
        return;
    auto chain = blockchain_locked();
    if (!chain)
        return;
    const auto header = chain->read_header(chain->height());
    std::vector<std::string> candidates;
    for (const auto& [key, interface] : interfaces_)
        if (header && interface->search.tip_header == header)
            candidates.push_back(key);
    if (candidates.empty())
        return;
    std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
    switch_to_interface(candidates[pick(rng_)], "SWITCH_LAGGING");
}

// Asks each chain, because a search can move a server to another chain than the one it was
// filling. A holder left behind on the main chain would make process_latest_tip refuse to start a
// catch-up there.
void Network::release_catch_up(const std::string& server) {
    for (const auto& [base, chain] : blockchains())
        chain->release_catch_up(server);
}

// Every event of the header logic leaves here ("blockchain_updated", "interfaces"), with the
// network's current value for it; it runs when the outermost holder releases interface_lock.
void Network::fire_header_event(const std::string& event) { notify_locked(event); }

// ---------------------------------------------------------------------------------------------
// Requests

// The one way header requests leave: on the server's own queue, without a callback (the
// routing hands the answer to the header logic by its method).
int64_t Network::request_header_data(const std::shared_ptr<Interface>& interface,
                                     const std::string& method, json params) {
    // The returned id ties an answer to its request; the bookkeeping for chunks asked ahead
    // depends on it.
    return *queue_request_locked(method, std::move(params), interface, {}, {});
}

void Network::request_header(const std::shared_ptr<Interface>& interface, int height) {
    interface->print_error("requesting header", height);
    // At and below the checkpoint the sparse file proves nothing: the server must.
    if (height > checkpoint_height_)
        request_header_data(interface, "blockchain.block.header", json::array({height}));
    else
        request_header_data(interface, "blockchain.block.header",
                            json::array({height, checkpoint_height_}));
}

// Returns the request id. From the checkpoint up, the third parameter is 0 and no proof is asked
// for. A range that starts lower carries the checkpoint height, and on_chunk_answer then insists
// on a proof. Asking for more than CHUNK_SIZE headers is a caller's mistake and throws.
int64_t Network::request_headers(const std::shared_ptr<Interface>& interface, int base_height,
                                 int count, bool quiet) {
    if (!quiet)
        interface->print_error(fmt::format(
            "requesting multiple consecutive headers, from {} count {}", base_height, count));
    if (count > CHUNK_SIZE)
        throw std::logic_error(
            "Server does not support requesting more than 2016 consecutive headers");
    const int top = base_height + count - 1;
    int cp_height = checkpoint_height_;
    // With the checkpoint at 10000, base 9000 and count 2016 the top would be 11015. The count
    // becomes 10000 - 9000 + 1 = 1001, so the answer ends at header 10000, and the headers above
    // it need a request of their own.
    if (top > checkpoint_height_ && base_height < checkpoint_height_) {
        // One proof covers the whole answer only when it ends at the checkpoint.
        const int clipped = checkpoint_height_ - base_height + 1;
        interface->print_error(
            fmt::format("clipping request across checkpoint height {} ({} -> {})",
                        checkpoint_height_, count, clipped));
        count = clipped;
    } else if (base_height >= checkpoint_height_) {
        cp_height = 0;
    }
    return request_header_data(interface, "blockchain.block.headers",
                               json::array({base_height, count, cp_height}));
}

// requested_chunks_ is shared by the servers, so a chunk that one of them was asked for is refused
// here for another; false tells the caller so. on_chunk_answer frees the index by dividing the
// base height: index 3 asks from 6048, and 6048 / 2016 is 3 again.
bool Network::request_chunk(const std::shared_ptr<Interface>& interface, int index) {
    InterfaceLock lock(*this);
    if (!requested_chunks_.insert(index).second)
        return false;
    interface->print_error(fmt::format("requesting chunk {}", index));
    request_headers(interface, index * CHUNK_SIZE, CHUNK_SIZE, true);
    return true;
}

// The catch-up asks one chunk ahead, so that the server prepares the next chunk while this one
// is checked and written. Only a chunk the server's tip shows whole is asked ahead: the last one,
// at the tip, waits for the chunk below it as it always did.
void Network::request_catch_up_chunk(const std::shared_ptr<Interface>& interface, int base,
                                     std::optional<int64_t> answered) {
    auto& ahead = interface->chunk_ahead;
    // The chunk asked ahead is used only if it waited for this very answer and starts where the
    // answer ended. A short answer breaks that: 2000 headers from 10000 lead to base 12000, while
    // the chunk ahead starts at 12016.
    if (answered && ahead && ahead->after == *answered && ahead->base == base) {
        // The order matters. Answer and id are taken out before reset clears the slot, and
        // ask_chunk_ahead fills only an empty slot. The promoted chunk must also have left the
        // slot before its early answer is handled, or on_block_headers would park that answer
        // again.
        auto early = std::move(ahead->answer);
        const int64_t id = ahead->id;
        ahead.reset();
        ask_chunk_ahead(interface, base, id);
        if (early)
            on_block_headers(interface, std::move(early->first), early->second);
        return;
    }
    // The chunk ahead does not fit, so it is given up first; the fresh request below can then have
    // one of its own.
    if (answered)
        drop_chunk_ahead(interface, *answered);
    ask_chunk_ahead(interface, base, request_headers(interface, base, CHUNK_SIZE));
}

// Here `id` is the request the new chunk has to wait for. With base 10000 the next chunk covers
// 12016 to 14031 and is asked for only when the tip is at least 14031. A server has one slot, so
// nothing is asked while it is taken.
void Network::ask_chunk_ahead(const std::shared_ptr<Interface>& interface, int base, int64_t id) {
    const int next = base + CHUNK_SIZE;
    // Below the checkpoint a request is clipped and proven, and no catch-up goes on from it.
    if (interface->chunk_ahead || interface->mode != Interface::MODE_CATCH_UP ||
        base < checkpoint_height_ || next + CHUNK_SIZE - 1 > interface->tip)
        return;
    interface->chunk_ahead =
        Interface::ChunkAhead{.base = next,
                              .id = request_headers(interface, next, CHUNK_SIZE),
                              .after = id,
                              .answer = std::nullopt};
}

// Gives up the chunk that waits for request `answered`; one waiting for another request is left
// alone. An answer already parked is discarded with the slot. One still on its way has its id
// noted in dropped_ahead, so that on_block_headers swallows it instead of trying to connect it.
void Network::drop_chunk_ahead(const std::shared_ptr<Interface>& interface, int64_t answered) {
    auto& ahead = interface->chunk_ahead;
    if (!ahead || ahead->after != answered)
        return;
    if (ahead->answer)
        interface->print_error(fmt::format("dropped chunk asked ahead, height={}", ahead->base));
    else
        interface->dropped_ahead.insert(ahead->id);
    ahead.reset();
}

// The copied pointer keeps the server object alive between the two locks, as request_chunk takes
// its own. False means that there is no main server or that the chunk was already requested.
bool Network::request_chunk_from_main_interface(int index) {
    std::shared_ptr<Interface> main;
    {
        InterfaceLock lock(*this);
        main = interface_;
    }
    return main && request_chunk(main, index);
}

// ---------------------------------------------------------------------------------------------
// The checkpoint proof

void Network::request_initial_proof_and_headers(const std::shared_ptr<Interface>& interface) {
    // Only a server that proved the root may skip the proof: one that was asked and answered
    // with an error is asked again.
    auto it = checkpoint_servers_verified_.find(interface->server);
    if (it != checkpoint_servers_verified_.end() && it->second.root) {
        interface->print_error("request_initial_proof_and_headers bypassed");
        interface->set_mode(Interface::MODE_DEFAULT);
        process_latest_tip(interface);
        return;
    }
    interface->print_error("request_initial_proof_and_headers pending");
    // Recorded so that on_chunk_answer can recognise the verification answer by its height; the
    // empty root marks the proof as still open. With the checkpoint at 10000 the request covers
    // 9854 to 10000, so the header the proof is for comes last.
    checkpoint_servers_verified_[interface->server] = {std::nullopt, checkpoint_height_};
    request_headers(interface, checkpoint_height_ - (VERIFICATION_SPAN - 1), VERIFICATION_SPAN);
}

// Checks a Merkle proof in two steps: the root the server names must be the expected one, and the
// root computed from header, branch and height must equal it. With no root configured the server's
// own is expected, so only the second step tests anything; for the verification chunk
// on_chunk_answer also compares it with another server's root.
bool Network::validate_checkpoint_result(const std::shared_ptr<Interface>& interface,
                                         const std::string& root, const json& branch,
                                         const std::string& header, int height) {
    std::string expected = net().VERIFICATION_BLOCK_MERKLE_ROOT;
    if (expected.empty())
        expected = root;
    if (root != expected) {
        interface->print_error(
            fmt::format("Sent unexpected merkle root, expected: {}, got: {}", expected, root));
        return false;
    }
    // The elements keep the order they were sent in. One that is not text throws out of this
    // method, and for a chunk on_block_headers then clears the slot ahead and passes the exception
    // on.
    std::vector<Hash32> path;
    for (const json& element : branch)
        path.push_back(hash_from_hex(element.get<std::string>()));
    const bytes digest = double_sha256(bfh(header));
    Hash32 leaf;
    std::copy(digest.begin(), digest.end(), leaf.begin());
    // The height is the leaf's position in the tree and is passed on unsigned; a negative one
    // would turn into a huge position.
    if (height < 0)
        return false;
    const std::string proved = hash_to_hex(root_from_proof(leaf, path, uint64_t(height)));
    if (proved != expected) {
        interface->print_error(fmt::format("Sent incorrect merkle branch, expected: {}, proved: {}",
                                           expected, proved));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tips

void Network::on_notify_header(const std::shared_ptr<Interface>& interface, const json& header) {
    // Stays empty when a field is missing or of the wrong type, when the height does not fit an
    // int or when a ValueError is thrown, so that one check below handles these cases together.
    std::optional<BlockHeader> tip;
    if (header.is_object() && header.contains("hex") && header["hex"].is_string() &&
        header.contains("height") && header["height"].is_number_integer()) {
        const int64_t height = header["height"].get<int64_t>();
        try {
            if (height >= 0 && height <= std::numeric_limits<int>::max())
                tip = deserialize_header(bfh(header["hex"].get<std::string>()), int(height));
        } catch (const ValueError&) {
        }
    }
    if (!tip) {
        interface->print_error("bad tip from server:",
                               header.dump(-1, ' ', false, json::error_handler_t::replace));
        connection_down(interface->server);
        return;
    }
    // A tip at the checkpoint itself is refused too: the catch-up starts one above it, so a server
    // must have at least that header.
    if (tip->block_height <= checkpoint_height_) {
        interface->print_error("server tip below verification height");
        connection_down(interface->server);
        return;
    }
    // A drop, never a ban: a wrong local clock must not ban every server.
    if (double(tip->timestamp) > now() + double(Blockchain::MAX_FUTURE_SECONDS)) {
        interface->print_error(
            fmt::format("tip timestamp {} too far in the future; please check the system clock",
                        tip->timestamp));
        connection_down(interface->server);
        return;
    }
    // The tip is recorded in any mode. During a search or catch-up process_latest_tip returns at
    // once, but the running steps read interface->tip afresh and so go on to the new height.
    interface->search.tip_header = tip;
    interface->tip = tip->block_height;
    if (interface->mode == Interface::MODE_VERIFICATION) {
        request_initial_proof_and_headers(interface);
        return;
    }
    process_latest_tip(interface);
}

// Acts on the recorded tip only in default mode, so a new block does not restart work under way.
// The tip is either on a chain or extends one, or it starts a backward search when some chain
// reaches above the checkpoint, or else a catch-up of the main chain.
void Network::process_latest_tip(const std::shared_ptr<Interface>& interface) {
    if (interface->mode != Interface::MODE_DEFAULT)
        return;
    const BlockHeader header = *interface->search.tip_header;
    auto chain = check_header(header);
    if (!chain && (chain = can_connect(header)))
        chain->save_header(header);
    if (chain) {
        // Set before the lagging check, which finds the followed chain through the main server's
        // search state.
        interface->search.blockchain = std::move(chain);
        switch_lagging_interface();
        fire_header_event("blockchain_updated");
        fire_header_event("interfaces");
        return;
    }
    const auto chains = blockchains();
    int highest = 0;
    for (const auto& [base, chain] : chains)
        highest = std::max(highest, chain->height());
    if (highest > checkpoint_height_) {
        interface->print_error(fmt::format("attempt to reconcile longest chain tip={} heights={}",
                                           interface->tip, heights_text(chains)));
        interface->set_mode(Interface::MODE_BACKWARD);
        // The tip fits none of our chains, so it is the upper bound of the search. The first
        // height asked for is the highest that both sides can have below it: with our highest at
        // 800, a tip at 805 asks for 800 and a tip at 795 for 794.
        interface->search.bad = header.block_height;
        interface->search.bad_header = header;
        request_header(interface, std::min(highest, header.block_height - 1));
        return;
    }
    interface->print_error(
        fmt::format("attempt to catch up tip={} heights={}", interface->tip, heights_text(chains)));
    auto main = find_blockchain(0);
    // One server at a time fills a chain. A second one stays in default mode and is looked at
    // again with its next tip.
    if (const auto holder = main->catch_up()) {
        interface->print_error("chain already catching up with", *holder);
        return;
    }
    main->set_catch_up(interface->server);
    interface->set_mode(Interface::MODE_CATCH_UP);
    interface->search.blockchain = main;
    interface->print_error("switching to catchup mode");
    request_header(interface, checkpoint_height_ + 1);
}

// ---------------------------------------------------------------------------------------------
// Chunk answers

// An answer to a chunk asked ahead waits for the chunk below it, and is dropped, without
// holding it against the server, when that one is not connected.
void Network::on_block_headers(const std::shared_ptr<Interface>& interface,
                               const std::optional<RequestTriple>& request,
                               const ServerResponse& response) {
    // Without a request the answer goes to on_chunk_answer just to be logged as bad. The tests
    // after this sort out answers to chunks given up and chunks whose turn has not come, which
    // must not reach the chain now.
    if (!request) {
        on_chunk_answer(interface, request, response);
        return;
    }
    if (interface->dropped_ahead.erase(request->id)) {
        interface->print_error(
            fmt::format("dropped chunk asked ahead, height={}", request->params.at(0).dump()));
        return;
    }
    if (interface->chunk_ahead && interface->chunk_ahead->id == request->id) {
        interface->chunk_ahead->answer.emplace(*request, response);
        return;
    }
    try {
        on_chunk_answer(interface, request, response);
    } catch (...) {
        // Without this an exception would leave the slot taken, and ask_chunk_ahead would ask for
        // nothing further.
        drop_chunk_ahead(interface, request->id);
        throw;
    }
    // When the catch-up went on, request_catch_up_chunk has already emptied or refilled the slot,
    // and a new chunk ahead waits for another id, so nothing is dropped. When this chunk was
    // refused or was the last one needed, the chunk ahead still waits for this id and goes.
    drop_chunk_ahead(interface, request->id);
}

// The order of the checks is fixed: shape, match with the request, proof, verification of the
// server, and only then the chain and the next request. Each early return ends the work on this
// chunk, and on_block_headers then gives up the one asked ahead of it.
void Network::on_chunk_answer(const std::shared_ptr<Interface>& interface,
                              const std::optional<RequestTriple>& request,
                              const ServerResponse& response) {
    if (!request || response.has_error() || response.result.is_null() ||
        !response.params.is_array() || response.params.empty()) {
        interface->print_error(response.has_error() ? response.error.dump() : "bad response");
        // Frees the index after an error as well; otherwise request_chunk would go on refusing
        // this chunk.
        if (request && request->params.is_array() && !request->params.empty() &&
            request->params[0].is_number_integer())
            requested_chunks_.erase(request->params[0].get<int>() / CHUNK_SIZE);
        return;
    }
    const int base = request->params.at(0).get<int>();
    const int count = request->params.at(1).get<int>();
    const int cp_height = request->params.size() > 2 ? request->params[2].get<int>() : 0;
    if (response.params != request->params) {
        interface->print_error(
            fmt::format("unsolicited chunk base_height={} count={}", response.params.at(0).dump(),
                        response.params.size() > 1 ? response.params[1].dump() : std::string("?")));
        return;
    }
    if (base < 0)
        throw ValueError("negative base height");
    // Freed before the data is checked, so that a chunk that turns out bad can be asked for again,
    // from another server too.
    requested_chunks_.erase(base / CHUNK_SIZE);
    const json& result = response.result;
    const json& hex_value = result.at("hex");
    if (!hex_value.is_string())
        (void)hex_value.get<std::string>(); // throws the type error the routing reports
    const std::string& hex = hex_value.get_ref<const std::string&>();
    // Two hex characters make a byte, so 2 * HEADER_SIZE characters make a header. Fewer headers
    // than asked for are accepted here, more are not.
    const int actual = int(hex.size() / (2 * HEADER_SIZE));
    if (actual > count) {
        interface->print_error(fmt::format(
            "chunk data size incorrect expected_size={} actual_size={}", count, actual));
        return;
    }
    const bytes data = bfh(hex);

    bool proof_was_provided = false;
    if (result.contains("root") && result.contains("branch")) {
        // Offset in the hex text of the last header, the one the proof is for. With 147 headers
        // from 9854 its height is 9854 + 147 - 1 = 10000. The max keeps the offset at 0 for an
        // empty chunk, which the next test refuses.
        const size_t last = size_t(std::max(actual - 1, 0)) * 2 * HEADER_SIZE;
        if (actual == 0 || !validate_checkpoint_result(
                               interface, result["root"].get<std::string>(), result["branch"],
                               hex.substr(last, 2 * HEADER_SIZE), base + actual - 1)) {
            interface->print_error("disconnecting server for incorrect checkpoint proof");
            connection_down(interface->server, true);
            return;
        }
        try {
            // The Merkle proof speaks for the last header alone, so the whole chunk goes through
            // this second check before it may be stored.
            verify_proven_chunk(base, data);
        } catch (const std::exception& e) {
            interface->print_error(
                fmt::format("disconnecting server for failed verify_proven_chunk: {}", e.what()));
            connection_down(interface->server, true);
            return;
        }
        proof_was_provided = true;
    } else if (cp_height != 0) {
        // cp_height comes from the request, so it says what was asked for, whatever the answer
        // contains.
        interface->print_error("server sent no proof although one was asked for");
        connection_down(interface->server);
        return;
    }

    const auto entry = checkpoint_servers_verified_.find(interface->server);
    // Recognises the verification answer by position and size: it starts 146 below the recorded
    // height and holds all 147 headers. A shorter one from the same base does not count and, in
    // verification mode, ends the connection.
    const bool was_verification =
        entry != checkpoint_servers_verified_.end() && entry->second.height &&
        base == entry->second.height - (VERIFICATION_SPAN - 1) && actual == VERIFICATION_SPAN;
    std::shared_ptr<Blockchain> target;
    if (interface->mode == Interface::MODE_VERIFICATION) {
        if (!was_verification) {
            interface->print_error(
                "disconnecting unverified server for sending unrelated header chunk");
            connection_down(interface->server, true);
            return;
        }
        if (!proof_was_provided) {
            interface->print_error(
                "disconnecting unverified server for sending verification header chunk without "
                "proof");
            connection_down(interface->server, true);
            return;
        }
        const std::string root = result["root"].get<std::string>();
        // Comparing with one other verified server is enough, because a root is stored below only
        // after it has passed this same comparison.
        for (const auto& [server, other] : checkpoint_servers_verified_)
            if (other.root && server != interface->server) {
                if (*other.root != root) {
                    interface->print_error(fmt::format("server sent inconsistent root '{}'", root));
                    connection_down(interface->server);
                    return;
                }
                break;
            }
        entry->second.root = root;
        target = find_blockchain(0);
        // Has to come before connect_chunk stores the proven headers. The flag keeps the proofs of
        // later servers from setting up the file again.
        if (!verified_checkpoint_) {
            target->init_headers_file();
            verified_checkpoint_ = true;
        }
        interface->print_error("server was verified correctly");
        // Must be set before process_latest_tip is called further down, which does nothing outside
        // default mode.
        interface->set_mode(Interface::MODE_DEFAULT);
    } else {
        target = interface->search.blockchain;
    }

    // A server without a chain has nothing to connect to; its chunk counts as bad and the
    // connection is dropped.
    const int connect = target ? target->connect_chunk(base, data, proof_was_provided) : CHUNK_BAD;
    if (connect == CHUNK_ACCEPTED) {
        interface->print_error(
            fmt::format("connected chunk, height={} count={} proof_was_provided={}", base, actual,
                        proof_was_provided));
    } else if (connect == CHUNK_FORKS) {
        interface->print_error(
            fmt::format("identified forking chunk, height={} count={}", base, actual));
        return;
    } else {
        interface->print_error(fmt::format("discarded bad chunk, height={} count={} reason={}",
                                           base, actual, connect));
        connection_down(interface->server);
        return;
    }

    if (was_verification) {
        // The tip that came before the proof was only recorded; now it can be acted on.
        process_latest_tip(interface);
        return;
    }
    // A proven chunk outside the verification is one the verifier asked for below the
    // checkpoint: it is stored, and no search goes on from it.
    if (proof_was_provided)
        return;
    // The next chunk starts after the headers received, not after the count asked for. The request
    // id lets request_catch_up_chunk recognise the chunk that was asked ahead of this one.
    if (target->height() < interface->tip) {
        request_catch_up_chunk(interface, base + actual, request->id);
    } else {
        interface->set_mode(Interface::MODE_DEFAULT);
        interface->print_error("catch up done", target->height());
        target->release_catch_up(interface->server);
    }
    fire_header_event("blockchain_updated");
}

// ---------------------------------------------------------------------------------------------
// Single-header answers: the search and the catch-up

void Network::on_header(const std::shared_ptr<Interface>& interface,
                        const std::optional<RequestTriple>& request,
                        const ServerResponse& response) {
    // Moves one server's search or catch-up on by a single header. Each mode either sets `next`,
    // the height to ask for, or leaves it empty when its work is finished, and the end of the
    // method turns that into a request or a return to default mode.
    const json& result = response.result;
    if (empty_result(result)) {
        interface->print_error(
            response.to_json().dump(-1, ' ', false, json::error_handler_t::replace));
        connection_down(interface->server);
        return;
    }
    if (!request) {
        interface->print_error(fmt::format(
            "disconnecting server for sending unsolicited header, no request, params={}",
            response.params.dump(-1, ' ', false, json::error_handler_t::replace)));
        connection_down(interface->server, true);
        return;
    }
    // The height is taken from the request; the first parameter repeated in the answer is only
    // compared with it.
    const int height = request->params.at(0).get<int>();
    if (response.params.is_array() && !response.params.empty() &&
        response.params[0] != request->params[0]) {
        interface->print_error(fmt::format("unsolicited header request={} request_height={} "
                                           "response_height={}",
                                           request->params.dump(), height,
                                           response.params[0].dump()));
        connection_down(interface->server);
        return;
    }
    std::string hex;
    if (result.is_object() && result.contains("root") && result.contains("branch") &&
        result.contains("header")) {
        hex = result["header"].get<std::string>();
        if (!validate_checkpoint_result(interface, result["root"].get<std::string>(),
                                        result["branch"], hex, height)) {
            interface->print_error(fmt::format("unprovable header request={} height={}",
                                               request->params.dump(), height));
            connection_down(interface->server);
            return;
        }
    } else {
        hex = result.get<std::string>();
    }
    const BlockHeader header = deserialize_header(bfh(hex), height);
    const auto chain = check_header(header);
    auto& search = interface->search;
    const std::string mode = interface->mode.value_or("");
    std::optional<int> next;

    if (mode == Interface::MODE_BACKWARD) {
        if (chain) {
            interface->print_error("binary search");
            interface->set_mode(Interface::MODE_BINARY);
            search.blockchain = chain;
            // From here good is a height both sides share and bad one where they differ. With 700
            // and 800 the next height is 750. When they are neighbours already, 799 and 800, the
            // midpoint is 799 again, and its answer leads straight into the final step of the
            // binary search.
            search.good = height;
            next = (search.bad + search.good) / 2;
        } else {
            // The steps down stop at the checkpoint, so a header there that we do not have leaves
            // nothing lower to try.
            if (height <= checkpoint_height_) {
                interface->print_error("server chain conflicts with checkpoints");
                connection_down(interface->server);
                return;
            }
            search.bad = height;
            search.bad_header = header;
            // The step back doubles each time.
            const int64_t tip = interface->tip;
            // With a tip at 1000 and no match at 990 the next heights are 980, 960 and 920, and
            // the max stops them at the checkpoint. The 64-bit tip makes the subtraction run in 64
            // bits.
            next = int(std::max<int64_t>(checkpoint_height_, tip - 2 * (tip - height)));
        }
    } else if (mode == Interface::MODE_BINARY) {
        // Each answer moves one bound: search.blockchain holds the server's header at good, and
        // bad had no match on our chains. Once the two are neighbours, bad is the first header on
        // which the server differs.
        if (chain) {
            search.good = height;
            search.blockchain = chain;
        } else {
            search.bad = height;
            search.bad_header = header;
        }
        if (search.bad != search.good + 1) {
            next = (search.bad + search.good) / 2;
        } else {
            const BlockHeader& bad_header = *search.bad_header;
            if (!search.blockchain->can_connect(bad_header, false)) {
                interface->print_error("server not on a chain of ours: its header at", search.bad,
                                       "does not follow ours at", search.good);
                connection_down(interface->server);
                return;
            }
            // Forks are found by the height of their first own header, so one that leaves our
            // chain at this same point is found under bad.
            if (auto branch = find_blockchain(search.bad)) {
                auto parent = branch->parent();
                if (branch->check_header(bad_header)) {
                    interface->print_error("joining chain", search.bad);
                    search.blockchain = branch;
                } else if (parent && parent->check_header(bad_header)) {
                    // A swap moved the server's branch into the parent meanwhile.
                    interface->print_error("reorg", search.bad, interface->tip);
                    search.blockchain = parent;
                } else {
                    interface->print_error("checkpoint conflicts with existing fork",
                                           branch->path().string());
                    // The place at this base height is taken, so the existing fork starts over
                    // from the server's header and the catch-up goes on one above it.
                    branch->restart(bad_header);
                    interface->set_mode(Interface::MODE_CATCH_UP);
                    search.blockchain = branch;
                    next = search.bad + 1;
                    branch->set_catch_up(interface->server);
                }
            } else {
                const int bh = search.blockchain->height();
                // Our chain goes on past good with another header, so the server's branch becomes
                // a chain of its own. With good at 800 and our height at 810, the fork begins with
                // header 801 and the next one asked for is 802.
                if (bh > search.good && !search.blockchain->check_header(bad_header)) {
                    search.blockchain = Blockchain::fork(search.blockchain, bad_header);
                    interface->print_error("new chain", search.blockchain->base_height());
                    interface->set_mode(Interface::MODE_CATCH_UP);
                    next = search.bad + 1;
                    search.blockchain->set_catch_up(interface->server);
                } else if (bh == search.good && !search.blockchain->catch_up() &&
                           bh < interface->tip) {
                    // The server merely has more of the same chain. bad_header has not been saved,
                    // so its height is asked for again: with our height at 800, next is 801. When
                    // another server already fills this chain, next stays empty and this one
                    // returns to default mode.
                    interface->print_error(fmt::format("catching up from {}", bh));
                    interface->set_mode(Interface::MODE_CATCH_UP);
                    next = bh + 1;
                    search.blockchain->set_catch_up(interface->server);
                }
            }
            fire_header_event("blockchain_updated");
        }
    } else if (mode == Interface::MODE_CATCH_UP) {
        const auto& followed = search.blockchain;
        // Goes on to the tip as known now, which may have risen since the catch-up began. A header
        // that does not connect sends the server back to the backward search, starting one height
        // lower.
        if (followed && followed->can_connect(header)) {
            followed->save_header(header);
            if (height < interface->tip)
                next = height + 1;
        } else {
            interface->print_error("cannot connect", height);
            interface->set_mode(Interface::MODE_BACKWARD);
            search.bad = height;
            search.bad_header = header;
            next = height - 1;
        }
        if (!next) {
            // Reached only after a header was saved, because the other path sets next; `followed`
            // is therefore not null here.
            interface->print_error("catch up done", followed->height());
            followed->release_catch_up(interface->server);
            switch_lagging_interface();
            fire_header_event("blockchain_updated");
        }
    } else {
        // Default mode, and a server still in verification, whose headers count for nothing
        // until it has proved the checkpoint.
        interface->print_error(fmt::format("ignored header {} received in {} mode", height, mode));
        return;
    }

    // In a catch-up, chunks are used while more than one header is missing: with the tip at 1000,
    // next 999 asks for a chunk and next 1000 for a single header. The search modes ask for single
    // headers.
    if (next) {
        if (interface->mode == Interface::MODE_CATCH_UP && interface->tip > *next)
            request_catch_up_chunk(interface, *next);
        else
            request_header(interface, *next);
    } else {
        // Nothing is left to ask, and only default mode lets process_latest_tip act on the
        // server's next tip.
        interface->set_mode(Interface::MODE_DEFAULT);
        fire_header_event("blockchain_updated");
    }
    fire_header_event("interfaces");
}

} // namespace zelvar
