// One 1280×720 camera frame through the scanner's per-frame work: the crop, the grey
// conversion, zbar, and the blurred draw of the picture. The floor is zbar alone on the
// 512 × 512 grey crop. Runs offscreen.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include "bench/paired_timing.h"
#include "zelvar/base/qrreader.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/qr_scan.h"
#include "zelvar_gui/qt/qrreader/frame_pixels.h"
#include "zelvar_gui/qt/qrreader/video_widgets.h"

namespace {

using namespace zelvar;

// A frame with a code in the middle of the decoded square.
QImage camera_frame() {
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(QColor(180, 170, 160));
    QRcode* code = QRcode_encodeString("bitcoincash:qzelvarbenchmarkpayment?amount=0.1", 0,
                                       QR_ECLEVEL_M, QR_MODE_8, 1);
    QPainter p(&frame);
    const int module = 8;
    const int side = (code->width + 8) * module;
    const int x0 = (1280 - side) / 2, y0 = (720 - side) / 2;
    p.fillRect(x0, y0, side, side, Qt::white);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                p.fillRect(x0 + (x + 4) * module, y0 + (y + 4) * module, module, module, Qt::black);
    QRcode_free(code);
    return frame;
}

void BM_QrFrame(benchmark::State& state) {
    std::unique_ptr<AbstractQrCodeReader> reader = get_qr_reader();
    if (!reader) {
        state.SkipWithError("zbar cannot be loaded");
        return;
    }
    const QImage frame = camera_frame();
    const QRect crop = qt::crop_rect(frame.size());
    qt::QrReaderCropBlurEffect blur;
    blur.set_crop(crop);
    const QImage grey_crop = frame.copy(crop).convertToFormat(QImage::Format_Grayscale8);
    // The scanner's buffer, kept across frames as it keeps it, and the picture its video
    // widget holds until the next one.
    std::vector<uint8_t> grey;
    QImage shown;

    bench::PairedTiming timing;
    size_t found = 0;
    for (auto _ : state) {
        timing.floor([&] {
            benchmark::DoNotOptimize(reader->read_qr_code(
                grey_crop.constBits(), size_t(grey_crop.sizeInBytes()), grey_crop.bytesPerLine(),
                grey_crop.width(), grey_crop.height()));
        });
        timing.measured(state, [&] {
            qt::grey_crop(frame, crop, grey);
            found += reader
                         ->read_qr_code(grey.data(), grey.size(), crop.width(), crop.width(),
                                        crop.height())
                         .size();
            shown = blur.picture(frame, true);
            benchmark::DoNotOptimize(shown.constBits());
        });
    }
    timing.report(state);
    state.counters["codes_per_frame"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_QrFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    zelvar::set_verbosity(false);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
