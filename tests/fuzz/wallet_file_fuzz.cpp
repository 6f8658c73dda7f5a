// Fuzz target: the wallet-file loader on arbitrary text (JSON or the old literal notation, with
// the repair of lone surrogates and the upgrade steps) on a memory-only storage.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    // The loader asks these registries for the wallet type's plug-in.
    zelvar::install_wallet_registries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    // Memory-only: nothing is read from or written to this path.
    zelvar::WalletStorage storage("/nonexistent/fuzz_wallet", /*manual_upgrades=*/false,
                                  /*in_memory_only=*/true);
    try {
        storage.load_data(zelvar::fuzz::as_text(data, size));
    } catch (const zelvar::Error&) {
        return 0;
    }
    // A map that loaded and upgraded is at the current version and reads back.
    if (storage.requires_upgrade())
        zelvar::fuzz::fail("loaded map still needs an upgrade", std::string(storage.raw()));
    try {
        (void)storage.get_seed_version();
        (void)storage.use_encryption();
        (void)storage.get("wallet_type");
    } catch (const zelvar::Error&) {
    }
    return 0;
}
