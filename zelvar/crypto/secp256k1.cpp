// Loading and binding libsecp256k1, and the fast backend over it.

#include "zelvar/crypto/secp256k1.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "zelvar/crypto/random.h"

namespace zelvar::secp256k1 {

namespace {

// Finds a libsecp256k1 shared library at run time, binds its functions into a table and wraps that
// table in a curve backend. Loading tries the candidate names in order, binds the symbols, then
// creates and randomizes one context; a failure at any of these stages prints a warning and yields
// a null pointer. The context is stored in the table last, and the backend factory refuses a table
// without one. Backend calls then share that context read-only, taking and returning points as
// serialized bytes.
const char* const LOAD_FAILED = "[secp256k1] warning: libsecp256k1 library failed to load";
const char* const BIND_FAILED = "[secp256k1] warning: libsecp256k1 library was found and loaded "
                                "but there was an error when using it";
const char* const RANDOMIZE_FAILED = "[secp256k1] warning: secp256k1_context_randomize failed";

// Resolves the running executable's link, so /opt/app/bin/tool gives /opt/app/bin. An unreadable
// link gives an empty path, which makes the loader skip the folder and use bare names only.
std::filesystem::path own_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path();
}

// A missing symbol leaves `out` null and returns false, so the same field can be tried again under
// another name.
template <class Fn> bool bind(void* handle, const char* symbol, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(handle, symbol));
    return out != nullptr;
}

// Needs `lib.handle` set beforehand. The chain stops at the first missing symbol, so after a false
// result later fields may be unbound and the table must not be used.
bool bind_all(Library& lib) {
    void* h = lib.handle;
    bool ok =
        bind(h, "secp256k1_context_create", lib.context_create) &&
        bind(h, "secp256k1_context_randomize", lib.context_randomize) &&
        bind(h, "secp256k1_ec_pubkey_create", lib.ec_pubkey_create) &&
        bind(h, "secp256k1_ecdsa_sign", lib.ecdsa_sign) &&
        bind(h, "secp256k1_ecdsa_verify", lib.ecdsa_verify) &&
        bind(h, "secp256k1_ec_pubkey_parse", lib.ec_pubkey_parse) &&
        bind(h, "secp256k1_ec_pubkey_serialize", lib.ec_pubkey_serialize) &&
        bind(h, "secp256k1_ecdsa_signature_parse_compact", lib.ecdsa_signature_parse_compact) &&
        bind(h, "secp256k1_ecdsa_signature_normalize", lib.ecdsa_signature_normalize) &&
        bind(h, "secp256k1_ecdsa_signature_serialize_compact",
             lib.ecdsa_signature_serialize_compact) &&
        bind(h, "secp256k1_ec_pubkey_tweak_mul", lib.ec_pubkey_tweak_mul) &&
        bind(h, "secp256k1_ec_pubkey_combine", lib.ec_pubkey_combine) &&
        bind(h, "secp256k1_ec_pubkey_tweak_add", lib.ec_pubkey_tweak_add);
    if (!ok)
        return false;
    // Builds from before the rename only export the older name of the same function.
    if (!bind(h, "secp256k1_ec_seckey_tweak_add", lib.ec_seckey_tweak_add) &&
        !bind(h, "secp256k1_ec_privkey_tweak_add", lib.ec_seckey_tweak_add))
        return false;
    // This symbol is a variable holding a function pointer, not a function, so dlsym gives the
    // variable's address and one more dereference is needed. Both levels are checked for null.
    auto* nonce =
        static_cast<const secp256k1_nonce_function*>(dlsym(h, "secp256k1_nonce_function_rfc6979"));
    if (!nonce || !*nonce)
        return false;
    lib.nonce_function_rfc6979 = *nonce;
    return true;
}

} // namespace

// For optional exports, where null simply means the build lacks them. The result is untyped: the
// caller must cast it to the exact signature, since nothing checks the match.
void* Library::lookup(const char* symbol) const { return handle ? dlsym(handle, symbol) : nullptr; }

const std::vector<std::string>& default_candidates() {
    // Debian 12 ships libsecp256k1.so.1; other systems use other sonames.
    static const std::vector<std::string> names = {"libsecp256k1.so.1", "libsecp256k1.so.2",
                                                   "libsecp256k1.so.0", "libsecp256k1.so"};
    return names;
}

// Each name is tried beside the executable first, then through the system's search path, before
// the next name is considered. With two names a and b the order is folder/a, a, folder/b, b. Only
// the first library that opens is used: if binding it fails, the remaining names are not tried.
std::shared_ptr<const Library> load_library(const std::vector<std::string>& names) {
    auto folder = own_folder();
    void* handle = nullptr;
    std::string loaded;
    for (const auto& name : names) {
        std::vector<std::string> tries;
        if (!folder.empty())
            tries.push_back((folder / name).string());
        tries.push_back(name);
        for (const auto& path : tries) {
            // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL
            // keeps the library's symbols out of global lookup, so they are reached through this
            // handle.
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle) {
                loaded = path;
                break;
            }
        }
        if (handle)
            break;
    }
    if (!handle) {
        print_stderr(LOAD_FAILED);
        return nullptr;
    }
    auto lib = std::make_shared<Library>();
    lib->handle = handle;
    lib->path = loaded;
    if (!bind_all(*lib)) {
        print_stderr(BIND_FAILED);
        return nullptr;
    }
    secp256k1_context* ctx = lib->context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (!ctx) {
        print_stderr(BIND_FAILED);
        return nullptr;
    }
    // Blinding against side channels; the context is never written again after this.
    unsigned char seed[32];
    // Randomizing writes to the context, so it has to finish before the context is shared. Without
    // a seed or a successful call the load fails as a whole, rather than continuing with an
    // unblinded context.
    if (!draw_secure_random(seed, sizeof seed) || !lib->context_randomize(ctx, seed)) {
        print_stderr(RANDOMIZE_FAILED);
        return nullptr;
    }
    lib->ctx = ctx;
    // Contexts live until the process ends; keeping every loaded library reachable says so.
    static auto* all_loaded = new std::vector<std::shared_ptr<const Library>>();
    static std::mutex loaded_lock;
    // The once flag in `library()` covers only the default load; direct calls with other names can
    // overlap, so the list needs its own lock.
    std::lock_guard<std::mutex> guard(loaded_lock);
    all_loaded->push_back(lib);
    return lib;
}

// A failed load is remembered too: later callers get the same null pointer, with no second attempt
// or warning.
std::shared_ptr<const Library> library() {
    static std::shared_ptr<const Library> lib;
    static std::once_flag once;
    std::call_once(once, [] { lib = load_library(default_candidates()); });
    return lib;
}

// ---------------------------------------------------------------------------------------------
// The backend

namespace {

class Secp256k1Backend final : public EccBackend {
  public:
    explicit Secp256k1Backend(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}

    std::string name() const override { return "libsecp256k1"; }
    bool is_fast() const override { return true; }

  protected:
    EcPoint do_pubkey_create(const Scalar32& secret) const override {
        secp256k1_pubkey pk;
        if (!lib_->ec_pubkey_create(lib_->ctx, &pk, secret.data()))
            throw ValueError("invalid private key");
        return serialize(pk);
    }

    OptPoint do_point_mul(const EcPoint& point, const Scalar32& scalar) const override {
        secp256k1_pubkey pk;
        // The library rejects a scalar that is zero or not below the group order. Schnorr
        // verification relies on the empty result for a zero challenge and then computes s × G
        // alone.
        if (!parse(point, pk) || !lib_->ec_pubkey_tweak_mul(lib_->ctx, &pk, scalar.data()))
            return std::nullopt;
        return serialize(pk);
    }

    OptPoint do_point_add(const EcPoint& a, const EcPoint& b) const override {
        secp256k1_pubkey pa, pb, sum;
        if (!parse(a, pa) || !parse(b, pb))
            return std::nullopt;
        const secp256k1_pubkey* ins[2] = {&pa, &pb};
        // Fails exactly when the sum is the point at infinity.
        if (!lib_->ec_pubkey_combine(lib_->ctx, &sum, ins, 2))
            return std::nullopt;
        return serialize(sum);
    }

    CompactSig do_ecdsa_sign(const Scalar32& digest, const Scalar32& secret) const override {
        secp256k1_ecdsa_signature sig;
        // A null nonce function is the default RFC 6979 one; the result is always low S.
        if (!lib_->ecdsa_sign(lib_->ctx, &sig, digest.data(), secret.data(), nullptr, nullptr))
            throw ValueError("invalid private key");
        CompactSig out;
        lib_->ecdsa_signature_serialize_compact(lib_->ctx, out.data(), &sig);
        return out;
    }

    bool do_ecdsa_verify(const CompactSig& rs, const Scalar32& digest,
                         const EcPoint& point) const override {
        secp256k1_ecdsa_signature sig;
        secp256k1_pubkey pk;
        if (!lib_->ecdsa_signature_parse_compact(lib_->ctx, &sig, rs.data()))
            return false;
        // The library verifies only low-S signatures, so a high S is first replaced by n - S. As a
        // result (r, s) and (r, n - s) both verify for the same digest and key.
        lib_->ecdsa_signature_normalize(lib_->ctx, &sig, &sig);
        if (!parse(point, pk))
            return false;
        return lib_->ecdsa_verify(lib_->ctx, &sig, digest.data(), &pk) == 1;
    }

    std::optional<Scalar32> do_seckey_tweak_add(const Scalar32& secret,
                                                const Scalar32& tweak) const override {
        // The library adds in place, so it works on a copy and the caller's secret stays
        // unchanged. It fails when the tweak is not below the order or the sum is zero.
        Scalar32 out = secret;
        if (!lib_->ec_seckey_tweak_add(lib_->ctx, out.data(), tweak.data()))
            return std::nullopt;
        return out;
    }

    OptPoint do_pubkey_tweak_add(const EcPoint& point, const Scalar32& tweak) const override {
        secp256k1_pubkey pk;
        // A zero tweak is accepted and returns the point unchanged, which Schnorr verification
        // needs when s is 0. A sum at infinity gives an empty result.
        if (!parse(point, pk) || !lib_->ec_pubkey_tweak_add(lib_->ctx, &pk, tweak.data()))
            return std::nullopt;
        return serialize(pk);
    }

    // Accepts compressed or uncompressed input and returns the uncompressed form either way, so
    // callers can read x at offset 1 and y at offset 33.
    std::optional<EcPoint> do_parse_point(byte_span sec) const override {
        secp256k1_pubkey pk;
        if (!lib_->ec_pubkey_parse(lib_->ctx, &pk, sec.data(), sec.size()))
            return std::nullopt;
        return serialize(pk);
    }

  private:
    bool parse(const EcPoint& point, secp256k1_pubkey& out) const {
        return lib_->ec_pubkey_parse(lib_->ctx, &out, point.data(), point.size()) == 1;
    }

    EcPoint serialize(const secp256k1_pubkey& pk) const {
        EcPoint out;
        // In and out parameter: it passes in the buffer's capacity and receives the number of
        // bytes written.
        size_t len = out.size();
        lib_->ec_pubkey_serialize(lib_->ctx, out.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
        return out;
    }

    // Shared ownership keeps the function table and context pointer valid for as long as the
    // backend exists.
    std::shared_ptr<const Library> lib_;
};

} // namespace

std::shared_ptr<const EccBackend> make_backend(std::shared_ptr<const Library> lib) {
    if (!lib || !lib->ctx)
        throw std::invalid_argument("secp256k1::make_backend: library not loaded");
    return std::make_shared<Secp256k1Backend>(std::move(lib));
}

} // namespace zelvar::secp256k1
