#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>

// How the bytes a module writes reach the host: at the line's rate or at once, and in the
// pieces a serial adapter hands over. Pure scheduling: the module writes into it and takes the
// pieces that are due.
class LineDelivery
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Profile {
        Whole,    // each write in one piece, once its last byte is on the line
        Trickle,  // one byte at a time, at the line's rate (always paced)
        Chunks62, // up to 62 bytes every 16 ms, as USB serial adapters with a latency timer do
        Chunks8,  // up to 8 bytes every 8.3 ms, as a plain UART with a small FIFO does
        Random    // each write, once on the line, cut into 1 to 3 pieces with gaps of 0 to 20 ms (seeded)
    };

    // One byte at 9600 baud, 8N1: ten bits.
    static constexpr std::chrono::nanoseconds kByteTime{1041667};

    explicit LineDelivery(Profile profile = Profile::Whole, bool pacing = false, uint32_t seed = 1);

    // Bytes written by the module at `now`.
    void write(const QByteArray& bytes, Clock::time_point now);
    // The pieces due at `now`, in order.
    QList<QByteArray> takeDue(Clock::time_point now);
    // When the next piece is due; Clock::time_point::max() when none is waiting.
    Clock::time_point nextDue() const;
    // Drops everything not handed over yet (the port went away).
    void clear();

    // Applies to what is written from now on; what is on its way keeps its schedule.
    void setProfile(Profile profile, bool pacing);
    Profile profile() const { return kind; }
    bool pacing() const { return paced; }

    static bool parseProfile(const QString& name, Profile& profile);
    static QString profileName(Profile profile);
    static QStringList profileNames();

private:
    struct Piece
    {
        Clock::time_point at;
        QByteArray bytes;
    };

    void addPiece(Clock::time_point at, const QByteArray& bytes);
    void writeChunks(const QByteArray& bytes, const std::vector<Clock::time_point>& arrivals, int size,
                     std::chrono::microseconds period);
    void writeRandom(const QByteArray& bytes, const std::vector<Clock::time_point>& arrivals);

    Profile kind;
    bool paced;
    std::mt19937 random;
    std::deque<Piece> pieces;
    Clock::time_point lineFree;  // when the line has carried every byte written so far
    Clock::time_point lastAt;    // time of the last piece scheduled
    Clock::time_point tickEpoch; // chunk profiles: the adapter's clock
    bool ticking = false;
    Clock::time_point lastTick;  // chunk profiles: the tick of the last piece
    int lastTickBytes = 0;
    bool lastTickOpen = false;   // the last piece is still waiting and may take more bytes
};
