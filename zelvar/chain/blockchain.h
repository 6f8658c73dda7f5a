#pragma once
// The header chains this wallet keeps and checks itself: the main chain in one sparse file
// pre-sized to the checkpoint, and one file per fork; the process-wide registry of them; and the
// consensus rules every header above the checkpoint must pass (link, proof of work, the
// network's difficulty rules, a sane timestamp). The branch with the most work always lives in
// the main file. How headers are fetched and forks found is the network's.
//
// Locks: the registry's lock is taken before any chain's, never while one is held. Headers are
// written only by the network thread; any thread may read.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/block_header.h"
#include "zelvar/chain/difficulty.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

// Results of Blockchain::connect_chunk.
inline constexpr int CHUNK_ACCEPTED = 0;
inline constexpr int CHUNK_LACKED_PROOF = -1;
inline constexpr int CHUNK_BAD = -2;
inline constexpr int CHUNK_FORKS = -3;

// A run of decoded headers from a base height, read by the rules before the chain files so that
// a chunk being checked never goes through the disk.
class HeaderChunk {
  public:
    // ValueError unless `data` is a whole number of headers.
    HeaderChunk(int base_height, byte_span data);
    HeaderChunk(int base_height, std::vector<BlockHeader> headers);

    int base_height;
    int header_count;
    std::vector<BlockHeader> headers;

    bool contains_height(int height) const {
        return height >= base_height && height - base_height < header_count;
    }
    const BlockHeader& get_header_at_height(int height) const {
        return headers[size_t(height - base_height)];
    }
    const BlockHeader& get_header_at_index(int index) const { return headers[size_t(index)]; }
    int get_count() const { return header_count; }
};

// Hashes of a chunk's headers after the first must name their predecessor; nothing else is
// checked (the chunk came with a checkpoint proof). VerifyError otherwise.
void verify_proven_chunk(int base_height, byte_span data);

// The Merkle root that `hash` at position `index` proves with `branch` (all in internal byte
// order). ValueError "index out of range for branch" when the index does not fit the branch.
Hash32 root_from_proof(const Hash32& hash, const std::vector<Hash32>& branch, uint64_t index);

class Blockchain : public PrintError, public std::enable_shared_from_this<Blockchain> {
  public:
    // A chain over its file in `headers_dir` (opened when present). Use read_blockchains and
    // fork rather than building one directly.
    Blockchain(const ChainParams& params, std::filesystem::path headers_dir, Clock clock,
               int base_height, std::optional<int> parent_base_height);
    ~Blockchain() override;
    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    std::string diagnostic_name() const override;

    const ChainParams& params() const { return params_; }

    // The main file at its sparse length, 80 × (checkpoint + 1) bytes: created when missing,
    // created again when shorter, left as it is when longer. Main chain only.
    void init_headers_file() EXCLUDES(mutex_);

    // Structure.
    std::shared_ptr<Blockchain> parent() const EXCLUDES(mutex_);
    std::optional<int> get_max_child() const EXCLUDES(mutex_);
    // The highest child's base height when there is a child, else the chain's own.
    int get_base_height() const EXCLUDES(mutex_);
    int base_height() const EXCLUDES(mutex_);
    std::optional<int> parent_base_height() const EXCLUDES(mutex_);
    int height() const EXCLUDES(mutex_);
    int size() const EXCLUDES(mutex_);
    int get_branch_size() const EXCLUDES(mutex_);
    // The hash at get_base_height without its leading zeros, first 10 characters.
    std::string get_name() const EXCLUDES(mutex_);
    std::string format_base() const EXCLUDES(mutex_);
    std::filesystem::path path() const EXCLUDES(mutex_);

    // Raised whenever headers this object already returned are replaced by others (a restart
    // in place); appends, catch-up and swaps leave it alone. Proofs made against the chain
    // record it and are undone when it moves.
    uint64_t generation() const { return generation_.load(); }

    // The server filling this chain, if any: only one at a time.
    std::optional<std::string> catch_up() const EXCLUDES(mutex_);
    void set_catch_up(std::optional<std::string> server) EXCLUDES(mutex_);
    // Clears the marker when `server` holds it; true when it did.
    bool release_catch_up(const std::string& server) EXCLUDES(mutex_);

    // Reading. The chunk, when given, is read first; heights below the base are the parent's.
    std::optional<BlockHeader> read_header(int height, const HeaderChunk* chunk = nullptr) const
        EXCLUDES(mutex_);
    std::string get_hash(int height) const EXCLUDES(mutex_);
    bool check_header(const BlockHeader& header) const EXCLUDES(mutex_);

    // Whether the header extends this chain and passes every rule (with `check_height`, only
    // as the next header of its tip). Rule failures are logged and give false; a header the
    // rules need but cannot find is an Error.
    bool can_connect(const BlockHeader& header, bool check_height = true) const EXCLUDES(mutex_);
    // Stores a chunk that fits the chain: one of the CHUNK_ codes.
    int connect_chunk(int base_height, byte_span data, bool proof_was_provided) EXCLUDES(mutex_);

    // Writing (network thread only).
    void save_header(const BlockHeader& header) EXCLUDES(mutex_);
    void save_chunk(int base_height, byte_span data) EXCLUDES(mutex_);
    void write(byte_span data, int64_t offset, bool truncate = true) EXCLUDES(mutex_);
    // A new chain branching off `parent` at the header's height, registered, holding the header.
    static std::shared_ptr<Blockchain> fork(const std::shared_ptr<Blockchain>& parent,
                                            const BlockHeader& header);
    // Empties this fork and starts it again from `header` at its base height.
    void restart(const BlockHeader& header) EXCLUDES(mutex_);
    // Moves the branch with more work into the parent's file (see the .cpp).
    void swap_with_parent() EXCLUDES(mutex_);

    // The rules. VerifyError carries the failed rule's text.
    void verify_header(const BlockHeader& header, const std::optional<BlockHeader>& prev,
                       std::optional<uint32_t> bits) const;
    void verify_chunk(int base_height, byte_span data) const EXCLUDES(mutex_);
    uint32_t get_bits(const BlockHeader& header, const HeaderChunk* chunk = nullptr) const
        EXCLUDES(mutex_);
    uint32_t get_new_bits(int height, const HeaderChunk* chunk = nullptr) const EXCLUDES(mutex_);
    int64_t get_median_time_past(int height, const HeaderChunk* chunk = nullptr) const
        EXCLUDES(mutex_);
    int get_suitable_block_height(int height, const HeaderChunk* chunk = nullptr) const
        EXCLUDES(mutex_);
    std::optional<AsertAnchor> get_asert_anchor(const BlockHeader& prev, int64_t prev_mtp,
                                                const HeaderChunk* chunk = nullptr) const
        EXCLUDES(mutex_);

    // A header may be at most this far ahead of the wall clock.
    static constexpr int64_t MAX_FUTURE_SECONDS = 2 * 60 * 60;

  private:
    static void swap_chain_data(Blockchain& fork, Blockchain& parent)
        REQUIRES(fork.mutex_, parent.mutex_);

    std::filesystem::path path_locked() const REQUIRES(mutex_);
    int height_locked() const REQUIRES(mutex_) { return base_height_ + size_ - 1; }
    std::optional<BlockHeader> read_own_locked(int height) const REQUIRES(mutex_);
    bytes read_bytes_locked(int64_t offset, int64_t length) const REQUIRES(mutex_);
    void write_locked(byte_span data, int64_t offset, bool truncate) REQUIRES(mutex_);
    void refresh_size_locked() REQUIRES(mutex_);
    // The median time past before the header, which it must exceed.
    int64_t check_timestamp(const BlockHeader& header, const HeaderChunk* chunk) const;
    // get_bits with the median time past before the header already known.
    uint32_t bits_after(const BlockHeader& header, int64_t prev_mtp,
                        const HeaderChunk* chunk) const;
    // `data` is the bytes the chunk was read from: each header is hashed as it came.
    void verify_from(const HeaderChunk& chunk, byte_span data, int from_height) const;
    void verify_hashed(const BlockHeader& header, const Hash32& hash, const Hash32& prev_hash,
                       std::optional<uint32_t> bits) const;
    uint32_t capped_bits(const uint512& target) const;
    BlockHeader need_header(int height, const HeaderChunk* chunk) const;

    const ChainParams& params_;
    const ASERTDaa asert_;
    const std::filesystem::path headers_dir_;
    const Clock clock_;
    std::atomic<uint64_t> generation_{0};

    mutable Mutex mutex_;
    int base_height_ GUARDED_BY(mutex_);
    std::optional<int> parent_base_height_ GUARDED_BY(mutex_);
    int size_ GUARDED_BY(mutex_) = 0;
    int fd_ GUARDED_BY(mutex_) = -1;
    std::optional<std::string> catch_up_ GUARDED_BY(mutex_);
    mutable std::optional<AsertAnchor> anchor_cache_ GUARDED_BY(mutex_);
};

// The registry: chain base height → chain, shared by the whole process.
std::map<int, std::shared_ptr<Blockchain>> blockchains();
std::shared_ptr<Blockchain> find_blockchain(int base_height);

// Replaces the registry with the chains found in the headers folder of `config`: the main
// chain (its file prepared as init_headers_file does) and every "forks/fork_*" file, in
// ascending order of their parent's base height. The chains keep a reference to `params`, which
// must outlive them; `clock` is the wall clock the future-timestamp rule reads.
void read_blockchains(const SimpleConfig& config, const ChainParams& params = net(),
                      Clock clock = {});

// The first registered chain that holds exactly this header at its height; null when none.
std::shared_ptr<Blockchain> check_header(const BlockHeader& header);
// The first registered chain whose tip this header extends and passes its rules; null when none.
std::shared_ptr<Blockchain> can_connect(const BlockHeader& header);

} // namespace zelvar
