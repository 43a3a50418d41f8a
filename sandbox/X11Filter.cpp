#include "sandbox/X11Filter.h"

#include <algorithm>

namespace sandbox::x11 {

namespace {

constexpr uint8_t kSelectionNotify = 31;
constexpr size_t kConvertSelectionSize = 24;
// KillClient's resource that means every client kept by a close-down mode.
constexpr uint32_t kAllTemporary = 0;
// ChangeProperty of WM_HINTS (a predefined atom): its fields after the
// length up to the hints' flags and input field, the flag that says the
// input field counts, and the mode Replace.
constexpr size_t kHintsEnd = 28;
constexpr uint32_t kWmHints = 35;
constexpr uint32_t kInputHint = 1;
constexpr uint8_t kPropModeReplace = 0;

} // namespace

RequestFilter::RequestFilter(char order, int bigRequests) : m_order(order), m_bigRequests(bigRequests) {}

uint32_t RequestFilter::get16(const std::string& s, size_t at) const
{
    const uint32_t a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return m_order == 'B' ? (a << 8 | b) : (b << 8 | a);
}

uint32_t RequestFilter::get32(const std::string& s, size_t at) const
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = static_cast<unsigned char>(s[at + static_cast<size_t>(m_order == 'B' ? i : 3 - i)]);
        v = v << 8 | byte;
    }
    return v;
}

void RequestFilter::put32(std::string& s, uint32_t v) const
{
    for (int i = 0; i < 4; ++i) {
        const int shift = m_order == 'B' ? 24 - 8 * i : 8 * i;
        s += static_cast<char>((v >> shift) & 0xff);
    }
}

bool RequestFilter::feed(std::string& in, std::string& out)
{
    size_t at = 0;
    bool ok = true;
    while (!m_held) {
        if (m_copyLeft > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_copyLeft, in.size() - at));
            if (n == 0)
                break;
            out.append(in, at, n);
            at += n;
            m_copyLeft -= n;
            continue;
        }
        if (in.size() - at < 4)
            break;
        const uint8_t major = static_cast<unsigned char>(in[at]);
        uint64_t words = get16(in, at + 2);
        size_t head = 4;
        if (words == 0) {
            // The long form: a length of 0, then the length in 32 bits.
            if (!m_big) {
                ok = false;
                break;
            }
            if (in.size() - at < 8)
                break;
            words = get32(in, at + 4);
            head = 8;
            if (words < 2) {
                ok = false;
                break;
            }
        }
        const uint64_t size = words * 4;
        // The request's own fields after the length (the long form's are
        // shifted by its 4 extra bytes).
        const size_t fields = head;
        // (In the long form too: the server reads it as the short one.)
        if (major == kConvertSelection && size - head == kConvertSelectionSize - 4) {
            const size_t whole = head + kConvertSelectionSize - 4;
            if (in.size() - at < whole)
                break;
            m_heldBytes = in.substr(at, whole);
            SelectionRequest r;
            r.requestor = get32(m_heldBytes, fields);
            r.selection = get32(m_heldBytes, fields + 4);
            r.target = get32(m_heldBytes, fields + 8);
            r.property = get32(m_heldBytes, fields + 12);
            r.time = get32(m_heldBytes, fields + 16);
            m_held = r;
            at += whole;
            ++m_requests;
            break;
        }
        // WM_HINTS of the session's windows always say that they take the
        // input focus from the window manager: the server ignores an
        // untrusted client's own SetInputFocus, so a window that only asks
        // for WM_TAKE_FOCUS (as Wine's do) would never get the keyboard.
        if (major == kChangeProperty && size >= head + kHintsEnd) {
            if (in.size() - at < head + kHintsEnd)
                break;
            const size_t f = at + head;
            if (static_cast<unsigned char>(in[at + 1]) == kPropModeReplace && get32(in, f + 4) == kWmHints &&
                static_cast<unsigned char>(in[f + 12]) == 32 && get32(in, f + 16) >= 2) {
                ++m_requests;
                out.append(in, at, head + 20);
                put32(out, get32(in, f + 20) | kInputHint);
                put32(out, 1);
                if ((get32(in, f + 20) & kInputHint) == 0 || get32(in, f + 24) != 1)
                    ++m_replaced;
                at += head + kHintsEnd;
                m_copyLeft = size - head - kHintsEnd;
                continue;
            }
        }
        bool nothing = false;
        switch (major) {
        case kGrabServer:
        case kWarpPointer:
        case kChangePointerControl:
        case kSetScreenSaver:
        case kSetCloseDownMode:
        case kForceScreenSaver:
            nothing = true;
            break;
        case kKillClient:
            // Its resource decides; a request too short for it does nothing
            // either way (the server answers it with an error).
            if (size >= fields + 4) {
                if (in.size() - at < fields + 4)
                    goto wait;
                nothing = get32(in, at + fields) == kAllTemporary;
            }
            break;
        default:
            break;
        }
        ++m_requests;
        if (nothing || major == kSetPointerMapping) {
            // The same request with another opcode: its length and its
            // body stay, so the client's sequence numbers stay right.
            out += static_cast<char>(nothing ? kNoOperation : kGetPointerControl);
            out.append(in, at + 1, head - 1);
            ++m_replaced;
        } else {
            out.append(in, at, head);
        }
        if (m_bigRequests >= 0 && major == static_cast<uint32_t>(m_bigRequests) && static_cast<unsigned char>(in[at + 1]) == 0)
            m_big = true;  // BigReqEnable: every later request may take the long form
        at += head;
        m_copyLeft = size - head;
        continue;
    wait:
        break;
    }
    in.erase(0, at);
    return ok;
}

void RequestFilter::decide(bool allowed, std::string& out)
{
    if (!m_held)
        return;
    if (allowed) {
        out += m_heldBytes;
    } else {
        // SendEvent(propagate False, the requestor, no mask) of the
        // SelectionNotify that a selection without an owner gets.
        ++m_replaced;
        out += static_cast<char>(kSendEvent);
        out += '\0';
        out += m_order == 'B' ? std::string("\0\x0b", 2) : std::string("\x0b\0", 2);
        put32(out, m_held->requestor);
        put32(out, 0);
        out += static_cast<char>(kSelectionNotify);
        out += '\0';
        out += std::string(2, '\0');
        put32(out, m_held->time);
        put32(out, m_held->requestor);
        put32(out, m_held->selection);
        put32(out, m_held->target);
        put32(out, 0);
        out += std::string(8, '\0');
    }
    m_held.reset();
    m_heldBytes.clear();
}

std::string noOperation(char order, uint32_t words)
{
    std::string out;
    out += static_cast<char>(kNoOperation);
    out += '\0';
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = order == 'B' ? 8 * (bytes - 1 - i) : 8 * i;
            out += static_cast<char>((v >> shift) & 0xff);
        }
    };
    if (words <= 0xffff) {
        put(words, 2);
    } else {
        put(0, 2);
        put(words, 4);
    }
    out.resize(static_cast<size_t>(words) * 4, '\0');
    return out;
}

} // namespace sandbox::x11
