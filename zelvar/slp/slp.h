#pragma once
// Simple Ledger Protocol messages: the strict reader of token messages carried in OP_RETURN
// outputs (token types 1, 65 and 129), its errors, and the script-output kind that carries the
// parsed message. Once `register_protocols` has run, every OP_RETURN output parsed anywhere
// whose script holds a valid message becomes an `slp::ScriptOutput`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar::slp {

// The lokad id that opens every message: "SLP" and a zero byte.
inline const bytes lokad_id = {'S', 'L', 'P', 0x00};
// OP_RETURN, a 4-byte push, then the lokad id.
inline const bytes protocol_prefix = {0x6a, 0x04, 'S', 'L', 'P', 0x00};
inline constexpr int TOKEN_TYPE_FUNGIBLE = 1;
inline constexpr int TOKEN_TYPE_NFT_CHILD = 65;
inline constexpr int TOKEN_TYPE_NFT_PARENT = 129;
inline const std::vector<int> valid_token_types = {1, 65, 129};

// ---------------------------------------------------------------------------------------------
// Errors

class Error : public zelvar::Error {
  public:
    explicit Error(const std::string& text) : zelvar::Error(text) {}
};
// The script is not a clean OP_RETURN followed by data pushes.
class OpreturnError : public Error {
  public:
    using Error::Error;
};
class ParsingError : public Error {
  public:
    using Error::Error;
};
// Well-formed message of a token type this reader does not handle; the text is the type.
class UnsupportedSlpTokenType : public ParsingError {
  public:
    explicit UnsupportedSlpTokenType(int token_type)
        : ParsingError(std::to_string(token_type)), token_type_(token_type) {}
    int token_type() const { return token_type_; }

  private:
    int token_type_;
};
class InvalidOutputMessage : public ParsingError {
  public:
    using ParsingError::ParsingError;
};
class SerializingError : public Error {
  public:
    using Error::Error;
};
class OPReturnTooLarge : public SerializingError {
  public:
    using SerializingError::SerializingError;
};
class NoMintingBatonFound : public Error {
  public:
    using Error::Error;
};

// ---------------------------------------------------------------------------------------------

// The pushes after OP_RETURN, one per chunk. OpreturnError "Script error" when the script does
// not decode, "No OP_RETURN", "Non-push opcode", "OP_1NEGATE to OP_16 not allowed" or
// "OP_0 not allowed" (an empty field is written as OP_PUSHDATA1 with length 0).
std::vector<bytes> parse_pushes(byte_span script);

// A validated message. Construction checks everything; accessors therefore only fail when
// asked for a property the message's transaction type does not have (ValueError).
class Message {
  public:
    // InvalidOutputMessage or UnsupportedSlpTokenType when the chunks are not a valid message.
    explicit Message(std::vector<bytes> chunks);
    // From an output script; push errors become InvalidOutputMessage "Bad OP_RETURN".
    explicit Message(byte_span script);
    explicit Message(const zelvar::ScriptOutput& output) : Message(byte_span(output.script())) {}
    static Message parse(byte_span script) { return Message(script); }

    const std::vector<bytes>& chunks() const { return chunks_; }

    bytes lokad_id() const { return chunks_[0]; }
    int token_type() const { return token_type_; }
    // "GENESIS", "MINT", "SEND" or "COMMIT".
    const std::string& transaction_type() const { return transaction_type_; }
    // "NFT_CHILD" for type 65, "NFT_PARENT" for type 129.
    std::optional<std::string> nft_flag() const;

    // GENESIS
    bytes ticker() const;
    bytes token_name() const;
    bytes token_doc_url() const;
    bytes token_doc_hash() const;
    int decimals() const;
    uint64_t initial_token_mint_quantity() const;
    // GENESIS or MINT; absent when the push is empty.
    std::optional<int> mint_baton_vout() const;
    // MINT or SEND
    bytes token_id() const;
    std::string token_id_hex() const;
    // MINT
    uint64_t additional_token_quantity() const;
    // SEND: element n is the quantity for transaction output n (element 0 is the OP_RETURN).
    std::vector<uint64_t> token_output() const;
    // COMMIT
    std::string info() const;

    // The accessor names that apply to this message's transaction type.
    std::vector<std::string> valid_properties() const;

    bool operator==(const Message& other) const { return chunks_ == other.chunks_; }

  private:
    void validate();
    void require(std::string_view property, std::initializer_list<std::string_view> types) const;

    std::vector<bytes> chunks_;
    int token_type_ = 0;
    std::string transaction_type_;
};

using MessagePtr = std::shared_ptr<const Message>;

// The script starts with the protocol prefix and holds a valid message (which is then cached).
// SLP errors answer false; any other error is written to standard error and answers false.
bool protocol_match(byte_span script);

// The script-output kind of token messages. Hash and equality are those of the script bytes.
class ScriptOutput : public zelvar::ScriptOutput {
  public:
    // The message comes from the process-wide cache, or is parsed (raising the SLP errors).
    explicit ScriptOutput(bytes script);
    explicit ScriptOutput(const zelvar::ScriptOutput& other) : ScriptOutput(other.script()) {}

    const Message& message() const { return *message_; }
    MessagePtr message_ptr() const { return message_; }

  private:
    MessagePtr message_;
};

// The cached message of a script, or the freshly parsed one (then cached).
MessagePtr cached_message(byte_span script);

// Adds the SLP entry ("SLP") to the script-output registry unless it is there already. Called
// once at start-up, before any transaction is parsed; single-threaded like the registry.
void register_protocols();

} // namespace zelvar::slp
