#pragma once
// Deciding when a camera has seen a QR code reliably: each decoded frame's codes are counted
// across frames, coloured from red (just seen) to green (seen often enough), and one code is
// accepted once it was seen in enough consecutive decoded frames.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>

#include "zelvar/base/qrreader.h"

namespace zelvar::qt {

// What a validator's message means; the camera's window picks its colour.
enum class QrMessageRole { weak, strong, error };

// Codes are the same when their data are, so the validators key by data.
struct QrReaderValidatorResult {
    bool accepted = false;
    std::optional<std::string> message;
    std::optional<QrMessageRole> message_role;
    std::optional<std::string> simple_result;
    std::map<std::string, bool> result_usable;
    std::map<std::string, QColor> result_colors;
    std::map<std::string, std::string> result_messages;
    std::vector<QrCodeResult> selected_results;
};

class AbstractQrReaderValidator {
  public:
    virtual ~AbstractQrReaderValidator() = default;
    // The results of one decoded frame, in the decoder's order.
    virtual QrReaderValidatorResult validate_results(const std::vector<QrCodeResult>& results) = 0;
};

// Counts sightings: +1 for each code in the frame, −2 for each counted code missing from it
// (dropped below 1). The table belongs to the process, so a code seen in a scan moments earlier
// is accepted sooner; GUI thread only.
class QrReaderValidatorCounting : public AbstractQrReaderValidator {
  public:
    QrReaderValidatorResult validate_results(const std::vector<QrCodeResult>& results) override;
    static std::map<std::string, int>& result_counts();
    // Each distinct code of a frame once, in the decoder's order.
    static std::vector<QrCodeResult> distinct(const std::vector<QrCodeResult>& results);
};

class QrReaderValidatorColorizing : public QrReaderValidatorCounting {
  public:
    static const QColor WEAK_COLOR;
    static const QColor STRONG_COLOR;

    QrReaderValidatorResult validate_results(const std::vector<QrCodeResult>& results) override;
    int strong_count() const { return strong_count_; }
    // Never below 1: a count of 0 would accept any code on sight and divide by zero.
    void set_strong_count(int count);

  private:
    int strong_count_ = 10;
};

class QrReaderValidatorStrong : public QrReaderValidatorColorizing {
  public:
    QrReaderValidatorResult validate_results(const std::vector<QrCodeResult>& results) override;
};

class QrReaderValidatorCounted : public QrReaderValidatorStrong {
  public:
    explicit QrReaderValidatorCounted(int minimum = 1, int maximum = 1)
        : minimum_(minimum), maximum_(maximum) {}
    QrReaderValidatorResult validate_results(const std::vector<QrCodeResult>& results) override;

  private:
    int minimum_;
    int maximum_;
};

} // namespace zelvar::qt
