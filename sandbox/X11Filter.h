#pragma once
// What the display's proxy lets through of a client's requests.
//
// The X SECURITY extension's untrusted mode leaves a few requests that
// reach past the client's own windows: grabbing the whole server, keeping
// windows after the connection ends (SetCloseDownMode, and KillClient of
// the clients so kept), moving the pointer and changing its settings or its
// buttons, and the screen saver's server-wide settings. Those are replaced
// by a request that does nothing (NoOperation of the same length, so every
// later request keeps its sequence number; SetPointerMapping, which has a
// reply, by GetPointerControl, which has one too and changes nothing).
//
// WM_HINTS that a client sets on its windows always have the input flag
// set: the server ignores an untrusted client's SetInputFocus, so the
// window manager must give the focus (a window that only asks for
// WM_TAKE_FOCUS, as Wine's do, would never get the keyboard otherwise).
//
// ConvertSelection, the request that reads another program's selection
// (PRIMARY, CLIPBOARD...), is held for the proxy to decide: it goes on as
// it is, or is replaced by the answer for a selection without an owner (a
// SelectionNotify with property None, sent to the requestor's window).
//
// The filter reads every request's length, BIG-REQUESTS' long form too
// (only once the client enabled it: before, a length of 0 ends the
// connection, since the server would read the stream otherwise than the
// proxy), and passes the bodies of long requests through as they come,
// never holding more than one request's head.

#include <cstdint>
#include <optional>
#include <string>

namespace sandbox::x11 {

enum Opcode : uint8_t {
    kChangeProperty = 18,
    kSetSelectionOwner = 22,
    kConvertSelection = 24,
    kSendEvent = 25,
    kGrabServer = 36,
    kWarpPointer = 41,
    kChangePointerControl = 105,
    kGetPointerControl = 106,
    kSetScreenSaver = 107,
    kSetCloseDownMode = 112,
    kKillClient = 113,
    kForceScreenSaver = 115,
    kSetPointerMapping = 116,
    kNoOperation = 127,
};

// A ConvertSelection held for a decision.
struct SelectionRequest {
    uint32_t requestor = 0;
    uint32_t selection = 0;
    uint32_t target = 0;
    uint32_t property = 0;
    uint32_t time = 0;
};

class RequestFilter {
public:
    // order: the connection's byte order ('l' or 'B'); bigRequests: the
    // BIG-REQUESTS extension's major opcode, or -1 when the server has none.
    RequestFilter(char order, int bigRequests);

    // Takes what it can of in (consumed from its front) and appends what is
    // to reach the server to out. Stops early at a ConvertSelection that
    // waits for decide(). False when the stream cannot be X requests (the
    // connection is to end).
    bool feed(std::string& in, std::string& out);

    // The held request, while one waits.
    const std::optional<SelectionRequest>& held() const { return m_held; }

    // Lets the held request go on as it is, or answers it as for a
    // selection without an owner.
    void decide(bool allowed, std::string& out);

    // Requests seen (their sequence numbers, counted from 1, modulo 2^32).
    uint32_t requests() const { return m_requests; }
    // Requests replaced so far.
    uint32_t replaced() const { return m_replaced; }

private:
    uint32_t get16(const std::string& s, size_t at) const;
    uint32_t get32(const std::string& s, size_t at) const;
    void put32(std::string& s, uint32_t v) const;

    char m_order;
    int m_bigRequests;
    bool m_big = false;          // BIG-REQUESTS enabled on this connection
    uint64_t m_copyLeft = 0;     // body bytes of the current request still to pass
    std::optional<SelectionRequest> m_held;
    std::string m_heldBytes;
    uint32_t m_requests = 0;
    uint32_t m_replaced = 0;
};

// A request that does nothing, of length words (a NoOperation; BIG-REQUESTS'
// form when words does not fit in 16 bits), in the given byte order.
std::string noOperation(char order, uint32_t words);

} // namespace sandbox::x11
