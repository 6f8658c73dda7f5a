#pragma once
// The device's messages by wire id, and the conversions between the wire values of its
// enumerations and the library's C++ enums. The table is filled once, in one function, in a
// fixed order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <google/protobuf/message.h>

#include "zelvar_plugins/hw_wallet/device_library.h"

namespace zelvar::plugins::trezor {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Whether `id` names a message of the table.
bool is_known_message(uint16_t id);
// A new, empty message of the id; null for an id the table does not hold.
MessagePtr make_message(uint16_t id);
// The wire id of a message of the table; absent for any other message.
std::optional<uint16_t> message_id(const google::protobuf::Message& message);
// Parses a payload leniently (ParsePartialFromString: an old firmware may leave out fields
// marked required); TransportError for an unknown id or a payload that is not the message.
MessagePtr parse_message(uint16_t id, std::string_view payload);

// Wire values → library enums. Unknown button codes are Other; unknown PIN kinds are absent.
hw_wallet::ButtonRequestType button_request_type(uint32_t code);
std::optional<hw_wallet::PinMatrixRequestType> pin_matrix_request_type(uint32_t type);
hw_wallet::WordRequestType word_request_type(uint32_t type);
uint32_t wire_value(hw_wallet::InputScriptType type);
uint32_t wire_value(hw_wallet::OutputScriptType type);
uint32_t wire_value(hw_wallet::RecoveryDeviceType type);

// Wire values the client acts on.
inline constexpr uint32_t FAILURE_ACTION_CANCELLED = 4;
inline constexpr uint32_t FAILURE_PIN_EXPECTED = 5;
inline constexpr uint32_t FAILURE_PIN_CANCELLED = 6;
inline constexpr uint32_t FAILURE_PIN_INVALID = 7;
inline constexpr uint32_t FAILURE_PIN_MISMATCH = 12;
inline constexpr uint32_t CAPABILITY_PASSPHRASE_ENTRY = 17;

} // namespace zelvar::plugins::trezor
