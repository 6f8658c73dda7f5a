#include "zelvar_gui/qt/core/tx_panes.h"

#include <algorithm>
#include <memory>
#include <variant>

#include "zelvar/base/i18n.h"
#include "zelvar/payments/cashacct.h"

namespace zelvar::qt {
namespace {

// Characters as the user sees them (UTF-8 continuation bytes do not count).
size_t display_length(const std::string& text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Segment plain(std::string text) {
    return {std::move(text), SegmentKind::plain, {}, _(PLAIN_TOOLTIP)};
}

Segment link(std::string text, SegmentKind kind, std::string target) {
    return {std::move(text), kind, std::move(target), _(LINK_TOOLTIP)};
}

void note_kind(SegmentKind kind, PaneLegends& legends) {
    legends.receiving |= kind == SegmentKind::receiving;
    legends.change |= kind == SegmentKind::change;
}

SegmentKind kind_of(const Address& address, const PaneFormat& format) {
    return format.address_kind ? format.address_kind(address) : SegmentKind::plain;
}

// An address as a coloured link when the wallet holds it, else as text.
Segment address_segment(const Address& address, const PaneFormat& format, PaneLegends& legends) {
    std::string text = address.to_ui_string();
    const SegmentKind kind = kind_of(address, format);
    if (kind == SegmentKind::plain)
        return plain(std::move(text));
    note_kind(kind, legends);
    return link(text, kind, text);
}

// A registration's script text with its embedded wallet address drawn as that address.
std::vector<Segment> registration_segments(const cashacct::ScriptOutput& reg,
                                           const PaneFormat& format, PaneLegends& legends) {
    const std::string text = reg.to_ui_string();
    const auto* address = std::get_if<Address>(&reg.address());
    if (!address || kind_of(*address, format) == SegmentKind::plain)
        return {plain(text)};
    const std::string shown = address->to_ui_string();
    const size_t at = text.find(shown);
    if (at == std::string::npos)
        return {plain(text)};
    std::vector<Segment> out;
    if (at > 0)
        out.push_back(plain(text.substr(0, at)));
    out.push_back(address_segment(*address, format, legends));
    if (at + shown.size() < text.size())
        out.push_back(plain(text.substr(at + shown.size())));
    return out;
}

std::vector<Segment> destination_segments(const Destination& destination, const PaneFormat& format,
                                          PaneLegends& legends) {
    if (const auto* address = std::get_if<Address>(&destination))
        return {address_segment(*address, format, legends)};
    if (const auto* script = std::get_if<ScriptOutputPtr>(&destination))
        if (const auto reg = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(*script))
            return registration_segments(*reg, format, legends);
    return {plain(to_ui_string(destination))};
}

size_t decimal_digits(uint32_t n) {
    size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

std::string PaneLine::text() const {
    std::string out;
    for (const Segment& s : segments)
        out += s.text;
    return out;
}

std::string short_prevout(const std::string& prevout_hash, uint32_t n) {
    const std::string head = prevout_hash.substr(0, 6);
    const std::string tail =
        prevout_hash.size() > 6 ? prevout_hash.substr(prevout_hash.size() - 6) : prevout_hash;
    return head + "..." + tail + ":" + std::to_string(n);
}

PaneLines build_input_lines(const std::vector<TxInput>& inputs, const std::vector<bool>& schnorr,
                            const PaneFormat& format) {
    PaneLines out;
    out.lines.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const TxInput& in = inputs[i];
        PaneLine line{"input " + std::to_string(i), {}};
        if (in.type == TxInType::coinbase) {
            line.segments.push_back(plain("coinbase"));
            if (in.value)
                line.segments.push_back(plain(format.format_amount(*in.value)));
            out.lines.push_back(std::move(line));
            continue;
        }
        const std::string hash = in.prevout_hash.value_or("");
        const uint32_t n = in.prevout_n.value_or(0);
        line.segments.push_back(link(short_prevout(hash, n), SegmentKind::link, hash));
        // Addresses line up for indexes of up to four digits.
        line.segments.push_back(
            plain(std::string(1 + (4 - std::min<size_t>(4, decimal_digits(n))), ' ')));
        const Address* address = nullptr;
        if (in.address)
            address = std::get_if<Address>(&*in.address);
        if (address)
            line.segments.push_back(address_segment(*address, format, out.legends));
        else
            line.segments.push_back(plain("unknown"));
        if (in.value && *in.value != 0)
            line.segments.push_back(plain(format.format_amount(*in.value)));
        if (i < schnorr.size() && schnorr[i]) {
            line.segments.push_back(plain(" "));
            Segment mark = plain(SCHNORR_MARK);
            mark.symbol = true;
            line.segments.push_back(std::move(mark));
            out.legends.schnorr = true;
        }
        out.lines.push_back(std::move(line));
    }
    return out;
}

PaneLines build_output_lines(const std::vector<TxOutput>& outputs, const PaneFormat& format) {
    PaneLines out;
    out.lines.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const TxOutput& o = outputs[i];
        PaneLine line{"output " + std::to_string(i),
                      destination_segments(o.destination, format, out.legends)};
        // The amount starts at a fixed column; a destination too long for it pushes the amount
        // to a line of its own, led by the wrap mark.
        size_t column = display_length(line.text());
        if (column >= OUTPUT_AMOUNT_COLUMN) {
            line.segments.push_back(plain(std::string("\n") + AMOUNT_WRAP_MARK));
            column = 1;
        }
        line.segments.push_back(plain(std::string(OUTPUT_AMOUNT_COLUMN - column, ' ')));
        line.segments.push_back(plain(format.format_amount(o.value)));
        out.lines.push_back(std::move(line));
    }
    return out;
}

} // namespace zelvar::qt
