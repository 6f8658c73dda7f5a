#pragma once
// Reading QR codes from 8-bit grey pictures (camera frames, screen grabs, image files). The one
// decoder binds the zbar library at run time: without it the program runs on, get_qr_reader
// gives nothing, and each caller tells the user that QR reading is not available.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

struct QrCodeResult {
    std::string data;
    std::pair<int, int> center;
    std::vector<std::pair<int, int>> points;

    // Results are the same code when their data are.
    bool operator==(const QrCodeResult& other) const { return data == other.data; }
    // "data: {} center: {} points: {}".
    std::string to_string() const;
};

// The decoder's library could not be loaded.
class MissingLib : public Error {
  public:
    explicit MissingLib(const std::string& text) : Error(text, false) {}
};

class AbstractQrCodeReader {
  public:
    virtual ~AbstractQrCodeReader() = default;
    // Seconds that should pass between two reads of a camera stream.
    virtual double interval() const { return 0.0; }
    // The codes of an 8-bit grey picture of `height` rows of `bytes_per_row` bytes (at least
    // `width`), in the decoder's order. The caller keeps the buffer alive during the call.
    virtual std::vector<QrCodeResult> read_qr_code(const uint8_t* buffer, size_t size,
                                                   int bytes_per_row, int width, int height,
                                                   int frame_id = -1) = 0;
};

// The bound functions of a loaded zbar library (opaque outside the binding).
struct ZbarLibrary;

// Opens the first of the files that loads and binds every function; null after the diagnostic
// "Failed to load zbar: {}" when none does. Each call opens anew (tests point it elsewhere).
std::shared_ptr<const ZbarLibrary> load_zbar_library(const std::vector<std::string>& files);
// The library of this process, loaded at the first call: the installation folder's copy first,
// then the system's search (never the working folder).
std::shared_ptr<const ZbarLibrary> zbar_library();

// One zbar scanner and one image, reused for every read. One thread at a time.
class ZbarQrCodeReader final : public AbstractQrCodeReader {
  public:
    // MissingLib "Zbar library not found" when `library` is null.
    explicit ZbarQrCodeReader(std::shared_ptr<const ZbarLibrary> library = zbar_library());
    ~ZbarQrCodeReader() override;
    ZbarQrCodeReader(const ZbarQrCodeReader&) = delete;
    ZbarQrCodeReader& operator=(const ZbarQrCodeReader&) = delete;

    std::vector<QrCodeResult> read_qr_code(const uint8_t* buffer, size_t size, int bytes_per_row,
                                           int width, int height, int frame_id = -1) override;

  private:
    std::shared_ptr<const ZbarLibrary> lib_;
    void* scanner_ = nullptr;
    void* image_ = nullptr;
    // Rows of a padded picture packed tightly: zbar's grey format has no row stride.
    std::vector<uint8_t> packed_;
};

// A new reader of `library`, or null (after the diagnostic "[get_qr_reader]" and the error)
// when it is missing.
std::unique_ptr<AbstractQrCodeReader>
get_qr_reader(std::shared_ptr<const ZbarLibrary> library = zbar_library());

} // namespace zelvar

template <> struct std::hash<zelvar::QrCodeResult> {
    size_t operator()(const zelvar::QrCodeResult& r) const noexcept {
        return std::hash<std::string>()(r.data);
    }
};
