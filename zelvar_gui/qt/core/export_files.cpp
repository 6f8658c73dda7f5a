#include "zelvar_gui/qt/core/export_files.h"

#include <nlohmann/json.hpp>

#include "zelvar/chain/address.h"

namespace zelvar::qt::core {

namespace {

using ordered_json = nlohmann::ordered_json;

// The texts the JSON files are written with: 4 blanks, UTF-8 kept as it is.
std::string dump(const ordered_json& j) { return j.dump(4, ' ', false); }

void append_record(std::string& out, const std::vector<std::string>& fields, std::string_view end) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        out += csv_field(fields[i]);
    }
    out += end;
}

std::string valid_addresses(const std::optional<std::vector<std::string>>& texts) {
    std::string out;
    if (!texts)
        return out;
    for (const std::string& t : *texts) {
        if (!Address::is_valid(t))
            continue;
        if (!out.empty())
            out += ',';
        out += t;
    }
    return out;
}

} // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string privkeys_csv(const PrivkeyRows& rows) {
    std::string out;
    append_record(out, {"address", "private_key"}, "\r\n");
    for (const auto& [address, key] : rows) {
        std::string padded = address;
        // Right-aligned by characters; addresses are ASCII.
        if (padded.size() < 34)
            padded.insert(0, 34 - padded.size(), ' ');
        append_record(out, {padded, key}, "\r\n");
    }
    return out;
}

std::string privkeys_json(const PrivkeyRows& rows) {
    ordered_json j = ordered_json::object();
    for (const auto& [address, key] : rows)
        j[address] = key;
    return dump(j);
}

std::string labels_json(const std::map<std::string, std::string>& labels) {
    ordered_json j = ordered_json::object();
    for (const auto& [key, text] : labels) // std::map: sorted by code point (UTF-8 bytes)
        j[key] = text;
    return dump(j);
}

std::optional<std::map<std::string, std::string>> read_label_file(std::string_view text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || j.empty())
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : j.items()) {
        if (!value.is_string())
            return std::nullopt;
        out[key] = value.get<std::string>();
    }
    return out;
}

bool history_has_fiat(const std::vector<history::export_history_item>& rows,
                      bool fx_shows_history) {
    if (rows.empty() || !fx_shows_history)
        return false;
    const auto& first = rows.front();
    return first.fiat_value && first.fiat_balance && first.fiat_fee;
}

std::string history_csv(const std::vector<history::export_history_item>& rows,
                        const std::optional<std::string>& fiat_ccy, bool include_addresses) {
    std::vector<std::string> header = {"transaction_hash", "label", "confirmations", "value", "fee",
                                       "timestamp"};
    if (fiat_ccy)
        for (const char* name : {"fiat_value_", "fiat_balance_", "fiat_fee_"})
            header.push_back(name + *fiat_ccy);
    if (include_addresses) {
        header.emplace_back("input_addresses");
        header.emplace_back("output_addresses");
    }
    std::string out;
    append_record(out, header, "\n");
    std::vector<std::string> fields;
    for (const auto& row : rows) {
        fields = {row.txid,  row.label, std::to_string(row.confirmations),
                  row.value, row.fee,   row.date};
        if (fiat_ccy)
            for (const auto* v : {&row.fiat_value, &row.fiat_balance, &row.fiat_fee})
                fields.push_back(v->value_or(""));
        if (include_addresses) {
            fields.push_back(valid_addresses(row.input_addresses));
            fields.push_back(valid_addresses(row.output_addresses));
        }
        append_record(out, fields, "\n");
    }
    return out;
}

std::string history_json(const std::vector<history::export_history_item>& rows,
                         const std::optional<std::string>& fiat_ccy) {
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) {
        ordered_json j = row.to_json();
        if (!fiat_ccy) {
            j.erase("fiat_value");
            j.erase("fiat_balance");
            j.erase("fiat_fee");
        } else if (!fiat_ccy->empty()) {
            j["fiat_currency"] = *fiat_ccy;
        }
        list.push_back(std::move(j));
    }
    return dump(list);
}

} // namespace zelvar::qt::core
