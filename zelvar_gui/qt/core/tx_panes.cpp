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

size_t leading_blanks(const std::string& text) {
    const size_t at = text.find_first_not_of(' ');
    return at == std::string::npos ? text.size() : at;
}

size_t trailing_blanks(const std::string& text) {
    const size_t at = text.find_last_not_of(' ');
    return at == std::string::npos ? text.size() : text.size() - 1 - at;
}

// The amounts of one pane in a column only as wide as they need: the window pads each to a
// fixed width (the decimal marks at one place), which at the dialog's width would push the
// amounts beyond the pane's edge. The padding they all share is dropped, and what is left is
// right-aligned, so the marks stay in line.
std::vector<std::string> column_of_amounts(std::vector<std::string> amounts) {
    if (amounts.empty())
        return amounts;
    size_t lead = std::string::npos, trail = std::string::npos;
    for (const std::string& a : amounts) {
        lead = std::min(lead, leading_blanks(a));
        trail = std::min(trail, trailing_blanks(a));
    }
    size_t width = 0;
    for (std::string& a : amounts) {
        a = a.size() > lead + trail ? a.substr(lead, a.size() - lead - trail) : std::string();
        width = std::max(width, display_length(a));
    }
    for (std::string& a : amounts)
        a.insert(0, width - display_length(a), ' ');
    return amounts;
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
    // Which lines carry an amount, and the amounts as the window writes them.
    std::vector<size_t> with_amount;
    std::vector<std::string> amounts;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const TxInput& in = inputs[i];
        PaneLine line{"input " + std::to_string(i), {}};
        const bool coinbase = in.type == TxInType::coinbase;
        if (coinbase) {
            line.segments.push_back(plain("coinbase"));
        } else {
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
        }
        if (in.value && (coinbase || *in.value != 0)) {
            with_amount.push_back(i);
            amounts.push_back(format.format_amount(*in.value));
        }
        out.lines.push_back(std::move(line));
    }

    // One blank after the longest text before an amount, then the amounts' column.
    size_t column = 0;
    for (size_t i : with_amount)
        column = std::max(column, display_length(out.lines[i].text()) + 1);
    amounts = column_of_amounts(std::move(amounts));
    for (size_t k = 0; k < with_amount.size(); ++k) {
        PaneLine& line = out.lines[with_amount[k]];
        line.segments.push_back(plain(std::string(column - display_length(line.text()), ' ')));
        line.segments.push_back(plain(std::move(amounts[k])));
    }

    for (size_t i = 0; i < inputs.size(); ++i)
        if (i < schnorr.size() && schnorr[i] && inputs[i].type != TxInType::coinbase) {
            out.lines[i].segments.push_back(plain(" "));
            Segment mark = plain(SCHNORR_MARK);
            mark.symbol = true;
            out.lines[i].segments.push_back(std::move(mark));
            out.legends.schnorr = true;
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
