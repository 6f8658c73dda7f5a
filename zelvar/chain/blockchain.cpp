/*
 * Keeps block headers in flat files of 80-byte records, one per chain or fork, and decides whether
 * new headers may join them. A header or chunk is checked for its link, time, difficulty bits and
 * proof of work, then saved, and each save may make a fork with more work trade places with its
 * parent. A registry maps base heights to chain objects, and reads below a fork's base go on to
 * its parent through it. The registry mutex is taken before a chain's mutex, so code holding a
 * chain's lock must not look up the registry.
 */
#include "zelvar/chain/blockchain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "zelvar/crypto/hash.h"

namespace zelvar {

namespace {

struct Registry {
    SharedMutex mutex;
    std::map<int, std::shared_ptr<Blockchain>> chains GUARDED_BY(mutex);
};

Registry& registry() {
    // A function-local static is built on first use, with thread-safe initialisation, so callers
    // in other static initialisers find it ready.
    static Registry r;
    return r;
}

[[noreturn]] void throw_io(const std::string& what, const std::filesystem::path& path) {
    // errno must still be that of the failed call, so nothing that could change it may run between
    // that call and this one.
    throw Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

bool all_zero(byte_span b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Work of stored headers when comparing branches. A record that is absent, or whose bits are
// no valid target, adds nothing: an all-zero record would otherwise count as the largest work.
uint512 branch_work(byte_span data) {
    uint512 total = 0;
    // The bound covers whole records, so leftover bytes at the end are ignored.
    for (size_t off = 0; off + HEADER_SIZE <= data.size(); off += HEADER_SIZE) {
        const byte_span record = data.subspan(off, HEADER_SIZE);
        if (all_zero(record))
            continue;
        try {
            total += bits_to_work(deserialize_header(record, 0).bits);
        } catch (const VerifyError&) {
        }
    }
    return total;
}

std::string describe_chunk(const HeaderChunk* chunk) {
    if (!chunk)
        return "None";
    return fmt::format("HeaderChunk(base_height={}, header_count={})", chunk->base_height,
                       chunk->header_count);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Chunks and proofs

HeaderChunk::HeaderChunk(int base, byte_span data) : base_height(base), header_count(0) {
    // An empty span passes this check and gives a chunk of zero headers, which connect_chunk turns
    // down separately.
    if (data.size() % HEADER_SIZE != 0)
        throw ValueError(fmt::format("header data of {} bytes is not whole headers", data.size()));
    header_count = int(data.size() / HEADER_SIZE);
    headers.reserve(size_t(header_count));
    for (int i = 0; i < header_count; ++i)
        headers.push_back(
            deserialize_header(data.subspan(size_t(i) * HEADER_SIZE, HEADER_SIZE), base + i));
}

HeaderChunk::HeaderChunk(int base, std::vector<BlockHeader> list)
    : base_height(base), header_count(int(list.size())), headers(std::move(list)) {}

// Checks that the headers link to one another and nothing more: the first header's own
// predecessor, the timestamps, the bits and the proof of work are not looked at. Data that is not
// whole headers raises ValueError from the HeaderChunk constructor.
void verify_proven_chunk(int base_height, byte_span data) {
    const HeaderChunk chunk(base_height, data);
    for (int i = 1; i < chunk.header_count; ++i) {
        const BlockHeader& prev = chunk.get_header_at_index(i - 1);
        const BlockHeader& header = chunk.get_header_at_index(i);
        if (header_hash(prev) != header.prev_block_hash)
            throw VerifyError(fmt::format("prev hash mismatch: {} vs {}", hash_header_hex(prev),
                                          header.prev_block_hash_hex()));
    }
}

// Climbs a Merkle tree from a leaf to the root, with the lowest bit of index telling at each level
// whether the node is the right or left half. Index 5 (binary 101) with three branch hashes is
// right, left, right. An empty branch with index 0 returns the leaf itself.
Hash32 root_from_proof(const Hash32& hash, const std::vector<Hash32>& branch, uint64_t index) {
    Hash32 node = hash;
    uint8_t pair[64];
    for (const Hash32& h : branch) {
        const bool right = index & 1;
        std::memcpy(pair, (right ? h : node).data(), 32);
        std::memcpy(pair + 32, (right ? node : h).data(), 32);
        Hash(byte_span(pair, sizeof pair), node);
        index >>= 1;
    }
    // A bit left over means the position lies outside a tree of this depth: index 8 with three
    // branch hashes still holds 1 here.
    if (index != 0)
        throw ValueError("index out of range for branch");
    return node;
}

// ---------------------------------------------------------------------------------------------
// Registry

std::map<int, std::shared_ptr<Blockchain>> blockchains() {
    Registry& r = registry();
    SharedLockGuard g(r.mutex);
    // Returns a copy, so callers can loop over it and take chain locks with the registry unlocked,
    // and the shared pointers keep the chains alive meanwhile.
    return r.chains;
}

std::shared_ptr<Blockchain> find_blockchain(int base_height) {
    Registry& r = registry();
    SharedLockGuard g(r.mutex);
    const auto it = r.chains.find(base_height);
    return it == r.chains.end() ? nullptr : it->second;
}

// Builds the whole set of chains in a local map and publishes it at the end in one assignment. An
// exception on the way therefore leaves the registry as it was, and other threads see either the
// old set or the new one.
void read_blockchains(const SimpleConfig& config, const ChainParams& params, Clock clock) {
    const auto dir = get_headers_dir(config);
    if (!dir)
        throw Error("no folder for the header files");
    std::filesystem::create_directories(*dir / "forks");
    std::map<int, std::shared_ptr<Blockchain>> chains;
    auto main = std::make_shared<Blockchain>(params, *dir, clock, 0, std::nullopt);
    // The constructor does not create files, so the main chain's file is made or resized here
    // before use.
    main->init_headers_file();
    chains[0] = main;

    // "fork_<parent base>_<base>", loaded parents first.
    std::vector<std::pair<int, int>> forks;
    for (const auto& entry : std::filesystem::directory_iterator(*dir / "forks")) {
        const std::string name = entry.path().filename().string();
        int parent = 0, base = 0;
        char tail = 0;
        // The %c catches trailing text, since "fork_0_100x" converts three items instead of two.
        // Rebuilding the name then refuses other spellings of the same numbers, such as
        // "fork_00_100", because path_locked could not produce that name again.
        if (name.rfind("fork_", 0) != 0 ||
            std::sscanf(name.c_str(), "fork_%d_%d%c", &parent, &base, &tail) != 2 ||
            name != fmt::format("fork_{}_{}", parent, base)) {
            print_error("[blockchain] ignoring unrecognised file in forks:", name);
            continue;
        }
        forks.emplace_back(parent, base);
    }
    // Pairs sort by parent base, then by own base. If two files share a base, the one with the
    // higher parent base is loaded last and takes the map entry.
    std::sort(forks.begin(), forks.end());
    for (const auto& [parent, base] : forks)
        chains[base] = std::make_shared<Blockchain>(params, *dir, clock, base, parent);

    Registry& r = registry();
    LockGuard g(r.mutex);
    r.chains = std::move(chains);
}

std::shared_ptr<Blockchain> check_header(const BlockHeader& header) {
    // Chains are tried in ascending order of base height and the first match is returned, so the
    // main chain at base 0 is asked before its forks.
    for (const auto& [base, chain] : blockchains())
        if (chain->check_header(header))
            return chain;
    return nullptr;
}

std::shared_ptr<Blockchain> can_connect(const BlockHeader& header) {
    for (const auto& [base, chain] : blockchains())
        if (chain->can_connect(header))
            return chain;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The chain object and its file

Blockchain::Blockchain(const ChainParams& params, std::filesystem::path headers_dir, Clock clock,
                       int base_height, std::optional<int> parent_base_height)
    : params_(params), asert_(params.asert_daa, params.MAX_BITS),
      headers_dir_(std::move(headers_dir)), clock_(std::move(clock)), base_height_(base_height),
      parent_base_height_(parent_base_height) {
    LockGuard g(mutex_);
    // Opened without O_CREAT, so a missing file leaves fd_ at -1 and the chain at size 0. Reads
    // then return nothing and write_locked throws; init_headers_file or fork is what creates the
    // file.
    fd_ = ::open(path_locked().c_str(), O_RDWR | O_CLOEXEC);
    refresh_size_locked();
}

Blockchain::~Blockchain() {
    LockGuard g(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
}

std::string Blockchain::diagnostic_name() const { return "blockchain"; }

std::filesystem::path Blockchain::path_locked() const {
    if (!parent_base_height_)
        return headers_dir_ / "blockchain_headers";
    return headers_dir_ / "forks" / fmt::format("fork_{}_{}", *parent_base_height_, base_height_);
}

std::filesystem::path Blockchain::path() const {
    LockGuard g(mutex_);
    return path_locked();
}

void Blockchain::refresh_size_locked() {
    struct stat st {};
    // Integer division drops a partial record at the end: a file of 165 bytes counts as 2 headers.
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? int(st.st_size / HEADER_SIZE) : 0;
}

void Blockchain::init_headers_file() {
    LockGuard g(mutex_);
    if (parent_base_height_)
        throw std::logic_error("only the main chain has a sparse file");
    const std::filesystem::path p = path_locked();
    // The file covers heights 0 up to and including the checkpoint, hence the + 1. With a
    // checkpoint at 1000 it is 80 * 1001 = 80080 bytes, and the chain has size 1001 from the start
    // although its records are still zeros.
    const int64_t length = int64_t(HEADER_SIZE) * (int64_t(params_.VERIFICATION_BLOCK_HEIGHT) + 1);
    std::error_code ec;
    const auto have = std::filesystem::file_size(p, ec);
    // A file that is long enough is kept with its contents. A shorter, missing or unopened one is
    // replaced below, which drops the headers it held.
    if (!ec && int64_t(have) >= length && fd_ >= 0)
        return;
    if (fd_ >= 0)
        ::close(fd_);
    std::filesystem::remove(p, ec);
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw_io("cannot create", p);
    // Only the length is set: the file system keeps the zeros as holes.
    if (::ftruncate(fd_, length) != 0)
        throw_io("cannot size", p);
    ensure_sparse_file(p);
    refresh_size_locked();
}

std::shared_ptr<Blockchain> Blockchain::parent() const {
    const auto pb = parent_base_height();
    return pb ? find_blockchain(*pb) : nullptr;
}

// Finds the highest base among the direct children of this chain. The own base is read first and
// its lock released, because blockchains() takes the registry lock and each child is then locked
// in turn.
std::optional<int> Blockchain::get_max_child() const {
    const int own = base_height();
    std::optional<int> best;
    for (const auto& [base, chain] : blockchains())
        if (chain.get() != this && chain->parent_base_height() == own)
            best = std::max(best.value_or(base), base);
    return best;
}

// Gives the height from which this chain stands apart from its forks: the base of its highest
// child, or its own base when it has none. get_branch_size and get_name both build on it.
int Blockchain::get_base_height() const {
    const auto child = get_max_child();
    return child ? *child : base_height();
}

int Blockchain::base_height() const {
    LockGuard g(mutex_);
    return base_height_;
}

std::optional<int> Blockchain::parent_base_height() const {
    LockGuard g(mutex_);
    return parent_base_height_;
}

int Blockchain::height() const {
    LockGuard g(mutex_);
    return height_locked();
}

int Blockchain::size() const {
    LockGuard g(mutex_);
    return size_;
}

int Blockchain::get_branch_size() const { return height() - get_base_height() + 1; }

std::string Blockchain::get_name() const {
    // The name is the first ten digits after the leading zeros of the hash at that height. It is
    // empty when the hash is all zeros, as get_hash reports for a header that is not stored.
    const std::string hash = get_hash(get_base_height());
    const auto first = hash.find_first_not_of('0');
    return first == std::string::npos ? "" : hash.substr(first, 10);
}

std::string Blockchain::format_base() const {
    return fmt::format("{}@{}", get_name(), get_base_height());
}

std::optional<std::string> Blockchain::catch_up() const {
    LockGuard g(mutex_);
    return catch_up_;
}

void Blockchain::set_catch_up(std::optional<std::string> server) {
    LockGuard g(mutex_);
    catch_up_ = std::move(server);
}

bool Blockchain::release_catch_up(const std::string& server) {
    LockGuard g(mutex_);
    // Only the server that holds the role can give it up. An empty optional never equals a string,
    // so releasing when nobody holds it also returns false.
    if (catch_up_ != server)
        return false;
    catch_up_.reset();
    return true;
}

// Reads up to length bytes, repeating after interrupted and partial reads. The result is shorter
// than asked at the end of the file and empty when no file is open or length is negative, so
// callers must check its size.
bytes Blockchain::read_bytes_locked(int64_t offset, int64_t length) const {
    bytes out(size_t(std::max<int64_t>(length, 0)));
    size_t done = 0;
    while (fd_ >= 0 && done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw_io("cannot read", path_locked());
        if (n == 0)
            break;
        done += size_t(n);
    }
    out.resize(done);
    return out;
}

// The height must be at or above the base, which read_header checks under the same lock; a lower
// one would give a negative offset.
std::optional<BlockHeader> Blockchain::read_own_locked(int height) const {
    if (height > height_locked())
        return std::nullopt;
    const bytes raw = read_bytes_locked(int64_t(height - base_height_) * HEADER_SIZE, HEADER_SIZE);
    // An all-zero record is a hole in the sparse file, where no header has been stored yet, so it
    // counts as absent rather than as a header of zeros.
    if (raw.size() != HEADER_SIZE || all_zero(raw))
        return std::nullopt;
    return deserialize_header(raw, height);
}

// Looks in the chunk first, so headers under check are found before they are stored, then in the
// chain that covers this height. For a fork at base 100 with parent 0, height 105 comes from the
// fork's file and height 99 from the parent's.
std::optional<BlockHeader> Blockchain::read_header(int height, const HeaderChunk* chunk) const {
    if (chunk && chunk->contains_height(height))
        return chunk->get_header_at_height(height);
    if (height < 0)
        return std::nullopt;
    // Below the base the parents answer, walked one after another rather than recursively.
    const Blockchain* chain = this;
    std::shared_ptr<Blockchain> hold;
    for (;;) {
        std::optional<int> parent_base;
        {
            // This lock ends before find_blockchain is called, which keeps the registry-then-chain
            // lock order. It also ends before hold is reassigned, which may drop the last
            // reference to the chain just visited.
            LockGuard g(chain->mutex_);
            if (height >= chain->base_height_)
                return chain->read_own_locked(height);
            parent_base = chain->parent_base_height_;
        }
        // The walk stops when there is no parent, when the parent is not registered, or when the
        // lookup leads back to the same chain, which would otherwise loop forever.
        if (!parent_base || !(hold = find_blockchain(*parent_base)) || hold.get() == chain)
            return std::nullopt;
        chain = hold.get();
    }
}

std::string Blockchain::get_hash(int height) const {
    if (height == -1)
        return std::string(NULL_HASH_HEX);
    // Height 0 is answered from the parameters, since the sparse main file may have no genesis
    // record yet. For other heights, an absent header gives the null hash.
    if (height == 0)
        return params_.GENESIS;
    return hash_header(read_header(height));
}

bool Blockchain::check_header(const BlockHeader& header) const {
    // For an absent header get_hash returns the null hash, which no real header's hash matches, so
    // unknown heights come out as false.
    return hash_header_hex(header) == get_hash(header.block_height);
}

void Blockchain::write_locked(byte_span data, int64_t offset, bool truncate) {
    if (fd_ < 0)
        throw Error(fmt::format("no open file for {}", path_locked().string()));
    // With truncate, records beyond the offset are cut off first, so no old tail survives behind a
    // shorter replacement. An append at the exact end skips the call, as there is nothing to cut.
    if (truncate && offset != int64_t(size_) * HEADER_SIZE && ::ftruncate(fd_, offset) != 0)
        throw_io("cannot truncate", path_locked());
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd_, data.data() + done, data.size() - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw_io("cannot write", path_locked());
        done += size_t(n);
    }
    // The data is synced before size_ is refreshed, so the new height is not reported until fsync
    // has succeeded.
    if (::fsync(fd_) != 0)
        throw_io("cannot sync", path_locked());
    refresh_size_locked();
}

void Blockchain::write(byte_span data, int64_t offset, bool truncate) {
    LockGuard g(mutex_);
    write_locked(data, offset, truncate);
}

void Blockchain::save_header(const BlockHeader& header) {
    {
        LockGuard g(mutex_);
        const int64_t offset = int64_t(header.block_height - base_height_) * HEADER_SIZE;
        // Only the next free record may be written: a chain with base 100 and 5 headers accepts
        // height 105 and nothing else. This rules out gaps and silent overwrites.
        if (offset != int64_t(size_) * HEADER_SIZE)
            throw std::logic_error(fmt::format("save_header at height {} on a chain of height {}",
                                               header.block_height, height_locked()));
        const auto raw = header_bytes(header);
        write_locked(raw, offset, true);
    }
    // Called after the block above has released mutex_, because the swap takes the registry lock
    // first and then the chain locks.
    swap_with_parent();
}

void Blockchain::save_chunk(int base, byte_span data) {
    {
        LockGuard g(mutex_);
        // Taken from the full data before the part below the base is cut away, so top remains the
        // height of the chunk's last header.
        const int top = base + int(data.size() / HEADER_SIZE) - 1;
        int64_t offset = int64_t(base - base_height_) * HEADER_SIZE;
        // Headers below this chain's base belong to its parents and are skipped. For base 90 on a
        // chain based at 100 the offset is -800, so ten records are dropped and writing starts at
        // 0.
        if (offset < 0) {
            data = data.subspan(std::min(size_t(-offset), data.size()));
            offset = 0;
        }
        // At and below the checkpoint the sparse main file keeps its length.
        write_locked(data, offset, top > params_.VERIFICATION_BLOCK_HEIGHT);
    }
    swap_with_parent();
}

std::shared_ptr<Blockchain> Blockchain::fork(const std::shared_ptr<Blockchain>& parent,
                                             const BlockHeader& header) {
    const int base = header.block_height;
    const int parent_base = parent->base_height();
    const auto path = parent->headers_dir_ / "forks" / fmt::format("fork_{}_{}", parent_base, base);
    std::filesystem::create_directories(path.parent_path());
    // The file must exist before the chain object is made, because the constructor opens it
    // without creating it. O_TRUNC empties a file left by an earlier fork with the same two bases.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_io("cannot create", path);
    ::close(fd);
    auto chain = std::make_shared<Blockchain>(parent->params_, parent->headers_dir_, parent->clock_,
                                              base, parent_base);
    {
        Registry& r = registry();
        LockGuard g(r.mutex);
        // Registered before the header is saved, because save_header may swap the new chain with
        // its parent and rewrite both registry entries. Registering afterwards would overwrite the
        // result of that swap.
        r.chains[base] = chain;
    }
    // If the first header already has more work than the parent's branch, the returned object has
    // taken the parent's place and its base height is no longer that of the header.
    chain->save_header(header);
    return chain;
}

void Blockchain::restart(const BlockHeader& header) {
    {
        LockGuard g(mutex_);
        if (header.block_height != base_height_)
            throw std::logic_error("a chain restarts at its base height");
        // Empties the file, which brings size_ to 0, so that save_header below finds the header's
        // offset of 0 to be the next free record. The cached ASERT anchor is dropped with the
        // headers it came from.
        write_locked({}, 0, true);
        anchor_cache_.reset();
    }
    generation_.fetch_add(1);
    save_header(header);
}

// Exchanges what two chain objects stand for once their files were rewritten: the object the
// fork's followers hold now answers with the fork's headers from the parent's base up, in the
// parent's file, and the other one holds the parent's former branch in the fork's file. Each
// object's file name still follows from its base heights, so no file is renamed.
void Blockchain::swap_chain_data(Blockchain& fork, Blockchain& parent) {
    // Example: the fork has base 100 and parent 0, the parent has base 0 and none. Afterwards the
    // fork object has base 0 and no parent, and the parent object has base 100 and parent 0. The
    // order matters, since fork.base_height_ already holds the parent's old base when it is
    // assigned below. Both mutexes must be held.
    std::swap(fork.base_height_, parent.base_height_);
    const std::optional<int> grandparent = parent.parent_base_height_;
    parent.parent_base_height_ = fork.base_height_;
    fork.parent_base_height_ = grandparent;
    std::swap(fork.fd_, parent.fd_);
    fork.refresh_size_locked();
    parent.refresh_size_locked();
    // The anchor found by search belongs to the data, which just changed hands.
    fork.anchor_cache_.reset();
    parent.anchor_cache_.reset();
}

// Compares this fork with the part of its parent from the fork's base up and exchanges the two
// when the fork has more work. The registry lock is held throughout, so two swaps cannot overlap,
// and the base heights read under mutex_ still hold once both locks are taken.
void Blockchain::swap_with_parent() {
    Registry& r = registry();
    LockGuard reg(r.mutex);
    std::shared_ptr<Blockchain> parent_chain;
    {
        LockGuard g(mutex_);
        if (!parent_base_height_)
            return;
        const auto it = r.chains.find(*parent_base_height_);
        if (it == r.chains.end() || it->second.get() == this)
            return;
        parent_chain = it->second;
    }
    Blockchain& parent = *parent_chain;
    // Readers take one chain's lock at a time; the two are taken in one fixed order, since a
    // swap exchanges the roles of the objects and the next swap meets them the other way round.
    PairLock both(parent.mutex_, mutex_);
    const int fork_base = base_height_;
    const int parent_base = parent.base_height_;
    // Counts the parent's headers from the fork's base up: parent tip 105 and fork base 100 give
    // 6. Zero is allowed, as the parent's side then has no work; a negative count means the parent
    // does not even reach the header below the base.
    const int n = parent.height_locked() - fork_base + 1;
    if (n < 0)
        return;
    // Both branches are read into memory before either file is changed, since each is about to
    // overwrite the other.
    const bytes my_data = read_bytes_locked(0, int64_t(size_) * HEADER_SIZE);
    const int64_t fork_offset = int64_t(fork_base - parent_base) * HEADER_SIZE;
    const bytes parent_data = parent.read_bytes_locked(fork_offset, int64_t(n) * HEADER_SIZE);
    // The branch with more work wins, not the longer one; equal work keeps the incumbent.
    if (branch_work(my_data) <= branch_work(parent_data))
        return;
    print_error("swap", fork_base, parent_base);
    // The fork's file now receives the parent's branch, and the parent's file is cut at the fork's
    // base and continued with the fork's headers. swap_chain_data must follow, because until then
    // the objects still describe the old contents.
    write_locked(parent_data, 0, true);
    parent.write_locked(my_data, fork_offset, true);
    swap_chain_data(*this, parent);
    // The map must follow the new base heights, as parent lookups go by base. With the example
    // above, this object is now found under 0 and the former parent under 100.
    r.chains[parent_base] = shared_from_this();
    r.chains[fork_base] = parent_chain;
}

// ---------------------------------------------------------------------------------------------
// The rules

BlockHeader Blockchain::need_header(int height, const HeaderChunk* chunk) const {
    auto header = read_header(height, chunk);
    if (!header)
        throw Error(
            fmt::format("get_bits missing header {} with chunk {}", height, describe_chunk(chunk)));
    return *header;
}

// Applies the checks that need just the header, its hash and the expected bits. The caller
// supplies both hashes, so verify_from need not hash a header twice. Without bits, only the link
// to the previous header is checked.
void Blockchain::verify_hashed(const BlockHeader& header, const Hash32& hash,
                               const Hash32& prev_hash, std::optional<uint32_t> bits) const {
    if (prev_hash != header.prev_block_hash)
        throw VerifyError(fmt::format("prev hash mismatch: {} vs {}", hash_to_hex(prev_hash),
                                      header.prev_block_hash_hex()));
    if (!bits)
        return;
    if (header.block_height == params_.BITCOIN_CASH_FORK_BLOCK_HEIGHT &&
        hash_to_hex(hash) != params_.BITCOIN_CASH_FORK_BLOCK_HASH)
        throw VerifyError(fmt::format("block at height {} is not cash chain fork block. hash {}",
                                      header.block_height, hash_to_hex(hash)));
    if (header.bits != *bits)
        throw VerifyError(fmt::format("bits mismatch: {} vs {}", *bits, header.bits));
    // Hash and target compared as four 64-bit words, the most significant first (the hash is
    // stored little-endian): no big-number arithmetic per header. Consecutive headers nearly
    // always share their bits, so the target of the last bits seen on this thread is kept.
    thread_local std::optional<std::pair<uint32_t, std::array<uint64_t, 4>>> last_target;
    // The target is worked out before the cache is replaced, so if bits_to_target throws, the
    // previous entry stays intact.
    if (!last_target || last_target->first != header.bits) {
        const Hash32 target = target_bytes(bits_to_target(header.bits));
        std::array<uint64_t, 4> words{};
        for (size_t i = 0; i < 32; ++i)
            words[i / 8] = words[i / 8] << 8 | target[i];
        last_target.emplace(header.bits, words);
    }
    const auto hash_word = [&](size_t k) { // k = 0: the most significant
        uint64_t w = 0;
        // Walks down from the hash's last byte: k = 0 reads bytes 31 to 24 and k = 3 reads bytes 7
        // to 0.
        for (size_t i = 0; i < 8; ++i)
            w = w << 8 | hash[31 - 8 * k - i];
        return w;
    };
    const auto above_target = [&] {
        // The first differing word decides. A hash equal to the target passes, since only a
        // greater one is refused.
        for (size_t k = 0; k < 4; ++k)
            if (const uint64_t w = hash_word(k); w != last_target->second[k])
                return w > last_target->second[k];
        return false;
    };
    if (above_target())
        throw VerifyError(fmt::format("insufficient proof of work: {} vs target {}",
                                      uint256("0x" + hash_to_hex(hash)).str(),
                                      bits_to_target(header.bits).str()));
}

void Blockchain::verify_header(const BlockHeader& header, const std::optional<BlockHeader>& prev,
                               std::optional<uint32_t> bits) const {
    // Without a previous header the link is compared with the null hash, which is what a genesis
    // block carries.
    verify_hashed(header, header_hash(header), prev ? header_hash(*prev) : NULL_HASH_BYTES, bits);
}

namespace {

// The timestamps of the last headers (at most 11), whose median is the next header's median
// time past; a chunk's headers move it along instead of re-reading 11 headers each.
class MedianTimeWindow {
  public:
    void push(int64_t timestamp) {
        // Kept sorted as it moves, so that each header's median is read, not sorted for.
        size_t n = std::min(count_, times_.size());
        // Once 11 values are held, the slot about to be overwritten is the oldest: after 11 pushes
        // count_ % 11 is 0, the first one pushed. Its copy is removed from sorted_ by closing the
        // gap, which also makes room for the insertion below.
        if (n == times_.size()) {
            const int64_t oldest = times_[count_ % times_.size()];
            const auto at = std::find(sorted_.begin(), sorted_.begin() + n, oldest);
            std::copy(at + 1, sorted_.begin() + n, at);
            --n;
        }
        const auto at = std::upper_bound(sorted_.begin(), sorted_.begin() + n, timestamp);
        // Moves the larger values up by one, starting from the back so that none is overwritten
        // before it is copied. At most 10 values are left here, so the array is not overrun.
        std::copy_backward(at, sorted_.begin() + n, sorted_.begin() + n + 1);
        *at = timestamp;
        times_[count_++ % times_.size()] = timestamp;
    }
    int64_t median() const {
        const size_t n = std::min(count_, times_.size());
        // Must pick the same element as get_median_time_past. With 11 values that is index 5; with
        // an even count it is the upper middle one, index 2 of 4. An empty window gives 0, as for
        // the block before genesis.
        return n == 0 ? 0 : sorted_[n / 2];
    }

  private:
    std::array<int64_t, 11> times_{};  // in the order pushed, the oldest overwritten
    std::array<int64_t, 11> sorted_{}; // the first min(count_, 11) of them, in order
    size_t count_ = 0;
};

// After the median time past, and not far ahead of `now`.
void check_timestamp_rules(const BlockHeader& header, int64_t mtp, double now) {
    // An equal timestamp is refused too: it must be strictly later than the median.
    if (int64_t(header.timestamp) <= mtp)
        throw VerifyError(
            fmt::format("timestamp {} not after median time past {}", header.timestamp, mtp));
    // A header dated far ahead would let the next ones claim the easiest difficulty.
    if (double(header.timestamp) > now + double(Blockchain::MAX_FUTURE_SECONDS)) {
        print_error(fmt::format("header {} is dated {} s ahead of this computer's clock; if the "
                                "header is right, check the system clock",
                                header.block_height, int64_t(header.timestamp - now)));
        throw VerifyError(fmt::format("timestamp {} too far in the future", header.timestamp));
    }
}

} // namespace

// Returns the previous block's median time past, so that can_connect can hand it to bits_after
// without reading the headers again.
int64_t Blockchain::check_timestamp(const BlockHeader& header, const HeaderChunk* chunk) const {
    const int64_t mtp = get_median_time_past(header.block_height - 1, chunk);
    check_timestamp_rules(header, mtp, clock_now(clock_));
    return mtp;
}

// Checks the chunk's headers from from_height to its top, in order; lower ones serve as context.
// data must be the bytes the chunk was parsed from, as hashes are taken from it directly. Failures
// are reported as exceptions, and nothing is stored.
void Blockchain::verify_from(const HeaderChunk& chunk, byte_span data, int from_height) const {
    const int top = chunk.base_height + chunk.header_count - 1;
    const auto prev = from_height > 0 ? read_header(from_height - 1, &chunk) : std::nullopt;
    Hash32 prev_hash = prev ? header_hash(*prev) : NULL_HASH_BYTES;
    MedianTimeWindow window;
    // Fills the window with up to 11 headers below the start, from the chunk where it has them and
    // otherwise from the chain: heights 0 to 4 for from_height 5. A missing one is an error, so a
    // missing predecessor does not get past this loop.
    for (int h = std::max(0, from_height - 11); h < from_height; ++h) {
        const auto earlier = read_header(h, &chunk);
        if (!earlier)
            throw Error(fmt::format("get_median_time_past missing header {} with chunk {}", h,
                                    describe_chunk(&chunk)));
        window.push(earlier->timestamp);
    }
    // One clock reading serves the whole chunk: its headers are checked within moments.
    const double now = clock_now(clock_);
    for (int h = from_height; h <= top; ++h) {
        const BlockHeader& header = chunk.get_header_at_height(h);
        const int64_t prev_mtp = window.median();
        check_timestamp_rules(header, prev_mtp, now);
        // Each hash is computed once and serves as the next header's predecessor.
        Hash32 hash;
        Hash(data.subspan(size_t(h - chunk.base_height) * HEADER_SIZE, HEADER_SIZE), hash);
        verify_hashed(header, hash, prev_hash, bits_after(header, prev_mtp, &chunk));
        prev_hash = hash;
        // Added after the header's own checks, because the median a header is compared with covers
        // only the blocks before it.
        window.push(header.timestamp);
    }
}

void Blockchain::verify_chunk(int base, byte_span data) const {
    const HeaderChunk chunk(base, data);
    verify_from(chunk, data, base);
}

// Tells whether the header may follow the stored header below it, without storing anything. With
// check_height the header must also extend the current tip. The cheap link test runs before the
// time and difficulty rules, which read many earlier headers.
bool Blockchain::can_connect(const BlockHeader& header, bool check_height) const {
    const int h = header.block_height;
    if (check_height && height() != h - 1)
        return false;
    if (h == 0)
        return hash_header_hex(header) == params_.GENESIS;
    const auto prev = read_header(h - 1);
    if (!prev || header_hash(*prev) != header.prev_block_hash)
        return false;
    try {
        const int64_t prev_mtp = check_timestamp(header, nullptr);
        verify_header(header, prev, bits_after(header, prev_mtp, nullptr));
    } catch (const VerifyError& e) {
        print_error(fmt::format("verify header {} failed at height {:d}: {}",
                                hash_header_hex(header), h, e.what()));
        return false;
    }
    return true;
}

// Decides whether a chunk extends this chain, forks from it, is already known or is bad, and
// stores what is new. The checkpoint splits the cases: a chunk wholly at or below it needs a
// proof, while one above it must join the tip. Data that does not parse and failed checks give
// CHUNK_BAD rather than an exception.
int Blockchain::connect_chunk(int base, byte_span data, bool proof_was_provided) {
    std::optional<HeaderChunk> parsed;
    try {
        parsed.emplace(base, data);
    } catch (const ValueError& e) {
        print_error(fmt::format("verify_chunk failed: {}", e.what()));
        return CHUNK_BAD;
    }
    const HeaderChunk& chunk = *parsed;
    if (chunk.header_count == 0)
        return CHUNK_BAD;
    const int top = base + chunk.header_count - 1;
    const int checkpoint = params_.VERIFICATION_BLOCK_HEIGHT;
    int verify_base = base; // the lowest header that is checked and stored
    bool verify = !proof_was_provided;
    if (top <= checkpoint) {
        if (!proof_was_provided)
            return CHUNK_LACKED_PROOF;
    } else if (base < checkpoint && proof_was_provided) {
        // The chunk starts below the checkpoint and ends above it. If it reaches no higher than
        // our tip it is accepted without writing, so that the truncating write in save_chunk does
        // not shorten the chain.
        if (top <= height())
            return CHUNK_ACCEPTED;
        verify = false;
    } else {
        const int h = height();
        if (base != h + 1) {
            if (base > h + 1)
                return CHUNK_FORKS;
            // Compares the highest height both sides have. As each header commits to its
            // predecessor, agreement there settles the ones below. With our tip at 105 and a chunk
            // of 100 to 110, height 105 is compared, and 106 to 110 are then checked and stored.
            const int at = std::min(top, h);
            if (hash_header_hex(chunk.get_header_at_height(at)) != get_hash(at))
                return CHUNK_FORKS;
            if (top <= h)
                return CHUNK_ACCEPTED;
            // The chunk overlaps our tip and agrees there: what lies beyond is new, and the
            // headers below stay available to the difficulty rules.
            verify_base = h + 1;
        } else if (get_hash(h) != chunk.get_header_at_index(0).prev_block_hash_hex()) {
            return CHUNK_FORKS;
        }
    }
    if (verify) {
        try {
            verify_from(chunk, data, verify_base);
        } catch (const std::exception& e) {
            print_error(fmt::format("verify_chunk failed: {}", e.what()));
            return CHUNK_BAD;
        }
    }
    // Skips the records already held: with base 100 and verify_base 106, the first 6 * 80 = 480
    // bytes are left out.
    save_chunk(verify_base, data.subspan(size_t(verify_base - base) * HEADER_SIZE));
    return CHUNK_ACCEPTED;
}

// Takes the median timestamp of the block at this height and up to ten before it. Near genesis
// fewer exist: height 3 gives four times and the element at index 2. A negative height gives 0,
// which lets the genesis block be checked like the others.
int64_t Blockchain::get_median_time_past(int height, const HeaderChunk* chunk) const {
    if (height < 0)
        return 0;
    std::array<int64_t, 11> times{};
    size_t count = 0;
    for (int h = std::max(0, height - 10); h <= height; ++h) {
        const auto header = read_header(h, chunk);
        if (!header)
            throw Error(fmt::format("get_median_time_past missing header {} with chunk {}", h,
                                    describe_chunk(chunk)));
        times[count++] = header->timestamp;
    }
    std::sort(times.begin(), times.begin() + count);
    return times[count / 2];
}

// Returns which of the last three blocks has the middle timestamp, so that one odd clock does not
// set an end of the difficulty window. For times 30, 10, 20 the result is the last block. The
// sequence of comparisons decides which block wins when timestamps are equal, so it must stay as
// it is.
int Blockchain::get_suitable_block_height(int height, const HeaderChunk* chunk) const {
    BlockHeader a = need_header(height - 2, chunk);
    BlockHeader b = need_header(height - 1, chunk);
    BlockHeader c = need_header(height, chunk);
    if (a.timestamp > c.timestamp)
        std::swap(a, c);
    if (a.timestamp > b.timestamp)
        std::swap(a, b);
    if (b.timestamp > c.timestamp)
        std::swap(b, c);
    return b.block_height;
}

// Supplies the reference block for the ASERT rule: the fixed one from the parameters, else the
// cached one, else the result of a search. prev_mtp must be the median time past of prev; if it is
// before the activation, the search does not start and the result is empty.
std::optional<AsertAnchor> Blockchain::get_asert_anchor(const BlockHeader& prev, int64_t prev_mtp,
                                                        const HeaderChunk* chunk) const {
    if (asert_.anchor)
        return asert_.anchor;
    {
        LockGuard g(mutex_);
        // A cached anchor above prev cannot be an ancestor of the header being checked, so it is
        // passed over. The lock is released before the search, since read_header locks this chain
        // itself.
        if (anchor_cache_ && anchor_cache_->height <= prev.block_height)
            return anchor_cache_;
    }
    // Walk back to the first header whose median time past reached the activation.
    BlockHeader current = prev;
    int64_t current_mtp = prev_mtp;
    while (current_mtp >= asert_.MTP_ACTIVATION_TIME) {
        const auto earlier = read_header(current.block_height - 1, chunk);
        if (!earlier) {
            print_error(
                fmt::format("get_asert_anchor missing header {}", current.block_height - 1));
            return std::nullopt;
        }
        const int64_t earlier_mtp = get_median_time_past(earlier->block_height, chunk);
        if (earlier_mtp < asert_.MTP_ACTIVATION_TIME) {
            // The anchor takes its height and bits from the first active block but its time from
            // the block before it.
            const AsertAnchor anchor{current.block_height, current.bits, earlier->timestamp};
            LockGuard g(mutex_);
            anchor_cache_ = anchor;
            return anchor;
        }
        current = *earlier;
        current_mtp = earlier_mtp;
    }
    return std::nullopt;
}

uint32_t Blockchain::get_new_bits(int height, const HeaderChunk* chunk) const {
    if (height == 0)
        return params_.MAX_BITS;
    const int64_t timespan = ChainParams::LEGACY_POW_TARGET_TIMESPAN;
    const int64_t first_time =
        need_header(height - int(ChainParams::LEGACY_POW_RETARGET_BLOCKS), chunk).timestamp;
    const BlockHeader prior = need_header(height - 1, chunk);
    // The measured time is held between a quarter and four times the intended one, so one retarget
    // changes the target by at most a factor of four. A negative span, possible with disordered
    // timestamps, also becomes a quarter.
    const int64_t span =
        std::clamp(int64_t(prior.timestamp) - first_time, timespan / 4, timespan * 4);
    // Multiplies before dividing to keep precision, in 512 bits because a 256-bit target times the
    // span can exceed 256 bits. A period that took half the intended time halves the target.
    const uint512 target = uint512(bits_to_target(prior.bits)) * uint512(span) / timespan;
    return capped_bits(target);
}

uint32_t Blockchain::capped_bits(const uint512& target) const {
    // Computed targets never exceed the proof-of-work limit; the network's rules cap them all.
    return target_to_bits(uint256(std::min(target, uint512(asert_.MAX_TARGET))));
}

uint32_t Blockchain::get_bits(const BlockHeader& header, const HeaderChunk* chunk) const {
    if (header.block_height == 0)
        return params_.MAX_BITS;
    return bits_after(header, get_median_time_past(header.block_height - 1, chunk), chunk);
}

// Computes the bits a header must carry, trying the newest rule first: ASERT by median time past,
// then CW144 by height, then the legacy periodic retarget with its emergency adjustment. prev_mtp
// must be the median time past of the block before the header. Headers of the chunk under check
// are read from the chunk.
uint32_t Blockchain::bits_after(const BlockHeader& header, int64_t prev_mtp,
                                const HeaderChunk* chunk) const {
    const int h = header.block_height;
    if (h == 0)
        return params_.MAX_BITS;
    const BlockHeader prev = need_header(h - 1, chunk);
    // Both timestamps are widened first, as a block may be dated before its predecessor: 100 after
    // 160 must give -60, not a huge unsigned value that would count as a slow block.
    const int64_t solve_time = int64_t(header.timestamp) - int64_t(prev.timestamp);
    // The 20-minute rule follows the chain's TESTNET flag; the ASERT half-life follows the ASERT
    // object's own flag. They differ on one network only, so they stay two separate reads.
    const bool twenty_minute_rule = params_.TESTNET;
    const bool slow_block =
        twenty_minute_rule && solve_time > 2 * ChainParams::LEGACY_POW_TARGET_INTERVAL;

    if (prev_mtp >= asert_.MTP_ACTIVATION_TIME) {
        if (slow_block)
            return params_.MAX_BITS;
        const auto anchor = get_asert_anchor(prev, prev_mtp, chunk);
        if (!anchor)
            throw Error(
                fmt::format("Failed to find ASERT anchor block for chain {}", path().string()));
        // Both distances run to the previous block, not to the header itself: time from the
        // anchor's parent, height from the anchor. When the previous block is the anchor, the
        // height difference is 0.
        return asert_.next_bits_aserti3_2d(anchor->bits,
                                           int64_t(prev.timestamp) - anchor->prev_time,
                                           int64_t(h - 1) - anchor->height);
    }

    if (h - 1 >= params_.CW144_HEIGHT) {
        if (slow_block)
            return params_.MAX_BITS;
        const int first = get_suitable_block_height(h - 145, chunk);
        const int last = get_suitable_block_height(h - 1, chunk);
        uint512 work = 0;
        // The first block's own work is left out, because the time measured starts at its
        // timestamp and covers the blocks after it.
        for (int i = first + 1; i <= last; ++i)
            work += bits_to_work(need_header(i, chunk).bits);
        const int64_t elapsed =
            std::clamp(int64_t(need_header(last, chunk).timestamp) -
                           int64_t(need_header(first, chunk).timestamp),
                       ChainParams::CW144_MIN_TIMESPAN, ChainParams::CW144_MAX_TIMESPAN);
        // Scales the work done over the window to one block interval. The clamp above limits how
        // far unusual timestamps can move the result.
        const uint512 projected = work * ChainParams::LEGACY_POW_TARGET_INTERVAL / elapsed;
        // Integer division can round a small amount of work down to 0, which the next step would
        // divide by.
        if (projected == 0)
            return params_.MAX_BITS;
        // Turns expected work back into a target: projected work of 2^40 gives 2^216 - 1. The
        // constant 2^256 does not fit in 256 bits, hence uint512.
        return capped_bits((uint512(1) << 256) / projected - 1);
    }

    const int n = int(ChainParams::LEGACY_POW_RETARGET_BLOCKS);
    if (h % n == 0)
        return get_new_bits(h, chunk);
    if (params_.TESTNET) {
        if (slow_block || h < n)
            return params_.MAX_BITS;
        // Reads the block that opened the current retarget period, since the blocks between may
        // carry the limit from the slow-block rule and must not pass it on. With n = 2016, height
        // 4100 reads header 4032.
        return need_header(h - h % n, chunk).bits;
    }
    // Already at the easiest difficulty, so the emergency adjustment could not lower it further.
    if (prev.bits == params_.MAX_BITS)
        return prev.bits;
    // Compares the medians at heights h - 1 and h - 7, six blocks apart. Less than 43200 seconds
    // between them leaves the bits unchanged.
    if (prev_mtp - get_median_time_past(h - 7, chunk) < 12 * 3600)
        return prev.bits;
    // Emergency adjustment: six blocks took more than twelve hours.
    const uint512 target = bits_to_target(prev.bits);
    // Raises the target by a quarter, which makes blocks easier to find: a target of 1000 becomes
    // 1250, up to the limit.
    return capped_bits(target + target / 4);
}

} // namespace zelvar
