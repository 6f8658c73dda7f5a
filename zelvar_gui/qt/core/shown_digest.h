#pragma once
// One digest of everything a list's rows show, fed row by row on the thread that builds them: a
// rebuild whose digest is that of the rows shown would show nothing new, and is not attached.
// The text is hashed in pieces, so that 100,000 rows never wait in memory as one text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "zelvar/base/util.h"
#include "zelvar/crypto/hash.h"

namespace zelvar::qt {

class ShownDigest {
  public:
    void add(std::string_view text) {
        add(int64_t(text.size()));
        buffer_.append(text);
        if (buffer_.size() > (1 << 16))
            flush();
    }
    void add(const std::string& text) { add(std::string_view(text)); }
    void add(const QString& text) {
        add(std::string_view(reinterpret_cast<const char*>(text.utf16()),
                             size_t(text.size()) * sizeof(char16_t)));
    }
    void add(int64_t value) { buffer_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void add(const std::optional<int64_t>& value) {
        add(int64_t(value.has_value()));
        add(value.value_or(0));
    }
    void add(const std::optional<std::string>& text) {
        add(int64_t(text.has_value()));
        add(std::string_view(text ? *text : std::string()));
    }
    bytes finish() {
        flush();
        return sha256(std::string_view(pieces_));
    }

  private:
    void flush() {
        const bytes piece = sha256(std::string_view(buffer_));
        pieces_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        buffer_.clear();
    }
    std::string buffer_, pieces_;
};

} // namespace zelvar::qt
