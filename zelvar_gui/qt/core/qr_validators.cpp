/*
 * Decides from successive camera frames when a QR code has been seen often enough to accept. Each
 * validator calls the one it derives from before adding its own step: counting, then capping and
 * colouring, then selecting, then accepting. They share one table of counts for the whole process,
 * so each frame should pass through just one validator, once, or its codes are counted twice.
 */
#include "zelvar_gui/qt/core/qr_validators.h"

#include <algorithm>
#include <set>

#include "zelvar_gui/qt/core/color_lerp.h"

namespace zelvar::qt {

std::map<std::string, int>& QrReaderValidatorCounting::result_counts() {
    static std::map<std::string, int> counts;
    return counts;
}

std::vector<QrCodeResult>
QrReaderValidatorCounting::distinct(const std::vector<QrCodeResult>& results) {
    std::vector<QrCodeResult> out;
    std::set<std::string> seen;
    // Insertion fails for data already seen, so a code the decoder reports twice in a frame counts
    // as one sighting.
    for (const QrCodeResult& r : results)
        if (seen.insert(r.data).second)
            out.push_back(r);
    return out;
}

QrReaderValidatorResult
QrReaderValidatorCounting::validate_results(const std::vector<QrCodeResult>& results) {
    std::map<std::string, int>& counts = result_counts();
    std::set<std::string> in_frame;
    for (const QrCodeResult& r : distinct(results)) {
        in_frame.insert(r.data);
        ++counts[r.data];
    }
    // Runs after the new sightings are added. A code with count 5 that goes missing falls to 3,
    // then 1, and is erased in the third frame. Erasing returns the next iterator, because the old
    // one is no longer valid.
    for (auto it = counts.begin(); it != counts.end();) {
        if (!in_frame.count(it->first))
            it->second -= 2;
        if (it->second < 1)
            it = counts.erase(it);
        else
            ++it;
    }
    return {};
}

const QColor QrReaderValidatorColorizing::WEAK_COLOR(255, 0, 0);
const QColor QrReaderValidatorColorizing::STRONG_COLOR(0, 255, 0);

void QrReaderValidatorColorizing::set_strong_count(int count) {
    strong_count_ = std::max(1, count);
}

QrReaderValidatorResult
QrReaderValidatorColorizing::validate_results(const std::vector<QrCodeResult>& results) {
    QrReaderValidatorResult out = QrReaderValidatorCounting::validate_results(results);
    std::map<std::string, int>& counts = result_counts();
    for (const QrCodeResult& r : distinct(results)) {
        int& count = counts[r.data];
        // The reference writes the cap back into the shared table, so long exposure builds no
        // extra credit. With the default of 10, a capped code that disappears is forgotten after
        // five frames.
        count = std::min(count, strong_count_);
        // The first sighting gives 0, the weak colour. At the cap of 10 the value is 9 / 10, so
        // the blend stops just short of the strong colour.
        const double t = double(count - 1) / double(strong_count_);
        out.result_colors[r.data] = QColorLerp(WEAK_COLOR, STRONG_COLOR, t);
    }
    return out;
}

QrReaderValidatorResult
QrReaderValidatorStrong::validate_results(const std::vector<QrCodeResult>& results) {
    QrReaderValidatorResult out = QrReaderValidatorColorizing::validate_results(results);
    const std::map<std::string, int>& counts = result_counts();
    for (const QrCodeResult& r : distinct(results)) {
        const auto it = counts.find(r.data);
        // The count is capped at this same threshold, so reaching it exactly is enough. With the
        // default, a new code qualifies in its tenth consecutive frame.
        if (it != counts.end() && it->second >= strong_count()) {
            out.selected_results.push_back(r);
            // Stopping here selects at most one code per frame, the first in the decoder's order
            // that qualifies.
            break;
        }
    }
    return out;
}

QrReaderValidatorResult
QrReaderValidatorCounted::validate_results(const std::vector<QrCodeResult>& results) {
    QrReaderValidatorResult out = QrReaderValidatorStrong::validate_results(results);
    const int selected = int(out.selected_results.size());
    if (selected < minimum_) {
        // With nothing selected there is no message, since codes may still be gathering sightings.
        if (selected > 0) {
            out.message = "Too few QR codes detected.";
            out.message_role = QrMessageRole::error;
        }
    } else if (selected > maximum_) {
        out.message = "Too many QR codes detected.";
        out.message_role = QrMessageRole::error;
    } else {
        out.accepted = true;
        // Taking the first element needs a selected code, which a minimum of at least 1 ensures.
        out.simple_result = out.selected_results.front().data;
    }
    return out;
}

} // namespace zelvar::qt
