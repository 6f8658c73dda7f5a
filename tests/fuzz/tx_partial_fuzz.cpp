// Fuzz target: the partial form built from JSON input objects, as the serialize command gets
// them: {"inputs": [...], "outputs": [{"address" | "script", "value"}], "locktime", "schnorr"}.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_common.h"

namespace {

using zelvar::TxInput;
using zelvar::TxOutput;

// Entries without an integer value, or without a string address or script, are skipped rather than
// refused, so one odd entry does not waste the input: {"value": 5} alone adds nothing. When both
// are present, a string address wins over the script. Errors from decoding either one are left to
// the caller, whose handler drops the whole input.
std::vector<TxOutput> read_outputs(const nlohmann::json& list) {
    std::vector<TxOutput> out;
    for (const auto& o : list) {
        if (!o.is_object() || !o.contains("value") || !o["value"].is_number_integer())
            continue;
        // is_number_integer also accepts unsigned numbers beyond int64_t, and these wrap:
        // 18446744073709551615 arrives as -1.
        const int64_t value = o["value"].get<int64_t>();
        if (o.contains("address") && o["address"].is_string())
            out.push_back({zelvar::TYPE_ADDRESS,
                           zelvar::Address::from_string(o["address"].get<std::string>()), value});
        else if (o.contains("script") && o["script"].is_string())
            out.push_back({zelvar::TYPE_SCRIPT,
                           zelvar::ScriptOutput::protocol_factory(
                               zelvar::bfh(o["script"].get<std::string>())),
                           value});
    }
    return out;
}

} // namespace

// Parse diagnostics would only slow the search down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::set_verbosity(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Without exceptions, malformed text gives a discarded value, which is not an object and so
    // leaves at the next check.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("inputs") || !j["inputs"].is_array())
        return 0;
    std::string hex;
    try {
        std::vector<TxInput> inputs;
        for (const auto& in : j["inputs"])
            inputs.push_back(in.get<TxInput>());
        std::vector<TxOutput> outputs;
        if (j.contains("outputs") && j["outputs"].is_array())
            outputs = read_outputs(j["outputs"]);
        uint32_t locktime = 0;
        // Negative, fractional or non-numeric locktimes leave 0. Larger ones keep their low 32
        // bits, so 4294967297 becomes 1.
        if (j.contains("locktime") && j["locktime"].is_number_unsigned())
            locktime = static_cast<uint32_t>(j["locktime"].get<uint64_t>());
        const bool schnorr =
            j.contains("schnorr") && j["schnorr"].is_boolean() && j["schnorr"].get<bool>();
        auto tx =
            zelvar::Transaction::from_io(std::move(inputs), std::move(outputs), locktime, schnorr);
        for (const auto& in : tx->inputs())
            (void)nlohmann::json(in).dump();
        tx->signature_count();
        // The estimate has its own try because a refusal there must not skip the real
        // serialisation below.
        try {
            (void)tx->serialize(/*estimate_size=*/true);
        } catch (const zelvar::Error&) {
        }
        hex = tx->serialize();
        const auto d = tx->as_dict();
        if (d["hex"] != hex)
            zelvar::fuzz::fail("as_dict hex differs from serialize", hex);
    } catch (const zelvar::Error&) {
        return 0;
    }
    // Stays outside the try above, so an Error that escapes this check is not mistaken for a
    // refused input.
    zelvar::fuzz::check_fixed_point(hex);
    return 0;
}
