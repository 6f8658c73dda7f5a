#include "zelvar/network/jsonpipe.h"

#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/json_depth.h"

namespace {

using zelvar::bytes;
using zelvar::json;
using zelvar::JSONSocketPipe;
using zelvar::test::error_of;

// A plain stream that counts its reads, to see when the pipe goes back to the socket.
class CountingStream : public zelvar::PlainStream {
  public:
    using PlainStream::PlainStream;
    zelvar::IoResult read(uint8_t* buf, size_t size) override {
        ++reads;
        return PlainStream::read(buf, size);
    }
    int reads = 0;
};

// The pipe on one end of a socket pair; the test writes and reads the other end raw.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override { make(0); }
    void make(int64_t limit) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto s = std::make_unique<CountingStream>(zelvar::Socket(fds[0]));
        stream = s.get();
        pipe = std::make_unique<JSONSocketPipe>(std::move(s), limit);
        peer = zelvar::Socket(fds[1]);
    }
    void put(const std::string& data) {
        ASSERT_EQ(::send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    std::string take_all() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    std::string closed_text() {
        return error_of<JSONSocketPipe::Closed>([&] { pipe->get(); });
    }

    std::unique_ptr<JSONSocketPipe> pipe;
    CountingStream* stream = nullptr;
    zelvar::Socket peer;
};

TEST(ParseJson, SplitsAtTheFirstLineFeedAndDropsBadLines) {
    struct Case {
        std::string buffer;
        std::optional<json> object;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", std::nullopt, R"({"a":1})"}, // no line feed yet: all kept
        {"{\"a\":1}\n{\"b\"", json{{"a", 1}}, "{\"b\""},
        {"[1,2]\nx", json{1, 2}, "x"},
        {"null\nrest", std::nullopt, "rest"},
        {"junk\n", std::nullopt, ""},
        {"\"\xff\xfe\"\n", std::nullopt, ""}, // not UTF-8
        {" {\"a\":2} \r\n", json{{"a", 2}}, ""},
    };
    for (const Case& c : cases) {
        auto [object, rest] = zelvar::parse_json(bytes(c.buffer.begin(), c.buffer.end()));
        EXPECT_EQ(object, c.object) << c.buffer;
        EXPECT_EQ(std::string(rest.begin(), rest.end()), c.rest) << c.buffer;
    }
}

// Long string values are read apart from the rest of the line; the value must be the one the
// parser makes of the whole line, wherever they sit and whatever surrounds them.
TEST(ParseJson, LinesWithLongStringsReadAsTheParserReadsThem) {
    const std::string hex(3000, 'a'), other(2048, '0');
    const auto q = [](const std::string& text) { return "\"" + text + "\""; };
    const std::vector<std::string> lines = {
        "{\"id\":3,\"result\":{\"count\":2016,\"hex\":" + q(hex) + ",\"max\":2016}}",
        "[" + q(hex) + "," + q("short") + "," + q(other) + ",{\"k\":" + q(hex) + "}]",
        q(hex),
        "{" + q(hex) + ":1,\"v\":" + q(other) + "}",        // a long key stays
        "{" + q(hex) + " \r\t:" + q(other) + "}",           // space before the colon
        "[" + q(hex + "\\\"" + hex) + "," + q(other) + "]", // an escaped quote inside
        "[" + q(hex + "\\\\") + "," + q(other) + "]",       // ends in an escaped backslash
        "[" + q(hex + "\\u00e9") + "," + q(other) + "]",    // an escape: read by the parser
        "[" + q(hex + "\xc3\xa9") + "," + q(other) + "]",   // UTF-8 beyond ASCII
        "[" + q(hex + "\xc3\x28") + "," + q(other) + "]",   // not UTF-8
        "[" + q(hex + "\t") + "]",                          // a raw control character
        "[" + q(hex) + "," + q(other),                      // unterminated array
        "[" + q(hex) + "," + q(other) + ",\"open",          // unterminated string
        "[" + q(hex) + " " + q(other) + "]",                // no comma
        "{\"a\":" + q(hex) + ",\"b\":null,\"c\":[true," + q(other) + "]}",
        "{\"k\\\"\":" + q("x\\\"y") + ",\"v\":[" + q(hex) + "]}", // escaped quotes before
        std::string(300, '[') + q(hex) + std::string(300, ']'),   // deeper than allowed
        "null " + q(hex),
    };
    // Each byte that keeps a string from being taken, at every place of an eight-byte word.
    std::vector<std::string> all = lines;
    for (const char bad : {'\x1f', '\x7f', '\\', '\x80', '\xff'})
        for (size_t at = 1100; at < 1116; ++at) {
            std::string text = hex;
            text[at] = bad;
            all.push_back("[" + q(text) + "]");
            all.push_back("[" + q(text.substr(0, at + 1)) + "]");
        }
    for (const std::string& line : all) {
        const json parsed = json::parse(line, nullptr, false);
        const std::optional<json> expected =
            parsed.is_discarded() || parsed.is_null() || !zelvar::json_depth_within(line)
                ? std::nullopt
                : std::optional<json>(parsed);
        EXPECT_EQ(zelvar::parse_json_line(line.data(), line.data() + line.size()), expected)
            << line.substr(0, 80);
    }
}

TEST_F(PipeTest, TwoLinesInOneReadComeFromTwoGets) {
    put("{\"id\":1}\n{\"id\":2}\n");
    EXPECT_EQ(pipe->get(), json({{"id", 1}}));
    EXPECT_EQ(pipe->get(), json({{"id", 2}}));
    EXPECT_EQ(stream->reads, 1);
    EXPECT_EQ(pipe->get(), std::nullopt);
}

TEST_F(PipeTest, SplitLineWaitsForItsEnd) {
    put("{\"result\":");
    EXPECT_EQ(pipe->get(), std::nullopt);
    put("[1,2]}\n");
    EXPECT_EQ(pipe->get(), json({{"result", {1, 2}}}));
}

// Lines cut at arbitrary points across reads: what stays after a parsed line moves to the
// front of the buffer and must come out whole and in order.
TEST_F(PipeTest, ManyLinesCutAcrossReadsComeOutInOrder) {
    std::string stream_text;
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        stream_text +=
            json({{"id", i}, {"result", std::string(size_t(i % 97), 'r')}}).dump() + "\n";
    std::vector<int> ids;
    for (size_t off = 0; off < stream_text.size(); off += 7777) {
        put(stream_text.substr(off, 7777));
        while (std::optional<json> v = pipe->get()) {
            ASSERT_EQ((*v)["result"].get_ref<const std::string&>().size(),
                      size_t((*v)["id"].get<int>() % 97));
            ids.push_back((*v)["id"].get<int>());
        }
    }
    ASSERT_EQ(ids.size(), size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(ids[size_t(i)], i);
}

TEST_F(PipeTest, BadLinesAreDroppedAndNumbersStayNumbers) {
    put("not json\nnull\n\"\xc3\x28\"\n{\"n\":12,\"s\":\"12\",\"f\":1.10}\n");
    std::optional<json> v = pipe->get();
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["n"].is_number_integer());
    EXPECT_TRUE((*v)["s"].is_string());
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_EQ(pipe->get(), std::nullopt);
}

TEST_F(PipeTest, OneByteOverTheLimitCloses) {
    make(100);
    put(std::string(100, ' '));
    EXPECT_EQ(pipe->get(), std::nullopt);
    put(" ");
    EXPECT_EQ(closed_text(), "Message limit is: 100; receive buffer exceeded this limit!");
}

TEST_F(PipeTest, ClosedByRemoteAndByLocal) {
    peer.close();
    EXPECT_EQ(closed_text(), "closed by remote");
    pipe->close();
    EXPECT_EQ(closed_text(), "closed by local");
    EXPECT_EQ(error_of<JSONSocketPipe::Closed>([&] { pipe->send(json::object()); }),
              "closed by local");
}

TEST_F(PipeTest, EightMebibyteLine) {
    std::string big(8 << 20, 'x');
    std::string line = json({{"id", 7}, {"result", big}}).dump() + "\n";
    std::thread writer([&] {
        ::fcntl(peer.get(), F_SETFL, 0);
        ::send(peer.get(), line.data(), line.size(), MSG_NOSIGNAL);
    });
    std::optional<json> v;
    for (int i = 0; i < 100000 && !v; ++i) {
        pollfd p{pipe->fileno(), POLLIN, 0};
        ::poll(&p, 1, 100);
        v = pipe->get();
    }
    writer.join();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["result"].get_ref<const std::string&>().size(), big.size());
}

// Growth past the size where the buffer becomes a mapping of its own, then remapped twice:
// every byte must stay where it was, and an emptied buffer must be usable again.
TEST(LineBuffer, KeepsItsBytesAcrossGrowthAndReuse) {
    zelvar::LineBuffer buf;
    std::string expected;
    for (size_t i = 0; expected.size() < (5u << 20); ++i) {
        const std::string piece(65536 - (i % 7) * 1000, char('a' + i % 26));
        std::memcpy(buf.room(piece.size()), piece.data(), piece.size());
        buf.commit(piece.size());
        expected += piece;
    }
    std::memcpy(buf.room(1), "\n", 1);
    buf.commit(1);
    expected += '\n';
    ASSERT_EQ(std::string_view(buf.data(), buf.size()), expected);
    EXPECT_EQ(buf.find_newline(0), expected.size() - 1);

    buf.erase_front(3);
    EXPECT_EQ(std::string_view(buf.data(), buf.size()), std::string_view(expected).substr(3));
    buf.erase_front(buf.size());
    EXPECT_EQ(buf.size(), 0u);
    std::memcpy(buf.room(3), "ok\n", 3);
    buf.commit(3);
    EXPECT_EQ(std::string_view(buf.data(), buf.size()), "ok\n");
    EXPECT_EQ(buf.find_newline(0), 2u);
}

TEST_F(PipeTest, FullBufferKeepsTheRest) {
    json request = {{"method", "m"}, {"params", {std::string(4 << 20, 'p')}}, {"id", 0}};
    pipe->send(request);
    EXPECT_GT(pipe->send_buffered(), 0u);
    EXPECT_FALSE(pipe->send_flush());
    EXPECT_TRUE(pipe->get_selectloop_info().second);
    std::string got;
    for (int i = 0; i < 100000 && pipe->send_buffered() > 0; ++i) {
        got += take_all();
        pipe->send_flush();
    }
    got += take_all();
    EXPECT_EQ(got, request.dump() + "\n");
    EXPECT_TRUE(pipe->send_flush());
    EXPECT_FALSE(pipe->get_selectloop_info().second);
}

TEST_F(PipeTest, InvalidUtf8IsReplacedWhenSending) {
    pipe->send(json({{"params", {std::string("a\xff")}}}));
    EXPECT_EQ(take_all(), "{\"params\":[\"a\xef\xbf\xbd\"]}\n");
}

} // namespace
