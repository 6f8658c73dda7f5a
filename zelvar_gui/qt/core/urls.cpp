/*
 * Resolves the desktop's web addresses from one constant table: a value from the configuration
 * wins, and the table's default fills in when there is none. The listing and the lookup read the
 * same table, so a new entry serves both.
 */
#include "zelvar_gui/qt/core/urls.h"

#include <stdexcept>

#include <QUrl>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"

namespace zelvar::qt {

namespace {

constexpr UrlSetting kUrls[] = {
    {"secp_howto_url", "https://zelvar.invalid/secp-howto"},
    {"twofactor_service_url", "https://zelvar.invalid/two-factor"},
    {"twofactor_recovery_url", "https://zelvar.invalid/two-factor-recovery"},
    {"update_check_url", "https://zelvar.invalid/releases/announcement.json"},
    {"update_download_url", "https://zelvar.invalid/download"},
    // The server; reports go to its "/crash".
    {"crash_report_url", "https://zelvar.invalid"},
    {"issue_tracker_url", "https://zelvar.invalid/issues"},
    // The Help menu's web site and documentation.
    {"website_url", "https://zelvar.invalid/"},
    {"docs_url", "https://zelvar.invalid/docs"},
    // The page that explains Cash Accounts, linked from the registration dialog.
    {"cashacct_info_url", "https://zelvar.invalid/cash-accounts"},
};

} // namespace

std::span<const UrlSetting> url_settings() { return kUrls; }

std::string url_setting(const SimpleConfig& config, std::string_view key) {
    for (const UrlSetting& s : kUrls) {
        if (s.key != key)
            continue;
        const auto value = json_string(config.get(std::string(key)));
        // An empty configured value counts as unset, so clearing a setting brings the default
        // back.
        return value && !value->empty() ? *value : std::string(s.default_value);
    }
    throw std::logic_error("unknown address setting " + std::string(key));
}

bool is_placeholder_url(std::string_view url) {
    const QString host = QUrl(QString::fromUtf8(url.data(), int(url.size()))).host().toLower();
    // The dot keeps the match to whole labels: "zelvar.invalid" passes, "notinvalid" does not.
    // Text without a host gives false.
    return host == "invalid" || host.endsWith(".invalid");
}

} // namespace zelvar::qt
