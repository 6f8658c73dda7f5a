#include "zelvar/base/i18n.h"

#include <libintl.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "zelvar/base/program_files.h"
#include "zelvar/base/util.h"

// glibc's catalogue generation counter: raising it drops gettext's cached lookups, which is how
// a change of LANGUAGE takes effect in a running process.
extern "C" int _nl_msg_cat_cntr;

namespace zelvar {

std::atomic<int> set_language_called{0};

namespace {

constexpr const char* TEXT_DOMAIN = "zelvar";

// A NUL-terminated copy of a view for the C interface; short texts stay on the stack.
class CText {
  public:
    explicit CText(std::string_view text) {
        if (text.size() < sizeof(small_)) {
            std::memcpy(small_, text.data(), text.size());
            small_[text.size()] = '\0';
            ptr_ = small_;
        } else {
            big_.assign(text);
            ptr_ = big_.c_str();
        }
    }
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;
    const char* c_str() const { return ptr_; }

  private:
    char small_[256];
    std::string big_;
    const char* ptr_;
};

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Language codes become part of a file path inside gettext, so only the plain forms
// "ll", "ll_RR" and "ll_RR@variant" get through: letters (2–3), then an optional "_" with 2–8
// letters or digits, then an optional "@" with letters or digits.
bool is_valid_language_code(std::string_view code) {
    size_t i = 0;
    while (i < code.size() && is_ascii_alpha(code[i]))
        ++i;
    if (i < 2 || i > 3)
        return false;
    if (i < code.size() && code[i] == '_') {
        size_t start = ++i;
        while (i < code.size() && is_ascii_alnum(code[i]))
            ++i;
        if (i - start < 2 || i - start > 8)
            return false;
    }
    if (i < code.size() && code[i] == '@') {
        size_t start = ++i;
        while (i < code.size() && is_ascii_alnum(code[i]))
            ++i;
        if (i == start)
            return false;
    }
    return i == code.size();
}

std::filesystem::path default_locale_dir() {
    return program_file_path("locale", ProgramFileKind::data);
}

// The process-wide catalogue state. gettext itself is thread-safe, but the language travels
// through the environment, and setenv races getenv: lookups share the mutex, changes own it.
// The language is taken from the environment with the program, before any thread; the
// messages locale and the catalogue folder, which cost file reads, wait for the first text
// looked up (a short command may look up none).
struct Catalogue {
    std::shared_mutex mutex;
    std::once_flag bound;
    std::filesystem::path dir;                  // empty until bound
    std::optional<std::string> system_language; // the environment's, as found at load
    bool identity = false;                      // a refused code: translate nothing

    Catalogue() {
        system_language = language_from_environment(&std::getenv);
        // LANGUAGE is set now, while the process is single-threaded, so that later changes
        // replace an existing entry instead of growing the environment.
        std::string initial;
        if (system_language) {
            if (is_valid_language_code(*system_language)) {
                initial = *system_language;
            } else {
                identity = true;
                print_error("[i18n] ignoring the environment's language code",
                            "'" + *system_language + "'");
            }
        }
        ::setenv("LANGUAGE", initial.c_str(), 1);
        ++_nl_msg_cat_cntr;
    }

    // Once, before the first look-up or change of folder.
    void bind() {
        std::call_once(bound, [this] {
            std::unique_lock lock(mutex);
            // glibc ignores LANGUAGE under the "C" locale; "C.UTF-8" keeps it in force while
            // leaving every message untranslated when no catalogue is found.
            if (!std::setlocale(LC_MESSAGES, "C.UTF-8"))
                print_error("[i18n] cannot select the C.UTF-8 locale for messages; texts stay "
                            "untranslated");
            dir = default_locale_dir();
            bindtextdomain(TEXT_DOMAIN, dir.c_str());
            bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
            ++_nl_msg_cat_cntr;
        });
    }
};

Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

Catalogue& bound_catalogue() {
    Catalogue& c = catalogue();
    c.bind();
    return c;
}

// The language is read from the environment with the program, before any thread can race it.
[[maybe_unused]] const bool loaded_at_start = (catalogue(), true);

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool is_table_key(std::string_view code) {
    return std::any_of(languages.begin(), languages.end(),
                       [&](const Language& l) { return l.code == code; });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Translation

std::string _(std::string_view text) {
    // gettext("") answers the catalogue header, and a NUL would cut the key short.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return std::string(text);
    Catalogue& c = bound_catalogue();
    std::shared_lock lock(c.mutex);
    if (c.identity)
        return std::string(text);
    CText key(text);
    const char* r = ::dgettext(TEXT_DOMAIN, key.c_str());
    return r == key.c_str() ? std::string(text) : std::string(r);
}

std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n) {
    auto untranslated = [&] { return std::string(n == 1 ? singular : plural); };
    if (singular.empty() || singular.find('\0') != std::string_view::npos ||
        plural.find('\0') != std::string_view::npos)
        return untranslated();
    Catalogue& c = bound_catalogue();
    std::shared_lock lock(c.mutex);
    if (c.identity)
        return untranslated();
    CText k1(singular), k2(plural);
    const char* r = ::dngettext(TEXT_DOMAIN, k1.c_str(), k2.c_str(), n);
    if (r == k1.c_str() || r == k2.c_str())
        return untranslated();
    return std::string(r);
}

std::string pgettext(std::string_view context, std::string_view text) {
    if (text.find('\0') != std::string_view::npos || context.find('\0') != std::string_view::npos)
        return std::string(text);
    std::string key;
    key.reserve(context.size() + 1 + text.size());
    key.append(context).append(1, '\004').append(text);
    Catalogue& c = bound_catalogue();
    std::shared_lock lock(c.mutex);
    if (c.identity)
        return std::string(text);
    const char* r = ::dgettext(TEXT_DOMAIN, key.c_str());
    // Without an entry gettext hands back the joined key.
    if (std::strchr(r, '\004'))
        return std::string(text);
    return std::string(r);
}

namespace detail {

bool is_printf_style(std::string_view text) {
    return text.find('%') != std::string_view::npos && text.find('{') == std::string_view::npos;
}

void report_bad_translation(std::string_view text, const char* why) {
    print_error("[i18n] translation does not fit its values, using the original:",
                "'" + std::string(text) + "'", why);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Languages

bool Language::accepts(std::string_view locale_code) const {
    if (!except.empty() && locale_code.starts_with(except))
        return false;
    return std::any_of(match.begin(), match.end(), [&](std::string_view prefix) {
        return !prefix.empty() && locale_code.starts_with(prefix);
    });
}

std::string Language::display_name() const { return code.empty() ? _(name) : std::string(name); }

std::optional<std::string> match_language(std::string_view code) {
    if (code.empty())
        return std::nullopt;
    for (const Language& l : languages)
        if (l.accepts(code))
            return std::string(l.code);
    return std::nullopt;
}

std::optional<std::string>
language_from_environment(const std::function<const char*(const char*)>& getenv) {
    std::string value;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (!v || !*v)
            continue;
        std::string_view s(v);
        if (std::string_view(name) == "LANGUAGE") {
            // A colon-separated list of preferences; the first one counts.
            size_t b = s.find_first_not_of(':');
            if (b == std::string_view::npos)
                continue;
            s = s.substr(b);
            s = s.substr(0, s.find(':'));
        }
        value = std::string(s.substr(0, s.find_first_of(".@")));
        break;
    }
    if (value.empty() || value == "C" || value == "POSIX")
        return std::nullopt;
    return value;
}

std::optional<std::string> get_system_language_match() {
    const std::optional<std::string>& system = catalogue().system_language;
    if (!system)
        return std::nullopt;
    return match_language(*system);
}

std::optional<std::string> set_language(std::optional<std::string_view> code) {
    ++set_language_called;
    std::string chosen;
    if (!code || code->empty())
        chosen = get_system_language_match().value_or("");
    else if (is_table_key(*code))
        chosen = std::string(*code);
    else
        chosen = match_language(*code).value_or(std::string(*code));
    if (chosen.empty())
        return std::nullopt;

    Catalogue& c = catalogue();
    std::unique_lock lock(c.mutex);
    if (!is_valid_language_code(chosen)) {
        c.identity = true;
        print_error("[i18n] refusing language code", "'" + chosen + "'",
                    "- texts stay untranslated");
        return std::nullopt;
    }
    ::setenv("LANGUAGE", chosen.c_str(), 1);
    c.identity = false;
    ++_nl_msg_cat_cntr;
    return chosen;
}

// ---------------------------------------------------------------------------------------------
// Catalogue folder and header

void bind_catalogue() { bound_catalogue(); }

void set_locale_dir(const std::filesystem::path& dir) {
    Catalogue& c = bound_catalogue();
    std::unique_lock lock(c.mutex);
    c.dir = dir;
    bindtextdomain(TEXT_DOMAIN, c.dir.c_str());
    ++_nl_msg_cat_cntr;
}

std::filesystem::path locale_dir() {
    Catalogue& c = bound_catalogue();
    std::shared_lock lock(c.mutex);
    return c.dir;
}

std::map<std::string, std::string> catalogue_info() {
    std::string header;
    {
        Catalogue& c = bound_catalogue();
        std::shared_lock lock(c.mutex);
        if (c.identity)
            return {};
        header = ::dgettext(TEXT_DOMAIN, "");
    }
    std::map<std::string, std::string> fields;
    std::string_view rest(header);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = ascii_lower(trim(line.substr(0, colon)));
        if (!name.empty())
            fields[name] = std::string(trim(line.substr(colon + 1)));
    }
    return fields;
}

std::optional<std::string> catalogue_language() {
    auto fields = catalogue_info();
    auto it = fields.find("language");
    if (it == fields.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

} // namespace zelvar
