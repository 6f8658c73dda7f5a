/*
 * Runs a device session as an exchange of protobuf messages. An operation fills a request, takes
 * io_mutex_ and hands it to call(), which answers the device's button, PIN and passphrase requests
 * and returns the reply that ends them, or throws for a Failure. Signing, recovery and reset loop
 * on top of call(), since the device then asks for transaction parts, words or entropy. When the
 * program cannot answer, abandon_exchange() ends the device's side before the error travels on.
 * What the device says about itself is cached in State, which initialize() refreshes after
 * operations that change it.
 */
#include "zelvar_plugins/trezor/device/client.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "trezor/device/messages.pb.h" // generated in the plug-ins' build folder
#include "zelvar/base/i18n.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/random.h"
#include "zelvar_plugins/trezor/device/protocol_v1.h"
#include "zelvar_plugins/trezor/device/registry.h"

namespace zelvar::plugins::trezor {

namespace hw = hw_wallet;
namespace pb = zelvar::trezor;
using google::protobuf::Message;

// What the last Features reply said, guarded by state_mutex_. initialize() replaces it as a whole,
// so the getters never see a mix of old and new values.
struct TrezorDeviceClient::State {
    hw::Features features;
    hw::FirmwareVersion version;
    bool passphrase_entry = false;
    // Sent back with the next Initialize to ask for the same session. Absent until the device
    // names one, and after clear_session() drops it.
    std::optional<std::string> session_id;
};

namespace {

// How long the device gets to end an exchange this program cancels.
constexpr auto ABANDON_WAIT = std::chrono::seconds(5);

// Takes ownership of `reply` and hands it on as a T. The release comes only after the cast has
// succeeded, so the object has one owner throughout; on a mismatch `reply` still owns it and frees
// it as the exception leaves. A null reply also fails the cast and is reported as "nothing".
template <class T> std::unique_ptr<T> expect(std::unique_ptr<Message> reply) {
    if (auto* typed = dynamic_cast<T*>(reply.get())) {
        reply.release();
        return std::unique_ptr<T>(typed);
    }
    throw hw::TransportError(fmt::format("unexpected answer from the device: {}",
                                         reply ? reply->GetTypeName() : "nothing"));
}

// Protobuf keeps `bytes` fields in std::string. Both helpers copy by length, so zero bytes inside
// keys, hashes and scripts survive.
std::string as_string(const bytes& data) { return std::string(data.begin(), data.end()); }
bytes as_bytes(const std::string& data) { return bytes(data.begin(), data.end()); }

void add_path(google::protobuf::RepeatedField<uint32_t>* out, const std::vector<uint32_t>& path) {
    out->Add(path.begin(), path.end());
}

// One to nine digits from 1 to 9: "1379" passes, while "105" (a zero) and a ten-digit entry do
// not. The test for empty is needed because all_of is true for an empty range.
bool is_valid_pin(const std::string& pin) {
    return !pin.empty() && pin.size() <= 9 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '1' && c <= '9'; });
}

// Turns the device's Failure into the exception callers tell apart: a cancel by DeviceCancelled,
// which drops the device's text, the four PIN codes by PinException, and the rest by
// DeviceFailure.
[[noreturn]] void throw_failure(const pb::Failure& failure) {
    const std::string text = failure.message().empty() ? "Device failure" : failure.message();
    switch (failure.code()) {
    case FAILURE_ACTION_CANCELLED:
        throw hw::DeviceCancelled();
    case FAILURE_PIN_EXPECTED:
    case FAILURE_PIN_CANCELLED:
    case FAILURE_PIN_INVALID:
    case FAILURE_PIN_MISMATCH:
        throw hw::PinException(text);
    default:
        throw hw::DeviceFailure(text);
    }
}

void to_pb(const hw::HDNodeType& node, pb::HDNodeType* out) {
    out->set_depth(node.depth);
    out->set_fingerprint(node.fingerprint);
    out->set_child_num(node.child_num);
    out->set_chain_code(as_string(node.chain_code));
    out->set_public_key(as_string(node.public_key));
}

// The signatures go out in the order given, and each key takes its own derivation path along with
// its node.
void to_pb(const hw::MultisigRedeemScriptType& multisig, pb::MultisigRedeemScriptType* out) {
    for (const auto& key : multisig.pubkeys) {
        auto* path = out->add_pubkeys();
        to_pb(key.node, path->mutable_node());
        add_path(path->mutable_address_n(), key.address_n);
    }
    for (const auto& signature : multisig.signatures)
        out->add_signatures(as_string(signature));
    out->set_m(multisig.m);
}

// Optional fields are set only when the caller has them, so the device sees an absent field rather
// than a default value. The overload for outputs keeps the same rule.
pb::TxInputType to_pb(const hw::TxInputType& input) {
    pb::TxInputType out;
    add_path(out.mutable_address_n(), input.address_n);
    out.set_prev_hash(as_string(input.prev_hash));
    out.set_prev_index(input.prev_index);
    if (input.script_type)
        out.set_script_type(wire_value(*input.script_type));
    if (input.multisig)
        to_pb(*input.multisig, out.mutable_multisig());
    if (input.amount)
        out.set_amount(uint64_t(*input.amount));
    if (input.script_sig)
        out.set_script_sig(as_string(*input.script_sig));
    out.set_sequence(input.sequence);
    return out;
}

pb::TxOutputType to_pb(const hw::TxOutputType& output) {
    pb::TxOutputType out;
    out.set_amount(uint64_t(output.amount));
    out.set_script_type(wire_value(output.script_type));
    add_path(out.mutable_address_n(), output.address_n);
    if (output.address)
        out.set_address(*output.address);
    if (output.multisig)
        to_pb(*output.multisig, out.mutable_multisig());
    if (output.op_return_data)
        out.set_op_return_data(as_string(*output.op_return_data));
    return out;
}

// Outputs of a previous transaction carry the raw script, not an address or a path, because they
// are only described to the device and not built by it.
pb::TxOutputBinType to_pb(const hw::TxOutputBinType& output) {
    pb::TxOutputBinType out;
    out.set_amount(uint64_t(output.amount));
    out.set_script_pubkey(as_string(output.script_pubkey));
    return out;
}

// A transaction as the device asks for it, converted once: each request is then answered by
// copying one element.
struct StreamedTx {
    // The answer to TXMETA. Its counts must equal the sizes of the vectors below, since the device
    // picks its request indexes from them.
    pb::TransactionType meta;
    std::vector<pb::TxInputType> inputs;
    std::vector<pb::TxOutputType> outputs;        // the transaction being signed
    std::vector<pb::TxOutputBinType> bin_outputs; // a previous transaction
};

[[noreturn]] void unknown_input() { throw hw::DeviceFailure("device asked for an unknown input"); }

// The answer to one TxRequest, or absent when it names what the signer does not hold.
std::optional<pb::TxAck> answer_tx_request(const pb::TxRequest& request, const StreamedTx& current,
                                           const std::map<std::string, StreamedTx>& previous) {
    // A request without a hash means the transaction being signed; one with a hash means a
    // previous transaction, looked up by exactly those bytes. With two inputs being signed,
    // TXINPUT with index 1 and no hash gets the second input, and index 2 gets no answer, which
    // makes sign_tx() end the exchange.
    const StreamedTx* tx = &current;
    const bool is_previous = request.details().has_tx_hash();
    if (is_previous) {
        const auto it = previous.find(request.details().tx_hash());
        if (it == previous.end())
            return std::nullopt;
        tx = &it->second;
    }
    const uint32_t index = request.details().request_index();
    pb::TxAck ack;
    auto* out = ack.mutable_tx();
    switch (request.request_type()) {
    case pb::TXMETA:
        *out = tx->meta;
        return ack;
    case pb::TXINPUT:
        if (index >= tx->inputs.size())
            return std::nullopt;
        *out->add_inputs() = tx->inputs[index];
        return ack;
    // The two kinds of transaction keep their outputs in different vectors and answer in different
    // fields, so the bounds check has to follow the same choice.
    case pb::TXOUTPUT:
        if (is_previous) {
            if (index >= tx->bin_outputs.size())
                return std::nullopt;
            *out->add_bin_outputs() = tx->bin_outputs[index];
        } else {
            if (index >= tx->outputs.size())
                return std::nullopt;
            *out->add_outputs() = tx->outputs[index];
        }
        return ack;
    case pb::TXEXTRADATA:
        // No transaction of this chain carries extra data: only an empty slice exists.
        if (request.details().extra_data_offset() != 0 || request.details().extra_data_len() != 0)
            return std::nullopt;
        out->set_extra_data("");
        return ack;
    // TXFINISHED does not get this far: sign_tx() leaves its loop before asking for an answer.
    default:
        return std::nullopt;
    }
}

} // namespace

TrezorDeviceClient::TrezorDeviceClient(std::shared_ptr<Handle> handle, hw::DeviceUi& ui,
                                       std::chrono::milliseconds reply_timeout)
    : handle_(std::move(handle)), ui_(ui), reply_timeout_(reply_timeout),
      state_(std::make_unique<State>()) {
    // initialize() requires this lock. The handle must be open before it, because it talks to the
    // device at once.
    LockGuard<Mutex> io(io_mutex_);
    handle_->open();
    initialize();
}

// An exception leaving a destructor would end the program, so an error on closing is dropped.
TrezorDeviceClient::~TrezorDeviceClient() {
    try {
        handle_->close();
    } catch (...) {
    }
}

// The id and the payload are prepared before the lock is taken. write_mutex_ then covers all
// chunks of the message, so a cancel() from another thread can fall between two messages but not
// between two chunks of one. The partial form of serialising does not check for required fields.
void TrezorDeviceClient::send(const Message& message) {
    const auto id = message_id(message);
    if (!id)
        throw hw::TransportError(fmt::format("not a device message: {}", message.GetTypeName()));
    std::string payload;
    message.SerializePartialToString(&payload);
    LockGuard<Mutex> write(write_mutex_);
    write_message(*handle_, *id, payload);
}

// The timeout starts anew for each reply, so a long signing may take far longer than
// reply_timeout_ in total.
TrezorDeviceClient::MessagePtr TrezorDeviceClient::receive() {
    const WireMessage wire =
        read_message(*handle_, std::chrono::steady_clock::now() + reply_timeout_, is_known_message);
    return parse_message(wire.id, wire.payload);
}

// Runs while another error is on its way to the caller, so a library error in here is swallowed
// rather than put in its place. Replies other than Failure are read and thrown away: left unread,
// they would be taken for the answer to the next request.
void TrezorDeviceClient::abandon_exchange() {
    try {
        send(pb::Cancel());
        // One deadline serves the whole loop, so a device that keeps sending other replies cannot
        // restart the wait.
        const Deadline until = std::chrono::steady_clock::now() + ABANDON_WAIT;
        while (std::chrono::steady_clock::now() < until) {
            const WireMessage wire = read_message(*handle_, until, is_known_message);
            // The id is enough to recognise the end; the payload is not parsed.
            if (wire.id == *message_id(pb::Failure::default_instance()))
                return;
        }
    } catch (const hw::DeviceLibraryError&) {
        // The exchange already failed; the device is left for the next Initialize to reset.
    }
}

// Each pass handles one reply. The interim requests are acknowledged and the loop reads again; a
// Failure throws; another type is returned, even if it is itself a question such as WordRequest,
// EntropyRequest or TxRequest, which the calling operation must answer with a further call().
TrezorDeviceClient::MessagePtr TrezorDeviceClient::call(const Message& request) {
    send(request);
    for (;;) {
        MessagePtr reply = receive();
        // The program's answers may throw (a cancel at a prompt, a PIN that cannot be one): the
        // device is then told, so that it does not wait for an answer that never comes.
        auto answer = [&](auto&& ask) {
            try {
                return ask();
            } catch (...) {
                abandon_exchange();
                throw;
            }
        };
        if (auto* button = dynamic_cast<pb::ButtonRequest*>(reply.get())) {
            // The program shows its prompt first and acknowledges afterwards, so a prompt that
            // throws leaves the button request unacknowledged and cancels the exchange instead.
            answer([&] {
                ui_.button_request(button_request_type(button->code()));
                return 0;
            });
            send(pb::ButtonAck());
        } else if (auto* pin_request = dynamic_cast<pb::PinMatrixRequest*>(reply.get())) {
            // The check sits inside the guarded part so that an impossible PIN also cancels the
            // device's side, instead of leaving it waiting for a PinMatrixAck.
            const std::string pin = answer([&] {
                std::string pin = ui_.get_pin(pin_matrix_request_type(pin_request->type()));
                if (!is_valid_pin(pin))
                    throw hw::PinException(_("Invalid PIN provided"));
                return pin;
            });
            pb::PinMatrixAck ack;
            ack.set_pin(pin);
            send(ack);
        } else if (dynamic_cast<pb::PassphraseRequest*>(reply.get())) {
            // An answer that holds a string is sent as text, an empty one included; the other
            // alternative asks the device to take the passphrase itself. The state lock is taken
            // and released while the argument is evaluated, before the prompt opens.
            const hw::PassphraseAnswer passphrase =
                answer([&] { return ui_.get_passphrase(passphrase_entry_available()); });
            pb::PassphraseAck ack;
            if (const auto* text = std::get_if<std::string>(&passphrase))
                ack.set_passphrase(*text);
            else
                ack.set_on_device(true);
            send(ack);
        } else if (dynamic_cast<pb::Deprecated_PassphraseStateRequest*>(reply.get())) {
            send(pb::Deprecated_PassphraseStateAck());
        } else if (auto* failure = dynamic_cast<pb::Failure*>(reply.get())) {
            // The device has ended the exchange itself by sending this, so nothing is left to
            // abandon.
            throw_failure(*failure);
        } else {
            return reply;
        }
    }
}

TrezorDeviceClient::MessagePtr TrezorDeviceClient::call_expecting_success(const Message& request) {
    return expect<pb::Success>(call(request));
}

// Opens or resumes the session and reloads the cached state. The state lock is held only to copy
// the session id and later to store the result: holding it across call() would block the getters
// for the whole exchange, and a passphrase request in it would take the same lock again.
void TrezorDeviceClient::initialize() {
    pb::Initialize request;
    {
        LockGuard<Mutex> state(state_mutex_);
        if (state_->session_id)
            request.set_session_id(*state_->session_id);
    }
    const auto features = expect<pb::Features>(call(request));
    if (features->vendor() != "bitcointrezor.com" && features->vendor() != "trezor.io")
        throw hw::TransportError("unsupported device");
    // Built on the side and moved in at the end, so a reply that is refused above leaves the
    // earlier state in place. A reply without a session id clears the stored one.
    State fresh;
    if (features->has_label() && !features->label().empty())
        fresh.features.label = features->label();
    fresh.features.initialized = features->initialized();
    fresh.features.bootloader_mode = features->bootloader_mode();
    fresh.features.device_id = features->device_id();
    fresh.features.pin_protection = features->pin_protection();
    fresh.features.passphrase_protection = features->passphrase_protection();
    // The first model's early firmware does not name itself.
    fresh.features.model = features->has_model() ? features->model() : "1";
    fresh.version = {features->major_version(), features->minor_version(),
                     features->patch_version()};
    fresh.passphrase_entry =
        std::find(features->capabilities().begin(), features->capabilities().end(),
                  CAPABILITY_PASSPHRASE_ENTRY) != features->capabilities().end();
    if (features->has_session_id())
        fresh.session_id = features->session_id();
    LockGuard<Mutex> state(state_mutex_);
    *state_ = std::move(fresh);
}

hw::Features TrezorDeviceClient::features() const {
    LockGuard<Mutex> state(state_mutex_);
    return state_->features;
}

hw::FirmwareVersion TrezorDeviceClient::version() const {
    LockGuard<Mutex> state(state_mutex_);
    return state_->version;
}

bool TrezorDeviceClient::passphrase_entry_available() const {
    LockGuard<Mutex> state(state_mutex_);
    return state_->passphrase_entry;
}

// The minimum depends on the model: 1.8.0 for model "1" and 2.1.0 for the others. The comparison
// is strict, so a device at exactly the minimum passes.
bool TrezorDeviceClient::is_outdated() const {
    LockGuard<Mutex> state(state_mutex_);
    const hw::FirmwareVersion minimum =
        state_->features.model == "1" ? hw::FirmwareVersion{1, 8, 0} : hw::FirmwareVersion{2, 1, 0};
    return state_->version < minimum;
}

// Called by the key, address and signing operations before they take io_mutex_, so an outdated
// device is refused without a message being sent. The settings, PIN, recovery, reset and wipe
// operations do not call it.
void TrezorDeviceClient::check_firmware() const {
    if (is_outdated())
        throw hw::OutdatedFirmwareError(
            _("The device's firmware is outdated. Please update it before using it here."));
}

void TrezorDeviceClient::init_device() {
    LockGuard<Mutex> io(io_mutex_);
    initialize();
}

// The order matters: the device is locked first, then the stored id is dropped, and only then does
// initialize() run. With the id still stored, it would ask for the old session again.
void TrezorDeviceClient::clear_session() {
    LockGuard<Mutex> io(io_mutex_);
    call_expecting_success(pb::LockDevice());
    {
        LockGuard<Mutex> state(state_mutex_);
        state_->session_id.reset();
    }
    initialize();
}

// The waiting exchange learns of this from its own read: a Failure with FAILURE_ACTION_CANCELLED
// leaves call() as DeviceCancelled.
void TrezorDeviceClient::cancel() { send(pb::Cancel()); }

hw::HDNodeType TrezorDeviceClient::get_public_node(const std::vector<uint32_t>& address_n) {
    check_firmware();
    pb::GetPublicKey request;
    add_path(request.mutable_address_n(), address_n);
    LockGuard<Mutex> io(io_mutex_);
    const auto reply = expect<pb::PublicKey>(call(request));
    const auto& node = reply->node();
    // The key becomes an xpub the wallet derives from: it must be a real point.
    if (node.public_key().size() != 33 ||
        !ecc().parse_point(as_bytes(node.public_key())).has_value())
        throw hw::DeviceFailure(_("The device sent an invalid public key."));
    // The chain code is the other half of what child keys are derived from, and BIP32 fixes it at
    // 32 bytes.
    if (node.chain_code().size() != 32)
        throw hw::DeviceFailure(_("The device sent an invalid chain code."));
    return {node.depth(), node.fingerprint(), node.child_num(), as_bytes(node.chain_code()),
            as_bytes(node.public_key())};
}

std::string TrezorDeviceClient::get_address(
    const std::string& coin_name, const std::vector<uint32_t>& address_n, bool show_display,
    hw::InputScriptType script_type, const std::optional<hw::MultisigRedeemScriptType>& multisig) {
    check_firmware();
    pb::GetAddress request;
    add_path(request.mutable_address_n(), address_n);
    request.set_coin_name(coin_name);
    request.set_show_display(show_display);
    request.set_script_type(wire_value(script_type));
    // Without a multisig the field stays unset, and the device sees a request for a single-key
    // address.
    if (multisig)
        to_pb(*multisig, request.mutable_multisig());
    LockGuard<Mutex> io(io_mutex_);
    return expect<pb::Address>(call(request))->address();
}

hw::MessageSignature TrezorDeviceClient::sign_message(const std::string& coin_name,
                                                      const std::vector<uint32_t>& address_n,
                                                      const std::string& message) {
    check_firmware();
    pb::SignMessage request;
    add_path(request.mutable_address_n(), address_n);
    request.set_message(message);
    request.set_coin_name(coin_name);
    LockGuard<Mutex> io(io_mutex_);
    const auto reply = expect<pb::MessageSignature>(call(request));
    return {reply->address(), as_bytes(reply->signature())};
}

// Here the device leads: after SignTx it asks for one piece at a time, and each TxAck brings the
// next TxRequest until TXFINISHED. All conversion is done before io_mutex_ is taken, and the lock
// is then held to the end so that no other operation can send a request in between.
hw::SignTxResult TrezorDeviceClient::sign_tx(
    const std::string& coin_name, const std::vector<hw::TxInputType>& inputs,
    const std::vector<hw::TxOutputType>& outputs, const hw::SignTxDetails& details,
    const std::vector<std::pair<bytes, hw::TransactionType>>& prev_txes) {
    check_firmware();
    StreamedTx current;
    current.meta.set_version(details.version);
    current.meta.set_lock_time(details.lock_time);
    current.meta.set_inputs_cnt(uint32_t(inputs.size()));
    current.meta.set_outputs_cnt(uint32_t(outputs.size()));
    for (const auto& input : inputs)
        current.inputs.push_back(to_pb(input));
    for (const auto& output : outputs)
        current.outputs.push_back(to_pb(output));
    // Keyed by the hash bytes as the caller passes them, which must be in the byte order the
    // device uses in its requests, or the lookup finds nothing.
    std::map<std::string, StreamedTx> previous;
    for (const auto& [hash, tx] : prev_txes) {
        StreamedTx& streamed = previous[as_string(hash)];
        streamed.meta.set_version(tx.version);
        streamed.meta.set_lock_time(tx.lock_time);
        streamed.meta.set_inputs_cnt(uint32_t(tx.inputs.size()));
        streamed.meta.set_outputs_cnt(uint32_t(tx.bin_outputs.size()));
        // Matches answer_tx_request(), which grants only an empty slice of extra data.
        streamed.meta.set_extra_data_len(0);
        for (const auto& input : tx.inputs)
            streamed.inputs.push_back(to_pb(input));
        for (const auto& output : tx.bin_outputs)
            streamed.bin_outputs.push_back(to_pb(output));
    }

    pb::SignTx request;
    request.set_outputs_count(uint32_t(outputs.size()));
    request.set_inputs_count(uint32_t(inputs.size()));
    request.set_coin_name(coin_name);
    request.set_version(details.version);
    request.set_lock_time(details.lock_time);

    hw::SignTxResult result;
    // One slot for each input, filled by index and not by order of arrival. An input the device
    // sends no signature for keeps an empty entry.
    result.signatures.resize(inputs.size());
    LockGuard<Mutex> io(io_mutex_);
    auto reply = expect<pb::TxRequest>(call(request));
    for (;;) {
        // Handled before the test for TXFINISHED, because the last reply may still carry a
        // signature or the end of the serialized transaction.
        if (reply->has_serialized()) {
            const auto& serialized = reply->serialized();
            if (serialized.has_signature_index()) {
                // The index comes from the device and is about to address the vector: with two
                // inputs, 0 and 1 are accepted and 2 ends the signing.
                if (serialized.signature_index() >= inputs.size()) {
                    abandon_exchange();
                    throw hw::DeviceFailure(_("The device sent a signature for an unknown input."));
                }
                result.signatures[serialized.signature_index()] = as_bytes(serialized.signature());
            }
            // The transaction arrives in pieces, joined in the order they come.
            if (serialized.has_serialized_tx())
                result.serialized_tx.insert(result.serialized_tx.end(),
                                            serialized.serialized_tx().begin(),
                                            serialized.serialized_tx().end());
        }
        if (reply->request_type() == pb::TXFINISHED)
            break;
        const auto ack = answer_tx_request(*reply, current, previous);
        if (!ack) {
            abandon_exchange();
            unknown_input();
        }
        reply = expect<pb::TxRequest>(call(*ack));
    }
    return result;
}

// Settings the caller leaves out are not put in the message. initialize() follows because the
// cached label and passphrase flag may now be out of date.
void TrezorDeviceClient::apply_settings(const hw::DeviceSettings& settings) {
    pb::ApplySettings request;
    if (settings.label)
        request.set_label(*settings.label);
    if (settings.use_passphrase)
        request.set_use_passphrase(*settings.use_passphrase);
    if (settings.homescreen)
        request.set_homescreen(as_string(*settings.homescreen));
    LockGuard<Mutex> io(io_mutex_);
    call_expecting_success(request);
    initialize();
}

// The PIN entry itself happens inside call(), through the PinMatrixRequest branch. The reload then
// brings the cached pin_protection up to date.
void TrezorDeviceClient::change_pin(bool remove) {
    pb::ChangePin request;
    request.set_remove(remove);
    LockGuard<Mutex> io(io_mutex_);
    call_expecting_success(request);
    initialize();
}

void TrezorDeviceClient::recover_device(const hw::RecoverDeviceOptions& options,
                                        const std::optional<hw::RecoveryInput>& input) {
    pb::RecoveryDevice request;
    request.set_word_count(uint32_t(options.word_count));
    request.set_passphrase_protection(options.passphrase_protection);
    request.set_pin_protection(options.pin_protection);
    request.set_label(options.label);
    request.set_type(wire_value(options.type));
    LockGuard<Mutex> io(io_mutex_);
    MessagePtr reply = call(request);
    // call() returns a WordRequest as it would a final reply, so the words are handled here, one
    // for each pass, until another type arrives.
    while (auto* word_request = dynamic_cast<pb::WordRequest*>(reply.get())) {
        pb::WordAck ack;
        // Covers both a missing input callback and one that throws, for example when the user
        // gives up. The device is told in either case, and the caller gets the original error.
        try {
            if (!input)
                throw hw::DeviceFailure(_("The device asked for a recovery word."));
            ack.set_word((*input)(word_request_type(word_request->type())));
        } catch (...) {
            abandon_exchange();
            throw;
        }
        reply = call(ack);
    }
    // Whatever ended the loop must be Success; another type throws, and the cached state is then
    // not reloaded.
    expect<pb::Success>(std::move(reply));
    initialize();
}

void TrezorDeviceClient::reset_device(const hw::ResetDeviceOptions& options) {
    pb::ResetDevice request;
    request.set_strength(uint32_t(options.strength));
    request.set_passphrase_protection(options.passphrase_protection);
    request.set_pin_protection(options.pin_protection);
    request.set_label(options.label);
    LockGuard<Mutex> io(io_mutex_);
    MessagePtr reply = call(request);
    // As with recovery, the request comes back from call() unanswered, and the loop serves it as
    // often as the device asks.
    while (dynamic_cast<pb::EntropyRequest*>(reply.get())) {
        // The device mixes this into its own entropy for the new seed.
        std::string entropy(32, '\0');
        // Without random numbers nothing is sent: the buffer still holds no entropy, so the
        // exchange is cancelled.
        if (!draw_secure_random(reinterpret_cast<uint8_t*>(entropy.data()), entropy.size())) {
            abandon_exchange();
            throw hw::DeviceLibraryError("no random numbers for the device");
        }
        pb::EntropyAck ack;
        ack.set_entropy(entropy);
        reply = call(ack);
    }
    expect<pb::Success>(std::move(reply));
    initialize();
}

// The cached features describe the device before the wipe, hence the reload.
void TrezorDeviceClient::wipe_device() {
    LockGuard<Mutex> io(io_mutex_);
    call_expecting_success(pb::WipeDevice());
    initialize();
}

} // namespace zelvar::plugins::trezor
