// Fuzz target: JSON from outside. The nesting scan must agree with the parser on every text
// that parses, and the readers that take such text (the RPC envelope, index-server lines, the
// exact-number decoder) must never crash, however deep or odd it is.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/jsonrpc.h"
#include "zelvar/network/jsonpipe.h"

namespace {

// Safe to recurse: only values the scan let through get here.
size_t depth_of(const nlohmann::json& v) {
    size_t deepest = 0;
    if (v.is_array() || v.is_object())
        for (const auto& child : v)
            deepest = std::max(deepest, depth_of(child));
    return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 400000)
        return 0;
    const std::string_view text = zelvar::fuzz::as_text(data, size);
    const bool within = zelvar::json_depth_within(text);
    const nlohmann::json parsed = zelvar::parse_outside_json(text, false);
    if (!within && !parsed.is_discarded())
        zelvar::fuzz::fail("text deeper than the bound parsed", std::string(text.substr(0, 200)));
    if (!parsed.is_discarded() && depth_of(parsed) > zelvar::max_json_depth)
        zelvar::fuzz::fail("the scan let a deeper value through", std::string(text.substr(0, 200)));
    if (within && nlohmann::json::accept(text) && parsed.is_discarded())
        zelvar::fuzz::fail("JSON within the bound was refused", std::string(text.substr(0, 200)));

    // Everything a reader builds is copied and written, as the program does with it: through
    // the program's own writer, which replaces invalid UTF-8. The readers hand such bytes on
    // (json_decode returns a text that is no JSON as it came), so nlohmann's plain dump, which
    // throws on them, would test a promise the readers never made.
    (void)zelvar::json_encode(zelvar::json_decode(text));
    const char* first = text.data();
    if (auto line = zelvar::parse_json_line(first, first + text.size()))
        (void)zelvar::json_encode(nlohmann::json(*line));
    zelvar::RpcMethodTable methods;
    methods["echo"] =
        zelvar::RpcMethod{{}, {"value"}, [](zelvar::CallArgs a) {
                              return std::optional<nlohmann::json>(nlohmann::json(
                                  a.kwargs.count("value") ? a.kwargs["value"] : nlohmann::json()));
                          }};
    const zelvar::RpcRunner direct = [](const zelvar::RpcMethod& m, zelvar::CallArgs a) {
        return m.fn(std::move(a));
    };
    (void)zelvar::handle_jsonrpc(text, methods, direct);
    return 0;
}
