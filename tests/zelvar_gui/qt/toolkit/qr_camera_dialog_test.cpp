// The camera QR scanner on a scripted camera: the resolution and crop, the video surface's
// formats and orientation, the validators over frame sequences, and whole scans through the
// real decoder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_camera.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/core/qr_scan.h"
#include "zelvar_gui/qt/core/qr_validators.h"
#include "zelvar_gui/qt/qrreader/camera_dialog.h"
#include "zelvar_gui/qt/qrreader/frame_pixels.h"
#include "zelvar_gui/qt/qrreader/video_surface.h"
#include "zelvar_gui/qt/qrreader/video_widgets.h"
#include "zelvar_gui/qt/toolkit/image_effect.h"

namespace zelvar::qt::test {
namespace {

// The rows fix two rules. Among sizes whose width and height both hold the 512x512 square, the
// smallest wins and is ideal; if none does, the largest wins and ideal is false. Area alone is not
// enough: 480x1000 and 800x600 both have 480000 pixels, but the first is too narrow for the
// square.
TEST(QrScanGeometry, ResolutionChoice) {
    struct Row {
        std::vector<QSize> offered;
        QSize chosen;
        bool ideal;
    } rows[] = {
        // 480 rows cannot hold the square: the smallest that can.
        {{{640, 480}, {1280, 720}, {1920, 1080}}, {1280, 720}, true},
        {{{1920, 1080}, {512, 512}, {640, 480}}, {512, 512}, true},
        {{{320, 240}, {352, 288}}, {352, 288}, false},
        {{{600, 400}, {400, 600}}, {600, 400}, false}, // equals: the first
        {{{480, 1000}, {800, 600}}, {800, 600}, true},
    };
    for (const Row& row : rows) {
        const ResolutionChoice c = choose_resolution(row.offered);
        EXPECT_EQ(c.size, row.chosen);
        EXPECT_EQ(c.ideal, row.ideal) << row.chosen.width();
    }
    // An empty offer has no size to fall back on, so it throws instead of returning a null QSize.
    EXPECT_THROW(choose_resolution({}), NoCameraResolutionsFound);
    // The square is centred: (1280 - 512) / 2 = 384 and (720 - 512) / 2 = 104. A frame smaller
    // than the square gives negative offsets, (320 - 512) / 2 = -96, and the rectangle is not
    // clipped. The odd pixel of 513 is rounded down to offset 0.
    EXPECT_EQ(crop_rect({1280, 720}), QRect(384, 104, 512, 512));
    EXPECT_EQ(crop_rect({320, 240}), QRect(-96, -136, 512, 512));
    EXPECT_EQ(crop_rect({513, 513}), QRect(0, 0, 512, 512));
}

class SurfaceTest : public ::testing::Test {
  protected:
    QrReaderVideoSurface surface;
    // Declared after surface because its initializer connects to it; members are built in
    // declaration order.
    QSignalSpy frames{&surface, &QrReaderVideoSurface::frame_available};
    // Takes the newest signal out of the spy, so a test that calls this after each frame can
    // expect a count of exactly one next time. The spy must not be empty.
    QImage last() { return frames.takeLast().at(0).value<QImage>(); }
};

TEST_F(SurfaceTest, FormatsAndOrientation) {
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    // The input always has its red pixel at (0, 0). Mirroring moves it to the last column, 4 - 1 =
    // 3, and bottom-up row order moves it to the last row, 2 - 1 = 1.
    struct Row {
        bool mirrored, bottom_up;
        QPoint red;
    } rows[] = {
        {false, false, {0, 0}}, {true, false, {3, 0}}, {false, true, {0, 1}}, {true, true, {3, 1}}};
    for (const Row& row : rows) {
        // Column and row packed into one number for the failure message: red at (3, 1) is reported
        // as 31.
        SCOPED_TRACE(row.red.x() * 10 + row.red.y());
        ASSERT_TRUE(present_frame(&surface, image, row.mirrored, row.bottom_up));
        ASSERT_EQ(frames.size(), 1);
        const QImage out = last();
        EXPECT_EQ(out.pixel(row.red), qRgb(255, 0, 0));
        EXPECT_EQ(out.size(), image.size());
    }

    // A planar YUV frame has no image form: refused, nothing emitted.
    QVideoFrame yuv(4 * 2 * 3 / 2, QSize(4, 2), 4, QVideoFrame::Format_YUV420P);
    EXPECT_FALSE(surface.present(yuv));
    // A default-constructed frame is invalid and has no pixels to map, so it is refused in the
    // same way.
    EXPECT_FALSE(surface.present(QVideoFrame()));
    EXPECT_EQ(frames.size(), 0);
    // The formats offered must agree with what present() accepts, or a camera could settle on one
    // whose frames are all refused.
    EXPECT_FALSE(surface.supportedPixelFormats(QAbstractVideoBuffer::NoHandle)
                     .contains(QVideoFrame::Format_YUV420P));
    // Frames that live in a GL texture have no bytes to copy, so no format is offered for that
    // handle type.
    EXPECT_TRUE(surface.supportedPixelFormats(QAbstractVideoBuffer::GLTextureHandle).isEmpty());
}

// The surface reuses its copies: one the dialog still holds keeps its picture, whatever
// frames follow, in padded and unpadded row formats, either row order.
TEST_F(SurfaceTest, AFrameStillHeldKeepsItsPicture) {
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_RGB888}) {
        for (const bool bottom_up : {false, true}) {
            // Adding bottom_up to ten times the format number gives each of the four combinations
            // its own trace value.
            SCOPED_TRACE(int(format) * 10 + bottom_up);
            // Rows 0 and 1 get the top colour and row 2 the bottom one, so a flipped row order can
            // be told from the right one.
            const auto frame = [&](QRgb top, QRgb bottom) {
                QImage image(5, 3, format); // odd width: 24-bit rows are padded
                image.fill(top);
                for (int x = 0; x < 5; ++x)
                    image.setPixel(x, 2, bottom);
                return image;
            };
            ASSERT_TRUE(
                present_frame(&surface, frame(qRgb(255, 0, 0), qRgb(0, 0, 255)), false, bottom_up));
            // last() removes the signal from the spy, so this variable is the test's only hold on
            // the picture. If the surface took that buffer as free, one of the three frames below
            // would paint over it.
            const QImage held = last();
            for (const QRgb c : {qRgb(0, 255, 0), qRgb(10, 20, 30), qRgb(200, 100, 0)})
                ASSERT_TRUE(present_frame(&surface, frame(c, c), false, bottom_up));
            const QImage latest = last();
            // Drops the two earlier frames that the spy still holds, so the next round starts with
            // an empty spy.
            frames.clear();
            // With bottom-up rows the picture arrives flipped vertically, so the colours expected
            // at top and bottom change places.
            const QRgb top = bottom_up ? qRgb(0, 0, 255) : qRgb(255, 0, 0);
            const QRgb bottom = bottom_up ? qRgb(255, 0, 0) : qRgb(0, 0, 255);
            // Column 4 is the last pixel before any row padding. A 24-bit row here has 15 bytes of
            // pixels in 16 bytes of storage, so a copy that used the wrong row length would show
            // at this end.
            EXPECT_EQ(held.pixel(4, 0), top);
            EXPECT_EQ(held.pixel(4, 2), bottom);
            EXPECT_EQ(latest.pixel(4, 2), qRgb(200, 100, 0));
        }
    }
}

TEST_F(SurfaceTest, ASmallFrameGivesAZeroFilledCrop) {
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(Qt::white);
    ASSERT_TRUE(present_frame(&surface, image));
    // QImage::copy fills the part of the rectangle outside the image with zeros, which is what
    // lets a small frame still yield a full 512x512 square.
    const QImage crop = last().copy(crop_rect({320, 240}));
    EXPECT_EQ(crop.size(), QSize(512, 512));
    EXPECT_EQ(qRed(crop.pixel(0, 0)), 0);
    // The crop starts at (-96, -136), so the frame's own (0, 0) lands at (96, 136) in it. Ten
    // pixels further in is well inside the white frame.
    EXPECT_EQ(qRed(crop.pixel(96 + 10, 136 + 10)), 255);
}

// The picture shown: the square as the camera gave it, the border blurred and darkened by a
// quarter, whatever the frame's format.
TEST(QrCropBlur, TheSquareStaysSharpAndTheBorderIsBlurredAndDarkened) {
    struct Row {
        const char* name;
        QImage::Format format;
        bool stripes; // one-pixel black and white columns, else one colour
    } rows[] = {
        {"stripes", QImage::Format_RGB32, true},
        {"flat", QImage::Format_RGB32, false},
        {"flat 24-bit", QImage::Format_RGB888, false},
        {"stripes 16-bit", QImage::Format_RGB16, true},
    };
    const QSize size(1280, 720);
    const QRect crop = crop_rect(size);
    const QColor flat(200, 100, 60);
    for (const Row& row : rows) {
        QImage frame(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                frame.setPixel(
                    x, y, row.stripes ? (x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0)) : flat.rgb());
        // Converted before the effect runs, so the square is later compared with the colours the
        // frame really holds. RGB16 loses low bits here, and that loss must not count as a change
        // made by the effect.
        frame = frame.convertToFormat(row.format);
        auto* blur = new QrReaderCropBlurEffect();
        blur->set_crop(crop);
        ImageGraphicsEffect effect(nullptr, blur);
        const QImage shown = effect.apply(frame);
        ASSERT_EQ(shown.size(), size) << row.name;
        // QRect::bottomRight() is the last pixel inside, (895, 615) for this crop, so a square
        // that is one pixel short fails.
        for (const QPoint at : {crop.topLeft(), crop.center(), crop.bottomRight()})
            EXPECT_EQ(shown.pixel(at), frame.pixel(at)) << row.name << " in the square";
        // Away from the picture's edges and the square's, where the blur has nothing else to mix.
        const QColor expected =
            row.stripes ? QColor(96, 96, 96)
                        : QColor(flat.red() * 3 / 4, flat.green() * 3 / 4, flat.blue() * 3 / 4);
        // Points left of, right of and below the square. Columns 100 and 101, like 640 and 641,
        // are one black and one white in the striped frame, and both must come out near the same
        // grey: the mean of 0 and 255 is 127.5, and three quarters of that is about 96.
        for (const QPoint at : {QPoint(100, 360), QPoint(101, 360), QPoint(1180, 50),
                                QPoint(640, 670), QPoint(641, 670)}) {
            const QColor c = shown.pixelColor(at);
            // The margin of 8 leaves room for rounding in the blur and for colours stored with
            // fewer bits.
            EXPECT_NEAR(c.red(), expected.red(), 8)
                << row.name << " at " << at.x() << "," << at.y();
            EXPECT_NEAR(c.green(), expected.green(), 8) << row.name;
            EXPECT_NEAR(c.blue(), expected.blue(), 8) << row.name;
        }
    }
}

// Every pixel a different colour and, in ARGB32, a different opacity: a conversion that mixes
// up channels, rows or the alpha byte shows.
QImage noise_frame(const QSize& size, uint32_t seed = 1) {
    QImage frame(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(frame.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // One step of a linear congruential generator. Unsigned overflow wraps modulo 2^32 by
            // definition, so a given seed gives the same picture on each run.
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short period, so higher bits are
            // mixed in; otherwise the blue channel would show a regular pattern.
            row[x] = seed ^ (seed >> 13);
        }
    }
    return frame;
}

// The decoded square in grey is what Qt's conversion of the cropped frame gives, zero beyond
// the frame, whatever the frame's format and whatever the buffer held before.
TEST(QrScanPixels, TheGreySquareIsQtsConversionOfTheCrop) {
    struct Row {
        QSize size;
        QImage::Format format;
    } rows[] = {
        {{1280, 720}, QImage::Format_RGB32},
        {{640, 480}, QImage::Format_ARGB32}, // translucent: the alpha byte takes no part
        {{320, 240}, QImage::Format_RGB32},  // the square reaches beyond the frame
        {{1366, 768}, QImage::Format_RGB888},
        {{800, 600}, QImage::Format_RGB16},
        {{700, 520}, QImage::Format_ARGB32_Premultiplied},
    };
    // Starts with the wrong length and with bytes that are not zero, so grey_crop has to set both
    // the size and the contents. The buffer is shared by the rows: the 320x240 frame comes after
    // full ones, and old grey left in its margin would show.
    std::vector<uint8_t> grey(7, 0xab);
    for (const Row& row : rows) {
        const QImage frame = noise_frame(row.size).convertToFormat(row.format);
        const QRect crop = crop_rect(row.size);
        grey_crop(frame, crop, grey);
        // The reference goes the slow way through two QImage steps. The cut comes first, so pixels
        // outside the frame are already zero when they are turned to grey.
        const QImage expected = frame.copy(crop).convertToFormat(QImage::Format_Grayscale8);
        ASSERT_EQ(grey.size(), size_t(SCAN_SIZE) * SCAN_SIZE) << row.size.width();
        // Mismatched rows are counted and checked once, so a wrong conversion gives one failure
        // with a number rather than up to 512 messages. Reading the reference through
        // constScanLine keeps the comparison independent of its row length.
        int wrong_rows = 0;
        for (int y = 0; y < SCAN_SIZE; ++y)
            wrong_rows +=
                !std::equal(grey.begin() + y * SCAN_SIZE, grey.begin() + (y + 1) * SCAN_SIZE,
                            expected.constScanLine(y));
        EXPECT_EQ(wrong_rows, 0) << row.size.width() << "x" << row.size.height();
    }
}

// The scanner's own path for each frame, at any frame size: the square sharp, the mirrored
// picture exactly the picture mirrored, and a picture the widget still holds left alone by the
// frames drawn after it.
TEST(QrCropBlur, ThePictureOfEachFrame) {
    // One effect serves all the sizes in turn, larger and smaller, so working storage kept from an
    // earlier frame must be fitted to the new one.
    QrReaderCropBlurEffect blur;
    for (const QSize size :
         {QSize(1280, 720), QSize(640, 480), QSize(1366, 768), QSize(352, 288), QSize(6, 4)}) {
        SCOPED_TRACE(size.width());
        const QImage frame = noise_frame(size).convertToFormat(QImage::Format_RGB32);
        const QRect crop = crop_rect(size);
        blur.set_crop(crop);
        const QImage plain = blur.picture(frame, false);
        const QImage flipped = blur.picture(frame, true);
        ASSERT_EQ(plain.size(), size);
        EXPECT_EQ(plain.format(), QImage::Format_RGB32);
        // Both pictures come from the same frame. The plain one is still held while the flipped
        // one is drawn, so this also fails if the second call overwrites the first picture.
        EXPECT_TRUE(flipped == plain.mirrored(true, false));
        // The square can reach outside the frame. For 640x480 it is (64, -16, 512, 512), and the
        // part in the frame is (64, 0, 512, 480). For 352x288 and 6x4 it covers the whole frame,
        // so nothing is blurred.
        const QRect sharp = crop.intersected(frame.rect());
        EXPECT_TRUE(plain.copy(sharp) == frame.copy(sharp));
    }

    const QSize size(640, 480);
    blur.set_crop(crop_rect(size));
    const QImage kept =
        blur.picture(noise_frame(size, 1).convertToFormat(QImage::Format_RGB32), true);
    // copy() makes a deep copy. A plain assignment would share the buffer with kept, and the
    // comparison at the end would hold even if the picture had been painted over.
    const QImage before = kept.copy();
    // The unused results are dropped at once, which gives the effect buffers to reuse. Seed 3 is
    // drawn mirrored, seeds 2 and 4 are not, so both ways of drawing are tried against the held
    // picture.
    for (uint32_t seed : {2u, 3u, 4u})
        blur.picture(noise_frame(size, seed).convertToFormat(QImage::Format_RGB32), seed % 2);
    EXPECT_TRUE(kept == before);
}

// ---------------------------------------------------------------------------------------------
// Validators

QrCodeResult code(const std::string& data) { return {data, {10, 10}, {{0, 0}, {20, 0}, {20, 20}}}; }

class ValidatorTest : public ::testing::Test {
  protected:
    // The counts are static and shared by all counting validators, so they are emptied on both
    // sides of a test; otherwise codes seen in one test would give the next a head start.
    void SetUp() override { QrReaderValidatorCounting::result_counts().clear(); }
    void TearDown() override { QrReaderValidatorCounting::result_counts().clear(); }
    // The frame (1-based) at which the validator accepts, and what.
    static std::pair<int, std::string> run(QrReaderValidatorCounted& v,
                                           const std::vector<std::vector<std::string>>& frames) {
        // Feeds the frames one at a time and stops at the first acceptance, so later frames of a
        // row never reach the validator. simple_result is read only after accepted is true.
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<QrCodeResult> results;
            for (const std::string& d : frames[i])
                results.push_back(code(d));
            const QrReaderValidatorResult r = v.validate_results(results);
            if (r.accepted)
                return {int(i) + 1, *r.simple_result};
        }
        // Frame numbers start at 1, so 0 means that no frame was accepted.
        return {0, ""};
    }
};

TEST_F(ValidatorTest, SequencesOfFrames) {
    using F = std::vector<std::vector<std::string>>;
    // A frame with the code adds one and a frame without it takes off two, not below zero. In the
    // third row the count runs 1, 2, 3, 1, 2, 3, 4, 5 and accepts at frame 8. In the fourth it
    // runs 1, 2, 0, 0 and then needs five more, so frame 9; a count that went on to -2 would need
    // two frames more.
    struct Row {
        const char* what;
        F frames;
        int at;
        std::string accepted;
    } rows[] = {
        {"steady code: the fifth frame", F(8, {"A"}), 5, "A"},
        {"a duplicate in a frame counts once", F(8, {"A", "A"}), 5, "A"},
        {"out of view once costs two",
         {{"A"}, {"A"}, {"A"}, {}, {"A"}, {"A"}, {"A"}, {"A"}},
         8,
         "A"},
        {"out of view long: forgotten",
         {{"A"}, {"A"}, {}, {}, {"A"}, {"A"}, {"A"}, {"A"}, {"A"}},
         9,
         "A"},
        {"two codes: the first to the count",
         {{"B"}, {"A", "B"}, {"A", "B"}, {"A", "B"}, {"A", "B"}, {"A", "B"}},
         5,
         "B"},
        {"two at once: decoder order", F(6, {"C", "A"}), 5, "C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new validator alone does not start from zero, because the counts belong to the class
        // and not to the object.
        QrReaderValidatorCounting::result_counts().clear();
        QrReaderValidatorCounted v;
        v.set_strong_count(5);
        EXPECT_EQ(run(v, row.frames), std::make_pair(row.at, row.accepted));
    }
}

TEST_F(ValidatorTest, CountsOutliveAScan) {
    QrReaderValidatorCounted first;
    first.set_strong_count(5);
    EXPECT_EQ(run(first, std::vector<std::vector<std::string>>(3, {"A"})).first, 0);
    QrReaderValidatorCounted second;
    second.set_strong_count(5);
    // The first validator left A at 3, so the second one's frames bring it to 4 and then 5, which
    // accepts at its second frame.
    EXPECT_EQ(run(second, std::vector<std::vector<std::string>>(3, {"A"})).first, 2);
}

TEST_F(ValidatorTest, ColoursRunFromRedToGreenAndStayFinite) {
    QrReaderValidatorCounted v;
    v.set_strong_count(5);
    QrReaderValidatorResult r = v.validate_results({code("A")});
    EXPECT_EQ(r.result_colors.at("A"), QrReaderValidatorColorizing::WEAK_COLOR);
    // Three more sightings make four of the five needed: the last colour before acceptance, which
    // must already lean to green.
    for (int i = 0; i < 3; ++i)
        r = v.validate_results({code("A")});
    EXPECT_FALSE(r.accepted);
    const QColor fourth = r.result_colors.at("A");
    EXPECT_GT(fourth.green(), fourth.red());
    // A strong count of 0 is refused: never a division by zero or a code taken on sight.
    v.set_strong_count(0);
    // The setter raises 0 to 1, the smallest count that still asks for a sighting.
    EXPECT_EQ(v.strong_count(), 1);
    QrReaderValidatorCounting::result_counts().clear();
    QrReaderValidatorCounted fresh;
    fresh.set_strong_count(0);
    r = fresh.validate_results({code("B")});
    // With a strong count of 1 the first sighting is also the last one needed, so there is no span
    // between weak and strong to place it on. The colour must be valid all the same.
    EXPECT_TRUE(r.result_colors.at("B").isValid());
}

// ---------------------------------------------------------------------------------------------
// The dialog on the fake camera

class ScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QrReaderValidatorCounting::result_counts().clear();
        // GTEST_SKIP returns from SetUp and the test body is not run, so config may stay null
        // here. TearDown still runs.
        if (!get_qr_reader())
            GTEST_SKIP() << "zbar cannot be loaded";
        config = zelvar::test::temp_config(dir);
    }
    void TearDown() override { QrReaderValidatorCounting::result_counts().clear(); }

    // Builds a dialog on the scripted camera and records its results. The lambda refers to the
    // fixture, so the dialog must not outlive it; the tests keep their dialogs in local variables.
    std::unique_ptr<QrReaderCameraDialog> make() {
        QrReaderCameraOptions o;
        o.backend = FakeCameraBackend::factory(script);
        auto d = std::make_unique<QrReaderCameraDialog>(nullptr, config, o);
        QObject::connect(d.get(), &QrCameraDialog::qr_finished,
                         [this](bool ok, const QString& error, const QString& text) {
                             // Copies the call list at the moment of the signal, which lets a test
                             // tell what the camera had done before the result was announced.
                             finished.push_back({ok, error, text, script->calls});
                         });
        return d;
    }

    struct Finished {
        bool ok;
        QString error;
        QString text;
        QStringList calls_then;
    };
    // Declared before config, which is made from it, so config is destroyed while the directory
    // object still exists.
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    // Shared by the test and the dialogs' backends. Two dialogs in one test write to the same call
    // list.
    std::shared_ptr<FakeCameraScript> script = std::make_shared<FakeCameraScript>();
    std::vector<Finished> finished;
};

TEST_F(ScannerTest, NoCameraAtAll) {
    script->cameras.clear();
    script->default_camera.reset();
    auto d = make();
    // Asking for a device by name does not change the outcome: with no camera and no default there
    // is nothing to fall back on.
    EXPECT_THROW(d->start_scan("/dev/video7"), NoCamerasFound);
    try {
        d->start_scan();
    } catch (const NoCamerasFound& e) {
        EXPECT_STREQ(e.what(), "Cannot start QR scanner, no usable camera found.");
    }
    // The search for a camera fails before a device is opened, so the script has recorded no call.
    EXPECT_TRUE(script->calls.isEmpty());
}

TEST_F(ScannerTest, AGoneDeviceFallsBackToTheDefault) {
    script->cameras = {{"/dev/video0", "Built-in"}, {"/dev/video2", "USB"}};
    auto d = make();
    d->start_scan("/dev/video2");
    EXPECT_EQ(script->calls.value(0), "open /dev/video2");
    auto other = make();
    // The first dialog's calls are in the same list, so it is emptied to make index 0 the second
    // dialog's open. value(0) gives an empty string if nothing was opened, so the check fails
    // without an out-of-range access.
    script->calls.clear();
    other->start_scan("/dev/video9");
    EXPECT_EQ(script->calls.value(0), "open /dev/video0");
}

TEST_F(ScannerTest, LowResolutionCameraShowsTheNote) {
    struct Row {
        std::vector<QSize> offered;
        QString chosen;
        bool note;
    } rows[] = {{{{640, 480}, {1280, 720}, {1920, 1080}}, "resolution 1280x720", false},
                {{{320, 240}, {352, 288}}, "resolution 352x288", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        script->resolutions = row.offered;
        script->calls.clear();
        auto d = make();
        d->start_scan();
        ASSERT_TRUE(wait_until([&] { return d->isVisible(); }));
        // The whole list is compared because the order matters: the resolution is chosen after
        // loading, and set before the camera starts.
        EXPECT_EQ(script->calls, (QStringList{"open /dev/video0", "load", row.chosen, "start"}));
        // isHidden() reads the label's own state, so the result does not depend on whether its
        // parent window is on screen.
        EXPECT_EQ(!d->low_resolution_note()->isHidden(), row.note);
        // The scan is ended and its signal awaited before the next row reuses the script and the
        // finished list.
        d->reject();
        ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
        finished.clear();
    }
}

TEST_F(ScannerTest, ACodeInViewIsReadOnce) {
    auto d = make();
    d->start_scan();
    ASSERT_TRUE(wait_until([&] { return d->isVisible(); }));
    const QImage frame = centred_qr_frame({640, 480}, "zelvar test payload");
    // Blank frames first: the picture shows, nothing is counted.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(present_frame(d->surface(), qr_frame({640, 480})));
    QTest::qWait(10);
    EXPECT_FALSE(d->video_widget()->image().isNull());
    // Frames are offered with a pause for the event loop until the scan ends, twelve at most. The
    // surface is checked each time because the dialog gives it up when the scan stops.
    for (int i = 0; i < 12 && finished.empty(); ++i) {
        if (script->surface)
            present_frame(d->surface(), frame);
        QTest::qWait(5);
    }
    ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
    // Gives a second signal time to arrive, so the count of one below means that the code was
    // reported once and not merely once so far.
    QTest::qWait(20);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].ok);
    EXPECT_TRUE(finished[0].error.isEmpty());
    EXPECT_EQ(finished[0].text, "zelvar test payload");
    // The camera was released before the signal.
    EXPECT_EQ(finished[0].calls_then.last(), "close");
    EXPECT_FALSE(d->isVisible());
}

TEST_F(ScannerTest, CloseAndUnavailable) {
    {
        auto d = make();
        d->start_scan();
        ASSERT_TRUE(wait_until([&] { return d->isVisible(); }));
        QTest::keyClick(d.get(), Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
        EXPECT_FALSE(finished[0].ok);
        // A user closing the dialog is reported as not ok with an empty error, which is how a
        // cancel differs from a failure.
        EXPECT_TRUE(finished[0].error.isEmpty());
        EXPECT_TRUE(finished[0].text.isEmpty());
    }
    finished.clear();
    // Now the camera opens but reports itself unavailable while loading. start_scan has no
    // exception to throw at that point, so the failure arrives through qr_finished.
    script->on_load = {CameraBackend::Unavailable};
    auto d = make();
    d->start_scan();
    ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
    EXPECT_FALSE(finished[0].ok);
    EXPECT_EQ(finished[0].error, "Cannot start QR scanner, camera is unavailable.");
    EXPECT_FALSE(d->isVisible());
    finished.clear();
    script->on_load = {CameraBackend::Loaded};
    // The camera loads but offers no sizes, so the scan ends with the message for that case, again
    // by signal.
    script->resolutions.clear();
    auto none = make();
    none->start_scan();
    ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
    EXPECT_EQ(finished[0].error, "Cannot start QR scanner, no usable camera resolution found.");
}

TEST(ScannerWithoutDecoder, RefusedAtConstruction) {
    QrReaderCameraOptions o;
    // A factory that returns null stands for a machine without a decoder. The constructor throws,
    // so the null config is not needed for a scan.
    o.reader = [] { return std::unique_ptr<AbstractQrCodeReader>(); };
    EXPECT_THROW(QrReaderCameraDialog(nullptr, nullptr, o), MissingQrDetectionLib);
}

} // namespace
} // namespace zelvar::qt::test
