#pragma once
// The text of the transaction dialog's input and output panes, without widgets: one line per
// input or output, each a run of segments that are plain text or links (to a transaction, or
// to a wallet address drawn as receiving or change), with the alignment decided here. The
// dialog renders the segments as formatted text; nothing here is ever read as markup.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"

namespace zelvar::qt {

// The mark after a Schnorr-signed input (circled small s).
inline constexpr const char* SCHNORR_MARK = "\u24E2";
// What an output amount's line starts with when the destination pushed it down.
inline constexpr const char* AMOUNT_WRAP_MARK = "\u21B3";
// The column (from 0) at which output amounts start.
inline constexpr size_t OUTPUT_AMOUNT_COLUMN = 43;

enum class SegmentKind { plain, link, receiving, change };

struct Segment {
    std::string text;
    SegmentKind kind = SegmentKind::plain;
    std::string target; // what a link opens: an address's display text or a transaction id
    std::string tooltip;
    // Drawn in the symbol font: a mark that the text fonts have no glyph for.
    bool symbol = false;
    bool operator==(const Segment&) const = default;
};

struct PaneLine {
    std::string anchor; // "input N" / "output N"
    std::vector<Segment> segments;
    // The line's characters, segment after segment.
    std::string text() const;
};

struct PaneLegends {
    bool schnorr = false;
    bool receiving = false;
    bool change = false;
};

struct PaneLines {
    std::vector<PaneLine> lines;
    PaneLegends legends;
};

// What the panes need from the window and the wallet.
struct PaneFormat {
    // An amount in the window's unit, padded with blanks to a fixed width.
    std::function<std::string(int64_t)> format_amount;
    // receiving or change for a wallet address, plain otherwise; absent: no wallet.
    std::function<SegmentKind(const Address&)> address_kind;
};

inline constexpr const char* PLAIN_TOOLTIP = "Right-click for context menu";
inline constexpr const char* LINK_TOOLTIP = "Click to open, right-click for menu";

// "abcdef...uvwxyz:n" of a previous output.
std::string short_prevout(const std::string& prevout_hash, uint32_t n);

// `schnorr[i]` says whether input i carries a Schnorr signature (missing entries: no). The
// amounts stand in one column, a blank after the longest text before them, without the padding
// they all share, so that they and the Schnorr marks fit the dialog's width.
PaneLines build_input_lines(const std::vector<TxInput>& inputs, const std::vector<bool>& schnorr,
                            const PaneFormat& format);
PaneLines build_output_lines(const std::vector<TxOutput>& outputs, const PaneFormat& format);

} // namespace zelvar::qt
