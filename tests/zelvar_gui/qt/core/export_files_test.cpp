// The export files' bytes and the saved request's URI: the layouts other programs read.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar_gui/qt/core/export_files.h"
#include "zelvar_gui/qt/core/request_uri.h"

namespace zelvar::qt::core {
namespace {

// 34 characters long, which is exactly the width the key CSV pads addresses to.
const char* kLegacy = "1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu";
const char* kLegacy2 = "1111111111111111111114oLvT2"; // 27 characters
const char* kCashAddr = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

TEST(ExportFiles, PrivateKeyCsvAndJsonBytes) {
    // The middle row carries a marker in place of a key. It is exported like any other row, so the
    // address is not silently lost.
    const PrivkeyRows rows = {{kLegacy2, "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"},
                              {kCashAddr, INVALID_PASSWORD_KEY},
                              {kLegacy, "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ"}};
    // Addresses are right-aligned to 34 characters: the one of 27 gets 7 blanks in front, the one
    // of 34 none, and the one of 42 is neither padded nor cut. Lines end in CR LF here, unlike in
    // the history CSV.
    EXPECT_EQ(privkeys_csv(rows), "address,private_key\r\n"
                                  "       1111111111111111111114oLvT2,"
                                  "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn\r\n"
                                  "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy,INVALID_PASSWORD\r\n"
                                  "1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu,"
                                  "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ\r\n");
    // The wallet's order, not sorted.
    EXPECT_EQ(privkeys_json(rows),
              "{\n"
              "    \"1111111111111111111114oLvT2\": "
              "\"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn\",\n"
              "    \"qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy\": \"INVALID_PASSWORD\",\n"
              "    \"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu\": "
              "\"5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ\"\n"
              "}");
}

// A comma, a quote, a CR or an LF puts the field in quotes, and quotes inside it are doubled.
// Leading blanks alone do not, which fits the padded addresses of the key export.
TEST(ExportFiles, CsvFieldQuoting) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"cr\rx", "\"cr\rx\""},
        {"lf\nx", "\"lf\nx\""},
        {"  lead", "  lead"},
        {"", ""},
        {"=SUM(A1)", "=SUM(A1)"}, // formulas: the format is kept
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(csv_field(in), out) << in;
}

TEST(ExportFiles, LabelFileWrittenSortedAndReadBack) {
    const std::map<std::string, std::string> labels = {
        {"ff00", "tx"}, {kLegacy, "caf\xc3\xa9"}, {"0a", "x \"q\""}};
    const std::string text = labels_json(labels);
    EXPECT_EQ(text, "{\n"
                    "    \"0a\": \"x \\\"q\\\"\",\n"
                    "    \"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu\": \"caf\xc3\xa9\",\n"
                    "    \"ff00\": \"tx\"\n"
                    "}");
    EXPECT_EQ(read_label_file(text), labels);
    // Only a non-empty object whose values are all strings is accepted. One wrong value refuses
    // the whole file, so a caller never gets half of the labels, and text that is not JSON gives
    // no value instead of throwing.
    for (const char* refused : {"[]", "{}", "{\"k\": 1}", "{\"k\": \"v\", \"j\": null}", "not json",
                                "", "\"text\"", "{\"k\": [\"v\"]}"})
        EXPECT_EQ(read_label_file(refused), std::nullopt) << refused;
}

// A row with every fiat field set; tests that need one missing clear it themselves. The date is
// the timestamp 1500000000 written in UTC.
history::export_history_item row(const std::string& txid, const std::string& label) {
    history::export_history_item r;
    r.txid = txid;
    r.height = 100;
    r.confirmations = 3;
    r.timestamp = 1500000000;
    r.value = "0.5";
    r.fee = "0.00000226";
    r.balance = "1.5";
    r.date = "2017-07-14 02:40";
    r.label = label;
    // The "unknown" entry is a placeholder for an input without an address, and the CSV is
    // expected to leave it out.
    r.input_addresses = std::vector<std::string>{kLegacy, "unknown", kCashAddr};
    r.output_addresses = std::vector<std::string>{kLegacy2};
    r.fiat_value = "100.00";
    r.fiat_balance = "300.00";
    r.fiat_fee = "0.05";
    return r;
}

TEST(ExportFiles, HistoryCsvColumnsAddressesAndQuoting) {
    const std::vector<history::export_history_item> rows = {row("aa", "rent, \"May\""),
                                                            row("bb", "")};
    EXPECT_TRUE(history_has_fiat(rows, true));
    EXPECT_FALSE(history_has_fiat(rows, false));
    // Without rows there is nothing to show in fiat, even with the option on.
    EXPECT_FALSE(history_has_fiat({}, true));
    auto no_fiat = rows;
    // One missing field is enough to turn the answer to false, although the row still has its fiat
    // value and balance.
    no_fiat[0].fiat_fee.reset();
    EXPECT_FALSE(history_has_fiat(no_fiat, true));

    // The currency name becomes part of three headers. The timestamp column holds the date text,
    // not the number of seconds. Two input addresses joined by a comma need quotes, the single
    // output address does not, and an empty label leaves two commas side by side.
    EXPECT_EQ(history_csv(rows, std::string("EUR"), true),
              "transaction_hash,label,confirmations,value,fee,timestamp,fiat_value_EUR,"
              "fiat_balance_EUR,fiat_fee_EUR,input_addresses,output_addresses\n"
              "aa,\"rent, \"\"May\"\"\",3,0.5,0.00000226,2017-07-14 02:40,100.00,300.00,0.05,"
              "\"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu,qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy\","
              "1111111111111111111114oLvT2\n"
              "bb,,3,0.5,0.00000226,2017-07-14 02:40,100.00,300.00,0.05,"
              "\"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu,qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy\","
              "1111111111111111111114oLvT2\n");
    // The rows still hold fiat amounts, so it is the absent currency that drops those columns, and
    // the false flag drops both address columns.
    EXPECT_EQ(history_csv(rows, std::nullopt, false),
              "transaction_hash,label,confirmations,value,fee,timestamp\n"
              "aa,\"rent, \"\"May\"\"\",3,0.5,0.00000226,2017-07-14 02:40\n"
              "bb,,3,0.5,0.00000226,2017-07-14 02:40\n");
}

TEST(ExportFiles, HistoryJsonFiatFields) {
    const std::vector<history::export_history_item> rows = {row("aa", "x")};
    const auto with = nlohmann::json::parse(history_json(rows, std::string("EUR")));
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0]["fiat_currency"], "EUR");
    EXPECT_EQ(with[0]["fiat_value"], "100.00");
    const auto without = nlohmann::json::parse(history_json(rows, std::nullopt));
    // The fiat keys must be absent altogether, not present with null, when no currency is given.
    for (const char* key : {"fiat_value", "fiat_balance", "fiat_fee", "fiat_currency"})
        EXPECT_FALSE(without[0].contains(key)) << key;
    EXPECT_EQ(without[0]["txid"], "aa");
    EXPECT_EQ(history_json({}, std::nullopt), "[]");
    // Row keys keep the wallet's order.
    EXPECT_EQ(history_json(rows, std::nullopt).find("\"txid\""), 16u);
}

TEST(ExportFiles, SavedRequestUri) {
    const Address address = Address::from_string(kLegacy);
    receive_request r{address, {{"time", 1500000000}, {"exp", 3600}, {"amount", 150000}}};
    // This part already has a query with amount and label, so the extras that follow are joined
    // with an ampersand.
    const std::string base = create_URI(address, 150000, "Coffee");
    // The amount in the request data is not repeated among the extras.
    EXPECT_EQ(saved_request_uri(r, "Coffee"), base + "&time=1500000000&exp=3600");

    r.data["name"] = "alice@example.com";
    // Stored as hex but written in base58: the bytes 00 ff 10 become 1LQo, where the leading zero
    // byte turns into the 1.
    r.data["sig"] = "00ff10";
    EXPECT_EQ(saved_request_uri(r, "Coffee"), base +
                                                  "&time=1500000000&exp=3600&name="
                                                  "alice@example.com&sig=" +
                                                  base_encode(bfh("00ff10"), 58));

    // Neither amount nor label: the extras open the query themselves.
    receive_request bare{address, {{"time", 1500000000}}};
    // With no query to extend, the first extra has to be introduced by a question mark, or the
    // time would be read as part of the address.
    const std::string uri = saved_request_uri(bare, "");
    EXPECT_EQ(uri, create_URI(address) + "?time=1500000000");
    // Parsing the result back shows that the extras can be read by our own parser too, with the
    // time as a number.
    const parsed_uri parsed = parse_URI(uri);
    EXPECT_EQ(parsed.time, 1500000000);
    EXPECT_EQ(parsed.address, address.to_ui_string());
}

} // namespace
} // namespace zelvar::qt::core
