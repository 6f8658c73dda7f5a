#pragma once
// Message catalogues: every user-visible text passes through the process-wide "zelvar" gettext
// domain. This module chooses the language (a user setting or the system's), offers the
// translation functions, and holds the table of languages the interface offers. Diagnostic
// texts are never translated.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace zelvar {

// Translation of `text` in the current catalogue, or the text itself.
std::string _(std::string_view text);

// Translation for the count `n` under the catalogue's plural rules; without one, `singular`
// for n = 1 and `plural` otherwise.
std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n);

// Translation of `text` in the message context `context`; the text itself when that context
// has no entry (even if the text has a translation without context).
std::string pgettext(std::string_view context, std::string_view text);

// Marks a text of a module-level table for the catalogue; it is translated where it is shown.
constexpr const char* N_(const char* text) { return text; }

namespace detail {
// Texts with '%' and no '{' are printf-style ("%d blocks"); all others use fmt braces.
bool is_printf_style(std::string_view text);
void report_bad_translation(std::string_view text, const char* why);
template <class... Args>
std::string format_text(std::string_view text, bool printf_style, const Args&... args) {
    if (printf_style)
        return fmt::sprintf(text, args...);
    return fmt::format(fmt::runtime(text), args...);
}
} // namespace detail

// Translates `text`, then fills in the values. A translation whose placeholders do not fit the
// values falls back to the untranslated text, so a bad catalogue entry cannot break a message.
template <class... Args> std::string _f(std::string_view text, const Args&... args) {
    const bool printf_style = detail::is_printf_style(text);
    const std::string translated = _(text);
    if (translated != text) {
        try {
            return detail::format_text(translated, printf_style, args...);
        } catch (const fmt::format_error& e) {
            detail::report_bad_translation(text, e.what());
        }
    }
    return detail::format_text(text, printf_style, args...);
}

// Number of set_language calls; the desktop reads the catalogue's language only after one.
extern std::atomic<int> set_language_called;

// Chooses the catalogue. An empty or absent code means the system language match; a code that
// is not a key of `languages` is replaced by its match, or kept when nothing matches. Returns the
// code whose catalogue is now current (a missing catalogue gives the identity translation), or
// absent when no language resulted and the current catalogue stays. A code that is not of the
// form "ll", "ll_RR" or "ll_RR@variant" is refused: identity translation, a diagnostic, absent.
std::optional<std::string> set_language(std::optional<std::string_view> code = std::nullopt);

// The system's language (as found in the environment when the program was loaded) passed
// through match_language; absent when there is none.
std::optional<std::string> get_system_language_match();

// The first key of `languages`, in table order, whose rule accepts `code` and whose exclusion
// does not; absent for an empty code or when nothing matches.
std::optional<std::string> match_language(std::string_view code);

// The language named by an environment (`getenv` looks up one variable): the first non-empty of
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG, cut at "." and "@". "C" and "POSIX"
// mean none.
std::optional<std::string>
language_from_environment(const std::function<const char*(const char*)>& getenv);

// Selects the messages locale and binds the catalogue folder now rather than at the first look-up:
// for the interfaces and the daemon, before their threads and libraries touch the locale.
void bind_catalogue();

// The folder holding <code>/LC_MESSAGES/zelvar.mo. By default the folder "locale" beside the
// executable; tests bind their own.
void set_locale_dir(const std::filesystem::path& dir);
std::filesystem::path locale_dir();

// Header fields of the current catalogue, names in lower case ("language", "plural-forms" …);
// empty under the identity translation.
std::map<std::string, std::string> catalogue_info();
// The current catalogue's "language" header field, when there is one.
std::optional<std::string> catalogue_language();

// One row of the language table. Rules compare from the start of a locale code such as "pt_BR",
// case-sensitively.
struct Language {
    std::string_view code;
    std::string_view name;                   // display name; see display_name()
    std::array<std::string_view, 3> match{}; // accepted prefixes; unused slots are empty
    std::string_view except{};               // refused prefix; empty when there is none

    // Whether this row's rules choose `locale_code`. The empty code ("System") chooses nothing.
    bool accepts(std::string_view locale_code) const;
    // The name to show: "System" is translated, the languages' own names are not.
    std::string display_name() const;
};

// The languages the interface offers; the order is the order of matching.
inline constexpr std::array<Language, 39> languages{{
    {"", N_("System"), {}, {}},
    {"ar_SA", "العَرَبِيَّة\u200E", {"ar"}, {}},
    {"bg_BG", "Български", {"bg"}, {}},
    {"cs_CZ", "Čeština", {"cs"}, {}},
    {"da_DK", "Dansk", {"da"}, {}},
    {"de_DE", "Deutsch", {"de"}, {}},
    {"el_GR", "Ελληνικά", {"el"}, {}},
    {"eo_UY", "Esperanto", {"eo"}, {}},
    {"en_US", "English", {"en"}, {}},
    {"es_AR", "Español (S. América)", {"es"}, "es_ES"},
    {"es_ES", "Español", {"es_ES"}, {}},
    {"fa_IR", "فارسی", {"fa"}, {}},
    {"fr_FR", "Français", {"fr"}, {}},
    {"hu_HU", "Magyar", {"hu"}, {}},
    {"hy_AM", "Հայաստան", {"hy"}, {}},
    {"id_ID", "Bahasa Indonesia", {"id"}, {}},
    {"it_IT", "Italiano", {"it"}, {}},
    {"ja_JP", "日本語", {"ja"}, {}},
    {"ko_KR", "한국어", {"ko"}, {}},
    {"ky_KG", "кыргызча", {"ky"}, {}},
    {"lv_LV", "Latviešu", {"lv"}, {}},
    {"nb_NO", "Norsk", {"nb", "nn", "no"}, {}},
    {"nl_NL", "Nederlands", {"nl"}, {}},
    {"pl_PL", "Polski", {"pl"}, {}},
    {"pt_BR", "Português brasileiro", {"pt_BR"}, {}},
    {"pt_PT", "Português", {"pt"}, "pt_BR"},
    {"ro_RO", "Românește", {"ro"}, {}},
    {"ru_RU", "Русский", {"ru"}, {}},
    {"sk_SK", "Slovenčina", {"sk"}, {}},
    {"sl_SI", "Slovenščina", {"sl"}, {}},
    {"sv_SE", "Svenska", {"sv"}, {}},
    {"sw_KE", "Swahili", {"sw"}, {}},
    {"ta_IN", "தமிழ்", {"ta"}, {}},
    {"th_TH", "ภาษาไทย", {"th"}, {}},
    {"tr_TR", "Türkçe", {"tr"}, {}},
    {"uk_UA", "Українська", {"uk"}, {}},
    {"vi_VN", "Tiếng việt", {"vi"}, {}},
    {"zh_CN", "普通話", {"zh"}, "zh_TW"},
    {"zh_TW", "台灣話", {"zh_TW"}, {}},
}};

} // namespace zelvar
