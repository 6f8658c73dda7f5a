#include "zelvar/base/qrreader.h"

#include <dlfcn.h>
#include <zbar.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "zelvar/base/unicode.h"

namespace zelvar {

// The functions are typed from the library's own header; nothing links the library.
struct ZbarLibrary {
    void* handle = nullptr;
#define ZELVAR_ZBAR_FUNCTIONS(X)                                                                   \
    X(zbar_image_scanner_create)                                                                   \
    X(zbar_image_create)                                                                           \
    X(zbar_image_scanner_set_config)                                                               \
    X(zbar_image_set_sequence)                                                                     \
    X(zbar_image_set_size)                                                                         \
    X(zbar_image_set_format)                                                                       \
    X(zbar_image_set_data)                                                                         \
    X(zbar_image_scanner_recycle_image)                                                            \
    X(zbar_scan_image)                                                                             \
    X(zbar_image_scanner_get_results)                                                              \
    X(zbar_symbol_set_first_symbol)                                                                \
    X(zbar_symbol_next)                                                                            \
    X(zbar_symbol_get_data_length)                                                                 \
    X(zbar_symbol_get_data)                                                                        \
    X(zbar_symbol_get_loc_size)                                                                    \
    X(zbar_symbol_get_loc_x)                                                                       \
    X(zbar_symbol_get_loc_y)                                                                       \
    X(zbar_image_scanner_destroy)                                                                  \
    X(zbar_image_destroy)
#define ZELVAR_ZBAR_MEMBER(name) decltype(&::zbar::name) name = nullptr;
    ZELVAR_ZBAR_FUNCTIONS(ZELVAR_ZBAR_MEMBER)
#undef ZELVAR_ZBAR_MEMBER

    ~ZbarLibrary() {
        if (handle)
            dlclose(handle);
    }
};

namespace {

// The symbol kinds switched off before QR codes are switched on again: a bar code beside a
// QR code must not be reported.
constexpr zbar::zbar_symbol_type_t DISABLED_SYMBOLS[] = {
    zbar::ZBAR_EAN2,      zbar::ZBAR_EAN5,   zbar::ZBAR_EAN8,    zbar::ZBAR_UPCE,
    zbar::ZBAR_ISBN10,    zbar::ZBAR_UPCA,   zbar::ZBAR_EAN13,   zbar::ZBAR_ISBN13,
    zbar::ZBAR_COMPOSITE, zbar::ZBAR_I25,    zbar::ZBAR_DATABAR, zbar::ZBAR_DATABAR_EXP,
    zbar::ZBAR_CODABAR,   zbar::ZBAR_CODE39, zbar::ZBAR_PDF417,  zbar::ZBAR_QRCODE,
    zbar::ZBAR_SQCODE,    zbar::ZBAR_CODE93, zbar::ZBAR_CODE128};

// "Y800": 8-bit grey, one byte per pixel.
constexpr unsigned long Y800 = 0x30303859;
static_assert(Y800 == 808466521);

std::string library_file_name() {
#if defined(__APPLE__)
    return "libzbar.0.dylib";
#elif defined(_WIN32)
    return "libzbar-0.dll";
#else
    return "libzbar.so.0";
#endif
}

// zbar must not free the caller's buffer.
void keep_buffer(zbar::zbar_image_t*) {}

} // namespace

std::string QrCodeResult::to_string() const {
    std::string pts = "[";
    for (size_t i = 0; i < points.size(); ++i)
        pts += fmt::format("{}({}, {})", i ? ", " : "", points[i].first, points[i].second);
    pts += "]";
    return fmt::format("data: {} center: ({}, {}) points: {}", data, center.first, center.second,
                       pts);
}

std::shared_ptr<const ZbarLibrary> load_zbar_library(const std::vector<std::string>& files) {
    std::string error = "no file to load";
    for (const std::string& file : files) {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            error = e ? e : file + ": cannot be opened";
            continue;
        }
        auto lib = std::make_shared<ZbarLibrary>();
        lib->handle = handle;
        bool complete = true;
#define ZELVAR_ZBAR_BIND(name)                                                                     \
    if (complete) {                                                                                \
        lib->name = reinterpret_cast<decltype(&::zbar::name)>(dlsym(handle, #name));               \
        if (!lib->name) {                                                                          \
            const char* e = dlerror();                                                             \
            error = e ? e : file + ": " #name " is missing";                                       \
            complete = false;                                                                      \
        }                                                                                          \
    }
        ZELVAR_ZBAR_FUNCTIONS(ZELVAR_ZBAR_BIND)
#undef ZELVAR_ZBAR_BIND
        if (complete)
            return lib;
    }
    print_error(fmt::format("Failed to load zbar: {}", error));
    return nullptr;
}

std::shared_ptr<const ZbarLibrary> zbar_library() {
    static std::once_flag once;
    static std::shared_ptr<const ZbarLibrary> lib;
    std::call_once(once, [] {
        std::vector<std::string> files;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec)
            files.push_back((exe.parent_path() / library_file_name()).string());
        // A bare name: the system's search, which never looks in the working folder.
        files.push_back(library_file_name());
        lib = load_zbar_library(files);
    });
    return lib;
}

ZbarQrCodeReader::ZbarQrCodeReader(std::shared_ptr<const ZbarLibrary> library)
    : lib_(std::move(library)) {
    if (!lib_)
        throw MissingLib("Zbar library not found");
    scanner_ = lib_->zbar_image_scanner_create();
    image_ = lib_->zbar_image_create();
    auto* scanner = static_cast<zbar::zbar_image_scanner_t*>(scanner_);
    for (zbar::zbar_symbol_type_t type : DISABLED_SYMBOLS)
        lib_->zbar_image_scanner_set_config(scanner, type, zbar::ZBAR_CFG_ENABLE, 0);
    lib_->zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The symbol's own bytes: zbar's guess at their character set reads UTF-8 text holding a
    // euro sign as Shift-JIS. The bytes are read as UTF-8 below.
    lib_->zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
}

ZbarQrCodeReader::~ZbarQrCodeReader() {
    // The image holds the caller's buffer only during a read; detach before destroying.
    lib_->zbar_image_destroy(static_cast<zbar::zbar_image_t*>(image_));
    lib_->zbar_image_scanner_destroy(static_cast<zbar::zbar_image_scanner_t*>(scanner_));
}

std::vector<QrCodeResult> ZbarQrCodeReader::read_qr_code(const uint8_t* buffer, size_t size,
                                                         int bytes_per_row, int width, int height,
                                                         int frame_id) {
    if (width <= 0 || height <= 0 || bytes_per_row < width ||
        size < size_t(bytes_per_row) * size_t(height - 1) + size_t(width))
        throw ValueError("picture buffer smaller than its size");
    const uint8_t* pixels = buffer;
    size_t length = size;
    if (bytes_per_row != width) {
        packed_.resize(size_t(width) * size_t(height));
        for (int row = 0; row < height; ++row)
            std::memcpy(packed_.data() + size_t(row) * size_t(width),
                        buffer + size_t(row) * size_t(bytes_per_row), size_t(width));
        pixels = packed_.data();
        length = packed_.size();
    }
    auto* image = static_cast<zbar::zbar_image_t*>(image_);
    auto* scanner = static_cast<zbar::zbar_image_scanner_t*>(scanner_);
    lib_->zbar_image_set_sequence(image, unsigned(frame_id));
    lib_->zbar_image_set_size(image, unsigned(width), unsigned(height));
    lib_->zbar_image_set_format(image, Y800);
    lib_->zbar_image_set_data(image, pixels, length, keep_buffer);
    lib_->zbar_image_scanner_recycle_image(scanner, image);
    lib_->zbar_scan_image(scanner, image);

    std::vector<QrCodeResult> results;
    const zbar::zbar_symbol_set_t* set = lib_->zbar_image_scanner_get_results(scanner);
    for (const zbar::zbar_symbol_t* sym = set ? lib_->zbar_symbol_set_first_symbol(set) : nullptr;
         sym; sym = lib_->zbar_symbol_next(sym)) {
        QrCodeResult r;
        r.data = unicode::replace_invalid_utf8(std::string_view(
            lib_->zbar_symbol_get_data(sym), lib_->zbar_symbol_get_data_length(sym)));
        const unsigned n = lib_->zbar_symbol_get_loc_size(sym);
        long sx = 0, sy = 0;
        for (unsigned i = 0; i < n; ++i) {
            const int x = lib_->zbar_symbol_get_loc_x(sym, i);
            const int y = lib_->zbar_symbol_get_loc_y(sym, i);
            r.points.emplace_back(x, y);
            sx += x;
            sy += y;
        }
        // A symbol without location points has no centre to compute: (0, 0).
        r.center = n ? std::pair<int, int>(int(sx / long(n)), int(sy / long(n)))
                     : std::pair<int, int>(0, 0);
        results.push_back(std::move(r));
    }
    // The image must not keep pointing at the caller's buffer after the call.
    lib_->zbar_image_set_data(image, nullptr, 0, nullptr);
    return results;
}

std::unique_ptr<AbstractQrCodeReader> get_qr_reader(std::shared_ptr<const ZbarLibrary> library) {
    try {
        return std::make_unique<ZbarQrCodeReader>(std::move(library));
    } catch (const MissingLib& e) {
        print_error("[get_qr_reader]", e.what());
        return nullptr;
    }
}

} // namespace zelvar
