// The display proxy's request filter as a table: what each request becomes
// on its way to the server, in both byte orders, in the short and the
// BIG-REQUESTS form, whole or in pieces; and the session's table of
// connections.

#include "sandbox/DisplaySlots.h"
#include "sandbox/X11Filter.h"

#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace sandbox::x11;

// Builds X11 request streams byte by byte, runs them through a RequestFilter and compares the
// bytes that come out with the expected ones. A stream that uses the long form has to start with
// the request that enables it, because a filter keeps that state for its whole connection. The
// feeding helper refuses each selection request the filter holds, so the test of holding drives a
// filter directly. The last test leaves the filter aside and checks the connection table through
// temporary files.
constexpr int kBig = 133;   // BIG-REQUESTS' opcode in these tests

// A request: opcode, data byte, then the body's words (each 32 bits).
std::string request(char order, uint8_t major, uint8_t data, const std::vector<uint32_t>& body, bool longForm = false)
{
    std::string out;
    out += static_cast<char>(major);
    out += static_cast<char>(data);
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            // Any order but 'B' gives the low byte first. For four bytes, the first shift is 24
            // with 'B' and 0 otherwise.
            const int shift = order == 'B' ? 8 * (bytes - 1 - i) : 8 * i;
            out += static_cast<char>((v >> shift) & 0xff);
        }
    };
    // X11 counts a request's length in 4-byte units with its header included. Five body words give
    // 6 in the short form and 7 in the long one, whose extra length word counts too.
    const uint32_t words = static_cast<uint32_t>(body.size()) + 1 + (longForm ? 1 : 0);
    if (longForm) {
        // A zero in the 16-bit length field marks the long form: the real length follows as 32
        // bits.
        put(0, 2);
        put(words, 4);
    } else {
        put(words, 2);
    }
    for (const uint32_t w : body)
        put(w, 4);
    return out;
}

// Only data byte 0 enables the long form; the length tests send 1 and expect no effect. The result
// is 4 bytes long, an offset the other tests rely on.
std::string enableBig(char order)
{
    return request(order, kBig, 0, {});
}

struct Passed {
    std::string out;
    bool ok = true;
    std::optional<SelectionRequest> held;
};

// Feeds the stream in pieces of the given size.
Passed feed(char order, const std::string& stream, size_t piece)
{
    // A new filter for each call, so no enabled long form carries over from an earlier case.
    RequestFilter f(order, kBig);
    Passed p;
    std::string pending;
    for (size_t at = 0; at < stream.size() && p.ok; at += piece) {
        // The filter removes what it has consumed from the front of pending. An incomplete
        // remainder stays there and is joined by the next piece.
        pending += stream.substr(at, piece);
        p.ok = f.feed(pending, p.out);
        // Copied before the loop below, since the decision ends the hold.
        if (f.held())
            p.held = f.held();
        // A held request stops the stream, so bytes already pending would stay behind without
        // another feed after each refusal.
        while (p.ok && f.held()) {
            f.decide(false, p.out);
            p.ok = f.feed(pending, p.out);
        }
    }
    return p;
}

// A request that is not let through is replaced, not dropped: the server numbers requests by
// counting them, and a missing one would shift the sequence numbers the client sees.
// SetPointerMapping's client also waits for an answer, which NoOperation never gives, hence its
// different replacement.
TEST(X11Filter, EachRequestBecomesWhatTheServerMayDo)
{
    struct Case {
        const char* what;
        uint8_t major;
        uint8_t data;
        std::vector<uint32_t> body;
        uint8_t becomes;   // the opcode that reaches the server
    };
    const std::vector<Case> cases{
        {"GrabServer", kGrabServer, 0, {}, kNoOperation},
        {"WarpPointer", kWarpPointer, 0, {0, 1, 0, 0, 0x00070009}, kNoOperation},
        {"ChangePointerControl", kChangePointerControl, 0, {0x00090001, 0x00040101}, kNoOperation},
        {"SetScreenSaver", kSetScreenSaver, 0, {0x00010001, 0x00000101}, kNoOperation},
        {"SetCloseDownMode RetainPermanent", kSetCloseDownMode, 1, {}, kNoOperation},
        {"ForceScreenSaver", kForceScreenSaver, 1, {}, kNoOperation},
        {"KillClient AllTemporary", kKillClient, 0, {0}, kNoOperation},
        {"KillClient of a resource", kKillClient, 0, {0x00400001}, kKillClient},
        {"SetPointerMapping (it has a reply)", kSetPointerMapping, 3, {0x00010203}, kGetPointerControl},
        {"SetSelectionOwner (copying out of the game)", kSetSelectionOwner, 0, {0x00400001, 1, 0}, kSetSelectionOwner},
        {"MapWindow", 8, 0, {0x00400001}, 8},
        {"NoOperation", kNoOperation, 0, {1, 2, 3}, kNoOperation},
        {"an unknown extension's request", 200, 7, {1, 2}, 200},
    };
    for (const char order : {'l', 'B'}) {
        for (const bool longForm : {false, true}) {
            // Pieces of 1 and 3 bytes cut through headers and length fields; 1000 is more than any
            // stream here, so everything arrives at once.
            for (const size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
                for (const Case& c : cases) {
                    SCOPED_TRACE(std::string(c.what) + " order " + order + (longForm ? " long" : " short") + " pieces of " + std::to_string(piece));
                    const std::string before = enableBig(order);
                    const std::string body = request(order, c.major, c.data, c.body, longForm);
                    // An ordinary request behind the tested one shows that the filter found the
                    // right end of it.
                    const std::string after = request(order, 8, 0, {0x00400002});
                    const Passed p = feed(order, before + body + after, piece);
                    ASSERT_TRUE(p.ok);
                    // Checked with ASSERT because substr below throws when its start lies beyond
                    // the end of the output.
                    ASSERT_EQ(p.out.size(), before.size() + body.size() + after.size());
                    EXPECT_EQ(p.out.substr(0, before.size()), before);
                    std::string expected = body;
                    // Only the opcode may differ. Data byte, length and body stay, so the request
                    // keeps its size.
                    expected[0] = static_cast<char>(c.becomes);
                    EXPECT_EQ(p.out.substr(before.size(), body.size()), expected);
                    EXPECT_EQ(p.out.substr(before.size() + body.size()), after);
                }
            }
        }
    }
}

TEST(X11Filter, TheSessionsWindowsTakeTheFocusFromTheWindowManager)
{
    // ChangeProperty(mode, window, property, type, format 32, units, data).
    const auto change = [](char order, uint8_t mode, uint32_t property, uint32_t format, std::vector<uint32_t> data, bool longForm) {
        // The format is one byte, first of its word.
        std::vector<uint32_t> body{0x00400001, property, property, order == 'B' ? format << 24 : format, static_cast<uint32_t>(data.size())};
        body.insert(body.end(), data.begin(), data.end());
        return request(order, kChangeProperty, mode, body, longForm);
    };
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t property;
        uint32_t format;
        std::vector<uint32_t> data;
        std::vector<uint32_t> becomes;   // the data that reaches the server
    };
    // The first data word holds the flags, the second the input field. A change sets bit 0 of the
    // flags and makes the input field 1, so flags 4 become 5, and the other words stay. Appended
    // data, another format or data without a second word passes untouched.
    const std::vector<Case> cases{
        {"WM_HINTS asking for WM_TAKE_FOCUS only", 0, 35, 32, {0x0000000f, 0, 1, 2, 3, 4, 5, 6, 7}, {0x0000000f, 1, 1, 2, 3, 4, 5, 6, 7}},
        {"WM_HINTS without the input flag", 0, 35, 32, {0x00000004, 0, 9, 9, 9, 9, 9, 9, 9}, {0x00000005, 1, 9, 9, 9, 9, 9, 9, 9}},
        {"WM_HINTS already taking the focus", 0, 35, 32, {1, 1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"WM_HINTS appended to (no whole hints)", 2, 35, 32, {0, 0}, {0, 0}},
        {"WM_HINTS of format 8", 0, 35, 8, {0, 0}, {0, 0}},
        {"WM_HINTS too short for the input field", 0, 35, 32, {0}, {0}},
        {"another property", 0, 39, 32, {0, 0, 0}, {0, 0, 0}},
    };
    for (const char order : {'l', 'B'}) {
        for (const bool longForm : {false, true}) {
            for (const size_t piece : {size_t{1}, size_t{1000}}) {
                for (const Case& c : cases) {
                    SCOPED_TRACE(std::string(c.what) + " order " + order + (longForm ? " long" : " short"));
                    const std::string before = enableBig(order);
                    const Passed p = feed(order, before + change(order, c.mode, c.property, c.format, c.data, longForm), piece);
                    ASSERT_TRUE(p.ok);
                    EXPECT_EQ(p.out.substr(before.size()), change(order, c.mode, c.property, c.format, c.becomes, longForm));
                }
            }
        }
    }
}

// Holding is not a failure: feed still returns true, and the caller must call decide before it
// feeds again.
TEST(X11Filter, AConvertSelectionIsHeldAndAnsweredAsWithoutAnOwner)
{
    for (const char order : {'l', 'B'}) {
        for (const bool longForm : {false, true}) {
            SCOPED_TRACE(std::string("order ") + order + (longForm ? " long" : " short"));
            const std::string convert = request(order, kConvertSelection, 0, {0x00400001, 0x45, 31, 0x99, 1234}, longForm);
            const std::string next = request(order, 8, 0, {0x00400002});
            RequestFilter f(order, kBig);
            std::string in = enableBig(order) + convert + next, out;
            ASSERT_TRUE(f.feed(in, out));
            ASSERT_TRUE(f.held());
            EXPECT_EQ(f.held()->requestor, 0x00400001u);
            EXPECT_EQ(f.held()->selection, 0x45u);
            EXPECT_EQ(f.held()->target, 31u);
            EXPECT_EQ(f.held()->property, 0x99u);
            EXPECT_EQ(f.held()->time, 1234u);
            // Nothing after it passes before the decision.
            EXPECT_EQ(out, enableBig(order));
            // The held request has left the input without reaching the output; the filter keeps it
            // until the decision.
            EXPECT_EQ(in, next);
            out.clear();
            f.decide(false, out);
            // SendEvent to the requestor (no propagation, no mask) of a
            // SelectionNotify with property None.
            const std::string notify = request(order, kSendEvent, 0,
                                               {0x00400001, 0, 31, 1234, 0x00400001, 0x45, 31, 0, 0, 0});
            std::string event = notify;
            // The event's first word: code 31, a zero byte, sequence 0.
            event.replace(12, 4, std::string("\x1f\0\0\0", 4));
            // The answer has the short form even when the held request came in the long one.
            EXPECT_EQ(out, event);
            ASSERT_TRUE(f.feed(in, out));
            EXPECT_EQ(out.substr(event.size()), next);

            // Allowed, it goes on as it came.
            RequestFilter allowed(order, kBig);
            std::string in2 = enableBig(order) + convert, out2;
            ASSERT_TRUE(allowed.feed(in2, out2));
            allowed.decide(true, out2);
            EXPECT_EQ(out2, enableBig(order) + convert);
        }
    }
}

// If filter and server disagreed on a length, they would also disagree on where the next request
// starts, and the filter would judge the wrong bytes as opcodes.
TEST(X11Filter, LengthsThatTheServerWouldReadOtherwiseEndTheConnection)
{
    struct Case {
        const char* what;
        std::string stream;
        bool ok;
    };
    std::string zeroBeforeEnable = request('l', kGrabServer, 0, {}, true);
    // The long header alone takes 2 words, so a stated length of 1 cannot be true.
    std::string tooShortLong = enableBig('l') + std::string("\x24\0\0\0\x01\0\0\0", 8);
    const std::vector<Case> cases{
        {"the long form before BIG-REQUESTS is enabled", zeroBeforeEnable, false},
        {"a long length below 2", tooShortLong, false},
        {"the long form once enabled", enableBig('l') + request('l', kGrabServer, 0, {}, true), true},
        {"another request of the extension does not enable it", request('l', kBig, 1, {}) + zeroBeforeEnable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(feed('l', c.stream, 1000).ok, c.ok);
    }
}

TEST(X11Filter, ALongRequestsBodyPassesAsItComes)
{
    // 64 MB of PutImage-like body: never held, passed on piece by piece.
    RequestFilter f('l', kBig);
    std::string in = enableBig('l') + request('l', 72, 0, {}, true), out;
    const uint32_t words = 16u << 20;
    // Only the header has been built so far, with its length in the last 4 bytes. They are
    // overwritten with 16777216 words, and the body follows in the loop.
    in.replace(in.size() - 4, 4, std::string{static_cast<char>(words & 0xff), static_cast<char>((words >> 8) & 0xff),
                                              static_cast<char>((words >> 16) & 0xff), static_cast<char>(words >> 24)});
    ASSERT_TRUE(f.feed(in, out));
    size_t passed = out.size();
    out.clear();
    const std::string piece(65536, '\x24');   // GrabServer bytes inside the body stay body
    // The 8 header bytes count towards the length and are already fed. That leaves 67108856 bytes:
    // 1023 full chunks and a last one of 65528.
    for (uint64_t left = uint64_t{words} * 4 - 8; left > 0;) {
        std::string chunk = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
        left -= chunk.size();
        ASSERT_TRUE(f.feed(chunk, out));
        EXPECT_TRUE(chunk.empty());
        passed += out.size();
        EXPECT_EQ(out.find(static_cast<char>(kNoOperation)), std::string::npos);
        out.clear();
    }
    EXPECT_EQ(f.replaced(), 0u);
    // The body has just ended, so the same opcode byte must now be read as a request again and
    // replaced.
    std::string grab = request('l', kGrabServer, 0, {});
    ASSERT_TRUE(f.feed(grab, out));
    EXPECT_EQ(static_cast<uint8_t>(out[0]), kNoOperation);
}

TEST(DisplaySlots, TheSessionsConnectionsAreCountedAcrossItsProxies)
{
    QTemporaryFile table;
    ASSERT_TRUE(table.open());
    sandbox::display::Slots one(table.handle());
    std::vector<long> taken;
    for (int i = 0; i < sandbox::display::kMaxConnections; ++i)
        taken.push_back(one.take());
    EXPECT_EQ(std::count(taken.begin(), taken.end(), -1), 0);
    EXPECT_EQ(one.take(), -1);
    // The mask covers the bits a client chooses for its own resources. 0x00600011 without them is
    // 0x00600000, the base set here; 0x00800011 gives 0x00800000, which no slot has.
    one.setBase(taken[3], 0x00600000);
    EXPECT_TRUE(one.ofSession(0x00600011, 0x001fffff));
    EXPECT_FALSE(one.ofSession(0x00800011, 0x001fffff));
    EXPECT_FALSE(one.ofSession(0, 0x001fffff));
    // With the table full, take succeeds again only because this slot was given back.
    one.release(taken[0]);
    EXPECT_GE(one.take(), 0);

    // A dead proxy's lines count no more.
    const std::string text = sandbox::display::Slots::format({{999999, 1, 1, 0x00a00000}});
    QTemporaryFile other;
    ASSERT_TRUE(other.open());
    other.write(text.data(), static_cast<qint64>(text.size()));
    // The reader works on the file's descriptor and would not see text still in Qt's buffer.
    other.flush();
    sandbox::display::Slots reader(other.handle());
    // The base matches the id, so only the dead process can make this false.
    EXPECT_FALSE(reader.ofSession(0x00a00001, 0x001fffff));
    // The base is read as hexadecimal. The last line is dropped although it has four numbers; its
    // first field is 0.
    const auto parsed = sandbox::display::Slots::parse("12 34 5 a00000\nnonsense\n0 1 2 3\n");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].base, 0x00a00000u);
}

} // namespace
