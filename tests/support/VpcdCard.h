#pragma once
// A small virtual smart card that plugs into vpcd (the virtual reader driver of pcscd) over
// its socket protocol: each message is a 2-byte big-endian length then the payload; a
// 1-byte payload is a control (0 power off, 1 power on, 2 reset, 4 get ATR, answered with
// the ATR), anything longer is an APDU answered with the response. Answers come at once,
// from one thread, with TCP_NODELAY and one write per message: fast enough for load tests
// and benchmarks.
//
// Default answers (a handler may replace them):
//   00 A4 ...            SELECT                     -> 90 00
//   00 84 00 00 Le       GET CHALLENGE              -> Le bytes (0 means 256) + 90 00
//   80 EE P1 P2 Lc data  echo                       -> data + 90 00
//   anything else                                   -> 6D 00
// An empty or 1-byte APDU never reaches a vpcd card (vpcd sends it as a control).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class VpcdCard {
public:
    using Bytes = std::vector<uint8_t>;
    using Handler = std::function<Bytes(const Bytes &apdu)>;

    static constexpr int kSlot0Port = 35963;   // "Virtual PCD 00 00"
    static constexpr int kSlot1Port = 35964;   // "Virtual PCD 00 01"

    explicit VpcdCard(Bytes atr = DefaultAtr());
    ~VpcdCard();
    VpcdCard(const VpcdCard &) = delete;
    VpcdCard &operator=(const VpcdCard &) = delete;

    // Connects to vpcd on 127.0.0.1:port (retrying until timeoutMs) and starts answering.
    // The card shows in the reader once pcscd polls the slot (see PcscFixture).
    bool Start(int port, int timeoutMs = 5000);
    // Disconnects: the card leaves the reader. Safe to call twice.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // Replaces the default answers (set before Start, or while no APDU is in flight).
    void SetHandler(Handler handler);

    uint64_t ApduCount() const { return m_apdus.load(); }
    uint64_t ControlCount() const { return m_controls.load(); }
    bool Powered() const { return m_powered.load(); }
    const Bytes &Atr() const { return m_atr; }

    static const Bytes &DefaultAtr();
    static Bytes DefaultAnswer(const Bytes &apdu);

private:
    void Run();
    bool SendMessage(const uint8_t *data, size_t len);

    Bytes m_atr;
    Handler m_handler;
    std::mutex m_handlerLock;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_powered{false};
    std::atomic<uint64_t> m_apdus{0};
    std::atomic<uint64_t> m_controls{0};
};
