/*
 * Two lookup tables built once tie each wire id to a protobuf prototype, and every query about ids
 * reads them. Incoming data goes id first: is_known_message can vet it, make_message clones the
 * prototype, and parse_message fills the clone from the payload. Outgoing data goes the other way,
 * with message_id finding the id from the message's descriptor. The switch functions below keep no
 * state and translate raw protocol numbers to library enums or back, with a fallback for values
 * they do not list.
 */
#include "zelvar_plugins/trezor/device/registry.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "trezor/device/messages.pb.h" // generated in the plug-ins' build folder

namespace zelvar::plugins::trezor {

namespace {

namespace pb = zelvar::trezor;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Both maps come from the same add calls, so they describe the same messages from opposite
// directions. The pointers are not owned: they refer to protobuf default instances and
// descriptors, which outlive the table.
struct MessageTable {
    std::map<uint16_t, const Message*> by_id;
    std::map<const Descriptor*, uint16_t> by_descriptor;

    void add(uint16_t id, const Message& prototype) {
        // emplace keeps an existing entry, so a second add with the same id or the same type would
        // be ignored in that map and leave the two maps disagreeing. Each id and each type must
        // therefore appear once.
        by_id.emplace(id, &prototype);
        by_descriptor.emplace(prototype.GetDescriptor(), id);
    }
};

// The ids are fixed by the device's protocol and have gaps, for example from 5 to 11. A message
// type left out here is unknown everywhere: is_known_message gives false, parse_message throws and
// message_id is absent.
MessageTable build_message_table() {
    MessageTable t;
    t.add(0, pb::Initialize::default_instance());
    t.add(1, pb::Ping::default_instance());
    t.add(2, pb::Success::default_instance());
    t.add(3, pb::Failure::default_instance());
    t.add(4, pb::ChangePin::default_instance());
    t.add(5, pb::WipeDevice::default_instance());
    t.add(11, pb::GetPublicKey::default_instance());
    t.add(12, pb::PublicKey::default_instance());
    t.add(14, pb::ResetDevice::default_instance());
    t.add(15, pb::SignTx::default_instance());
    t.add(17, pb::Features::default_instance());
    t.add(18, pb::PinMatrixRequest::default_instance());
    t.add(19, pb::PinMatrixAck::default_instance());
    t.add(20, pb::Cancel::default_instance());
    t.add(21, pb::TxRequest::default_instance());
    t.add(22, pb::TxAck::default_instance());
    t.add(24, pb::LockDevice::default_instance());
    t.add(25, pb::ApplySettings::default_instance());
    t.add(26, pb::ButtonRequest::default_instance());
    t.add(27, pb::ButtonAck::default_instance());
    t.add(29, pb::GetAddress::default_instance());
    t.add(30, pb::Address::default_instance());
    t.add(35, pb::EntropyRequest::default_instance());
    t.add(36, pb::EntropyAck::default_instance());
    t.add(38, pb::SignMessage::default_instance());
    t.add(40, pb::MessageSignature::default_instance());
    t.add(41, pb::PassphraseRequest::default_instance());
    t.add(42, pb::PassphraseAck::default_instance());
    t.add(45, pb::RecoveryDevice::default_instance());
    t.add(46, pb::WordRequest::default_instance());
    t.add(47, pb::WordAck::default_instance());
    t.add(55, pb::GetFeatures::default_instance());
    t.add(77, pb::Deprecated_PassphraseStateRequest::default_instance());
    t.add(78, pb::Deprecated_PassphraseStateAck::default_instance());
    t.add(83, pb::EndSession::default_instance());
    return t;
}

const MessageTable& message_table() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe. After that the table is const, so concurrent lookups need no lock.
    static const MessageTable table = build_message_table();
    return table;
}

} // namespace

bool is_known_message(uint16_t id) { return message_table().by_id.contains(id); }

MessagePtr make_message(uint16_t id) {
    const auto& table = message_table().by_id;
    const auto it = table.find(id);
    if (it == table.end())
        return nullptr;
    // New() on the prototype creates a fresh object of the prototype's concrete type, here owned
    // by the caller. The shared default instance itself is never handed out.
    return MessagePtr(it->second->New());
}

std::optional<uint16_t> message_id(const google::protobuf::Message& message) {
    const auto& table = message_table().by_descriptor;
    // The lookup compares descriptor addresses, not type names, so it works through a base-class
    // reference without knowing the concrete type.
    const auto it = table.find(message.GetDescriptor());
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// Builds the empty message for the id and then fills it in place; a failure at either step throws,
// and the half-filled message is freed with its unique_ptr.
MessagePtr parse_message(uint16_t id, std::string_view payload) {
    MessagePtr message = make_message(id);
    if (!message)
        throw hw_wallet::TransportError(fmt::format("unknown message type {}", id));
    // A partial parse succeeds even when required fields are absent, so callers must check the
    // presence of any field they depend on. The size is narrowed to int, which holds any payload
    // within the framing's MAX_MESSAGE_LENGTH of 1024 * 1024 bytes.
    if (!message->ParsePartialFromArray(payload.data(), int(payload.size())))
        throw hw_wallet::TransportError(
            fmt::format("cannot parse a message of type {}", message->GetTypeName()));
    return message;
}

// Takes the raw number instead of the protobuf enum, so a code that this build does not list still
// arrives here and ends as Other instead of failing.
hw_wallet::ButtonRequestType button_request_type(uint32_t code) {
    using T = hw_wallet::ButtonRequestType;
    switch (code) {
    case pb::ButtonRequest_ConfirmOutput:
        return T::ConfirmOutput;
    case pb::ButtonRequest_ResetDevice:
        return T::ResetDevice;
    case pb::ButtonRequest_ConfirmWord:
        return T::ConfirmWord;
    case pb::ButtonRequest_WipeDevice:
        return T::WipeDevice;
    case pb::ButtonRequest_ProtectCall:
        return T::ProtectCall;
    case pb::ButtonRequest_SignTx:
        return T::SignTx;
    case pb::ButtonRequest_Address:
        return T::Address;
    case pb::ButtonRequest_PassphraseType:
        return T::PassphraseType;
    case pb::ButtonRequest_PassphraseEntry:
        return T::PassphraseEntry;
    default:
        return T::Other;
    }
}

std::optional<hw_wallet::PinMatrixRequestType> pin_matrix_request_type(uint32_t type) {
    using T = hw_wallet::PinMatrixRequestType;
    switch (type) {
    case pb::PinMatrixRequestType_Current:
        return T::Current;
    case pb::PinMatrixRequestType_NewFirst:
        return T::NewFirst;
    case pb::PinMatrixRequestType_NewSecond:
        return T::NewSecond;
    // There is no neutral PIN kind to fall back on, so the caller has to handle the absent value
    // itself.
    default:
        return std::nullopt;
    }
}

hw_wallet::WordRequestType word_request_type(uint32_t type) {
    using T = hw_wallet::WordRequestType;
    switch (type) {
    case pb::WordRequestType_Matrix9:
        return T::Matrix9;
    case pb::WordRequestType_Matrix6:
        return T::Matrix6;
    // Every value except the two matrix layouts counts as Plain, including numbers this build does
    // not know.
    default:
        return T::Plain;
    }
}

// Only SPENDMULTISIG is singled out; any other input script type is sent as SPENDADDRESS. A new
// enumerator would silently take that path until it is handled here.
uint32_t wire_value(hw_wallet::InputScriptType type) {
    return type == hw_wallet::InputScriptType::SPENDMULTISIG ? pb::SPENDMULTISIG : pb::SPENDADDRESS;
}

uint32_t wire_value(hw_wallet::OutputScriptType type) {
    // Without a default label, a compiler with switch warnings on can point out an enumerator that
    // is not handled. PAYTOADDRESS breaks out to the final return, which also gives the function a
    // result for a value outside the enum.
    switch (type) {
    case hw_wallet::OutputScriptType::PAYTOMULTISIG:
        return pb::PAYTOMULTISIG;
    case hw_wallet::OutputScriptType::PAYTOOPRETURN:
        return pb::PAYTOOPRETURN;
    case hw_wallet::OutputScriptType::PAYTOADDRESS:
        break;
    }
    return pb::PAYTOADDRESS;
}

uint32_t wire_value(hw_wallet::RecoveryDeviceType type) {
    return type == hw_wallet::RecoveryDeviceType::Matrix ? pb::RecoveryDeviceType_Matrix
                                                         : pb::RecoveryDeviceType_ScrambledWords;
}

} // namespace zelvar::plugins::trezor
