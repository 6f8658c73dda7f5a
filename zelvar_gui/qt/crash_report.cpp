/*
 * Turns the facts of a crash into a JSON report, taking private data out of its free text on the
 * way. crash_report_json scrubs the stack text first and only then parses it into frames, so both
 * the frame list and the crash id are built from scrubbed text. The scrubber replaces the home
 * folder, then looks at runs of letters and digits for keys and seed phrases.
 */
#include "zelvar_gui/qt/crash_report.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/mnemonic.h"

namespace zelvar::qt {

namespace {

constexpr std::string_view kRemoved = "[removed]";
// Shorter runs stay, since the list holds plain English words that turn up in ordinary sentences.
constexpr size_t kSeedRun = 12;

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool is_secret_token(std::string_view token) {
    // WIF keys are 51 or 52 characters, minikeys 22 or 30, extended keys 111.
    if (token.size() < 20)
        return false;
    // A check that throws means the token does not parse as a key, so it stays in the text and the
    // scrubbing goes on.
    try {
        return is_private_key(token) || is_xprv(token) || is_xpub(token);
    } catch (const std::exception&) {
        return false;
    }
}

const std::unordered_map<std::string, int>& english_words() {
    // Built once, on the first call; being static, it outlives the reference handed out.
    static const MnemonicBase english("en");
    return english.wordlist_indices();
}

struct Token {
    size_t begin, end;
};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, so the loop below would never advance.
    if (from.empty())
        return std::string(text);
    std::string out;
    size_t start = 0;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace

std::vector<StackFrame> parse_stack_text(std::string_view text) {
    static const std::regex frame(R"(^\s*\d+#\s*(.*?)(?: at (.+):(\d+))?(?: in .*)?$)");
    std::vector<StackFrame> frames;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        std::smatch m;
        if (!std::regex_match(line, m, frame))
            continue;
        StackFrame f;
        f.function = m[1].str();
        if (m[2].matched) {
            f.file = m[2].str();
            f.line = std::stoi(m[3].str());
        }
        frames.push_back(std::move(f));
    }
    // The first frame of the text ends up last, where crash_report_json takes the innermost one.
    std::reverse(frames.begin(), frames.end());
    return frames;
}

std::string scrub_report_text(std::string_view input, std::string_view home) {
    std::string text(input);
    // Not a bare "/": every path would lose its first slash.
    if (home.size() > 1) {
        std::string folder(home);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        // Done before the tokens are cut, because their offsets index the text as it stands after
        // this replacement.
        text = replace_all(text, folder, "~");
    }
    std::vector<Token> tokens;
    for (size_t i = 0; i < text.size();) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && is_word_char(text[j]))
            ++j;
        tokens.push_back({i, j});
        i = j;
    }
    // Spans to remove, in order: secret tokens, and runs of seed words separated by blanks only.
    std::vector<Token> removed;
    const auto& words = english_words();
    auto is_seed_word = [&](const Token& t) {
        return words.count(text.substr(t.begin, t.end - t.begin)) > 0;
    };
    for (size_t i = 0; i < tokens.size();) {
        if (is_seed_word(tokens[i])) {
            // Blanks include line breaks, so a phrase with one word per line is still one run; a
            // comma between two words ends it.
            size_t j = i + 1;
            while (j < tokens.size() && is_seed_word(tokens[j]) &&
                   std::all_of(text.begin() + tokens[j - 1].end, text.begin() + tokens[j].begin,
                               [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
                ++j;
            // A run of 11 falls through to the token check, and the next start sees only 10 of it,
            // so a short run is never removed as a phrase.
            if (j - i >= kSeedRun) {
                removed.push_back({tokens[i].begin, tokens[j - 1].end});
                i = j;
                continue;
            }
        }
        const Token& t = tokens[i];
        if (is_secret_token(std::string_view(text).substr(t.begin, t.end - t.begin)))
            removed.push_back(t);
        ++i;
    }
    std::string out;
    size_t at = 0;
    // The spans are in rising order and do not overlap, since the scan never goes back; r.begin -
    // at would otherwise wrap round.
    for (const Token& r : removed) {
        out.append(text, at, r.begin - at);
        out += kRemoved;
        at = r.end;
    }
    out.append(text, at);
    return out;
}

std::string wallet_type_text(const std::vector<std::optional<std::string>>& types) {
    std::vector<std::string> distinct;
    // Names keep the order of their first appearance: "a", none, "a" gives "a,Unknown".
    for (const auto& t : types) {
        const std::string name = t.value_or("Unknown");
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end())
            distinct.push_back(name);
    }
    return distinct.empty() ? "Unknown" : fmt::format("{}", fmt::join(distinct, ","));
}

nlohmann::ordered_json crash_report_json(const CrashFacts& crash, const RunFacts& run,
                                         std::string_view home) {
    const std::string stack_text = scrub_report_text(crash.stack_text, home);
    const std::vector<StackFrame> frames = parse_stack_text(stack_text);
    nlohmann::ordered_json stack = nlohmann::ordered_json::array();
    for (const StackFrame& f : frames)
        stack.push_back(f.file.empty() ? fmt::format("  {}", f.function)
                                       : fmt::format("  File \"{}\", line {}, in {}", f.file,
                                                     f.line, f.function));
    nlohmann::ordered_json report;
    report["exc_string"] = scrub_report_text(crash.what, home);
    report["stack"] = std::move(stack);
    const StackFrame innermost = frames.empty() ? StackFrame{} : frames.back();
    report["id"] = {
        {"file", innermost.file}, {"name", innermost.function}, {"type", crash.type_name}};
    report["app_version"] = run.app_version;
    report["qt_version"] = run.qt_version;
    report["os"] = run.os;
    report["locale"] = run.locale ? nlohmann::ordered_json(*run.locale) : nullptr;
    report["description"] = scrub_report_text(run.description, home);
    report["wallet_type"] = run.wallet_type;
    return report;
}

std::string os_description() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return "unknown";
    return fmt::format("{}-{}-{}", u.sysname, u.release, u.machine);
}

} // namespace zelvar::qt
