// QR codes: the zbar reader, the painting widget read back, and the text boxes that read codes
// from files, the screen and the camera.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/qrreader.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// The picture of `data` as the widget paints it, at the given size.
QImage qr_picture(const QString& data, int size = 300) {
    // grab() renders the widget into a pixmap without showing it, so no window has to appear.
    QRCodeWidget w(data, size);
    return w.grab().toImage();
}

// Pictures side by side on white, `width` wide in all.
QImage on_canvas(const std::vector<QImage>& parts, int width, int height) {
    // Starts all white, so an empty list of parts gives a blank picture. Parts that reach past the
    // given width are cut off, so callers must leave room for them and for the gaps.
    QImage canvas(width, height, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    int x = 0;
    for (const QImage& part : parts) {
        // Centred vertically: a 300 pixel picture on a 320 pixel canvas starts at y 10.
        p.drawImage(x, (height - part.height()) / 2, part);
        // The 20 white pixels keep neighbouring codes apart.
        x += part.width() + 20;
    }
    return canvas;
}

std::vector<QrCodeResult> read(const QImage& image) {
    ZbarQrCodeReader reader;
    // The reader takes one grey byte per pixel. The converted image stays in a local variable so
    // that its bytes remain alive during the call.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    return reader.read_qr_code(grey.constBits(), size_t(grey.sizeInBytes()), grey.bytesPerLine(),
                               grey.width(), grey.height());
}

class ZbarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zbar_library())
            GTEST_SKIP() << "libzbar.so.0 cannot be opened";
    }
};

TEST_F(ZbarTest, ReadsEachCodeWithItsCentreAndNothingFromABlankPicture) {
    const std::vector<QrCodeResult> one = read(on_canvas({qr_picture("first")}, 400, 320));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].data, "first");
    EXPECT_GE(one[0].points.size(), 4u);
    // The code is drawn at x 0..300, y 10..310.
    EXPECT_GT(one[0].center.first, 100);
    EXPECT_LT(one[0].center.first, 200);
    EXPECT_GT(one[0].center.second, 110);
    EXPECT_LT(one[0].center.second, 210);

    std::vector<QrCodeResult> two =
        read(on_canvas({qr_picture("left"), qr_picture("right")}, 640, 320));
    ASSERT_EQ(two.size(), 2u);
    // Compared as a set, so the test does not depend on which of the two codes the decoder reports
    // first.
    std::set<std::string> data{two[0].data, two[1].data};
    EXPECT_EQ(data, (std::set<std::string>{"left", "right"}));

    EXPECT_TRUE(read(on_canvas({}, 320, 240)).empty());
}

// EAN-13 of 4006381333931, drawn from the published encoding table: only the QR code counts.
TEST_F(ZbarTest, ABarCodeBesideAQrCodeIsNotReported) {
    // L and G are two forms of the left-hand digits and R the form of the right-hand ones, each
    // seven modules wide.
    static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                              "0110001", "0101111", "0111011", "0110111", "0001011"};
    static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                              "0111001", "0000101", "0010001", "0001001", "0010111"};
    static const char* R[] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                              "1001110", "1010000", "1000100", "1001000", "1110100"};
    // Indexed by the first digit, which has no bars of its own: it is carried by the choice of L
    // or G for the next six.
    static const char* PARITY[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                   "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
    const std::string digits = "4006381333931";
    std::string bits = "101";
    // The first digit is 4, so the pattern is LGLLGG and the digits 0, 0, 6, 3, 8, 1 are drawn
    // from L, G, L, L, G, G.
    for (int i = 1; i <= 6; ++i) {
        const int d = digits[size_t(i)] - '0';
        bits += PARITY[digits[0] - '0'][i - 1] == 'L' ? L[d] : G[d];
    }
    bits += "01010";
    for (int i = 7; i <= 12; ++i)
        bits += R[digits[size_t(i)] - '0'];
    bits += "101";
    const int module = 3;
    // 3 + 42 + 5 + 42 + 3 = 95 modules, plus ten blank ones on each side, at 3 pixels each: 345
    // pixels. With the 300 pixel QR picture and the gap that is 665, which fits the 700 pixel
    // canvas.
    QImage ean(int(bits.size() + 20) * module, 200, QImage::Format_RGB32);
    ean.fill(Qt::white);
    QPainter p(&ean);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            p.fillRect(int(i + 10) * module, 10, module, 180, Qt::black);
    // The painter must let go of the image before the image is copied into the canvas.
    p.end();

    const std::vector<QrCodeResult> found = read(on_canvas({qr_picture("qr only"), ean}, 700, 320));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].data, "qr only");
}

TEST_F(ZbarTest, PicturesWithPaddedRowsAreRead) {
    // QImage pads rows to four bytes, so these widths have rows of 268, 268 and 272 bytes. Only
    // the middle one is unpadded.
    for (int width : {267, 268, 269}) {
        const QImage grey = on_canvas({qr_picture("padded rows", 260)}, width, 270)
                                .convertToFormat(QImage::Format_Grayscale8);
        // Checks the premise of the test: if the rows were not padded for 267 and 269, the reads
        // below would prove nothing about row length.
        ASSERT_EQ(grey.bytesPerLine() == width, width % 4 == 0);
        ZbarQrCodeReader reader;
        const auto found = reader.read_qr_code(grey.constBits(), size_t(grey.sizeInBytes()),
                                               grey.bytesPerLine(), grey.width(), grey.height());
        ASSERT_EQ(found.size(), 1u) << width;
        EXPECT_EQ(found[0].data, "padded rows");
    }
}

TEST(ZbarLoading, AMissingLibraryGivesNoReaderAndNoException) {
    zelvar::test::VerboseCapture capture;
    // A path that cannot exist makes the load fail on machines with and without zbar, so this test
    // needs no skip.
    const auto lib = load_zbar_library({"/nonexistent/libzbar-none.so.0"});
    EXPECT_EQ(lib, nullptr);
    // A null library is a valid argument and gives a null reader, so callers need only check the
    // result.
    EXPECT_EQ(get_qr_reader(lib), nullptr);
    const std::string said = capture.finish();
    EXPECT_NE(said.find("Failed to load zbar: "), std::string::npos);
    EXPECT_NE(said.find("[get_qr_reader] Zbar library not found"), std::string::npos);
}

TEST_F(ZbarTest, TheWidgetPaintsCodesThatReadBack) {
    // The euro sign takes three bytes in UTF-8 and the accented letter two, so this text reads
    // back only if the bytes pass through the code unchanged.
    const QString euro = QString::fromUtf8("Pay 5 \xe2\x82\xac to the caf\xc3\xa9");
    // The longest data the widget accepts, in bytes; one more is refused in the test of too long
    // data below.
    const QString largest(2331, 'a');
    for (const QString& data : {QString("bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"
                                        "?amount=0.5"),
                                euro, largest}) {
        QRCodeWidget w(data);
        // At least 300 pixels, but more when the widget asks for it, because a code with many
        // modules needs room for the decoder to tell them apart.
        w.resize(std::max(w.minimumWidth(), 300), std::max(w.minimumHeight(), 300));
        const auto found = read(w.grab().toImage());
        ASSERT_EQ(found.size(), 1u) << data.size();
        EXPECT_EQ(QString::fromStdString(found[0].data), data);
    }
}

bool all_white(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255))
                return false;
    return true;
}

TEST(QRCodeWidget, TooLongOrEmptyDataPaintsWhiteAndAFixedSizeStays) {
    zelvar::test::VerboseCapture capture;
    QRCodeWidget too_long(QString(2332, 'a'), 200);
    // Zero modules means that no code was made. The widget then paints plain white and logs the
    // reason instead of throwing.
    EXPECT_EQ(too_long.modules(), 0);
    EXPECT_TRUE(all_white(too_long.grab().toImage()));
    EXPECT_NE(capture.finish().find(
                  "Failed to generate QR image -- data too long! Data length was: 2332 bytes"),
              std::string::npos);
    QRCodeWidget empty(QString(), 120);
    EXPECT_TRUE(all_white(empty.grab().toImage()));
    // The widget was given a size of 120, so new data must fit into it: the code is drawn, but the
    // widget does not grow.
    empty.setData(QString(500, 'x'));
    EXPECT_EQ(empty.size(), QSize(120, 120));
    EXPECT_GT(empty.modules(), 0);
}

// A reader that is never there.
void without_decoder() {
    // The factory is global and stays in force after the test that set it, so its user must reset
    // it. FileInputTest does so in TearDown.
    set_qr_reader_factory([] { return std::unique_ptr<AbstractQrCodeReader>(); });
}

class FileInputTest : public ::testing::Test {
  protected:
    // An empty factory takes the place of one that a test may have installed.
    void TearDown() override { set_qr_reader_factory({}); }
    QString save_image(const QImage& image, const char* name) {
        const QString path = QString::fromStdString((dir / name).string());
        image.save(path, "PNG");
        return path;
    }
    QString save_bytes(const QByteArray& bytes, const char* name) {
        const QString path = QString::fromStdString((dir / name).string());
        QFile f(path);
        // The file is closed by the destructor on return, so the bytes are written out before the
        // caller opens the path.
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    TempDir dir;
};

TEST_F(FileInputTest, FilesFillTheBoxOrAreRefusedWithTheTextKept) {
    if (!zbar_library())
        GTEST_SKIP() << "libzbar.so.0 cannot be opened";
    struct Case {
        QString path;
        bool allow_multi;
        QString text_after;    // empty: unchanged
        QString refusal_title; // empty: none
    };
    // The pictures and files are written while this list is built, so all of them exist before the
    // first box opens one.
    const std::vector<Case> cases = {
        {save_image(on_canvas({qr_picture("from a picture")}, 400, 320), "one.png"),
         false,
         "from a picture",
         {}},
        {save_image(on_canvas({qr_picture("a"), qr_picture("b")}, 640, 320), "two.png"),
         false,
         {},
         "More than one QR code found"},
        {save_image(on_canvas({}, 320, 240), "none.png"), false, {}, "No QR code found"},
        {save_bytes(QByteArray("\xff\xfe binary\x80"), "blob.bin"), false, {}, "Not a text file"},
        {save_bytes(QByteArray("line one\nline two\n"), "keys.txt"),
         true,
         "line one\nline two\n",
         {}},
    };
    for (const Case& c : cases) {
        // A new scope for each case, so the boxes and choosers counted below belong to that case
        // alone.
        ScriptedScope scope;
        // The answers are queued before file_input(), which asks for the path and shows its
        // message within the call.
        scope.prompts.answer_path(c.path);
        if (!c.refusal_title.isEmpty())
            scope.prompts.answer_box(QMessageBox::Ok);
        ScanQRTextEdit box("before\n", c.allow_multi);
        box.file_input();
        // Loaded text replaces what was in the box, even when several codes are allowed: the last
        // case ends without the old line. A refusal leaves the box as it was.
        EXPECT_EQ(box.text(), c.text_after.isEmpty() ? "before\n" : c.text_after)
            << c.path.toStdString();
        ASSERT_EQ(scope.prompts.boxes.size(), c.refusal_title.isEmpty() ? 0u : 1u);
        if (!c.refusal_title.isEmpty()) {
            EXPECT_EQ(scope.prompts.boxes[0].title, c.refusal_title);
        }
        EXPECT_EQ(scope.prompts.choosers.at(0).title,
                  "Load a text file or scan an image for QR codes");
    }
}

TEST_F(FileInputTest, WithoutADecoderOneBoxSaysSoAndTheTextStays) {
    // Installed before file_input() so that the scan finds no decoder. That makes this test
    // independent of zbar, and it needs no skip.
    without_decoder();
    ScriptedScope scope;
    scope.prompts.answer_path(save_image(on_canvas({qr_picture("x")}, 400, 320), "one.png"));
    scope.prompts.answer_box(QMessageBox::Ok);
    ScanQRTextEdit box("kept");
    box.file_input();
    EXPECT_EQ(box.text(), "kept");
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "Unable to scan image.\nThe platform QR detection library is not available.");
}

// A camera that finishes when the test says so.
class FakeCameraDialog : public QrCameraDialog {
  public:
    using QrCameraDialog::QrCameraDialog;
    // Either throws at once or does nothing. In the second case the scan stays open until the test
    // emits qr_finished itself.
    void start_scan(const QString&) override {
        if (fail_start)
            throw std::runtime_error("The camera is busy");
    }
    bool fail_start = false;
};

class FakeCamera : public QrCameraSupport {
  public:
    bool warn_if_unavailable(QWidget*) override { return false; }
    QrCameraDialog* make_dialog(QWidget* parent) override {
        ++made;
        last = new FakeCameraDialog(parent);
        // Copied when the dialog is made, so a test must set the camera's flag before the call
        // that opens the scan.
        last->fail_start = fail_start;
        return last;
    }
    int made = 0;
    bool fail_start = false;
    // A QPointer turns null when the dialog is deleted, so the fake never keeps a pointer to a
    // dialog that its user has destroyed.
    QPointer<FakeCameraDialog> last;
};

class CameraTest : public ::testing::Test {
  protected:
    void SetUp() override { set_qr_camera_support(camera); }
    // The camera support is global, so it is removed here to keep the fake out of later tests.
    void TearDown() override { set_qr_camera_support(nullptr); }
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
};

TEST_F(CameraTest, ScansAppendLinesWithAllowMultiAndOneDialogAtATime) {
    ScanQRTextEdit box({}, true);
    QStringList called;
    for (const char* code : {"first", "second"}) {
        // The callback belongs to this scan. The second qr_input() below is turned away while the
        // dialog is up and must not disturb it.
        box.qr_input([&](const QString& r) { called << r; });
        ASSERT_NE(camera->last, nullptr);
        zelvar::test::VerboseCapture capture;
        box.qr_input();
        // One dialog per finished scan plus the one now open: 0 + 1 in the first round, 1 + 1 in
        // the second.
        EXPECT_EQ(camera->made, called.size() + 1) << "a second dialog was made";
        EXPECT_NE(capture.finish().find(
                      "[ScanQRTextEdit] Warning: QR dialog is already presented, ignoring."),
                  std::string::npos);
        emit camera->last->qr_finished(true, {}, code);
        // The box must drop its dialog once a result is in; otherwise the next round would be
        // ignored as already presented.
        EXPECT_EQ(box.camera_dialog(), nullptr);
    }
    EXPECT_EQ(box.text(), "first\nsecond\n");
    EXPECT_EQ(called, (QStringList{"first", "second"}));
}

TEST_F(CameraTest, FailuresShowTheirTextAndLeaveTheBox) {
    ScriptedScope scope;
    // Two answers for three failed scans: the one with an empty error is a cancel and shows no
    // box.
    scope.prompts.answer_box(QMessageBox::Ok);
    scope.prompts.answer_box(QMessageBox::Ok);
    ScanQRTextEdit box("kept");
    box.qr_input();
    emit camera->last->qr_finished(false, "No camera frames arrived", {});
    box.qr_input();
    emit camera->last->qr_finished(false, {}, {});
    // The next dialog throws from start_scan. The box must show the exception's text and also let
    // go of the dialog, since no signal will come to do it.
    camera->fail_start = true;
    box.qr_input();
    EXPECT_EQ(box.camera_dialog(), nullptr);
    EXPECT_EQ(box.text(), "kept");
    ASSERT_EQ(scope.prompts.boxes.size(), 2u);
    EXPECT_EQ(scope.prompts.boxes[0].text, "No camera frames arrived");
    EXPECT_EQ(scope.prompts.boxes[1].text, "The camera is busy");
}

class FixedAmounts : public AmountFormatter {
  public:
    QString format_amount(int64_t satoshis) const override {
        // 150000000 / 1e8 = 1.5. QString::number keeps six significant digits by default, which is
        // enough for the amounts used here.
        return QString::number(double(satoshis) / 1e8);
    }
    QString base_unit() const override { return "BCH"; }
};

TEST(QRWindow, ShowsTheAmountOnlyWhenThereIsOneAndOneKindOfOpReturn) {
    QR_Window w;
    FixedAmounts units;
    // A zero amount leaves the label empty instead of showing "0 BCH", and without OP_RETURN
    // content its label is hidden.
    w.set_content(units, "addr", 0, "thanks", "bitcoincash:q?amount=0");
    EXPECT_EQ(w.amount_label()->text(), "");
    EXPECT_TRUE(w.op_return_label()->isHidden());
    // The same window is filled again, so a label hidden by the earlier call has to come back.
    w.set_content(units, "addr", 150000000, "thanks", "bitcoincash:q", QString("hello"));
    EXPECT_EQ(w.amount_label()->text(), "1.5 BCH");
    EXPECT_EQ(w.op_return_label()->text(), "OP_RETURN: hello");
    EXPECT_FALSE(w.op_return_label()->isHidden());
    // The two optional OP_RETURN arguments exclude each other, and giving both is treated as a
    // programming error.
    EXPECT_THROW(w.set_content(units, "addr", 1, "", "", QString("a"), QString("6869")),
                 std::logic_error);
}

} // namespace
} // namespace zelvar::qt::test
