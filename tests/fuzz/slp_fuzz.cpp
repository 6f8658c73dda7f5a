// Fuzz target: the token message parser on arbitrary output scripts. A message that parses
// must answer every accessor its transaction type lists.

#include <functional>
#include <map>

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/slp/slp.h"

namespace {

using zelvar::slp::Message;

// Maps the property names a message can list to calls of the matching accessors. The results are
// dropped, since the test is whether the call throws. The table is built on the first call and
// then shared by later inputs. The fuzz target treats a listed name that is absent here as a
// failure, so a property added to valid_properties needs an entry here too.
const std::map<std::string, std::function<void(const Message&)>, std::less<>>& accessors() {
    static const std::map<std::string, std::function<void(const Message&)>, std::less<>> table = {
        {"token_type", [](const Message& m) { (void)m.token_type(); }},
        {"transaction_type", [](const Message& m) { (void)m.transaction_type(); }},
        {"lokad_id", [](const Message& m) { (void)m.lokad_id(); }},
        {"nft_flag", [](const Message& m) { (void)m.nft_flag(); }},
        {"ticker", [](const Message& m) { (void)m.ticker(); }},
        {"token_name", [](const Message& m) { (void)m.token_name(); }},
        {"token_doc_url", [](const Message& m) { (void)m.token_doc_url(); }},
        {"token_doc_hash", [](const Message& m) { (void)m.token_doc_hash(); }},
        {"decimals", [](const Message& m) { (void)m.decimals(); }},
        {"mint_baton_vout", [](const Message& m) { (void)m.mint_baton_vout(); }},
        {"initial_token_mint_quantity",
         [](const Message& m) { (void)m.initial_token_mint_quantity(); }},
        {"token_id", [](const Message& m) { (void)m.token_id(); }},
        {"token_id_hex", [](const Message& m) { (void)m.token_id_hex(); }},
        {"additional_token_quantity",
         [](const Message& m) { (void)m.additional_token_quantity(); }},
        {"token_output", [](const Message& m) { (void)m.token_output(); }},
        {"info", [](const Message& m) { (void)m.info(); }},
    };
    return table;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    const zelvar::byte_span script(data, size);
    // Runs on its own, so the push splitter also sees scripts that Message refuses; an Error here
    // does not end the input.
    try {
        (void)zelvar::slp::parse_pushes(script);
    } catch (const zelvar::Error&) {
    }
    // The optional lets the message be built inside the try and still be used after it.
    std::optional<Message> message;
    try {
        message.emplace(script);
    } catch (const zelvar::slp::Error&) {
        return 0;
    }
    for (const auto& name : message->valid_properties()) {
        const auto it = accessors().find(name);
        if (it == accessors().end())
            zelvar::fuzz::fail("unknown property name", name);
        // Once the script has parsed, refusing is no longer allowed: an Error from a listed
        // accessor is reported along with the script's hex.
        try {
            it->second(*message);
        } catch (const zelvar::Error& e) {
            zelvar::fuzz::fail(e.what(), zelvar::bh2u(script));
        }
    }
    // The chunks must carry the whole meaning of the message: a second message built from them
    // alone has to compare equal to the one read from the script.
    if (!(Message(message->chunks()) == *message))
        zelvar::fuzz::fail("message from its chunks differs", zelvar::bh2u(script));
    return 0;
}
